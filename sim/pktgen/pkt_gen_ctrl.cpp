// pkt_gen_ctrl as the Ethernet benchmark tests start it, on a host: "pkt_gen_ctrl INDEX". It joins the
// message system on its queue (55) and speaks the generator's side of the messages in
// test/ethernet/include/pkt_gen_msgs.h with test INDEX:
//   92 when it is ready; 95 (a configuration block) starts a run of the block's frame size, frame
//   count, rate, mode and duration; while frames go out a status report (96) at least every second;
//   when the sending ends (its duration passed, its frames sent, or 99 asked it to stop) the result
//   (97), the final counters (98) and the end of the run (100); 101 ends the program.
// What comes back is a model of the device under test or, in wire mode, real frames sent out of an
// interface and counted when they return, or, with two ports, counted on the other port's interface
// (pkt_gen_model.h gives the settings file,
// $APPCORE_ROOT/etc/pkt_gen_ctrl.conf; without one the far side returns every frame at once). It ends
// with its parent too, and on SIGTERM. Its steps are logged to $APPCORE_ROOT/var/log/pkt_gen_ctrl.log.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/root_path.h"
#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"
#include "pkt_gen_model.h"
#include "pkt_gen_wire.h"
#include "standin_call.h"
#include "standin_queue.h"

namespace {

constexpr uint8_t OWN = PKT_GEN_CTRL_IPC_ID;
constexpr int64_t REPORT_US = 1000000;
constexpr int64_t WIRE_DRAIN_US = 300000;
constexpr std::size_t PKT_GEN_DIRECTION_AT = 93;  // of the block: 0 port A sends, else port B  // returning frames still on their way when the sending ends

enum class Phase { IDLE, SENDING, FINISHING };

struct Generator {
  uint8_t index = 0;
  PKT_GEN_FAR_SIDE_TYPE far;
  std::unique_ptr<PktGenWire> wire, wire_b;
  PktGenWire *tx = nullptr, *rx = nullptr;  // the run's sending and counting sides
  std::unique_ptr<PktGenRun> run;
  Phase phase = Phase::IDLE;
  uint32_t runs = 0;
  int64_t start_us = 0, end_us = 0, final_us = 0, next_report_us = 0, last_report_us = 0;
  uint64_t sent = 0, last_tx = 0, last_rx = 0;
};

Generator g;
FILE *g_log = nullptr;

void logf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void logf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  standin_vlog(g_log, format, ap);
  va_end(ap);
}

void send_event(uint16_t event, const uint8_t *data, uint16_t length) {
  if (!standin_send_event(OWN, g.index, event, data, length)) logf("event %u not delivered", event);
}

[[noreturn]] void quit(int status) {
  remove_rcv_msg_queue(OWN);
  logf("end %d", status);
  exit(status);
}

PKT_GEN_COUNTS_TYPE counts(int64_t now) {
  if (g.wire) {
    g.rx->receive(now);
    PKT_GEN_COUNTS_TYPE c = g.rx->counts();
    c.qwTx = g.tx->counts().qwTx;
    return c;
  }
  const bool sending = g.phase == Phase::SENDING;
  const uint64_t sent = sending ? g.run->due(now - g.start_us) : g.sent;
  const int64_t until = sending ? now : g.end_us;
  return g.run->model(g.far, sent, until - g.start_us, now - g.start_us);
}

