// The program: command line, start-up, the container's compatibility checks, the stage, and the
// end sequence.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common_lib/platform/mailbox_port.h"
#include "dbg-tools/dbg_print.h"
#include "update/flash_ops.h"
#include "update/fu_loader_link.h"
#include "update/update.h"

// The program's identification in the id-string form of the container; read by outside tools.
__attribute__((used)) static const char acZelvoIdStr[] = "ZelvoIdStr:-v:0.0.1-d:K710M-0:";

namespace {

// Static, so it starts at zero and the end sequence reaches it whichever stage called it.
UPDATE_CTX_TYPE g_ctx;

// _exit runs no atexit handlers, so both streams are flushed first or buffered lines would be
// lost.
[[noreturn]] void leave(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

// Any refusal here exits with UPDATE_EXIT_REJECTED before the container is opened or a status is
// sent to the peer.
void init_process(UPDATE_CTX_TYPE *ctx, int argc, char **argv) {
  memset(ctx, 0, sizeof *ctx);
  ctx->iDev = -1;
  ctx->iLastPercent = -1;
  dbg_set_prefix("U:");
  clock_gettime(CLOCK_MONOTONIC, &ctx->tStart);
  // Three arguments, plus a fourth only if it is exactly "force": "update a.bi5 dev 1.2.3" runs
  // stage one, "... 1.2.3 force" runs stage two, "... 1.2.3 forced" is refused.
  const bool counted = argc == 4 || argc == 5;
  if (!counted || (argc == 5 && strcmp(argv[4], UPDATE_FORCE_ARG) != 0)) {
    DBG_ASSERT_REPORT();
    dbg_print(DBG_CRIT, "Usage: update <bi5 file> <ZELVO Device ID> <ZELVO Software version> {<force>}\n");
    leave(UPDATE_EXIT_REJECTED);
  }
  ctx->pcBi5File = argv[1];
  ctx->pcDeviceId = argv[2];
  ctx->pcSwVersion = argv[3];
  ctx->dwForce = argc == 5 ? 1 : 0;
  ctx->dwLoaderTimeoutMs = update_loader_timeout_from_env();
  if (ctx->dwForce) update_fix_cpu_frequency();
  // With sa_flags left at 0 there is no SA_RESTART, so a blocking call the signal hits fails with
  // EINTR and the retrying loops then reach update_check_signal.
  struct sigaction sa{};
  sa.sa_handler = update_signal_exit;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGQUIT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  dbg_print(DBG_CRIT, "\33[0;32mUpdate for %s, %s, Created %s %s[pid : %d]\33[0m\n", UPDATE_MODEL, UPDATE_VERSION, __DATE__,
            __TIME__, static_cast<int>(getpid()));
  ctx->iDev = mailbox_open(MAILBOX_DEVICE);
  if (ctx->iDev < 0) {
    DBG_ASSERT_REPORT();
    dbg_print(DBG_CRIT, "Can't open %s: %s\n", MAILBOX_DEVICE, strerror(errno));
    leave(UPDATE_EXIT_REJECTED);
  }
}

// Used for checks that fail before anything is changed: the peer gets FU_STATUS_REJECTED and the
// exit status is 255.
[[noreturn]] void reject(UPDATE_CTX_TYPE *ctx) {
  DBG_ASSERT_REPORT();
  update_send_status(ctx, FU_STATUS_REJECTED);
  bi2_close(&ctx->ptBi2);
  dpram_close(&ctx->iDev);
  leave(UPDATE_EXIT_REJECTED);
}

void check_container(UPDATE_CTX_TYPE *ctx) {
  ctx->ptBi2 = bi2_open_read(ctx->pcBi5File);
  if (ctx->ptBi2 == nullptr) reject(ctx);
  dbg_print(DBG_CRIT, "Check update information ...\n");
  // Device and version come from the kerdos part's id-string; without that part only the CRCs are
  // checked.
  if (bi2_find_part(ctx->ptBi2, BI2_PART_KERDOS) != nullptr) {
    // Both values come from one static buffer: keep the first before asking for the second.
    char device[BI2_ID_STRING_SIZE];
    snprintf(device, sizeof device, "%s", bi2_part_key_value(ctx->ptBi2, BI2_PART_KERDOS, 'd'));
    const char *version = bi2_part_key_value(ctx->ptBi2, BI2_PART_KERDOS, 'v');
    dbg_print(DBG_CRIT, " BI5[ %s, %s], ZELVO[%s, %s]\n", device, version, ctx->pcDeviceId, ctx->pcSwVersion);
    if (strcmp(device, ctx->pcDeviceId) != 0) {
      dbg_print(DBG_CRIT, " Incompatible BI5\n");
      reject(ctx);
    }
    int major = 0, minor = 0, build = 0;
    // The given version must scan as three integers: "1.2.3" passes, "1.2" is refused.
    if (!update_sw_version_of(ctx->pcSwVersion, &major, &minor, &build)) {
      dbg_print(DBG_CRIT, " Cannot scan the version\n");
      reject(ctx);
    }
  } else {
    dbg_print(DBG_CRIT, " Version check is not possible: The Kerdos Firmware in BI5 not found\n");
  }
  if (bi2_check_parts_crc(ctx->ptBi2) != 0) reject(ctx);
}

}  // namespace

// Text after the third number is ignored, so "1.2.3-rc" passes.
bool update_sw_version_of(const char *text, int *major, int *minor, int *build) {
  return text != nullptr && sscanf(text, "%d.%d.%d", major, minor, build) == 3;
}

// After a failed write the peer is told nothing; in loader mode the loader is asked to reboot;
// otherwise the peer gets FU_STATUS_NOT_STARTED.
void update_end_sequence(UPDATE_CTX_TYPE *ctx) {
  if (ctx->dwWarnings != 0) {
    dbg_print(DBG_CRIT, "\33[0;31mWARNINGS! %d Warning(s) while update process, look above\n\33[0m",
              static_cast<int>(ctx->dwWarnings));
  }
  fflush(stdout);
  fflush(stderr);
  sleep(1);
  flash_close_all();
  bi2_close(&ctx->ptBi2);
  if (ctx->boWriteFailed) {
    // A reboot would start the half-written firmware: the device stays as it is for a new attempt.
    dbg_print(DBG_CRIT, "\33[0;31mNo reboot: '%s' is not written completely\n\33[0m", ctx->pcFailedPart);
  } else if (ctx->dwMode == UPDATE_MODE_LOADER) {
    // A failed hand-over has closed the link already; the loader still has to be sent home.
    if (ctx->iDev < 0) ctx->iDev = mailbox_open(MAILBOX_DEVICE);
    // An unopenable link or an unacknowledged reboot fails the run even when every part was
    // written.
    if (ctx->iDev < 0 || fu_request_reboot(ctx) != 0) {
      dbg_print(DBG_CRIT, "The fu-loader did not take the reboot request\n");
      ctx->boRunFailed = 1;
    }
  } else {
    update_send_status(ctx, FU_STATUS_NOT_STARTED);
  }
  // Closed last, after the reboot request or the status has used it.
  dpram_close(&ctx->iDev);
  // Status 1 when any step set boRunFailed, else 0.
  leave(ctx->boRunFailed ? UPDATE_EXIT_FAILED : UPDATE_EXIT_DONE);
}

// The stage chosen by "force" returns here when it finishes; a hand-over to stage two replaces the
// process instead.
void update_main(int argc, char **argv) {
  UPDATE_CTX_TYPE *ctx = &g_ctx;
  init_process(ctx, argc, argv);
  check_container(ctx);
  if (ctx->dwForce) {
    main_fu_loader_mode(ctx);
  } else {
    main_kerdos_mode(ctx);
  }
  update_end_sequence(ctx);
}
