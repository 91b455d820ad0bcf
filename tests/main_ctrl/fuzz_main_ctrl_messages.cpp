// Fuzz target: arbitrary menu messages (and script commands) handled by main_ctrl: the control
// commands (liveness, text and binary file requests with their path checks, QR-code and power
// messages, MSG_2_APPL), the configuration class (date and time, acknowledgements, configuration),
// and the routing of every other class. Nothing is read past the message as it arrived (the buffer
// is exactly as long as the message), no file outside the readable folders is read, and every
// answer is whole.
//
// Input: byte 0 picks a message type from the table below, or for any other value bytes 1-3 give
// the class and the type (u16 big-endian); then the instance byte; the rest is the body.
// The firmware update and the shutdown are left out: they end the application and unmount file
// systems, and read no field of their message.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "fuzz/fuzz_support.h"
#include "main_ctrl/main_ctrl/main_ctrl.h"
#include "platform/clock_record.h"

namespace {

// Kept across the messages, as the process main keeps it.
MC_CTX_TYPE g_ctx;

struct MESSAGE_KIND_TYPE {
  uint8_t bClass;
  uint16_t wType;
};

const MESSAGE_KIND_TYPE a1tKinds[] = {
    {CONTROL_ID, MSG_2_APPL},           {CONTROL_ID, MSG_MC_TEXTFILE_REQ},   {CONTROL_ID, MSG_MC_BINFILE_REQ},
    {CONTROL_ID, MSG_MC_LINUX_OK_REQ},  {CONTROL_ID, MSG_MC_QR_CODE},        {CONTROL_ID, MSG_MC_XMD_POWER_CONF},
    {CONTROL_ID, MSG_MC_USB_POWER_REQ}, {CONFIG_ID, MSG_MC_DATE_TIME},       {CONFIG_ID, MSG_MC_CONFIGURATION_SET},
    {PHYSIC_LINE_ID, MSG_MC_CMD},       {SYS_CTRL_ID, MSG_MC_USB_REQ},
};
constexpr size_t NOF_KINDS = sizeof a1tKinds / sizeof a1tKinds[0];

constexpr unsigned TEXT_LINE_TEXT = 4;
constexpr uint16_t BIN_BUFFER_BODY = 266;

// The folders and files a request may name, and some it must not reach.
void lay_out_files(const std::string &root) {
  for (const char *d : {"/data", "/data/dir", "/home/www", "/home/vl_id__05", "/etc", "/var", "/var/run"}) {
    mkdir((root + d).c_str(), 0700);
  }
  const std::string lines = "first line\nsecond line\n" + std::string(300, 'x') + "\nlast line without end";
  fuzz_write_file("/data/log.txt", reinterpret_cast<const uint8_t *>(lines.data()), lines.size());
  fuzz_write_file("/data/empty.txt", nullptr, 0);
  uint8_t bytes[600];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  fuzz_write_file("/home/vl_id__05/capture.pcap", bytes, sizeof bytes);
  fuzz_write_file("/home/www/page.html", bytes, 40);
  fuzz_write_file("/etc/secret", reinterpret_cast<const uint8_t *>("secret\n"), 7);
  symlink((root + "/etc/secret").c_str(), (root + "/data/link.txt").c_str());
  symlink((root + "/etc").c_str(), (root + "/data/etc").c_str());
}

// The input message as it went in: main_ctrl passes the messages of most classes on to a module
// unchanged, and such a copy is no answer of its own.
uint16_t g_input_type = 0;
std::string g_input_body;

bool is_input(const LX_MSG_TYPE *m) {
  return msg_type(m) == g_input_type && msg_body_length(m) == g_input_body.size() &&
         memcmp(m->abBody, g_input_body.data(), g_input_body.size()) == 0;
}

void check_answer(uint8_t, const LX_MSG_TYPE *m) {
  if (is_input(m)) return;
  const uint16_t body = msg_body_length(m);
  switch (msg_type(m)) {
    case MSG_MC_TEXT_LINE: {
      // The record ends with the text's zero byte.
      if (body < TEXT_LINE_TEXT + 1 || m->abBody[body - 1] != 0) abort();
      const size_t text = strnlen(reinterpret_cast<const char *>(&m->abBody[TEXT_LINE_TEXT]), body - TEXT_LINE_TEXT);
      if (text != body - TEXT_LINE_TEXT - 1u) abort();
      break;
    }
    case MSG_MC_BIN_BUFFER:
      if (body != BIN_BUFFER_BODY || m->abBody[0] > 1 || m->abBody[10] > m->abBody[9]) abort();
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string root = [] {
    const std::string r = fuzz_sandbox("main_ctrl");
    fuzz_become(IPC_MAIN_CTRL, {IPC_DRV_COMM, IPC_SV_CTRL, IPC_TEST_CTRL, IPC_PPP_CTRL, IPC_PL_CTRL, IPC_HAL_CTRL,
                                IPC_EVENT, IPC_TRACE_CTRL, IPC_TR069_CTRL, IPC_DNS_CTRL, IPC_QRCODE_CTRL, IPC_MP_CTRL,
                                IPC_TIMER});
    lay_out_files(r);
    return r;
  }();
  if (size < 2) return 0;
  MESSAGE_KIND_TYPE kind{};
  size_t at = 1;
  if (data[0] < NOF_KINDS) {
    kind = a1tKinds[data[0]];
  } else {
    if (size < 5) return 0;
    kind = {data[1], get_be16(&data[2])};
    at = 4;
    if (kind.wType == MSG_MC_START_FIRMWARE_UPDATE || kind.wType == MSG_MC_SHUTDOWN_REQ) return 0;
  }
  const uint8_t inst = data[at++];
  const size_t body = size - at < LX_MSG_MAX_BODY ? size - at : LX_MSG_MAX_BODY;

  // Every input starts from the same state: no configuration, no device test, no upload copy.
  memset(static_cast<void *>(main_ctrl_configuration()), 0, sizeof(ALL_CONF_TYPE));
  clear_device_test_state();
  unlink(root_path("/home/upload.pcap").c_str());
  unlink(root_path(platform_sim::CLOCK_RECORD_FILE).c_str());

  auto *m = static_cast<LX_MSG_TYPE *>(malloc(LX_MSG_HEADER_SIZE + body));
  memset(m, 0, LX_MSG_HEADER_SIZE);
  m->wMsgTyp = kind.wType;
  m->wLength = static_cast<uint16_t>(LX_MSG_MIN_LENGTH + body);
  m->tCtrl.bMsgTypeId = kind.bClass;
  m->tCtrl.bInstId = inst;
  if (body > 0) memcpy(m->abBody, &data[at], body);
  g_input_type = kind.wType;
  g_input_body.assign(reinterpret_cast<const char *>(&data[at]), body);
  g_ctx.ptRecMsg = m;
  main_ctrl_dispatch(g_ctx);
  release_msg(&g_ctx.ptRecMsg);
  fuzz_drain(check_answer);
  return 0;
}
