// Slot 12, the copper-box information update check: the download of the information check for the
// connected copper-test box ("WKB_<box number>_info.txt"). A new text is written into the box's
// record (WIRE_KIT_CONFIGURATION_ID) and the whole record goes to the menu; the outcome stays in the
// VL's second import status byte.
#include <cstring>

#include "common_lib/configuration/source/configuration.h"
#include "vl_ctrl/update_checks/vl_module_fw_check.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

constexpr std::size_t SERVER_AT = 0;
constexpr std::size_t BOX_AT = 51, TEXT_AT = 55, TEXT_SIZE = 50, RECORD_SIZE = 107;

uint8_t server() { return vl::conf().tConfigUpdate[SERVER_AT]; }

std::string file_name() {
  const uint8_t *b = &vl::conf().tWireKit[BOX_AT];
  const uint32_t box = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                       static_cast<uint32_t>(b[2]) << 8 | b[3];
  return update_check_wkb_file(static_cast<int32_t>(box));
}

// The held text, 50 characters with a terminating zero as the comparison wants them.
const uint8_t *stored_text() {
  static uint8_t text[UPDATE_CHECK_INFO_SIZE];
  memcpy(text, &vl::conf().tWireKit[TEXT_AT], TEXT_SIZE);
  text[TEXT_SIZE] = 0;
  return text;
}

void send_record(VL_CTX_TYPE &ctx, const uint8_t *text) {
  memcpy(&vl::conf().tWireKit[TEXT_AT], text, TEXT_SIZE);
  CONFIGURATION_ITEM_TYPE item{};
  item.wConfigurationTypeId.set(WIRE_KIT_CONFIGURATION_ID);
  memcpy(item.abPayload, vl::conf().tWireKit, RECORD_SIZE);
  send_configuration(IPC_VL_CTRL, vl_id(ctx), &item, 2 + RECORD_SIZE, &vl::conf());
}

extern const VL_DOWNLOAD_CHECK_TYPE kWkbDl;

bool command(VL_CTX_TYPE &ctx, const std::string &login, std::vector<std::string> *argv,
             std::vector<std::string> *env) {
  return vl_download_check_command(ctx, kWkbDl, login, argv, env);
}
void ended(VL_CTX_TYPE &ctx, int status) { vl_download_check_ended(ctx, kWkbDl, status); }
void expired(VL_CTX_TYPE &ctx) {}

const VL_UPDATE_CHECK_TYPE kWkb = {VL_SLOT_INFO_WKB_UPDATE_CHECK, "INFO_CHK", "info_wkb_update_check", command,
                                   server, true, nullptr, ended, expired};
const VL_DOWNLOAD_CHECK_TYPE kWkbDl = {&kWkb, "INFO_WKB_DL", file_name, stored_text, send_record, 1};

void start(VL_CTX_TYPE &ctx) { vl_download_check_start(ctx, kWkbDl); }

VL_UPDATE_CHECK_MACHINE(info_wkb_update_check, kWkb, start);

}  // namespace

void reg_vl_module_info_wkb_update_check_sm(VL_CTX_TYPE &ctx) {
  vl_module_register(ctx, kHandlers, VL_MODULE_NOF_STATES);
}

TIMER_HANDLE_TYPE *vl_module_info_wkb_update_check_timer(VL_CTX_TYPE &ctx) {
  return &vl_update_run(ctx, VL_SLOT_INFO_WKB_UPDATE_CHECK).tTimer;
}
