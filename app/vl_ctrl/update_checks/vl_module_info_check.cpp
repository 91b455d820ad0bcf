// Slot 10, the information update check: downloads the device's information text
// ("<model>_<serial>_info.txt", first from the server folder's "Info/", removing it there, then once
// more from the folder itself) and sends it to the menu as USER_DEVICE_INFO_CONFIG_ID when it
// differs from the one held. The outcome stays in the VL's first import status byte, which vl_ctrl
// reports once the VL's modules are active. The copper-box check (slot 12) runs the same download.
#include <unistd.h>

#include <cstring>

#include "common_lib/configuration/source/configuration.h"
#include "vl_ctrl/update_checks/vl_module_fw_check.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

constexpr std::size_t SERVER_AT = 0;
constexpr int EXIT_NO_RETRY = 136, EXIT_NOT_FOUND = 3;

uint8_t g_text[NOF_VIRTUAL_LINES][UPDATE_CHECK_INFO_SIZE];

uint8_t server() { return vl::conf().tConfigUpdate[SERVER_AT]; }

}  // namespace

bool vl_download_check_command(VL_CTX_TYPE &ctx, const VL_DOWNLOAD_CHECK_TYPE &d, const std::string &login,
                               std::vector<std::string> *argv, std::vector<std::string> *env) {
  const std::string folder = vl_update_folder();
  const uint8_t *rec = vl_update_server_record(d.ptCheck->fpServer());
  if (folder.empty() || rec == nullptr) return false;
  const UPDATE_CHECK_DOWNLOAD_TARGET t = update_check_download_target(reinterpret_cast<const char *>(&rec[1]));
  const bool first = vl_update_run(ctx, d.ptCheck->bSlot).bInfoDir != 0;
  const std::string remote = t.dir + (first ? "Info/" : "") + d.fpFileName();
  *argv = {"ncftpget", "-t", "5", "-r", "1"};
  if (first) argv->push_back("-DD");
  // The account comes in the login file (Debian's ncftpget takes it so, which keeps the password
  // off the command line); the host is named on the command line all the same.
  argv->insert(argv->end(), {"-f", login, "-h", t.host, folder, remote});
  *env = {"NCFTPGET_TYPE=0", "NCFTPGET_VLNO=" + std::to_string(vl_id(ctx)),
          "NCFTPLS_CLNT=" + update_check_client_text(d.pcClientKind, vl_update_device())};
  return true;
}

void vl_download_check_start(VL_CTX_TYPE &ctx, const VL_DOWNLOAD_CHECK_TYPE &d) {
  vl_update_run(ctx, d.ptCheck->bSlot).bInfoDir = 1;
  vl_update_check_start(ctx, *d.ptCheck, false);
}

void vl_download_check_ended(VL_CTX_TYPE &ctx, const VL_DOWNLOAD_CHECK_TYPE &d, int status) {
  const VL_UPDATE_CHECK_TYPE &m = *d.ptCheck;
  VL_UPDATE_RUN_TYPE &r = vl_update_run(ctx, m.bSlot);
  const bool signalled = (status & 0x7F) != 0;
  const int code = (status >> 8) & 0xFF;
  if (!signalled && code == 0) {
    uint8_t text[UPDATE_CHECK_INFO_SIZE] = {};
    const std::string folder = vl_update_folder();
    if (!folder.empty() && update_check_read_info_file(folder, d.fpFileName(), d.fpStoredText(), text,
                                                       &ctx.ptInst->a1bUpdateStatus[d.bImportIndex])) {
      d.fpSend(ctx, text);
      return;
    }
    vl_update_check_activated(ctx, m);
    return;
  }
  if (status == UPDATE_CHECK_NOT_RUN || r.bInfoDir == 0 || (!signalled && code == EXIT_NO_RETRY)) {
    vl_update_check_activated(ctx, m);
    return;
  }
  if (!signalled && code == EXIT_NOT_FOUND) {
    const std::string folder = vl_update_folder();
    if (!folder.empty()) unlink((folder + "/" + d.fpFileName()).c_str());
  }
  r.bInfoDir = 0;
  vl_update_check_start(ctx, m, true);
}

namespace {

std::string file_name() { return update_check_info_file(vl_update_device()); }
const uint8_t *stored_text() { return vl::conf().tUserDeviceInfo; }

// The text goes to the menu only; the held text changes when the menu sends it back.
void send_info(VL_CTX_TYPE &ctx, const uint8_t *text) {
  memcpy(g_text[vl_id(ctx)], text, UPDATE_CHECK_INFO_SIZE);
  CONFIGURATION_ITEM_TYPE item{};
  item.wConfigurationTypeId.set(USER_DEVICE_INFO_CONFIG_ID);
  memcpy(item.abPayload, g_text[vl_id(ctx)], UPDATE_CHECK_INFO_SIZE);
  send_configuration(IPC_VL_CTRL, vl_id(ctx), &item, 2 + UPDATE_CHECK_INFO_SIZE, &vl::conf());
}

extern const VL_DOWNLOAD_CHECK_TYPE kInfoDl;

bool command(VL_CTX_TYPE &ctx, const std::string &login, std::vector<std::string> *argv,
             std::vector<std::string> *env) {
  return vl_download_check_command(ctx, kInfoDl, login, argv, env);
}
void ended(VL_CTX_TYPE &ctx, int status) { vl_download_check_ended(ctx, kInfoDl, status); }
// The copper-box check uses the same server: it is left out.
void expired(VL_CTX_TYPE &ctx) { ctx.ptInst->a1bModuleUsed[VL_SLOT_INFO_WKB_UPDATE_CHECK] = 0; }

const VL_UPDATE_CHECK_TYPE kInfo = {VL_SLOT_INFO_UPDATE_CHECK, "INFO_CHK", "info_update_check", command, server,
                                    true, nullptr, ended, expired};
const VL_DOWNLOAD_CHECK_TYPE kInfoDl = {&kInfo, "INFO_DL", file_name, stored_text, send_info, 0};

void start(VL_CTX_TYPE &ctx) { vl_download_check_start(ctx, kInfoDl); }

VL_UPDATE_CHECK_MACHINE(info_update_check, kInfo, start);

}  // namespace

void reg_vl_module_info_update_check_sm(VL_CTX_TYPE &ctx) { vl_module_register(ctx, kHandlers, VL_MODULE_NOF_STATES); }

TIMER_HANDLE_TYPE *vl_module_info_update_check_timer(VL_CTX_TYPE &ctx) {
  return &vl_update_run(ctx, VL_SLOT_INFO_UPDATE_CHECK).tTimer;
}
