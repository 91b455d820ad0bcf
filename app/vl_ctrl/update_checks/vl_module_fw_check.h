// The update checks of a VL (slots 8, 9, 10, 12) and the run they share.
//
// Each check asks the maintenance FTP server once per activation: the firmware check (slot 8) and
// the configuration check (slot 9) list the server's folder with ncftpls, the information check
// (slot 10) and the copper-box information check (slot 12) download a short text with ncftpget.
// The program runs under a control process that reports MSG_CE_VL_COMMON 4 (started, its pid) and
// 5 (ended, the raw wait status); ncftpls adds 7 for every entry it found. A 5-second guard timer
// stops a program that hangs. A result that changes the menu's view is sent as a configuration
// item; the check then waits for the menu's MSG_CC_CONFIGURATION_SET before it is activated.
//
// The password never reaches a command line: the programs get a login file (-f) that the run
// writes into a private folder under /dev/shm and removes when the program has ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kerdosem/source/timer.h"
#include "common_lib/update/update_check.h"
#include "vl_ctrl/vl_ctrl/vl_module_programs.h"

struct VL_CTX_TYPE;

// The wait status the run hands a check whose program could not be started (no usable account,
// no private folder): a failed program that is not to be tried again.
inline constexpr int UPDATE_CHECK_NOT_RUN = 0xFF << 8;

// What one check tells the shared run.
struct VL_UPDATE_CHECK_TYPE {
  uint8_t bSlot;
  const char *pcTag;       // "FW_CHK": the log's "VL[FW_CHK]"
  const char *pcStem;      // "fw_update_check": the functions' names in the log
  // The program, its arguments and its environment for the current VL (the login file's path is
  // given); false (logged) when no program can be run.
  bool (*fpCommand)(VL_CTX_TYPE &ctx, const std::string &login, std::vector<std::string> *argv,
                    std::vector<std::string> *env);
  // The server the check asks (CLOUD_SERVER_ID record index).
  uint8_t (*fpServer)();
  // The record's marker user asks for the derived account (else the record is taken as stored).
  bool boDerivedAccount;
  // MSG_CE_VL_COMMON 7 in STARTING or STOPPING (NULL: ignored).
  void (*fpEntry)(VL_CTX_TYPE &ctx);
  // The program has ended in STARTING (raw wait status).
  void (*fpEnded)(VL_CTX_TYPE &ctx, int status);
  // The guard timer has expired and the program was told to stop.
  void (*fpExpired)(VL_CTX_TYPE &ctx);
};

// The run of a check on one VL.
struct VL_UPDATE_RUN_TYPE {
  TIMER_HANDLE_TYPE tTimer;
  PROGRAM_RECORD_TYPE tRun;  // the program and its control process
  uint8_t bInfoDir;    // the download checks' first attempt (from "Info/")
  std::string login;   // the login file of the running program
};

VL_UPDATE_RUN_TYPE &vl_update_run(VL_CTX_TYPE &ctx, uint8_t slot);
// The current VL's device view for the names.
UPDATE_CHECK_DEVICE vl_update_device();
// The server record (197 bytes) of an index, NULL outside the table.
const uint8_t *vl_update_server_record(uint8_t index);
// The download folder, "" (logged) when none can be had.
std::string vl_update_folder();

// The listing of a check for the current VL: ncftpls with the pattern (from the server's folder
// path and the device) and the prefix it names itself with, the client text of `kind`.
bool vl_update_listing_command(VL_CTX_TYPE &ctx, uint8_t server,
                               std::string (*pattern)(const std::string &path, const UPDATE_CHECK_DEVICE &d),
                               const char *prefix, const char *kind, const std::string &login,
                               std::vector<std::string> *argv, std::vector<std::string> *env);
// The entry of the current MSG_CE_VL_COMMON 7: whether a file was found, the text and the bytes the
// message holds from it on.
const char *vl_update_entry(VL_CTX_TYPE &ctx, bool *found, std::size_t *size);

// Starts (or starts again, for the second attempt) the check's program: guard timer unless
// `again`, control process, STARTING.
void vl_update_check_start(VL_CTX_TYPE &ctx, const VL_UPDATE_CHECK_TYPE &m, bool again);
// The four states, for every check.
void vl_update_check_state_idle(VL_CTX_TYPE &ctx, const VL_UPDATE_CHECK_TYPE &m, const char *function,
                                void (*start)(VL_CTX_TYPE &ctx));
