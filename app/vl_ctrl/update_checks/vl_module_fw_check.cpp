// Slot 8, the firmware update check: lists the firmware files of this model on the firmware server,
// takes the version out of the name found and compares it with the running and the stored one
// (FIRMWARE_UPDATE_CONFIGURATION_ID signal 0). One VL at a time holds the check (vl_ctrl's owner
// flag); a listing that fails gives the flag back so that a later activation can try again.
#include <cstring>

#include "common_lib/configuration/source/configuration.h"
#include "vl_ctrl/update_checks/vl_module_fw_check.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

constexpr std::size_t FW_SERVER_AT = 4;
constexpr std::size_t CONFIG_SERVER_AT = 0;
constexpr uint16_t SIG_STATUS = 0;

uint8_t g_found[NOF_VIRTUAL_LINES][FW_UPDATE_STATUS_SIZE];

uint8_t *found(VL_CTX_TYPE &ctx) { return g_found[vl_id(ctx)]; }
uint8_t server() { return vl::conf().tFirmwareUpdate[FW_SERVER_AT]; }

bool command(VL_CTX_TYPE &ctx, const std::string &login, std::vector<std::string> *argv,
             std::vector<std::string> *env) {
  return vl_update_listing_command(ctx, server(), update_check_fw_pattern,
                                   update_check_file_prefix(vl::conf().tDeviceConfig.bModelId), "CHK", login, argv,
                                   env);
}

void entry(VL_CTX_TYPE &ctx) {
  bool matched = false;
  std::size_t size = 0;
  const char *text = vl_update_entry(ctx, &matched, &size);
  update_check_fw_entry(found(ctx), matched, text, size, update_check_file_prefix(vl::conf().tDeviceConfig.bModelId));
}

void send_status(VL_CTX_TYPE &ctx) {
  CONFIGURATION_ITEM_TYPE item{};
  item.wConfigurationTypeId.set(FIRMWARE_UPDATE_CONFIGURATION_ID);
  item.abPayload[0] = SIG_STATUS >> 8;
  item.abPayload[1] = SIG_STATUS & 0xFF;
  memcpy(&item.abPayload[2], vl::conf().tFirmwareUpdate, FW_UPDATE_STATUS_SIZE);
  send_configuration(IPC_VL_CTRL, vl_id(ctx), &item, 4 + FW_UPDATE_STATUS_SIZE, &vl::conf());
}

extern const VL_UPDATE_CHECK_TYPE kFw;

void ended(VL_CTX_TYPE &ctx, int status) {
  if (status != 0) vl::tVlCtrl.bFwCheckOwner = 0;
  if (status == UPDATE_CHECK_NOT_RUN) found(ctx)[0] = UPDATE_CHECK_UNDETERMINED;
  if (update_check_fw_version_check(found(ctx), vl::conf().tFirmwareUpdate, vl::conf().tDeviceConfig.abFwVersion) ==
      UPDATE_CHECK_UNCHANGED) {
    vl_update_check_activated(ctx, kFw);
    return;
  }
  memcpy(vl::conf().tFirmwareUpdate, found(ctx), FW_UPDATE_STATUS_SIZE);
  send_status(ctx);
}

// The configuration checks do not try a server that did not answer here.
void expired(VL_CTX_TYPE &ctx) {
  const uint8_t *fw = vl_update_server_record(server());
  const uint8_t *cfg = vl_update_server_record(vl::conf().tConfigUpdate[CONFIG_SERVER_AT]);
  if (fw == nullptr || cfg == nullptr ||
      strncmp(reinterpret_cast<const char *>(&fw[1]), reinterpret_cast<const char *>(&cfg[1]),
              UPDATE_CHECK_ADDRESS_SIZE) != 0) {
    return;
  }
  for (uint8_t s : {VL_SLOT_CONFIG_UPDATE_CHECK, VL_SLOT_INFO_UPDATE_CHECK, VL_SLOT_INFO_WKB_UPDATE_CHECK}) {
    ctx.ptInst->a1bModuleUsed[s] = 0;
  }
}

const VL_UPDATE_CHECK_TYPE kFw = {VL_SLOT_FW_UPDATE_CHECK, "FW_CHK", "fw_update_check", command, server, false, entry,
                                  ended, expired};

void start(VL_CTX_TYPE &ctx) {
  const uint8_t undetermined[FW_UPDATE_STATUS_SIZE] = {UPDATE_CHECK_UNDETERMINED, 0, 0, 0};
  memcpy(found(ctx), undetermined, sizeof undetermined);
  vl_update_check_start(ctx, kFw, false);
}

VL_UPDATE_CHECK_MACHINE(fw_update_check, kFw, start);

}  // namespace

void reg_vl_module_fw_update_check_sm(VL_CTX_TYPE &ctx) { vl_module_register(ctx, kHandlers, VL_MODULE_NOF_STATES); }

TIMER_HANDLE_TYPE *vl_module_fw_update_check_timer(VL_CTX_TYPE &ctx) {
  return &vl_update_run(ctx, VL_SLOT_FW_UPDATE_CHECK).tTimer;
}
