// The Ethernet traffic process on a host: "ethtraffic IPCID". It joins the message system on queue
// IPCID and speaks the traffic process's side of MSG_CE_ETH_TRAFFIC with test_ctrl:
//   event 2 (monitor block): command 0 configures and starts the monitor, answered by event 3 with
//   the block and a status word per stream; command 3 stops it, answered by event 3 with 5 at 19..22
//   and one last traffic indication.
//   event 0 (generator block): command 0 configures and starts the generator, answered by event 1
//   with the block and the status words; command 3 stops it, answered by event 1 with 5 at 19..22.
//   While the monitor runs (after a configuration without errors) a traffic indication (event 6)
//   every interval: per stream a u64 counter that grows while the generator runs, and the time
//   stamp in microseconds since the program's start.
// The settings file $APPCORE_ROOT/etc/ethtraffic.conf scripts it, one setting a line:
//   interval MS        milliseconds between traffic indications (default 200, 10..5000)
//   growth N           frames a stream's counter grows per indication (default 5)
//   stall STREAM       that stream's counter never grows
//   refuse_tg STREAM CODE / refuse_tm STREAM CODE   the generator's / monitor's status for a stream
//   final N            the final-result flag in the N-th indication of a running generator (0 never)
//   silent_stop 1      the stops of generator and monitor are never answered
// It ends with its parent, on SIGTERM, and logs to $APPCORE_ROOT/var/log/ethtraffic.log.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/byteorder.h"
#include "base/root_path.h"
#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"
#include "kerdosem/source/process_table.h"
#include "standin_call.h"

namespace {

constexpr uint16_t MSG_CE_ETH_TRAFFIC = 259, BODY = 1261;
constexpr std::size_t DATA_AT = 19, TG_STATUS_AT = 880, TM_STATUS_AT = 644, COUNTER_AT = 28, COUNTER_STEP = 108,
                      STAMP_AT = 1268, GEN_SIZE = 901, MON_SIZE = 665;
constexpr int MAX_STREAMS = 8;

struct Settings {
  int interval_ms = 200;
  uint64_t growth = 5;
  bool stall[MAX_STREAMS] = {};
  uint32_t refuse_tg[MAX_STREAMS] = {}, refuse_tm[MAX_STREAMS] = {};
  unsigned final_after = 0;
  bool silent_stop = false;
};

struct Process {
  uint8_t own = 0, test = 0;
  Settings s;
  bool monitor = false, generator = false;
  uint64_t counter[MAX_STREAMS] = {};
  unsigned generator_indications = 0;
  int64_t start_us = 0, next_us = 0;
};

Process p;
FILE *g_log = nullptr;
int g_quit_pipe[2] = {-1, -1};

void logf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void logf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  standin_vlog(g_log, format, ap);
  va_end(ap);
}

void on_quit(int) {
  const char c = 1;
  (void)!write(g_quit_pipe[1], &c, 1);
}

[[noreturn]] void quit(int status) {
  remove_rcv_msg_queue(p.own);
  logf("end %d", status);
  exit(status);
}

bool parse_settings(const std::string &text, Settings *s, std::string *why) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    if (!(words >> key) || key[0] == '#') continue;
    long a = -1, b = -1;
    words >> a >> b;
    if (key == "interval" && a >= 10 && a <= 5000) {
      s->interval_ms = static_cast<int>(a);
    } else if (key == "growth" && a >= 0) {
      s->growth = static_cast<uint64_t>(a);
    } else if (key == "stall" && a >= 0 && a < MAX_STREAMS) {
      s->stall[a] = true;
    } else if ((key == "refuse_tg" || key == "refuse_tm") && a >= 0 && a < MAX_STREAMS && b >= 0 &&
               b <= 0x7FFFFFFF) {
      (key == "refuse_tg" ? s->refuse_tg : s->refuse_tm)[a] = static_cast<uint32_t>(b);
    } else if (key == "final" && a >= 0) {
      s->final_after = static_cast<unsigned>(a);
    } else if (key == "silent_stop") {
      s->silent_stop = a != 0;
    } else {
      *why = "bad line: " + line;
      return false;
    }
  }
  return true;
}

void send(uint32_t event, const uint8_t *data, std::size_t length, std::size_t at = DATA_AT) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_ETH_TRAFFIC, BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = p.test;
  m->tCtrl.bTestId = p.test;
  m->tCtrl.eSender = p.own;
  m->tCtrl.eReceiver = IPC_TEST_CTRL;
  put_be32(m->abBody, event);
  if (data != nullptr) memcpy(m->abBody + (at - LX_MSG_HEADER_SIZE), data, length);
  if (__snd_msg(IPC_TEST_CTRL, &m, 1) < 0) logf("event %u not delivered", event);
}

void send_stopped(uint32_t event) {
  uint8_t five[4];
  put_be32(five, 5);
  send(event, five, sizeof five);
}

