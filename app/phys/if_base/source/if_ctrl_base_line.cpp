// The interface types whose interface already exists when they are asked for it (the chip driver,
// the plug-in module, the SFP or USB adapter made it): VDSL and G.fast, GPON and G.hn, the USB
// Ethernet adapter, the internal Ethernet line and the Ethernet variant of another platform. They
// bring the interface up or down, register it for statistics and answer the waiting lines; what
// sets them apart is a row of one table, and one set of handlers serves them all.
//
// A bring-up that fails is answered at once with start result 0 for every type (a line waiting
// for its base must hear of it; nothing else would ever answer it), and the instance waits in
// STOPPING for the release.
#include <iterator>

#include "phys/if_base/source/if_ctrl_base_main.h"
#include "phys/if_base/source/if_ctrl_base_types.h"

namespace {

enum class BringUp : uint8_t { WithMac, OwnMac, None };
enum class TakeDown : uint8_t { Yes, Never, UnlessRemoved };
enum class Answers : uint8_t { AllWaiting, FirstLine };

struct LineType {
  const char *pcTag;          // log tag
  BringUp eUp;
  TakeDown eDown;
  bool boStatistics;
  Answers eAnswers;
  bool boActivatedAnswers;    // ACTIVATED, when a message runs it, answers the waiting lines
  bool boResetsRecord;        // STOPPING resets the first line's request record
  bool boLogsStartError;      // a failed bring-up logs "IF_INTERFACE_START_ERROR"
};

enum : uint8_t {
  VDSL_VR9, GFAST_VR9, GFAST_VR9_BCM, GFAST_SCK, VDSL_IMX6, GFAST_IMX6, VDSL_IMX6_BCM,
  GPON, GHN, USB_ETH, INTERN_ETH, ETH_IMX6, NOF_LINE_TYPES
};
constexpr LineType LINE_TYPES[] = {
    {"COMM", BringUp::WithMac, TakeDown::Yes, true, Answers::AllWaiting, false, false, false},          // vdsl_vr9
    {"COMM", BringUp::WithMac, TakeDown::Yes, true, Answers::AllWaiting, false, false, false},          // gfast_vr9
    {"COMM", BringUp::WithMac, TakeDown::Yes, true, Answers::AllWaiting, false, false, false},          // gfast_vr9_bcm
    {"COMM", BringUp::WithMac, TakeDown::Never, true, Answers::AllWaiting, true, true, false},          // gfast_sck
    {"IFBM_VDSL", BringUp::WithMac, TakeDown::Yes, true, Answers::AllWaiting, true, true, true},       // vdsl_imx6
    {"IFBM_GFAST", BringUp::WithMac, TakeDown::Yes, true, Answers::AllWaiting, true, true, true},      // gfast_imx6
    {"IFBM_VDSL", BringUp::WithMac, TakeDown::Yes, true, Answers::AllWaiting, true, false, true},      // vdsl_imx6_bcm
    {"COMM", BringUp::WithMac, TakeDown::Never, true, Answers::AllWaiting, false, false, false},       // gpon
    {"COMM", BringUp::WithMac, TakeDown::Never, true, Answers::AllWaiting, false, false, false},       // ghn
    {"COMM", BringUp::OwnMac, TakeDown::UnlessRemoved, true, Answers::AllWaiting, false, false, false},  // usb_eth
    {"COMM", BringUp::None, TakeDown::Never, false, Answers::AllWaiting, false, false, false},         // intern_eth
    {"COMM", BringUp::WithMac, TakeDown::Yes, true, Answers::FirstLine, false, true, false},           // eth_imx6
};
static_assert(std::size(LINE_TYPES) == NOF_LINE_TYPES);

IF_CTRL_BASE_INSTANCE_TYPE *inst(const IF_BASE_CTX_TYPE &ctx) { return ctx.ptInst; }
const LineType &type(const IF_BASE_CTX_TYPE &ctx) { return LINE_TYPES[inst(ctx)->bVariant % NOF_LINE_TYPES]; }

#define LINE_LOG(...) if_base_log(type(ctx).pcTag, __LINE__, __func__, __VA_ARGS__)

void answer(const IF_BASE_CTX_TYPE &ctx, uint8_t up) {
  if (type(ctx).eAnswers == Answers::FirstLine) {
    if_ctrl_base_main_send_base_name(static_cast<uint8_t>(inst(ctx)->dwFirstVl), inst(ctx), up);
  } else {
    if_ctrl_base_main_send_pending_requests(inst(ctx), up);
  }
}

bool bring(const IF_BASE_CTX_TYPE &ctx, uint8_t up_down) {
  switch (type(ctx).eUp) {
    case BringUp::WithMac:
      return if_ctrl_base_main_set_interface_and_mac_address(inst(ctx), up_down, inst(ctx)->acIfName);
    case BringUp::OwnMac: return if_ctrl_base_main_set_interface(inst(ctx), up_down, inst(ctx)->acIfName);
    case BringUp::None: return true;
  }
  return true;
}

void line_state_idle(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STARTING);
}

