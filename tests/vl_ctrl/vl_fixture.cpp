/*
 * Drives vl_ctrl's message handling inside the test process: SetUp opens real queues for every row
 * vl_ctrl talks to, swaps each registering module row for a recording stub, and initialises
 * vl_ctrl with that table. msg, cc and confirm build messages; deliver hands one to
 * vl_message_evaluation and pump then feeds back whatever vl_ctrl queued for itself. take drains a
 * row's queue into Sent copies, which ind_codes and cc_events reduce to event lists. The static
 * runs, failing and ctx are shared by the stubs and the test, so SetUp must clear them before each
 * test.
 */
#include "vl_fixture.h"

#include <cstring>

#include "common_lib/configuration/source/predicates.h"

namespace vltest {

// Static because the stub handlers are free functions with no access to the fixture object.
std::vector<ModuleRun> VlTest::runs;
VL_CTX_TYPE VlTest::ctx;
std::map<uint8_t, bool> VlTest::failing;
std::set<uint8_t> VlTest::real_slots;

namespace {

// Every row gets a queue, vl_ctrl's own included, so each send finds a receiver and its
// self-addressed messages can be pumped back.
constexpr uint8_t kRows[] = {IPC_SV_CTRL, IPC_VL_CTRL, IPC_PPTP_CTRL, IPC_IP_CTRL, IPC_TRACE_CTRL,
                             IPC_TIMER,   IPC_DNSLOOKUP, IPC_TR069_CTRL};

// The event is always the first body byte, which the wire shows at byte 15.
uint8_t ev(VL_CTX_TYPE &ctx) { return ctx.ptRecMsg->abBody[0]; }

void record_run(VL_CTX_TYPE &ctx) {
  VlTest::runs.push_back({vl_id(ctx), ctx.bCurSlot, msg_type(ctx.ptRecMsg), ev(ctx)});
}

// The module's state is set before the report goes out, so vl_ctrl reads the new state when it
// handles the report.
void go(VL_CTX_TYPE &ctx, uint32_t state, uint8_t report) {
  vl_module_set_state(ctx, ctx.bCurSlot, state);
  vl_send_ce_vl_module(ctx, report);
}

void stub_idle(VL_CTX_TYPE &ctx) {
  record_run(ctx);
  // Only a start or a rerun moves an idle stub; any other message is just recorded.
  const bool start = (msg_type(ctx.ptRecMsg) == MSG_CC_COMMON && ev(ctx) == CC_EV_ACTIVATED) ||
                     (msg_type(ctx.ptRecMsg) == MSG_CE_VL_COMMON && ev(ctx) == CE_VL_EV_MODULE_RERUN);
  if (!start) return;
  if (VlTest::failing[ctx.bCurSlot]) {
    // A failing slot reports idle and stays idle, which vl_ctrl treats as a module falling idle
    // while starting.
    vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
  } else {
    go(ctx, VL_MODULE_STATE_ACTIVATED, CE_VL_EV_MODULE_ACTIVATED);
  }
}

void stub_active(VL_CTX_TYPE &ctx) {
  record_run(ctx);
  // A deactivate outside a stop or restart sequence is recorded and ignored.
  const bool stop_sequence = vl_state(ctx) == VL_STATE_DEACTIVATING || vl_state(ctx) == VL_STATE_RESTART_AWAITING;
  if (msg_type(ctx.ptRecMsg) == MSG_CC_COMMON && ev(ctx) == CC_EV_DEACTIVATE && stop_sequence) {
    go(ctx, VL_MODULE_STATE_IDLE, CE_VL_EV_MODULE_IDLE);
  } else if (msg_type(ctx.ptRecMsg) == MSG_CE_VL_COMMON && ev(ctx) == CE_VL_EV_MODULE_RERUN) {
    go(ctx, VL_MODULE_STATE_ACTIVATED, CE_VL_EV_MODULE_ACTIVATED);
  }
}

// Entry 0 serves the idle state; the three active-side states share one handler.
const VL_MODULE_HANDLER_TYPE kStub[VL_MODULE_NOF_STATES] = {
    VL_MODULE_HANDLER(stub_idle), VL_MODULE_HANDLER(stub_active), VL_MODULE_HANDLER(stub_active),
    VL_MODULE_HANDLER(stub_active)};

void reg_stub(VL_CTX_TYPE &ctx) {
  // The QoS routing slot registers with its own state count but the same stub handlers.
  vl_module_register(
      ctx, kStub, ctx.ptRegRow->bSlot == VL_SLOT_QOS_ROUTING ? VL_MODULE_QOS_ROUTING_NOF_STATES : VL_MODULE_NOF_STATES);
}

// The real table's rows with the stub's registration.
VL_MODULE_ROW_TYPE a1tStubTable[VL_NOF_MODULE_ROWS];

}  // namespace

void VlTest::SetUp() {
  runs.clear();
  failing.clear();
  OwnProcessId = IPC_VL_CTRL;
  init_messages();
  for (uint8_t r : kRows) create_rcv_msg_queue(r);
  for (uint8_t r = 0; r < VL_NOF_MODULE_ROWS; ++r) {
    a1tStubTable[r] = a1tVlModuleTable[r];
    // Rows without a register function stay as they are; slots named in real_slots keep their real
    // module.
    if (a1tStubTable[r].fpRegister != nullptr && real_slots.count(a1tStubTable[r].bSlot) == 0) {
      a1tStubTable[r].fpRegister = reg_stub;
    }
  }
  // The table is installed before vl_ctrl_init runs, so initialisation sees the stubs.
  vl_set_module_table(a1tStubTable);
  vl_ctrl_init();
  ctx = VL_CTX_TYPE{};
  vl_select(ctx, 0);
  update_access_mode_flags(&conf());
}

void VlTest::TearDown() {
  for (uint8_t r : kRows) {
    take(r);
    remove_rcv_msg_queue(r);
  }
  deinit_messages();
  vl_set_module_table(nullptr);
  real_slots.clear();
}

LX_MSG_TYPE *VlTest::msg(uint16_t type, uint8_t sender, uint8_t svc, uint8_t vl, const std::vector<uint8_t> &body) {
  LX_MSG_TYPE *m = create_msg(type, static_cast<uint16_t>(body.size()));
  m->tCtrl.bSvcId = svc;
  m->tCtrl.bVlId = vl;
  m->tCtrl.eSender = sender;
  m->tCtrl.eReceiver = IPC_VL_CTRL;
  if (!body.empty()) memcpy(m->abBody, body.data(), body.size());
  return m;
}

void VlTest::deliver(LX_MSG_TYPE *m) {
  ctx.ptRecMsg = m;
  vl_message_evaluation(ctx);
  // If vl_message_evaluation kept the buffer it set ptRecMsg to null and must not be released
  // here.
  if (ctx.ptRecMsg != nullptr) release_msg(&ctx.ptRecMsg);
  ctx.ptRecMsg = nullptr;
  pump();
}

void VlTest::pump() {
  // The cap of 1000 turns a self-message loop into a test failure instead of a hang.
  for (int n = 0; n < 1000; ++n) {
    LX_MSG_TYPE *m = nullptr;
    if (rcv_msg_extended(IPC_VL_CTRL, &m, nullptr, 0) != 0 || m == nullptr) return;
    ctx.ptRecMsg = m;
    vl_message_evaluation(ctx);
    if (ctx.ptRecMsg != nullptr) release_msg(&ctx.ptRecMsg);
    ctx.ptRecMsg = nullptr;
  }
  ADD_FAILURE() << "vl_ctrl keeps sending itself messages";
}

void VlTest::cc(uint8_t sender, uint8_t svc, uint8_t vl, uint8_t event, const std::vector<uint8_t> &u) {
  std::vector<uint8_t> body(1 + CC_COMMON_UNION_SIZE, 0);
  body[0] = event;
  // Union byte 0 goes to body byte 1, which is wire byte 16.
  std::copy(u.begin(), u.end(), body.begin() + 1);
  deliver(msg(MSG_CC_COMMON, sender, svc, vl, body));
}

void VlTest::confirm(uint8_t vl, uint8_t sender) {
  std::vector<uint8_t> u(CC_COMMON_UNION_SIZE, 0);
  const uint8_t addr[] = {2, 0, 1, 10}, mask[] = {0, 0, 255, 255}, gw[] = {1, 0, 1, 10};  // first octet last
  std::copy(addr, addr + 4, u.begin() + 6);
  std::copy(mask, mask + 4, u.begin() + 10);
  std::copy(gw, gw + 4, u.begin() + 14);
  // Byte 1978 of the record is set as the IP layer leaves it, for vl_ctrl to clear.
  u[1978] = 1;
  // Sent for service slot 0; the sender defaults to ip_ctrl, which then owns the later
  // deactivation.
  cc(sender, 0, vl, CC_EV_ACTIVATED, u);
}

std::vector<Sent> VlTest::take(uint8_t dest) {
  std::vector<Sent> out;
  for (;;) {
    LX_MSG_TYPE *m = nullptr;
    if (rcv_msg_extended(dest, &m, nullptr, 0) != 0 || m == nullptr) return out;
    Sent s;
    s.dest = dest;
    const uint8_t *b = msg_bytes(m);
    // Header and body are copied together, so Sent offsets are wire offsets.
    s.bytes.assign(b, b + LX_MSG_HEADER_SIZE + msg_body_length(m));
    out.push_back(std::move(s));
    release_msg(&m);
  }
}

std::vector<int> VlTest::ind_codes(const std::vector<Sent> &menu, uint8_t vl) {
  std::vector<int> out;
  for (const Sent &s : menu) {
    if (s.is(MSG_MC_IND) && s.at(5) == vl) out.push_back(s.event());
  }
  return out;
}

std::vector<int> VlTest::cc_events(const std::vector<Sent> &got) {
  std::vector<int> out;
  for (const Sent &s : got) {
    if (s.is(MSG_CC_COMMON)) out.push_back(s.event());
    if (s.is(MSG_CC_COMMON_INFO)) out.push_back(100 + s.event());
  }
  return out;
}

void VlTest::select_access(uint8_t access, uint8_t mode, uint8_t b17) {
  ALL_CONF_TYPE &c = conf();
  // Access profile 3 is always the selected one and always points at IP profile 0.
  c.bAccessProfileI = 3;
  c.ptSelectedAccessProfile.set(&c.a1tAccessProfile[3]);
  c.a1tAccessProfile[3].bAccess = access;
  c.a1tAccessProfile[3].tSettings.bMode = mode;
  c.a1tAccessProfile[3].tSettings.b17 = b17;
  c.a1tAccessProfile[3].tSettings.bIpProfileIndex = 0;
  update_access_mode_flags(&c);
  update_configured_vl_flags(&c);
}

void VlTest::list_vl(uint8_t group, uint8_t vl) {
  IP_PROFILE_LINE_TYPE &g = conf().a1tIpProfile[0].atLines[group];
  for (IP_PROFILE_VL_TYPE &p : g.atVl) {
    // The VL takes the first unused entry of the group; a full group gets nothing added.
    if (p.bUsed == 0) {
      p = {vl, 1};
      break;
    }
  }
  update_configured_vl_flags(&conf());
}

}  // namespace vltest
