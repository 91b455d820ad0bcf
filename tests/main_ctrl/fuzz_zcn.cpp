// Fuzz target: an arbitrary remote configuration file (.zcn) fetched by the menu through main_ctrl:
// opened, checked and handed out chunk by chunk until its last record. Every request while the
// transfer runs is answered by exactly one whole MSG_MC_REMOTE_CONFIG_IND, the records left never
// grow, the transfer always ends, and a request after its end gets no answer.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "main_ctrl/main_ctrl/main_ctrl.h"

namespace {

constexpr uint8_t FIRMWARE[3] = {2, 7, 13};
constexpr uint16_t IND_BODY = 276;
constexpr uint8_t OPEN = 0;
constexpr uint8_t NEXT_CHUNK = 1;

ALL_CONF_TYPE g_copy;

struct ANSWERS_TYPE {
  unsigned count;
  bool last;           // the status form, or the data form with no records left
  uint32_t remaining;  // records left after the last data answer
};
ANSWERS_TYPE g_answers;

void take_answer(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_REMOTE_CONFIG_IND || msg_body_length(m) != IND_BODY) abort();
  ++g_answers.count;
  const uint8_t *b = m->abBody;
  if (b[0] == 0) {
    g_answers.last = true;
    return;
  }
  const uint16_t remaining = get_le16(&b[2]);
  if (remaining > g_answers.remaining || (b[1] == 1) != (remaining == 0)) abort();
  g_answers.remaining = remaining;
  g_answers.last = remaining == 0;
}

void request(uint8_t sub_command) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_REMOTE_CONFIG_REQ, 2);
  m->tCtrl.bMsgTypeId = CONFIG_ID;
  m->abBody[0] = sub_command;
  m->abBody[1] = 0;  // the web server's folder
  mc_remote_req_rcvd(m, &g_copy);
  release_msg(&m);
}

// Sends one request and returns how many answers it drew.
unsigned answers_to(uint8_t sub_command) {
  const unsigned before = g_answers.count;
  request(sub_command);
  fuzz_drain(take_answer);
  return g_answers.count - before;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    const std::string root = fuzz_sandbox("zcn");
    fuzz_become(IPC_MAIN_CTRL, {IPC_TRACE_CTRL});
    for (const char *d : {"/home/www", "/home/www/zcn"}) mkdir((root + d).c_str(), 0700);
    memcpy(g_copy.tDeviceConfig.abFwVersion, FIRMWARE, sizeof FIRMWARE);
    return true;
  }();
  (void)ready;
  if (!fuzz_write_file("/home/www/zcn/remote.zcn", data, size)) abort();
  g_answers = {0, false, 0xFFFFFFFFu};
  if (answers_to(OPEN) != 1) abort();
  // Each answer hands out at least one byte of the file, so the file's size bounds the requests.
  for (size_t n = 0; !g_answers.last; ++n) {
    if (n > size || answers_to(NEXT_CHUNK) != 1) abort();
  }
  if (answers_to(NEXT_CHUNK) != 0) abort();
  return 0;
}