void line_state_starting(const IF_BASE_CTX_TYPE &ctx) {
  if (!bring(ctx, IF_UP)) {
    if (type(ctx).boLogsStartError) LINE_LOG("IF_INTERFACE_START_ERROR");
    inst(ctx)->bStartResult = 0;
    if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
    answer(ctx, 1);
    return;
  }
  inst(ctx)->bStartResult = 1;
  if (type(ctx).boStatistics) if_ctrl_base_send_statistics(inst(ctx), 0);
  if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED);
  answer(ctx, 1);
}

void line_state_activated(const IF_BASE_CTX_TYPE &ctx) {
  if (type(ctx).boActivatedAnswers) answer(ctx, 1);
}

void line_state_deact_awaiting(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
}

void line_state_stopping(const IF_BASE_CTX_TYPE &ctx) {
  if (type(ctx).boStatistics) if_ctrl_base_send_statistics(inst(ctx), 1);
  const TakeDown d = type(ctx).eDown;
  inst(ctx)->bStopResult = 1;
  if (d == TakeDown::Yes || (d == TakeDown::UnlessRemoved && inst(ctx)->bDeviceRemoved == 0)) {
    if (!bring(ctx, IF_DOWN)) {
      LINE_LOG("%s:   BaseInterface stop error", __func__);
      inst(ctx)->bStopResult = 0;
    }
  }
  answer(ctx, 0);
  if (type(ctx).boResetsRecord) if_ctrl_base_main_release_instance(inst(ctx));
  if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_IDLE);
}

void line_state_nothing(const IF_BASE_CTX_TYPE &ctx) {}

constexpr IF_CTRL_BASE_HANDLERS_TYPE LINE_STATES = {
    {line_state_idle, line_state_starting, line_state_activated, line_state_deact_awaiting, line_state_stopping,
     line_state_nothing, line_state_nothing, line_state_nothing},
    IF_CTRL_BASE_NOF_STATES};

void reg(IF_CTRL_BASE_INSTANCE_TYPE *i, uint8_t t) {
  if_ctrl_base_register_states(i, LINE_STATES);
  i->bVariant = t;
  i->bMtu1590 = 1;
}

}  // namespace

void reg_if_ctrl_base_vdsl_vr9_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, VDSL_VR9); }
void reg_if_ctrl_base_gfast_vr9_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, GFAST_VR9); }
void reg_if_ctrl_base_gfast_vr9_bcm_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, GFAST_VR9_BCM); }
void reg_if_ctrl_base_gfast_sck_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, GFAST_SCK); }
void reg_if_ctrl_base_vdsl_imx6_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, VDSL_IMX6); }
void reg_if_ctrl_base_gfast_imx6_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, GFAST_IMX6); }
void reg_if_ctrl_base_vdsl_imx6_bcm_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, VDSL_IMX6_BCM); }
void reg_if_ctrl_base_gpon_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, GPON); }
void reg_if_ctrl_base_ghn_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, GHN); }
void reg_if_ctrl_base_usb_eth_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, USB_ETH); }
void reg_if_ctrl_base_intern_eth_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, INTERN_ETH); }
void reg_if_ctrl_base_eth_imx6_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, ETH_IMX6); }
