/*
 * Helpers shared by both stages: per-part progress counting, mailbox writes retried while the peer
 * is busy, the loader time-out from the environment, and the exit on SIGQUIT or SIGTERM.
 * update_begin_transfer must come before a part's chunk callbacks, which find the transfer through
 * the container's user pointer. The handler only notes a signal; update_check_signal, called from
 * the waits and transfers, picks the exit status by whether update_writing has named a part.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common_lib/platform/mailbox_port.h"
#include "dbg-tools/dbg_print.h"
#include "dbg-tools/time_func.h"
#include "update/update.h"

namespace {

volatile sig_atomic_t g_exit_signal = 0;
const char *g_writing = nullptr;
constexpr int BUSY_RETRY_MS = 2;

}  // namespace

uint32_t update_percent(uint32_t done, uint32_t total) {
  // total / 100 is 0 for parts below 100 bytes: those are scaled exactly instead of dividing by 0.
  if (total >= 100) return done / (total / 100);
  // An empty part counts as complete. Example: total 1000, done 250 gives 250 / 10 = 25; total 40,
  // done 10 gives 1000 / 40 = 25.
  if (total == 0) return 100;
  return static_cast<uint32_t>(uint64_t(done) * 100 / total);
}

void update_show_progress(UPDATE_CTX_TYPE *ctx) {
  const uint32_t percent = update_percent(ctx->dwDone, ctx->dwTotal);
  // Prints only when the percentage changes and lands on a multiple of ten; the -1 set at the
  // start of a transfer makes the first 0% print.
  if (static_cast<int32_t>(percent) == ctx->iLastPercent) return;
  if (percent % 10 == 0) dbg_print(DBG_CRIT, "%u%%\n", percent);
  ctx->iLastPercent = static_cast<int32_t>(percent);
}

void update_begin_transfer(UPDATE_CTX_TYPE *ctx, UPDATE_TRANSFER_TYPE *tr, const BI2_PART_ENTRY_TYPE *part) {
  *tr = UPDATE_TRANSFER_TYPE{};
  tr->ptCtx = ctx;
  tr->iFd = -1;
  tr->ptPart = part;
  // Chunk callbacks reach this transfer through the container, so it has to outlive the part's
  // read.
  ctx->ptBi2->pvUser = tr;
  ctx->dwDone = 0;
  ctx->iLastPercent = -1;
  ctx->dwTotal = part->dwDataSize.get();
}

void update_count_chunk(UPDATE_TRANSFER_TYPE *tr, uint32_t length) {
  tr->ptCtx->dwDone += length;
  tr->dwBytes += length;
  tr->dwBlocks++;
}

ssize_t update_dev_write(UPDATE_CTX_TYPE *ctx, const void *data, size_t n) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    update_check_signal();
    const ssize_t w = mailbox_write(ctx->iDev, data, n);
    if (w >= 0) return w;
    if (errno == EINTR) continue;
    // EINTR retries at once; EAGAIN (busy peer) retries every BUSY_RETRY_MS until the time-out,
    // counted from the first attempt, runs out; any other error fails at once.
    if (errno != EAGAIN || time_elapsed_ms(&start) >= ctx->dwLoaderTimeoutMs) return -1;
    poll(nullptr, 0, BUSY_RETRY_MS);
  }
}

void dpram_close(int *fd) {
  if (*fd < 0) return;
  // A failed flush is reported, but the handle is still closed and set to -1, so a second call
  // does nothing.
  if (mailbox_fsync(*fd) != 0) DBG_ASSERT_REPORT();
  mailbox_close(*fd);
  *fd = -1;
}

uint32_t update_loader_timeout_from_env() { return update_loader_timeout_of(getenv(UPDATE_LOADER_TIMEOUT_ENV)); }

uint32_t update_loader_timeout_of(const char *v) {
  if (v == nullptr || *v == '\0') return UPDATE_LOADER_TIMEOUT_MS;
  char *end = nullptr;
  errno = 0;
  const unsigned long ms = strtoul(v, &end, 10);
  // Only a whole decimal number from 1 to 3600000 is taken: "5s", "0" or an overflowing value fall
  // back to the default.
  if (errno != 0 || *end != '\0' || ms == 0 || ms > 3600000ul) {
    dbg_print(DBG_CRIT, "Ignoring %s=\"%s\": not a time-out in ms, using %u\n", UPDATE_LOADER_TIMEOUT_ENV, v,
              UPDATE_LOADER_TIMEOUT_MS);
    return UPDATE_LOADER_TIMEOUT_MS;
  }
  return static_cast<uint32_t>(ms);
}

void update_signal_exit(int sig) { g_exit_signal = sig; }

void update_check_signal() {
  if (g_exit_signal == 0) return;
  if (g_writing == nullptr) _exit(UPDATE_EXIT_DONE);
  // A part cut off halfway is a failed update, whoever ended it.
  dbg_print(DBG_CRIT, "\33[0;31mUpdate of '%s' interrupted by signal %d: the part is not written completely\n\33[0m",
            g_writing, static_cast<int>(g_exit_signal));
  fflush(stdout);
  fflush(stderr);
  _exit(UPDATE_EXIT_FAILED);
}

void update_writing(const char *part) { g_writing = part; }

void update_complete_line(const char *name, uint32_t size, int result, const UPDATE_TRANSFER_TYPE &tr) {
  dbg_print(DBG_CRIT, "Complete '%s' %d Bytes %s -> %d Bytes,  %d Blocks\n", name, static_cast<int>(size),
            result == 0 ? "successfully" : "FAIL!", static_cast<int>(tr.dwBytes), static_cast<int>(tr.dwBlocks));
}

void update_part_failed(UPDATE_CTX_TYPE *ctx, const char *name) {
  ctx->boRunFailed = 1;
  ctx->boWriteFailed = 1;
  ctx->pcFailedPart = name;
  dbg_print(DBG_CRIT, "\33[0;31mUpdate of '%s' failed: no further part is written, no reboot\n\33[0m", name);
}