// A report of the counters at `at` (a status report carries the time it was due, on the run's
// one-second grid, as a generator samples its counters at a fixed period).
void report(uint16_t event, int64_t at, bool whole_run) {
  const PKT_GEN_COUNTS_TYPE c = counts(at);
  uint8_t data[PKT_GEN_REPORT_SIZE] = {};
  if (whole_run) {
    g.run->report(c, static_cast<uint64_t>(at), c.qwTx, c.qwRx, g.end_us - g.start_us, g.far.dwAllowance, data);
  } else {
    g.run->report(c, static_cast<uint64_t>(at), c.qwTx - g.last_tx, c.qwRx - g.last_rx, at - g.last_report_us,
                  g.far.dwAllowance, data);
    g.last_tx = c.qwTx;
    g.last_rx = c.qwRx;
    g.last_report_us = at;
  }
  send_event(event, data, sizeof data);
  if (event != EVENT_CE_TEST_PKT_GEN_STATUS) {
    logf("report %u: %llu sent, %llu back, %llu errored", event, static_cast<unsigned long long>(c.qwTx),
         static_cast<unsigned long long>(c.qwRx), static_cast<unsigned long long>(c.qwErrors));
  }
}

void start_run(const uint8_t (&block)[PKT_GEN_BLOCK_SIZE]) {
  const PKT_GEN_RUN_TYPE params = pkt_gen_run_decode(block);
  g.run = std::make_unique<PktGenRun>(params);
  g.phase = Phase::SENDING;
  g.start_us = g.last_report_us = standin_now_us();
  g.next_report_us = g.start_us + REPORT_US;
  g.sent = g.last_tx = g.last_rx = 0;
  ++g.runs;
  if (g.wire) {
    const bool from_b = g.wire_b && get_be32(block + PKT_GEN_DIRECTION_AT) != 0;
    g.tx = from_b ? g.wire_b.get() : g.wire.get();
    g.rx = !g.wire_b ? g.wire.get() : from_b ? g.wire.get() : g.wire_b.get();
    g.tx->begin(g.runs, params.wFrameSize, params.abSrcMac, params.abDstMac);
    if (g.rx != g.tx) g.rx->begin(g.runs, params.wFrameSize, params.abSrcMac, params.abDstMac);
  }
  logf("run %u: mode %u, %u bytes, %.1f frames/s, %u frames, %llu s", g.runs, params.bMode, params.wFrameSize,
       g.run->frames_per_second(), params.dwFrames,
       static_cast<unsigned long long>(pkt_gen_run_duration_seconds(params)));
}

void end_sending(int64_t now) {
  g.phase = Phase::FINISHING;
  g.end_us = now;
  int64_t wait = int64_t{g.far.dwLagMs} * 1000;
  if (g.wire) wait = std::max(wait, WIRE_DRAIN_US);
  if (!g.wire) wait = std::max<int64_t>(wait, g.far.dwLatencyUs);
  g.final_us = now + wait;
  logf("sending ended after %llu frames", static_cast<unsigned long long>(g.sent));
}

// The frames due by now go out; the reports and the end of the run when their time has come.
void step(int64_t now) {
  if (g.phase == Phase::SENDING) {
    const int64_t at = now - g.start_us;
    const uint64_t due = g.run->due(at);
    if (g.wire) {
      // Catching up after a late wake-up is bounded, so that messages are still read.
      for (int i = 0; g.sent < due && i < 2000; ++i, ++g.sent) g.tx->send(now);
    } else {
      g.sent = due;
    }
    if (now >= g.next_report_us) {
      // A late wake-up reports once, for the last second that has passed.
      while (g.next_report_us + REPORT_US <= now) g.next_report_us += REPORT_US;
      report(EVENT_CE_TEST_PKT_GEN_STATUS, g.next_report_us, false);
      g.next_report_us += REPORT_US;
    }
    if (g.run->over(at) && g.sent >= due) end_sending(g.start_us + std::min(at, g.run->length_us()));
  }
  if (g.phase == Phase::FINISHING && now >= g.final_us) {
    report(EVENT_CE_TEST_PKT_GEN_RESULT, now, true);
    report(EVENT_CE_TEST_PKT_GEN_COUNTERS, now, true);
    send_event(EVENT_CE_TEST_PKT_GEN_DONE, nullptr, 0);
    g.phase = Phase::IDLE;
  }
}