// The block back with a status word per stream; true when all are 0.
bool answer_config(uint32_t event, const uint8_t *block, std::size_t size, std::size_t status_at,
                   const uint32_t *codes) {
  uint8_t data[BODY] = {};
  memcpy(data, block, size);
  bool ok = true;
  for (int i = 0; i < MAX_STREAMS; ++i) {
    put_be32(data + (status_at - DATA_AT) + 4 * i, codes[i]);
    if (codes[i] != 0) ok = false;
  }
  send(event, data, BODY - (DATA_AT - LX_MSG_HEADER_SIZE));
  return ok;
}

void indication(int64_t now) {
  uint8_t data[BODY - (DATA_AT - LX_MSG_HEADER_SIZE)] = {};
  if (p.generator) {
    ++p.generator_indications;
    for (int i = 0; i < MAX_STREAMS; ++i) {
      if (!p.s.stall[i]) p.counter[i] += p.s.growth;
    }
    if (p.s.final_after != 0 && p.generator_indications >= p.s.final_after) data[0] = 1;
  }
  for (int i = 0; i < MAX_STREAMS; ++i) {
    put_be32(data + (COUNTER_AT - DATA_AT) + COUNTER_STEP * i, static_cast<uint32_t>(p.counter[i] >> 32));
    put_be32(data + (COUNTER_AT - DATA_AT) + COUNTER_STEP * i + 4, static_cast<uint32_t>(p.counter[i]));
  }
  const uint64_t stamp = static_cast<uint64_t>(now - p.start_us);
  put_be32(data + (STAMP_AT - DATA_AT), static_cast<uint32_t>(stamp >> 32));
  put_be32(data + (STAMP_AT - DATA_AT) + 4, static_cast<uint32_t>(stamp));
  send(6, data, sizeof data);
}

void handle(LX_MSG_TYPE *m, int64_t now) {
  const uint16_t body = msg_body_length(m);
  if (msg_type(m) != MSG_CE_ETH_TRAFFIC || body < 8) {
    logf("message %u of %u bytes ignored", msg_type(m), body);
    return;
  }
  p.test = m->tCtrl.bTestId;
  const uint32_t event = get_be32(m->abBody);
  const uint8_t *block = m->abBody + (DATA_AT - LX_MSG_HEADER_SIZE);
  const uint32_t command = get_be32(block);
  const std::size_t size = event == 0 ? GEN_SIZE : MON_SIZE;
  if ((event != 0 && event != 2) || body < DATA_AT - LX_MSG_HEADER_SIZE + size) {
    logf("event %u of %u bytes ignored", event, body);
    return;
  }
  logf("%s command %u, %u streams", event == 0 ? "generator" : "monitor", command, block[4]);
  if (command == 3) {
    if (p.s.silent_stop) return;
    if (event == 0) {
      p.generator = false;
      send_stopped(1);
    } else {
      p.monitor = false;
      send_stopped(3);
      indication(now);
    }
    return;
  }
  if (command != 0) return;
  if (event == 0) {
    p.generator = answer_config(1, block, GEN_SIZE, TG_STATUS_AT, p.s.refuse_tg);
    p.generator_indications = 0;
  } else {
    p.monitor = answer_config(3, block, MON_SIZE, TM_STATUS_AT, p.s.refuse_tm);
    p.next_us = now + p.s.interval_ms * 1000;
  }
}

}  // namespace

int main(int argc, char **argv) {
  char *end = nullptr;
  const long id = argc == 2 ? strtol(argv[1], &end, 10) : -1;
  if (argc != 2 || end == argv[1] || *end != 0 || id < IPC_ETH_EXT_0 || id > MAX_IPC_ID || id == IPC_TEST_CTRL) {
    fprintf(stderr, "usage: ethtraffic IPCID\n");
    return 2;
  }
  p.own = static_cast<uint8_t>(id);
  if (!sandbox_port_ready("ethtraffic")) return 1;
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1;
  g_log = standin_log_open("ethtraffic");
  logf("start %s", argv[1]);
  std::ifstream in(root_path("/etc/ethtraffic.conf"));
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    std::string why;
    if (!parse_settings(text.str(), &p.s, &why)) {
      logf("settings refused: %s", why.c_str());
      return 1;
    }
  }
  if (pipe2(g_quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_quit;
  sigaction(SIGTERM, &sa, nullptr);
  OwnProcessId = p.own;
  init_messages();
  create_rcv_msg_queue(p.own);
  p.start_us = standin_now_us();
  for (;;) {
    if (getppid() != parent) quit(0);
    int64_t now = standin_now_us();
    if (p.monitor && now >= p.next_us) {
      indication(now);
      p.next_us = now + p.s.interval_ms * 1000;
    }
    const int32_t wait = p.monitor ? static_cast<int32_t>(std::max<int64_t>(0, (p.next_us - now + 999) / 1000)) : 500;
    const int32_t fds[2] = {g_quit_pipe[0], -1};
    LX_MSG_TYPE *m = nullptr;
    const int32_t r = rcv_msg_extended(p.own, &m, fds, wait);
    if (r == 0 && m == nullptr) {
      logf("quit on a signal");
      quit(0);
    }
    if (m == nullptr) continue;
    handle(m, standin_now_us());
    release_msg(&m);
  }
}
