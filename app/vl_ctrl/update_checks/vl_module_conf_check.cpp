// Slot 9, the configuration update check: lists the configuration files made for this model and
// the running firmware version, takes the configuration number out of the name found and compares
// it with the number the device holds (CONFIG_UPDATE_CONFIGURATION_ID signal 0). It shares the
// server record with the two information checks.
#include <cstring>

#include "common_lib/configuration/source/configuration.h"
#include "vl_ctrl/update_checks/vl_module_fw_check.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

constexpr std::size_t SERVER_AT = 0, STATUS_AT = 3;
constexpr uint16_t SIG_STATUS = 0;

uint8_t g_found[NOF_VIRTUAL_LINES][CONFIG_UPDATE_STATUS_SIZE];

uint8_t *found(VL_CTX_TYPE &ctx) { return g_found[vl_id(ctx)]; }
uint8_t *stored() { return &vl::conf().tConfigUpdate[STATUS_AT]; }
uint8_t server() { return vl::conf().tConfigUpdate[SERVER_AT]; }

bool command(VL_CTX_TYPE &ctx, const std::string &login, std::vector<std::string> *argv,
             std::vector<std::string> *env) {
  return vl_update_listing_command(ctx, server(), update_check_config_pattern,
                                   update_check_short_name(vl::conf().tDeviceConfig.bModelId), "CFG_CHK", login, argv,
                                   env);
}

void entry(VL_CTX_TYPE &ctx) {
  bool matched = false;
  std::size_t size = 0;
  const char *text = vl_update_entry(ctx, &matched, &size);
  update_check_config_entry(found(ctx), matched, text, size, update_check_short_name(vl::conf().tDeviceConfig.bModelId),
                            vl::conf().tDeviceConfig.abFwVersion);
}

// The status as held; send_configuration turns its two numbers to the menu's byte order.
void send_status(VL_CTX_TYPE &ctx) {
  CONFIGURATION_ITEM_TYPE item{};
  item.wConfigurationTypeId.set(CONFIG_UPDATE_CONFIGURATION_ID);
  item.abPayload[0] = SIG_STATUS >> 8;
  item.abPayload[1] = SIG_STATUS & 0xFF;
  memcpy(&item.abPayload[2], stored(), CONFIG_UPDATE_STATUS_SIZE);
  send_configuration(IPC_VL_CTRL, vl_id(ctx), &item, 4 + CONFIG_UPDATE_STATUS_SIZE, &vl::conf());
}

extern const VL_UPDATE_CHECK_TYPE kCfg;

void ended(VL_CTX_TYPE &ctx, int status) {
  if (status != 0) vl::tVlCtrl.bConfigCheckOwner = 0;
  if (status == UPDATE_CHECK_NOT_RUN) found(ctx)[0] = UPDATE_CHECK_UNDETERMINED;
  if (update_check_config_version_check(found(ctx), stored()) == UPDATE_CHECK_UNCHANGED) {
    vl_update_check_activated(ctx, kCfg);
    return;
  }
  memcpy(stored(), found(ctx), CONFIG_UPDATE_STATUS_SIZE);
  send_status(ctx);
}

// The information checks use the same server: they are left out.
void expired(VL_CTX_TYPE &ctx) {
  for (uint8_t s : {VL_SLOT_INFO_UPDATE_CHECK, VL_SLOT_INFO_WKB_UPDATE_CHECK}) ctx.ptInst->a1bModuleUsed[s] = 0;
}

const VL_UPDATE_CHECK_TYPE kCfg = {VL_SLOT_CONFIG_UPDATE_CHECK, "CONFIG_CHK", "config_update_check", command,
                                   server, true, entry, ended, expired};

void start(VL_CTX_TYPE &ctx) {
  memset(found(ctx), 0, CONFIG_UPDATE_STATUS_SIZE);
  found(ctx)[0] = UPDATE_CHECK_UNDETERMINED;
  vl_update_check_start(ctx, kCfg, false);
}

VL_UPDATE_CHECK_MACHINE(config_update_check, kCfg, start);

}  // namespace

void reg_vl_module_config_update_check_sm(VL_CTX_TYPE &ctx) {
  vl_module_register(ctx, kHandlers, VL_MODULE_NOF_STATES);
}

TIMER_HANDLE_TYPE *vl_module_config_update_check_timer(VL_CTX_TYPE &ctx) {
  return &vl_update_run(ctx, VL_SLOT_CONFIG_UPDATE_CHECK).tTimer;
}
