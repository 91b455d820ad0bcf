// atm_oam_ping as the device has it, on a host without ATM: it joins the message system on the
// queue atm_oam (48) and sends real OAM loopback cells (ITU-T I.610, atm_cell.h) to the far end of
// the line as 53-byte UDP datagrams (the atmline stand-in plays that end).
//
//   atm_oam_ping -nPhysProcessId LINE -bTestId INDEX
//
// To test_ctrl (MSG_CE_TEST_COMMON, header byte 7 = INDEX, the u16 event at message bytes 15..16):
//   20 ready for a request
//   21 per cell: u32 kind (1 no loopback answer within the wait, 2 answered), u32 value A (the
//      round trip in 10 us, 0 without answer), u32 value B (the cell's number in the request, from
//      1), u32 VCI, u32 VPI
//   23 end of the request: u32 end cause, u32 n, n result records of 32 bytes, one per entry begun:
//      u32 cells sent, answered, lost, shortest, mean and longest round trip in us, VPI << 16 | VCI;
//      u32 cell code at 28
// From test_ctrl: 19 a request (the 74-byte request from message byte 17, its entries {u32 VCI,
// u32 VPI, u8 cell code, u32 loopback parameter}); 22 stop the request (its end follows with
// what was done). Each entry sends `count` cells one after the other; a cell waits for its answer
// up to the wait time, then the next goes out. The flow of a cell: VCI 3 or 4 is the F4 flow of the
// path (segment, end to end); any other VCI an F5 flow: cell code 4 segment, 3 or 5 end to end. The
// request's 16 bytes at offset 12 are the loopback location id, the text at 28 the source id, the
// loopback parameter plus the cell's number the correlation tag.
// End causes: 0 the request was carried out (up to its end or a stop), 1 the request is not one
// this program can carry out (entry count, cell count, cell code, VPI, VCI, test index), 2 the line
// could not be used, 3 a request came while one ran (that one goes on).
//
// The host's settings (environment): ATM_OAM_LINE "ADDR:PORT" of the far end (192.0.2.2:7200),
// ATM_OAM_WAIT_MS the wait for a cell's answer (1000), ATM_OAM_IGNORE_TERM=1 a program that
// ignores SIGTERM (for the tests of the kill). It ends on SIGTERM, or when its parent is gone. Each
// start and request is logged to $APPCORE_ROOT/var/log/atm_oam_ping.log.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "atm_cell.h"
#include "base/root_path.h"
#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"
#include "standin_call.h"
#include "udp_endpoint.h"

namespace {

constexpr uint8_t OWN = IPC_ATM_OAM;
constexpr uint16_t EV_START_REQ = 19, EV_READY = 20, EV_CELL_IND = 21, EV_STOP_REQ = 22, EV_END_IND = 23;
constexpr std::size_t REQ_AT = 2, REQ_SIZE = 74, ENTRY_SIZE = 13, MAX_ENTRIES = 2, RESULT_SIZE = 32;
constexpr uint32_t CAUSE_DONE = 0, CAUSE_BAD_REQUEST = 1, CAUSE_LINE = 2, CAUSE_BUSY = 3;
constexpr uint32_t KIND_NO_ANSWER = 1, KIND_ANSWER = 2;

struct Entry {
  uint32_t vci, vpi, param;
  uint8_t code;
  atmcell::Header header;
  uint32_t sent, answered, min_us, max_us;
  uint64_t sum_us;
};

struct Run {
  bool running = false;
  uint32_t count = 0;
  std::size_t nof_entries = 0;
  Entry entries[MAX_ENTRIES];
  uint8_t location[16], source[16];
  std::size_t entry = 0;   // the entry whose cells go out
  uint32_t cell = 0;       // cells of that entry sent
  uint32_t number = 0;     // cells of the request sent
  uint32_t tag = 0;        // of the cell waiting for its answer
  int64_t sent_us = 0;
  int64_t deadline_us = 0;
};

Run g_run;
uint8_t g_index = 0;
uint32_t g_line = 0;
int g_sock = -1;
sockaddr_in g_far{};
int64_t g_wait_us = 1000000;
int g_term_pipe[2] = {-1, -1};
FILE *g_log = nullptr;

void on_term(int) {
  const char c = 1;
  (void)!write(g_term_pipe[1], &c, 1);
}

void logf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void logf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  standin_vlog(g_log, format, ap);
  va_end(ap);
}

void send_event(uint16_t event, const uint8_t *data, uint16_t length) {
  if (!standin_send_event(OWN, g_index, event, data, length)) logf("event %u not delivered", event);
}

