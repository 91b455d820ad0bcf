// Fuzz target: line data as pl_ctrl and the copper test box send it, fed to trace_ctrl's taps.
// Byte 0 of an input picks the reader: 0 ADSL, 1 VDSL, 2 SHDSL indications (MSG_MC_PL_XDSL_IND),
// 3 the measuring program's copper-box records (MSG_CE_TEST_COMMON), 4 a traced test's copper-box
// record (MSG_MC_TEST); the rest is the message body. No input may write outside the trace block's
// records, and every cell text stays within its cell.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_lib/configuration/source/predicates.h"
#include "fuzz/fuzz_support.h"
#include "kerdosem/source/messages.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"
#include "trace/trace_files.h"

namespace {

LX_MSG_TYPE g_msg;
TRACE_CTX_TYPE g_ctx;  // the context of the message in hand, as trace_ctrl keeps it

void setup() {
  const std::string root = fuzz_sandbox("trace_taps");
  for (const char *d : {"/home/www", "/var", "/var/log"}) mkdir((root + d).c_str(), 0700);
  fuzz_become(IPC_TRACE_CTRL, {IPC_TIMER, IPC_DRV_COMM});
  trace_init();
  ALL_CONF_TYPE &c = ptTrace->tConf;
  c.bAccessProfileI = 0;
  c.ptSelectedAccessProfile.set(&c.a1tAccessProfile[0]);
  auto *ap = reinterpret_cast<uint8_t *>(&c.a1tAccessProfile[0]);
  ap[41] = 2;
  ap[43] = 200;  // no pair: keeps the previous one
  ap[45] = 1;
  ap[47] = 3;
  TRACE_LINE_ENTRY_TYPE &line = ptTrace->a1tLine[TRACE_XDSL_LINE];
  line.boUsed = 1;
}

void check_cells() {
  for (const auto &test : ptTrace->tData.a3tWkb) {
    for (const auto &result : test) {
      for (const TRACE_WKB_CELL_TYPE &cell : result) {
        if (strnlen(cell.acText, TRACE_WKB_TEXT_MAX + 1) > TRACE_WKB_TEXT_MAX) abort();
      }
    }
  }
}

// What the taps send is a trace indication of the line to drv_comm.
void check_sent(uint8_t row, const LX_MSG_TYPE *m) {
  if (row == IPC_DRV_COMM && (msg_type(m) != MSG_MC_TRACE_IND || msg_body_length(m) != TRACE_IND_BODY)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    setup();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t reader = data[0] % 5;
  size_t length = size - 1;
  if (length > LX_MSG_MAX_BODY) length = LX_MSG_MAX_BODY;
  memset(&g_msg, 0, sizeof g_msg);
  g_msg.wLength = static_cast<uint16_t>(LX_MSG_MIN_LENGTH + length);
  memcpy(g_msg.abBody, data + 1, length);
  g_ctx.ptMsg = &g_msg;
  if (reader <= 2) {
    // ADSL and VDSL by the registered line; SHDSL by the access (trace mode 21).
    put_be32(&ptTrace->a1tLine[TRACE_XDSL_LINE].abRegistration[TRACE_REGISTRATION_KIND_AT], reader == 1 ? 1 : 0);
    ptTrace->dwTraceMode = reader == 2 ? static_cast<uint32_t>(TRACE_MODE_UNKNOWN) : reader;
    reinterpret_cast<uint8_t *>(&ptTrace->tConf.a1tAccessProfile[0])[0] = reader;
    update_access_mode_flags(&ptTrace->tConf);
    g_msg.wMsgTyp = MSG_MC_PL_XDSL_IND;
    g_msg.tCtrl.bInstId = 0;
    trace_tap_xdsl(g_ctx);
  } else if (reader == 3) {
    g_msg.wMsgTyp = MSG_CE_TEST_COMMON;
    trace_handle_wkb_data(g_ctx);
  } else {
    g_msg.wMsgTyp = MSG_MC_TEST;
    g_msg.tCtrl.bTestId = 0;
    ptTrace->boTracing = 1;
    ptTrace->a1tTest[0].boUsed = 1;
    trace_tap_test(g_ctx);
    ptTrace->boTracing = 0;
  }
  check_cells();
  g_ctx.ptMsg = nullptr;
  fuzz_drain(check_sent);
  return 0;
}