void vl_update_check_state_activated(VL_CTX_TYPE &ctx, const VL_UPDATE_CHECK_TYPE &m, const char *function,
                                     void (*start)(VL_CTX_TYPE &ctx));
void vl_update_check_state_starting(VL_CTX_TYPE &ctx, const VL_UPDATE_CHECK_TYPE &m, const char *function);
void vl_update_check_state_stopping(VL_CTX_TYPE &ctx, const VL_UPDATE_CHECK_TYPE &m, const char *function);
// The check's result went to the menu (STARTING until the acknowledgement), or it is activated.
void vl_update_check_activated(VL_CTX_TYPE &ctx, const VL_UPDATE_CHECK_TYPE &m);
// A log line with the check's tag.
void vl_update_check_log(const VL_UPDATE_CHECK_TYPE &m, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The checks' registrations and guard timers (module table rows).
void reg_vl_module_fw_update_check_sm(VL_CTX_TYPE &ctx);
void reg_vl_module_config_update_check_sm(VL_CTX_TYPE &ctx);
void reg_vl_module_info_update_check_sm(VL_CTX_TYPE &ctx);
void reg_vl_module_info_wkb_update_check_sm(VL_CTX_TYPE &ctx);
TIMER_HANDLE_TYPE *vl_module_fw_update_check_timer(VL_CTX_TYPE &ctx);
TIMER_HANDLE_TYPE *vl_module_config_update_check_timer(VL_CTX_TYPE &ctx);
TIMER_HANDLE_TYPE *vl_module_info_update_check_timer(VL_CTX_TYPE &ctx);
TIMER_HANDLE_TYPE *vl_module_info_wkb_update_check_timer(VL_CTX_TYPE &ctx);

// ---- the two download checks (information and copper-box information) ----

struct VL_DOWNLOAD_CHECK_TYPE {
  const VL_UPDATE_CHECK_TYPE *ptCheck;
  const char *pcClientKind;        // "INFO_DL"
  std::string (*fpFileName)();     // the file on the server and in the download folder
  const uint8_t *(*fpStoredText)();  // the text the menu holds (51 bytes)
  void (*fpSend)(VL_CTX_TYPE &ctx, const uint8_t *text);  // the new text to the menu
  uint8_t bImportIndex;            // of the VL's import status bytes
};
bool vl_download_check_command(VL_CTX_TYPE &ctx, const VL_DOWNLOAD_CHECK_TYPE &d, const std::string &login,
                               std::vector<std::string> *argv, std::vector<std::string> *env);
void vl_download_check_ended(VL_CTX_TYPE &ctx, const VL_DOWNLOAD_CHECK_TYPE &d, int status);
void vl_download_check_start(VL_CTX_TYPE &ctx, const VL_DOWNLOAD_CHECK_TYPE &d);

// The four state handlers of a check (named vl_module_<stem>_state_<state>, as its log shows them)
// and their table kHandlers, for a check `check` started by `start`.
#define VL_UPDATE_CHECK_MACHINE(stem, check, start)                                                            \
  void vl_module_##stem##_state_idle(VL_CTX_TYPE &ctx) {                                                       \
    vl_update_check_state_idle(ctx, check, "vl_module_" #stem "_state_idle", start);                           \
  }                                                                                                            \
  void vl_module_##stem##_state_activated(VL_CTX_TYPE &ctx) {                                                  \
    vl_update_check_state_activated(ctx, check, "vl_module_" #stem "_state_activated", start);                 \
  }                                                                                                            \
  void vl_module_##stem##_state_starting(VL_CTX_TYPE &ctx) {                                                   \
    vl_update_check_state_starting(ctx, check, "vl_module_" #stem "_state_starting");                          \
  }                                                                                                            \
  void vl_module_##stem##_state_stopping(VL_CTX_TYPE &ctx) {                                                   \
    vl_update_check_state_stopping(ctx, check, "vl_module_" #stem "_state_stopping");                          \
  }                                                                                                            \
  const VL_MODULE_HANDLER_TYPE kHandlers[VL_MODULE_NOF_STATES] = {                                             \
      VL_MODULE_HANDLER(vl_module_##stem##_state_idle), VL_MODULE_HANDLER(vl_module_##stem##_state_activated), \
      VL_MODULE_HANDLER(vl_module_##stem##_state_starting), VL_MODULE_HANDLER(vl_module_##stem##_state_stopping)}