void finish(uint32_t cause) {
  std::size_t n = g_run.entry + (g_run.cell > 0 && g_run.entry < g_run.nof_entries ? 1 : 0);
  if (n > g_run.nof_entries) n = g_run.nof_entries;
  if (n == 0) n = 1;  // at least one record, zero when nothing went out
  uint8_t body[8 + MAX_ENTRIES * RESULT_SIZE] = {};
  put_be32(body, cause);
  put_be32(body + 4, static_cast<uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const Entry &e = g_run.entries[i];
    uint8_t *r = body + 8 + i * RESULT_SIZE;
    put_be32(r, e.sent);
    put_be32(r + 4, e.answered);
    put_be32(r + 8, e.sent - e.answered);
    put_be32(r + 12, e.answered != 0 ? e.min_us : 0);
    put_be32(r + 16, e.answered != 0 ? static_cast<uint32_t>(e.sum_us / e.answered) : 0);
    put_be32(r + 20, e.max_us);
    put_be32(r + 24, e.vpi << 16 | (e.vci & 0xFFFF));
    put_be32(r + 28, e.code);
  }
  g_run.running = false;
  logf("end cause %u, %zu records", cause, n);
  send_event(EV_END_IND, body, static_cast<uint16_t>(8 + n * RESULT_SIZE));
}

void indicate(uint32_t kind, uint32_t value_a) {
  const Entry &e = g_run.entries[g_run.entry];
  uint8_t d[20];
  put_be32(d, kind);
  put_be32(d + 4, value_a);
  put_be32(d + 8, g_run.number);
  put_be32(d + 12, e.vci);
  put_be32(d + 16, e.vpi);
  send_event(EV_CELL_IND, d, sizeof d);
}

// The next cell of the request, or its end.
void next_cell() {
  if (g_run.entry < g_run.nof_entries && g_run.cell == g_run.count) {
    ++g_run.entry;
    g_run.cell = 0;
  }
  if (g_run.entry >= g_run.nof_entries) {
    finish(CAUSE_DONE);
    return;
  }
  Entry &e = g_run.entries[g_run.entry];
  ++g_run.cell;
  ++g_run.number;
  g_run.tag = e.param + g_run.number;
  uint8_t cell[atmcell::CELL_SIZE];
  atmcell::build_loopback(cell, e.header, g_run.tag, g_run.location, g_run.source);
  ++e.sent;
  g_run.sent_us = standin_now_us();
  g_run.deadline_us = g_run.sent_us + g_wait_us;
  if (sendto(g_sock, cell, sizeof cell, 0, reinterpret_cast<const sockaddr *>(&g_far), sizeof g_far) !=
      static_cast<ssize_t>(sizeof cell)) {
    logf("line: %s", strerror(errno));
    finish(CAUSE_LINE);
  }
}

bool entry_of(const uint8_t *p, Entry *e) {
  *e = {};
  e->vci = get_be32(p);
  e->vpi = get_be32(p + 4);
  e->code = p[8];
  e->param = get_be32(p + 9);
  if (e->vpi > 255 || e->vci > 65535) return false;
  e->header.vpi = static_cast<uint8_t>(e->vpi);
  e->header.vci = static_cast<uint16_t>(e->vci);
  if (e->vci == atmcell::VCI_F4_SEGMENT || e->vci == atmcell::VCI_F4_END_TO_END) {
    e->header.pti = atmcell::PTI_USER;
  } else if (e->code == 4) {
    e->header.pti = atmcell::PTI_F5_SEGMENT;
  } else if (e->code == 3 || e->code == 5) {
    e->header.pti = atmcell::PTI_F5_END_TO_END;
  } else {
    return false;
  }
  return true;
}

void start_request(const LX_MSG_TYPE *m) {
  const uint16_t body = static_cast<uint16_t>(m->wLength.get() - LX_MSG_MIN_LENGTH);
  if (g_run.running) {
    logf("request while one runs");
    // The running request's results are not touched: the refusal carries its own.
    Run kept = g_run;
    g_run = {};
    g_run.nof_entries = 1;
    finish(CAUSE_BUSY);
    g_run = kept;
    return;
  }
  g_run = {};
  g_run.running = true;
  const uint8_t *q = m->abBody + REQ_AT;
  if (body < REQ_AT + REQ_SIZE) {
    logf("request of %u bytes", body);
    g_run.nof_entries = 1;
    finish(CAUSE_BAD_REQUEST);
    return;
  }
  g_run.count = get_be32(q + 8);
  g_run.nof_entries = get_be32(q + 44);
  memcpy(g_run.location, q + 12, 16);
  memcpy(g_run.source, q + 28, 16);
  std::string text;
  bool good = get_be32(q + 4) == g_index && g_run.count >= 1 && g_run.count <= 65535 && g_run.nof_entries >= 1 &&
              g_run.nof_entries <= MAX_ENTRIES;
  if (g_run.nof_entries > MAX_ENTRIES) g_run.nof_entries = MAX_ENTRIES;
  for (std::size_t i = 0; i < g_run.nof_entries; ++i) {
    const uint8_t *p = q + 48 + i * ENTRY_SIZE;
    good = entry_of(p, &g_run.entries[i]) && good;
    text += " " + std::to_string(get_be32(p + 4)) + "/" + std::to_string(get_be32(p)) + "/" + std::to_string(p[8]);
  }
  logf("request count=%u entries=%zu%s", g_run.count, g_run.nof_entries, text.c_str());
  if (!good) {
    for (Entry &e : g_run.entries) e.sent = e.answered = 0;
    g_run.entry = 0;
    g_run.cell = 0;
    finish(CAUSE_BAD_REQUEST);
    return;
  }
  next_cell();
}

