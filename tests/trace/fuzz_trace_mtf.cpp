// Fuzz target: E1 indication bodies (MSG_MC_PL_E1_IND) as the line side sends them, fed to
// trace_ctrl's protocol-trace tap. A trace is started before the first input, so data records are
// appended to a real file; after each input the file is cut back to its start and a file left by a new start is removed,
// so nothing grows.
// A record may only add its 20-byte head and the frame it carried, never bytes from past its body.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "kerdosem/source/messages.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"
#include "trace/trace_files.h"
#include "trace/trace_mtf.h"

namespace {

LX_MSG_TYPE g_msg;
TRACE_CTX_TYPE g_ctx;  // the context of the message in hand, as trace_ctrl keeps it
constexpr off_t STARTED = TRACE_MTF_HEADER_SIZE + TRACE_MTF_LINE_INFO_SIZE + TRACE_MTF_RECORD_HEAD_SIZE +
                          TRACE_MTF_DEVICE_SIZE;

void setup() {
  const std::string root = fuzz_sandbox("trace_mtf");
  for (const char *d : {"/data", "/data/isdn", "/var", "/var/log"}) mkdir((root + d).c_str(), 0700);
  fuzz_become(IPC_TRACE_CTRL, {IPC_TIMER, IPC_DRV_COMM});
  trace_init();
  memcpy(ptTrace->tConf.tStoragePaths[TRACE_MTF_STORAGE_GROUP][TRACE_MTF_STORAGE_PATH], "/data/isdn", 10);
  const uint8_t start[4] = {0, 0, 0x10, 0};
  trace_mtf_start(start, sizeof start);
  if (ptTrace->tMtf.acFileName[0] == '\0') abort();
}

off_t file_size(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    setup();
    return true;
  }();
  (void)ready;
  const std::string before = ptTrace->tMtf.acFileName;
  size_t length = size < LX_MSG_MAX_BODY ? size : LX_MSG_MAX_BODY;
  memset(&g_msg, 0, sizeof g_msg);
  g_msg.wMsgTyp = MSG_MC_PL_E1_IND;
  g_msg.wLength = static_cast<uint16_t>(LX_MSG_MIN_LENGTH + length);
  if (length > 0) memcpy(g_msg.abBody, data, length);  // an empty input may come as a null pointer
  g_ctx.ptMsg = &g_msg;
  trace_tap_protocol_trace(g_ctx);
  g_ctx.ptMsg = nullptr;

  const std::string root = getenv("APPCORE_ROOT");
  const std::string path = root + ptTrace->tMtf.acFileName;
  if (before != ptTrace->tMtf.acFileName) unlink((root + before).c_str());  // a start in a new second
  const off_t now = file_size(path);
  if (now < STARTED) abort();  // a started file always holds its start
  const bool data_record = length >= 9 && data[0] == 2 && data[1] == 18;
  if (now > STARTED) {
    const off_t frame = data_record ? get_be16(&data[7]) : -1;
    if (!data_record || frame > static_cast<off_t>(length - 9) || now != STARTED + TRACE_MTF_RECORD_HEAD_SIZE + frame) {
      abort();
    }
    if (truncate(path.c_str(), STARTED) != 0) abort();
  }
  return 0;
}
