// The firmware updater: shared context, the record the loader reports, and the operations of the
// two stages. Stage one (running firmware, no "force") uploads the loader to the peer processor
// and hands over to stage two, taken from the container, by executing it.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <cstdint>

#include "base/byteorder.h"
#include "bi2-tools/bi2_tools.h"
#include "kerdosem/source/messages.h"

inline constexpr const char *UPDATE_MODEL = "K710M";
inline constexpr const char *UPDATE_VERSION = "0.0.1";
inline constexpr const char *UPDATE_DEVICE_VERSION_INFO_FILE = "/home/DEVICE_VERSION_INFO_TYPE";
inline constexpr const char *UPDATE_STAGE_TWO_FILE = "/home/update";
inline constexpr const char *UPDATE_FORCE_ARG = "force";

// How long update waits for the loader (its start, every acknowledgement) and for a busy mailbox.
// The environment variable of that name overrides it (milliseconds).
inline constexpr const char *UPDATE_LOADER_TIMEOUT_ENV = "UPDATE_LOADER_TIMEOUT_MS";
inline constexpr uint32_t UPDATE_LOADER_TIMEOUT_MS = 60000;

enum UPDATE_MODE : uint32_t { UPDATE_MODE_START = 0, UPDATE_MODE_KERDOS = 1, UPDATE_MODE_LOADER = 2 };

// MSG_FU_STATUS values.
enum FU_STATUS : uint8_t { FU_STATUS_UPLOADED = 0, FU_STATUS_REJECTED = 1, FU_STATUS_NOT_STARTED = 2 };

// Exit status of the program.
enum UPDATE_EXIT : int {
  UPDATE_EXIT_DONE = 0,              // end sequence (or replaced by stage two)
  UPDATE_EXIT_FAILED = 1,  // the run began to change the device but did not finish its stage
  UPDATE_EXIT_REJECTED = 255,        // command line, device link or container refused
};

// Produced by the loader, carried unchanged from stage one to stage two.
struct DEVICE_VERSION_INFO_TYPE {
  le32 dwSerial;            // 0
  uint8_t abReserved4[10];  // 4
  uint8_t bLoaderMajor;     // 14
  uint8_t bLoaderMinor;     // 15
  uint8_t abRest[240];      // 16
};
static_assert(sizeof(DEVICE_VERSION_INFO_TYPE) == 256);
RECORD_OFFSET(DEVICE_VERSION_INFO_TYPE, bLoaderMajor, 14);
RECORD_OFFSET(DEVICE_VERSION_INFO_TYPE, bLoaderMinor, 15);

struct UPDATE_CTX_TYPE {
  uint32_t dwMode;
  const char *pcBi5File;
  const char *pcDeviceId;
  const char *pcSwVersion;
  uint32_t dwForce;
  DEVICE_VERSION_INFO_TYPE tDevInfo;
  uint32_t dwTotal;
  uint32_t dwDone;
  int32_t iLastPercent;
  uint32_t dwWarnings;
  BI2_FILE_TYPE *ptBi2;
  int iDev;
  timespec tStart;
  uint32_t dwLoaderTimeoutMs;
  uint8_t boRunFailed;  // the end sequence then reports failure in the exit status
  // A part was begun and not written whole: the device must not boot it, so the end sequence asks
  // the loader for no reboot (and the run fails).
  uint8_t boWriteFailed;
  const char *pcFailedPart;
};

// The state of one part transfer, reached by chunk callbacks through the container's user pointer.
struct UPDATE_TRANSFER_TYPE {
  UPDATE_CTX_TYPE *ptCtx;
  LX_MSG_TYPE *ptMsg;     // kerdos upload: the block message
  int iFd;                // extraction: the target file
  int iFlashIndex;        // flash writes
  const BI2_PART_ENTRY_TYPE *ptPart;
  uint32_t dwBytes;
  uint32_t dwBlocks;
  uint8_t *pbSignal;      // loader transfers: the data signal buffer
};