void answer_arrived() {
  uint8_t cell[atmcell::CELL_SIZE + 1];
  const ssize_t got = recv(g_sock, cell, sizeof cell, 0);
  if (got != static_cast<ssize_t>(atmcell::CELL_SIZE) || !g_run.running) return;
  const Entry &e = g_run.entries[g_run.entry];
  const atmcell::Header h = atmcell::header_of(cell);
  if (!atmcell::hec_good(cell) || !atmcell::crc10_good(cell) || !atmcell::is_loopback(cell) ||
      cell[atmcell::LB_INDICATION_AT] != 0 || atmcell::loopback_tag(cell) != g_run.tag || h.vpi != e.header.vpi ||
      h.vci != e.header.vci || h.pti != e.header.pti) {
    logf("cell dropped (not the answer awaited)");
    return;
  }
  Entry &w = g_run.entries[g_run.entry];
  const int64_t rtt = standin_now_us() - g_run.sent_us;
  const uint32_t us = rtt > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(rtt);
  if (w.answered == 0 || us < w.min_us) w.min_us = us;
  if (us > w.max_us) w.max_us = us;
  w.sum_us += us;
  ++w.answered;
  indicate(KIND_ANSWER, us / 10 > 0xFFFF ? 0xFFFF : us / 10);
  next_cell();
}

bool number(const char *s, unsigned long max, unsigned long *out) {
  char *end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(s, &end, 10);
  if (end == s || *end != '\0' || errno != 0 || v > max) return false;
  *out = v;
  return true;
}

void quit(int status) {
  remove_rcv_msg_queue(OWN);
  exit(status);
}

}  // namespace

int main(int argc, char **argv) {
  unsigned long line = 0, index = 0;
  if (argc != 5 || strcmp(argv[1], "-nPhysProcessId") != 0 || !number(argv[2], 255, &line) ||
      strcmp(argv[3], "-bTestId") != 0 || !number(argv[4], 10, &index)) {
    fprintf(stderr, "usage: atm_oam_ping -nPhysProcessId LINE -bTestId INDEX\n");
    return 2;
  }
  g_line = static_cast<uint32_t>(line);
  g_index = static_cast<uint8_t>(index);
  const char *far = getenv("ATM_OAM_LINE");
  if (!atmoam::parse_endpoint(far != nullptr ? far : "192.0.2.2:7200", &g_far)) {
    fprintf(stderr, "atm_oam_ping: ATM_OAM_LINE <%s> is no ADDR:PORT\n", far);
    return 2;
  }
  unsigned long wait_ms = 1000;
  if (getenv("ATM_OAM_WAIT_MS") != nullptr && !number(getenv("ATM_OAM_WAIT_MS"), 60000, &wait_ms)) wait_ms = 1000;
  g_wait_us = static_cast<int64_t>(wait_ms == 0 ? 1 : wait_ms) * 1000;
  if (!sandbox_port_ready("atm_oam_ping")) return 1;
  g_log = fopen(root_path("/var/log/atm_oam_ping.log").c_str(), "a");
  logf("start %s %s %s %s", argv[1], argv[2], argv[3], argv[4]);

  const pid_t parent = getppid();
  if (pipe2(g_term_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = getenv("ATM_OAM_IGNORE_TERM") != nullptr ? SIG_IGN : on_term;
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  g_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (g_sock < 0) return 1;
  OwnProcessId = OWN;
  init_messages();
  create_rcv_msg_queue(OWN);
  send_event(EV_READY, nullptr, 0);

  const int32_t fds[3] = {g_term_pipe[0], g_sock, -1};
  for (;;) {
    if (getppid() != parent) quit(0);
    int32_t wait = 500;
    if (g_run.running) {
      const int64_t left = g_run.deadline_us - standin_now_us();
      if (left <= 0) {
        indicate(KIND_NO_ANSWER, 0);
        next_cell();
        continue;
      }
      if (left / 1000 < wait) wait = static_cast<int32_t>(left / 1000) + 1;
    }
    LX_MSG_TYPE *m = nullptr;
    const int32_t r = rcv_msg_extended(OWN, &m, fds, wait);
    if (r == 0 && m == nullptr) quit(0);
    if (r == 1 && m == nullptr) answer_arrived();
    if (m == nullptr) continue;
    const uint16_t event = msg_type(m) == MSG_CE_TEST_COMMON && m->wLength.get() >= LX_MSG_MIN_LENGTH + 2
                               ? get_be16(m->abBody)
                               : 0xFFFF;
    if (event == EV_START_REQ) {
      start_request(m);
    } else if (event == EV_STOP_REQ) {
      logf("stop");
      if (g_run.running) finish(CAUSE_DONE);
    } else {
      logf("message %u (event %u) ignored", msg_type(m), event);
    }
    release_msg(&m);
  }
}