int32_t wait_ms(int64_t now) {
  int64_t until = now + 500000;
  if (g.phase == Phase::SENDING) {
    until = std::min(until, g.next_report_us);
    const double fps = g.run->frames_per_second();
    if (g.wire && fps > 0) until = std::min<int64_t>(until, now + static_cast<int64_t>(1e6 / fps));
    const int64_t length = g.run->length_us();
    if (length >= 0) until = std::min(until, g.start_us + length);
  } else if (g.phase == Phase::FINISHING) {
    until = std::min(until, g.final_us);
  }
  return static_cast<int32_t>(std::max<int64_t>(0, (until - now + 999) / 1000));
}

void handle(LX_MSG_TYPE *m) {
  const uint16_t type = msg_type(m);
  const uint16_t body = msg_body_length(m);
  if (type != MSG_CE_TEST_COMMON || body < 2) {
    logf("message %u of %u bytes ignored", type, body);
    return;
  }
  const uint16_t event = get_be16(m->abBody);
  switch (event) {
    case EVENT_CE_TEST_PKT_GEN_CONFIG: {
      if (body < 2 + PKT_GEN_BLOCK_SIZE) {
        logf("configuration of %u bytes refused", body);
        return;
      }
      if (g.phase != Phase::IDLE) {
        logf("configuration while a run goes on ignored");
        return;
      }
      uint8_t block[PKT_GEN_BLOCK_SIZE];
      memcpy(block, m->abBody + 2, sizeof block);
      start_run(block);
      return;
    }
    case EVENT_CE_TEST_PKT_GEN_STOP:
      if (g.phase == Phase::SENDING) {
        logf("stop");
        end_sending(standin_now_us());
      } else {
        logf("stop without a run ignored");
      }
      return;
    case EVENT_CE_TEST_PKT_GEN_EXIT:
      logf("exit");
      quit(g.far.iExitStatus);
    default:
      logf("event %u ignored", event);
  }
}

bool read_far_side() {
  std::ifstream in(root_path("/etc/pkt_gen_ctrl.conf"));
  if (!in) return true;
  std::stringstream text;
  text << in.rdbuf();
  std::string why;
  if (!pkt_gen_far_side_parse(text.str(), &g.far, &why)) {
    logf("settings refused: %s", why.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 || !standin_test_index(argv[1], &g.index)) {
    fprintf(stderr, "usage: pkt_gen_ctrl INDEX\n");
    return 2;
  }
  if (!sandbox_port_ready("pkt_gen_ctrl")) return 1;
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1;
  g_log = standin_log_open("pkt_gen_ctrl");
  logf("start %s", argv[1]);
  if (!read_far_side()) return 1;
  if (g.far.boWire) {
    g.wire = std::make_unique<PktGenWire>();
    std::string why;
    if (!g.wire->open(g.far.sInterface, &why)) {
      logf("wire mode: %s", why.c_str());
      return 1;
    }
    g.tx = g.rx = g.wire.get();
    logf("wire mode on %s", g.far.sInterface.c_str());
    if (!g.far.sInterfaceB.empty()) {
      g.wire_b = std::make_unique<PktGenWire>();
      if (!g.wire_b->open(g.far.sInterfaceB, &why)) {
        logf("wire mode, port B: %s", why.c_str());
        return 1;
      }
      logf("port B on %s", g.far.sInterfaceB.c_str());
    }
  }
  if (!standin_queue_open(OWN)) return 1;
  send_event(EVENT_CE_TEST_PKT_GEN_READY, nullptr, 0);

  for (;;) {
    if (getppid() != parent) quit(0);
    int64_t now = standin_now_us();
    step(now);
    LX_MSG_TYPE *m = nullptr;
    const StandinWait w = standin_queue_wait(OWN, g.wire ? g.rx->fd() : -1, wait_ms(now), &m);
    if (w == StandinWait::kQuit) {
      logf("quit on a signal");
      quit(1);
    }
    now = standin_now_us();
    if (w == StandinWait::kFd && g.wire) g.rx->receive(now);
    if (m == nullptr) continue;
    handle(m);
    release_msg(&m);
  }
}
