// Fuzz target: trace_ctrl's whole dispatch fed a run of messages as its queue would deliver them:
// its configuration and date, trace control and line registrations, tracing on and off, the
// long-term trace's requests, test reports, timer expiries, and every menu-bound message it relays
// (the taps of each take their share on the way). Input: byte 0 the selected access profile's
// access (bits 0-2) and whether the trace block has the xDSL line registered (bit 3), then messages
// in the harnesses' frame form (tests/fuzz/fuzz_support.h), an expiry with a first body byte of
// 0xE0-0xE4 carrying the handle of one of trace_ctrl's timers. trace_ctrl starts afresh for every
// input, its files removed; what it relays to drv_comm must reach it whole, with a length the
// queue reader takes (read back after the input), and every cell text of the trace block stays
// within its cell.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common_lib/configuration/source/predicates.h"
#include "fuzz/fuzz_support.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"
#include "trace/trace_files.h"

namespace {

std::string g_root;

void check_cells() {
  for (const auto &test : ptTrace->tData.a3tWkb) {
    for (const auto &result : test) {
      for (const TRACE_WKB_CELL_TYPE &cell : result) {
        if (strnlen(cell.acText, TRACE_WKB_TEXT_MAX + 1) > TRACE_WKB_TEXT_MAX) abort();
      }
    }
  }
}

// Kept across the messages, as the process main keeps it.
TRACE_CTX_TYPE g_ctx;

// An expiry whose first body byte is 0xE0 to 0xE4 carries the handle of the tick, data file,
// long-term, export or graph timer, so that the input reaches what each starts.
void handle(LX_MSG_TYPE *m) {
  const TIMER_HANDLE_TYPE *timers[] = {&ptTrace->tTickTimer, &ptTrace->tDataFileTimer, &ptTrace->tLongTermTimer,
                                       &ptTrace->tExportTimer, &ptTrace->tGraphTimer};
  if (msg_type(m) == MSG_EXPIRY && msg_body_length(m) >= TIMER_HANDLE_SIZE && m->abBody[0] >= 0xE0 &&
      m->abBody[0] <= 0xE4) {
    memcpy(m->abBody, timers[m->abBody[0] - 0xE0], TIMER_HANDLE_SIZE);
  }
  // The cells are written by the copper-box records and their reset only.
  const uint16_t type = msg_type(m);
  const bool cells = type == MSG_CE_TEST_COMMON || type == MSG_MC_TEST || type == MSG_CC_COMMON;
  trace_handle_message(g_ctx, m);
  if (cells) check_cells();
}

// trace_init's result, put back before each input. trace_init clears the whole block (several
// megabytes) and presets parts of it, the copper-box cells one by one, then sets up the folders.
// The presets are taken once, after the first start, as the runs of the block that are not zero;
// clearing the block, copying those runs back and setting up the folders again starts trace_ctrl
// exactly as afresh at a fraction of the cost (a copy of the whole block would read it twice).
struct PRESET_RUN {
  size_t at;
  size_t length;
};
std::vector<PRESET_RUN> g_presets;
std::vector<uint8_t> g_preset_bytes;  // the presets' bytes, run after run

void take_presets() {
  constexpr size_t STEP = 64;
  const auto *block = reinterpret_cast<const uint8_t *>(ptTrace);
  for (size_t at = 0; at < sizeof *ptTrace; at += STEP) {
    const size_t n = sizeof *ptTrace - at < STEP ? sizeof *ptTrace - at : STEP;
    bool zero = true;
    for (size_t i = 0; i < n && zero; ++i) zero = block[at + i] == 0;
    if (zero) continue;
    if (!g_presets.empty() && g_presets.back().at + g_presets.back().length == at) {
      g_presets.back().length += n;
    } else {
      g_presets.push_back({at, n});
    }
    g_preset_bytes.insert(g_preset_bytes.end(), block + at, block + at + n);
  }
}

void start_trace_ctrl() {
  static const bool taken = [] {
    trace_init();
    take_presets();
    return true;
  }();
  (void)taken;
  auto *block = reinterpret_cast<uint8_t *>(ptTrace);
  memset(block, 0, sizeof *ptTrace);
  const uint8_t *from = g_preset_bytes.data();
  for (const PRESET_RUN &r : g_presets) {
    memcpy(block + r.at, from, r.length);
    from += r.length;
  }
  setup_directories();
}

// What an input left in the folders the traces write to.
void remove_files() {
  std::error_code ignored;
  for (const char *d : {"/home/www", "/data/traces", "/var/log"}) {
    for (const auto &e : std::filesystem::directory_iterator(g_root + d, ignored)) {
      if (!e.is_directory(ignored)) std::filesystem::remove(e.path(), ignored);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    g_root = fuzz_sandbox("trace_ctrl_messages");
    for (const char *d : {"/home/www", "/var", "/var/log", "/data", "/data/traces", "/tmp"}) {
      mkdir((g_root + d).c_str(), 0700);
    }
    fuzz_become(IPC_TRACE_CTRL, {IPC_TIMER, IPC_DRV_COMM, IPC_MAIN_CTRL, IPC_PL_CTRL, IPC_TEST_CTRL, IPC_EVENT});
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  start_trace_ctrl();
  ALL_CONF_TYPE &c = ptTrace->tConf;
  c.bAccessProfileI = 0;
  c.ptSelectedAccessProfile.set(&c.a1tAccessProfile[0]);
  reinterpret_cast<uint8_t *>(&c.a1tAccessProfile[0])[0] = data[0] & 7;
  update_access_mode_flags(&c);
  if ((data[0] & 8) != 0) ptTrace->a1tLine[TRACE_XDSL_LINE].boUsed = 1;
  fuzz_each_message(data + 1, size - 1, handle);
  fuzz_drain(nullptr);
  // A trace left on would go on writing with the next input's messages.
  ptTrace->boTracing = 0;
  remove_files();
  return 0;
}