// --- context helpers (update_ctx.cpp)
// Integer progress percentage of done against total; parts below 100 bytes are scaled exactly.
uint32_t update_percent(uint32_t done, uint32_t total);
void update_show_progress(UPDATE_CTX_TYPE *ctx);
// Starts a transfer of the part: counters and progress from zero, reached by the chunk callback
// through the container's user pointer. Target fields are the caller's to fill.
void update_begin_transfer(UPDATE_CTX_TYPE *ctx, UPDATE_TRANSFER_TYPE *tr, const BI2_PART_ENTRY_TYPE *part);
// A chunk of length bytes has been handed on: counted in the context and the transfer.
void update_count_chunk(UPDATE_TRANSFER_TYPE *tr, uint32_t length);
// One wire message to the mailbox, waiting while the other side is busy (bounded by the loader
// time-out). Bytes written, or -1.
ssize_t update_dev_write(UPDATE_CTX_TYPE *ctx, const void *data, size_t n);
void dpram_close(int *fd);
uint32_t update_loader_timeout_from_env();
// SIGQUIT and SIGTERM end the process; the handler only notes the signal and the waits and
// transfers act on it here. The status is 0, unless a part is being written (update_writing):
// then the run fails with a line that names the part.
void update_signal_exit(int sig);
void update_check_signal();
void update_writing(const char *part);  // nullptr: nothing is being written
// "Complete '<name>' ..." of a part transfer, with the read result.
void update_complete_line(const char *name, uint32_t size, int result, const UPDATE_TRANSFER_TYPE &tr);
// A part not written whole: logged with its name; the run stops there and fails without a reboot.
void update_part_failed(UPDATE_CTX_TYPE *ctx, const char *name);

// --- stage one (update_kerdos.cpp)
ssize_t kerdos_snd_msg_nofree(UPDATE_CTX_TYPE *ctx, LX_MSG_TYPE *msg);
void update_send_status(UPDATE_CTX_TYPE *ctx, uint8_t status);
void main_kerdos_mode(UPDATE_CTX_TYPE *ctx);
void update_launch_fu_update(UPDATE_CTX_TYPE *ctx);

// --- stage two (update_loader_mode.cpp)
void main_fu_loader_mode(UPDATE_CTX_TYPE *ctx);

// --- stage two part checks and updates (update_parts.cpp, update_env.cpp). The checks return -1
// (error), 0 (write it; its size is added to total) or 1 (up to date); the updates 0, or -1 when
// the part was not written whole.
int update_nand_check(UPDATE_CTX_TYPE *ctx, int32_t id, int index);
int update_nand_part(UPDATE_CTX_TYPE *ctx, int32_t id, int index);
int fu_write_flash_block(BI2_FILE_TYPE *file, uint8_t *chunk, uint32_t length);
int update_fu_loader_check(UPDATE_CTX_TYPE *ctx, int32_t id, const char *name);
int update_fu_loader_part(UPDATE_CTX_TYPE *ctx, int32_t id, const char *name);
int update_uboot_env_check(UPDATE_CTX_TYPE *ctx, int32_t id, const char *name);
int update_uboot_env(UPDATE_CTX_TYPE *ctx, int32_t id, const char *name);
int fu_parse_env_lines(BI2_FILE_TYPE *file, uint8_t *text, uint32_t length);
// One "setenv" line (the text after the word): 0, or -1 when the variable was refused or the tool
// failed.
int fu_handle_setenv(const char *rest, int length);
// Runs "/usr/sbin/fw_setenv" for the variable (an empty value deletes it): its wait status, or -1.
int fw_setenv(const char *name, const char *value);

inline constexpr const char *UPDATE_FW_SETENV = "/usr/sbin/fw_setenv";
inline constexpr const char *UPDATE_ENV_ZLD = "zld";
inline constexpr const char *UPDATE_ENV_UBOOT = "u-boot";

// --- program flow (update_flow.cpp)
[[noreturn]] void update_end_sequence(UPDATE_CTX_TYPE *ctx);
[[noreturn]] void update_main(int argc, char **argv);

// --- start-up of stage two (update_cpufreq.cpp): a fixed processor frequency
void update_fix_cpu_frequency();
