// Slot 9, the configuration update check: lists the configuration files made for this model and
// the running firmware version, takes the configuration number out of the name found and compares
// it with the number the device holds (CONFIG_UPDATE_CONFIGURATION_ID signal 0). It shares the
// server record with the two information checks.
#include <cstring>

#include "common_lib/configuration/source/configuration.h"
#include "vl_ctrl/source/vl_ctrl.h"
#include "vl_ctrl/source/vl_module_fw_check.h"

using vl::ptRecMsg;

namespace {

// Byte offsets in tConfigUpdate: the server index, and the start of the stored status.
constexpr std::size_t SERVER_AT = 0, STATUS_AT = 3;
// Offsets in the received message: the found flag, and the start of the entry text.
constexpr std::size_t ENTRY_FOUND_AT = 16, ENTRY_TEXT_AT = 17;
constexpr uint16_t SIG_STATUS = 0;

// The status found by each VL's run; start resets it.
uint8_t g_found[NOF_VIRTUAL_LINES][CONFIG_UPDATE_STATUS_SIZE];

uint8_t *found() { return g_found[vl_id()]; }
uint8_t *stored() { return &vl::conf().tConfigUpdate[STATUS_AT]; }
uint8_t server() { return vl::conf().tConfigUpdate[SERVER_AT]; }

// Lists the configuration pattern for the model and firmware at the listing target URL with the
// login; the environment passes the VL number and client text.
bool command(const std::string &login, std::vector<std::string> *argv, std::vector<std::string> *env) {
  const UPDATE_CHECK_DEVICE d = vl_update_device();
  const uint8_t *rec = vl_update_server_record(server());
  const UPDATE_CHECK_LISTING_TARGET t = update_check_listing_target(reinterpret_cast<const char *>(&rec[1]));
  *argv = {"ncftpls", "-l", "-i", update_check_config_pattern(t.path, d), "-b", update_check_short_name(d.bModel),
           "-f", login, t.url};
  *env = {"NCFTPLS_TYPE=0", "NCFTPLS_VLNO=" + std::to_string(vl_id()),
          "NCFTPLS_CLNT=" + update_check_client_text("CFG_CHK", d)};
  return true;
}

void entry() {
  const uint8_t *b = msg_bytes(ptRecMsg);
  const std::size_t end = LX_MSG_HEADER_SIZE + msg_body_length(ptRecMsg);
  // The text runs from offset 17 to the end of the header and body; a shorter message gives 0.
  const std::size_t size = end > ENTRY_TEXT_AT ? end - ENTRY_TEXT_AT : 0;
  update_check_config_entry(found(), b[ENTRY_FOUND_AT] != 0, reinterpret_cast<const char *>(&b[ENTRY_TEXT_AT]), size,
                            update_check_short_name(vl::conf().tDeviceConfig.bModelId),
                            vl::conf().tDeviceConfig.abFwVersion);
}

// The status as held; send_configuration turns its two numbers to the menu's byte order.
void send_status() {
  CONFIGURATION_ITEM_TYPE item{};
  item.wConfigurationTypeId.set(CONFIG_UPDATE_CONFIGURATION_ID);
  // The signal number goes big-endian into the first two payload bytes, followed by the held
  // status.
  item.abPayload[0] = SIG_STATUS >> 8;
  item.abPayload[1] = SIG_STATUS & 0xFF;
  memcpy(&item.abPayload[2], stored(), CONFIG_UPDATE_STATUS_SIZE);
  send_configuration(IPC_VL_CTRL, vl_id(), &item, 4 + CONFIG_UPDATE_STATUS_SIZE, &vl::conf());
}

extern const VL_UPDATE_CHECK_TYPE kCfg;

// A nonzero status releases config-check ownership. An unchanged version returns to activated
// without sending; otherwise the found status replaces the stored one and is sent.
void ended(int status) {
  if (status != 0) vl::tVlCtrl.bConfigCheckOwner = 0;
  if (status == UPDATE_CHECK_NOT_RUN) found()[0] = UPDATE_CHECK_UNDETERMINED;
  if (update_check_config_version_check(found(), stored()) == UPDATE_CHECK_UNCHANGED) {
    vl_update_check_activated(kCfg);
    return;
  }
  memcpy(stored(), found(), CONFIG_UPDATE_STATUS_SIZE);
  send_status();
}

// The information checks use the same server: they are left out.
void expired() {
  // Marks both information-check slots as unused in this instance.
  for (uint8_t s : {VL_SLOT_INFO_UPDATE_CHECK, VL_SLOT_INFO_WKB_UPDATE_CHECK}) vl::ptInst->a1bModuleUsed[s] = 0;
}

const VL_UPDATE_CHECK_TYPE kCfg = {VL_SLOT_CONFIG_UPDATE_CHECK, "VL[CONFIG_CHK]", "config_update_check", command,
                                   server, true, entry, ended, expired};

void start() {
  // Zeroed, then marked undetermined until an entry sets it.
  memset(found(), 0, CONFIG_UPDATE_STATUS_SIZE);
  found()[0] = UPDATE_CHECK_UNDETERMINED;
  vl_update_check_start(kCfg, false);
}

void vl_module_config_update_check_state_idle(uint32_t) {
  vl_update_check_state_idle(kCfg, "vl_module_config_update_check_state_idle", start);
}
void vl_module_config_update_check_state_activated(uint32_t) {
  vl_update_check_state_activated(kCfg, "vl_module_config_update_check_state_activated", start);
}
void vl_module_config_update_check_state_starting(uint32_t) {
  vl_update_check_state_starting(kCfg, "vl_module_config_update_check_state_starting");
}
void vl_module_config_update_check_state_stopping(uint32_t) {
  vl_update_check_state_stopping(kCfg, "vl_module_config_update_check_state_stopping");
}

// Handlers in the order idle, activated, starting, stopping.
const ADT_SM_STATE_FUNC_TYPE kHandlers[VL_MODULE_NOF_STATES] = {
    vl_module_config_update_check_state_idle, vl_module_config_update_check_state_activated,
    vl_module_config_update_check_state_starting, vl_module_config_update_check_state_stopping};

}  // namespace

void reg_vl_module_config_update_check_sm() { vl_module_register(kHandlers, VL_MODULE_NOF_STATES); }

// The timer of this slot's run record.
TIMER_HANDLE_TYPE *vl_module_config_update_check_timer() { return &vl_update_run(VL_SLOT_CONFIG_UPDATE_CHECK).tTimer; }
