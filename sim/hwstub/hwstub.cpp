// hwstub: the outside hardware control programs of the board (xdsl_ctrl, soc4e_shdsl_ctrl,
// marv_eth_ctrl, eth_sw_ctrl, ...), one program that tells its role by the name it runs under and by
// its queue.
//
//   <program> [board options] [--pltypeid=N] --procid=N [--script=FILE] [--log=FILE]
//
// As the real programs do it joins the message system with the queue of its row (--procid), reports
// itself ready to hal_ctrl (MSG_CE_HAL_COMMON event 2), answers the MSG_CE_HW_COMMON requests its
// role lists with event + 1 (sender and receiver words as received: the controller that relayed the
// request swaps them), answers the line requests of its medium with the medium's indications (and
// the interface requests of a line, where its role says so), and ends on its terminate request or
// SIGTERM with status 0. The commands of the tests that use a program's own measurement are
// acknowledged as its role lists them; the mobile-radio modem answers the network scan itself. A
// measurement program that a test starts itself (wkb_ctrl) takes the test's command line instead of
// --procid, reports no readiness to hal_ctrl and ends on the test's finish event. A program of a
// plugged device reports the event process's notice that its device came or went as the medium's
// device-status indication. A scenario (hwstub_script.h) adds indications, reports, delays, refusals
// and exit statuses. Every message in and out is logged to --log or $HWSTUB_LOG, one line each
// ("RX|TX <message> by=<program>/<queue>"), after a line with the command line; a log path that ends
// with "/" is a folder, in which each program writes <program>.log.
//
// As a real port does, it reports the link only a moment after the port is ready (FOLLOWUP_DELAY_MS),
// so that hal_ctrl has taken the ready indication before the link indication arrives.
//
// A test's program (ookla_ctrl, queue 72) is started by test_ctrl as "PROGRAM INDEX ..." without
// --procid: it reports ready to test_ctrl (MSG_CE_TEST_COMMON for the test index; rules match the
// u16 event of such messages), its scenario's sends go to test_ctrl for that test, and its stop
// request is answered with its finished report before it ends.
//
// "eth_sw_ctrl -cl ..." is the switch's command-line tool: it only logs its arguments. --help prints
// the usage text below.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/root_path.h"
#include "hwstub/hwstub_loop.h"
#include "hwstub/hwstub_script.h"
#include "hwstub/hwstub_table.h"
#include "kerdosem/source/messages.h"
#include "kpeer/msg_text.h"

namespace {

constexpr uint8_t HAL = IPC_HAL_CTRL;
constexpr uint8_t EVENT_PROGRAM_READY = 2;
constexpr uint8_t EVENT_TERMINATE = 3;
constexpr uint8_t USB_EVENT = 0;  // MSG_CC_EVENT_INFO byte 15: a USB device notice
constexpr uint16_t HAL_COMMON_BODY = 13;
constexpr unsigned WLAN_KEY_FROM = 53, WLAN_KEY_TO = 93;  // message bytes of the WLAN key
constexpr useconds_t FOLLOWUP_DELAY_MS = 100;

struct Stub {
  std::string program;
  int procid = -1;
  int line = PL_TYPE_NONE;
  const hwstub::Role *role = nullptr;
  std::vector<hwstub::Rule> rules;
  FILE *log = nullptr;
  bool ready_sent = false;
  int test = -1;  // a test's program: the test index of its command line
  std::chrono::steady_clock::time_point start;
};


Stub g;

bool test_program() { return g.role != nullptr && g.role->test_program; }

// A test's program reports for its test: class 3, instance and test index.
std::vector<std::string> test_words() {
  const std::string n = std::to_string(g.test);
  return {"class=3", "inst=" + n, "test=" + n};
}
int g_term_pipe[2] = {-1, -1};

void on_sigterm(int) {
  const ssize_t w = write(g_term_pipe[1], "t", 1);
  (void)w;
}

void log_line(const char *dir, const LX_MSG_TYPE *m) {
  if (g.log == nullptr) return;
  LX_MSG_TYPE copy;
  memcpy(&copy, m, sizeof copy);
  if (msg_type(&copy) == MSG_CE_PL_WLAN_REQ) memset(msg_bytes(&copy) + WLAN_KEY_FROM, 0, WLAN_KEY_TO - WLAN_KEY_FROM + 1);
  // Programs may share one log: each line ends with the program and queue that wrote it.
  fprintf(g.log, "%s %s by=%s/%d\n", dir, msgtext::describe(&copy).c_str(), g.program.c_str(), g.procid);
  fflush(g.log);
}

[[noreturn]] void finish(int status) {
  if (g.log != nullptr) {
    fprintf(g.log, "EXIT %d\n", status);
    fflush(g.log);
  }
  hwstub::loop_stop();
  remove_rcv_msg_queue(static_cast<uint8_t>(g.procid));
  _exit(status);
}

// The program's own answers to a message that a "hold" rule names wait here for "release".
bool g_holding = false;
std::vector<std::pair<uint8_t, LX_MSG_TYPE *>> g_held;

void send(uint8_t dest, LX_MSG_TYPE *m) {
  m->tCtrl.eSender = static_cast<uint8_t>(g.procid);
  if (m->tCtrl.eReceiver == IPC_NONE) m->tCtrl.eReceiver = dest;
  if (g_holding) {
    g_held.emplace_back(dest, m);
    return;
  }
  log_line("TX", m);
  if (__snd_msg(dest, &m, 1) < 0) release_msg(&m);
}

void release_held() {
  std::vector<std::pair<uint8_t, LX_MSG_TYPE *>> held;
  held.swap(g_held);
  for (auto &[dest, m] : held) send(dest, m);
}

// A test's program's own event to test_ctrl (u16 event, further words).
void send_test_event(int event, std::vector<std::string> extra) {
  std::vector<std::string> w = test_words();
  w.push_back("be16@15=" + std::to_string(event));
  w.insert(w.end(), extra.begin(), extra.end());
  std::string err;
  LX_MSG_TYPE *m = msgtext::build(MSG_CE_TEST_COMMON, w, &err);
  if (m == nullptr) {
    fprintf(stderr, "%s: %s\n", g.program.c_str(), err.c_str());
    return;
  }
  send(IPC_TEST_CTRL, m);
}

void send_ready() {
  if (test_program()) {
    if (g.role->test_ready_event >= 0) send_test_event(g.role->test_ready_event, {"len=86"});
    g.ready_sent = true;
    return;
  }
  LX_MSG_TYPE *m = create_msg(MSG_CE_HAL_COMMON, HAL_COMMON_BODY);
  m->tCtrl.bMsgTypeId = 0;
  m->tCtrl.ePhysicLineId = static_cast<uint8_t>(g.line);
  m->abBody[0] = EVENT_PROGRAM_READY;
  put_be32(&m->abBody[1], static_cast<uint32_t>(g.procid));
  put_be32(&m->abBody[5], static_cast<uint32_t>(getpid()));
  send(HAL, m);
  g.ready_sent = true;
}

// The role's line indication of a type, for the line it runs for (or the request's line).
void send_ind(uint8_t type, const LX_MSG_TYPE *req, const std::vector<std::string> &extra) {
  if (g.role->ind_id == 0) {
    fprintf(stderr, "%s: no line indication in this role\n", g.program.c_str());
    return;
  }
  const int line = g.line != PL_TYPE_NONE || req == nullptr ? g.line : req->tCtrl.ePhysicLineId;
  std::vector<std::string> w = {"len=" + std::to_string(g.role->ind_body), "class=0", "inst=" + std::to_string(line),
                                "pl=" + std::to_string(line), "ev=" + std::to_string(type)};
  w.insert(w.end(), extra.begin(), extra.end());
  std::string err;
  LX_MSG_TYPE *m = msgtext::build(g.role->ind_id, w, &err);
  if (m == nullptr) {
    fprintf(stderr, "%s: %s\n", g.program.c_str(), err.c_str());
    return;
  }
  send(HAL, m);
}

void send_words(const std::vector<std::string> &words) {
  if (words.empty()) return;
  std::vector<std::string> w(words.begin() + 1, words.end());
  uint8_t dest = HAL;
  if (test_program()) {
    dest = IPC_TEST_CTRL;
    const std::vector<std::string> t = test_words();
    w.insert(w.begin(), t.begin(), t.end());
  }
  for (auto it = w.begin(); it != w.end(); ++it) {
    if (it->rfind("dest=", 0) == 0) {
      dest = static_cast<uint8_t>(msgtext::parse_ipc(it->substr(5)));
      w.erase(it);
      break;
    }
  }
  std::string err;
  const int type = msgtext::parse_type(words[0]);
  LX_MSG_TYPE *m = type >= 0 ? msgtext::build(static_cast<uint16_t>(type), w, &err) : nullptr;
  if (m == nullptr) {
    fprintf(stderr, "%s: send %s: %s\n", g.program.c_str(), words[0].c_str(), err.c_str());
    return;
  }
  send(dest, m);
}

// The generic answer to a controller's request: the request itself with event + 1.
void answer_hw(const LX_MSG_TYPE *req, int event, long sender, const std::vector<std::string> &set) {
  auto *m = static_cast<LX_MSG_TYPE *>(malloc(sizeof(LX_MSG_TYPE)));
  memcpy(m, req, sizeof(LX_MSG_TYPE));
  m->abBody[0] = static_cast<uint8_t>(event);
  if (sender >= 0) put_be32(&m->abBody[1], static_cast<uint32_t>(sender));
  m->tCtrl.eReceiver = HAL;
  // The PHYs and the switch report the link up (a PHY also in the byte the FPGA controller reads).
  if (event == 31) {
    if (g.role->program != std::string("eth_sw_ctrl")) msg_bytes(m)[27] = 3;
    msg_bytes(m)[53] = 3;
    msg_bytes(m)[56] = 0;
  }
  std::string err;
  if (!set.empty() && !msgtext::apply(m, set, &err)) fprintf(stderr, "%s: set: %s\n", g.program.c_str(), err.c_str());
  send(HAL, m);
}

struct Outcome {
  bool drop = false;
  int answer = -1;
  long sender = -1;  // answer under another sender word
  std::vector<std::string> set;  // fields of the own answer
  bool hold = false;             // the own answer waits for a release
};

// The event a rule names: the u16 at body bytes 0..1 of a test message, else body byte 0.
int event_of(const LX_MSG_TYPE *m) {
  return msg_type(m) == MSG_CE_TEST_COMMON ? get_be16(m->abBody) : m->abBody[0];
}

// Where a report to a test goes: the command's sender (test_ctrl when the command names none).
uint8_t test_sender(const LX_MSG_TYPE *req) {
  return req->tCtrl.eSender <= MAX_IPC_ID ? req->tCtrl.eSender : static_cast<uint8_t>(IPC_TEST_CTRL);
}

// "reply TYPE WORDS": a message to the sender of the one that came, under its class, instance and
// test index (as the programs answer a test), with the words' fields.
void reply_words(const LX_MSG_TYPE *req, const std::vector<std::string> &words) {
  if (req == nullptr || words.empty()) {
    fprintf(stderr, "%s: reply needs a message to answer and a type\n", g.program.c_str());
    return;
  }
  std::vector<std::string> w = {words[0], "dest=" + std::to_string(test_sender(req)),
                                "class=" + std::to_string(req->tCtrl.bMsgTypeId),
                                "inst=" + std::to_string(req->tCtrl.bInstId),
                                "test=" + std::to_string(req->tCtrl.bTestId)};
  w.insert(w.end(), words.begin() + 1, words.end());
  send_words(w);
}

// A test command the role acknowledges: its report, zero data, to the command's sender.
void answer_test(const LX_MSG_TYPE *req, const hwstub::TestAnswer &a) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, static_cast<uint16_t>(2 + a.data));
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = req->tCtrl.bMsgTypeId;
  m->tCtrl.bInstId = req->tCtrl.bInstId;
  m->tCtrl.bTestId = req->tCtrl.bTestId;
  put_be16(m->abBody, a.out);
  send(test_sender(req), m);
}

// The modem's scan: the result (event 122) of a request (121) in the request's mode, to its sender
// under its class, instance and test index. A request too short for its mode gets no answer.
constexpr uint16_t LTE_EV_REQUEST = 121, LTE_EV_RESULT = 122;
constexpr uint32_t LTE_END = 0, LTE_SCANNER = 1, LTE_CELL_INFO = 2;
void answer_lte_scan(const LX_MSG_TYPE *req) {
  const uint16_t n = msg_body_length(req);
  if (n < 6) return;
  const uint32_t mode = get_be32(&req->abBody[2]);
  uint16_t len = 6;
  if (mode == LTE_SCANNER) {
    len = 6 + 20 * 24;
  } else if (mode == LTE_CELL_INFO) {
    if (n < 29) return;
    len = 53;
  } else if (mode != LTE_END) {
    return;
  }
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, len);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = req->tCtrl.bMsgTypeId;
  m->tCtrl.bInstId = req->tCtrl.bInstId;
  m->tCtrl.bTestId = req->tCtrl.bTestId;
  put_be16(m->abBody, LTE_EV_RESULT);
  put_be32(&m->abBody[2], mode);
  if (mode == LTE_SCANNER) {
    memcpy(&m->abBody[6], hwstub::LTE_PROVIDERS, sizeof hwstub::LTE_PROVIDERS);
  } else if (mode == LTE_CELL_INFO) {
    const hwstub::LteCell &c = hwstub::LTE_CELL;
    for (int i = 0; i < 3; ++i) put_be16(&m->abBody[7 + 2 * i], c.values[i]);
    memcpy(&m->abBody[13], &req->abBody[7], 20);  // the provider the request names
    m->abBody[33] = c.a;
    m->abBody[38] = c.b;
    put_be32(&m->abBody[49], c.value);
  }
  send(test_sender(req), m);
}

// Runs one rule's action; exits when it says so.
void run_action(const hwstub::Rule &r, const LX_MSG_TYPE *m, Outcome *o) {
  if (r.action == "ready") {
    send_ready();
  } else if (r.action == "noready") {
    g.ready_sent = true;
  } else if (r.action == "send") {
    send_words(r.words);
  } else if (r.action == "reply") {
    reply_words(m, r.words);
  } else if (r.action == "ind") {
    if (!r.words.empty()) send_ind(static_cast<uint8_t>(atoi(r.words[0].c_str())), m,
                                   std::vector<std::string>(r.words.begin() + 1, r.words.end()));
  } else if (r.action == "drop") {
    o->drop = true;
  } else if (r.action == "delay") {
    usleep(static_cast<useconds_t>(r.words.empty() ? 0 : atol(r.words[0].c_str())) * 1000);
  } else if (r.action == "answer") {
    o->answer = r.words.empty() ? -1 : atoi(r.words[0].c_str());
  } else if (r.action == "sender") {
    o->sender = r.words.empty() ? -1 : atol(r.words[0].c_str());
  } else if (r.action == "hold") {
    o->hold = true;
  } else if (r.action == "release") {
    release_held();
  } else if (r.action == "set") {
    o->set.insert(o->set.end(), r.words.begin(), r.words.end());
  } else if (r.action == "exit") {
    finish(r.words.empty() ? 0 : atoi(r.words[0].c_str()));
  } else {
    fprintf(stderr, "%s: unknown action %s\n", g.program.c_str(), r.action.c_str());
  }
}

bool listed(const std::vector<uint8_t> &v, int x) {
  for (uint8_t e : v) {
    if (e == x) return true;
  }
  return false;
}

// What the request's bytes say back in a follow-up indication.
std::vector<std::string> echo_words(const hwstub::Followup &f, const LX_MSG_TYPE *req) {
  std::vector<std::string> w;
  if (f.byte16 >= 0) w.push_back("u8@16=" + std::to_string(f.byte16));
  char hx[3];
  for (const hwstub::EchoBytes &e : f.echo) {
    std::string word = "hex@" + std::to_string(e.to) + "=";
    for (unsigned i = 0; i < e.n; ++i) {
      snprintf(hx, sizeof hx, "%02x", msg_bytes(req)[e.from + i]);
      word += hx;
    }
    w.push_back(word);
  }
  return w;
}

// The interface request is done: MSG_CE_IF_IND event 0 for the request's virtual line.
void answer_if_req(const LX_MSG_TYPE *req) {
  constexpr uint16_t IF_IND_BODY = 6;
  const int line = g.line != PL_TYPE_NONE ? g.line : req->tCtrl.ePhysicLineId;
  std::string err;
  LX_MSG_TYPE *m = msgtext::build(MSG_CE_IF_IND,
                                  {"len=" + std::to_string(IF_IND_BODY), "class=0", "vl=" + std::to_string(req->tCtrl.bVlId),
                                   "pl=" + std::to_string(line), "ev=0"},
                                  &err);
  if (m != nullptr) send(HAL, m);
}

// ---- the Ethernet loop (danube_loop_ctrl) ----

constexpr uint16_t EVENT_LOOP_REQ = 90, EVENT_LOOP_IND = 114;
constexpr size_t LOOP_IF_AT = 17, LOOP_IF_SIZE = 20, LOOP_LAYER_AT = 37;
constexpr long LOOP_REPORT_MS = 1000;
struct LoopReport {
  bool on = false;
  uint8_t dest = IPC_TEST_CTRL;
  LX_MSG_CTRL_TYPE ctrl{};
  std::chrono::steady_clock::time_point next;
};
LoopReport g_loop;

// Event 114 to the test that commanded the loop: frames, bytes, the time in microseconds.
void send_loop_report() {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, 2 + 24);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = g_loop.ctrl.bMsgTypeId;
  m->tCtrl.bInstId = g_loop.ctrl.bInstId;
  m->tCtrl.bTestId = g_loop.ctrl.bTestId;
  uint64_t frames = 0, bytes = 0;
  hwstub::loop_counts(&frames, &bytes);
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  put_be16(m->abBody, EVENT_LOOP_IND);
  put_be64(&m->abBody[2], frames);
  put_be64(&m->abBody[10], bytes);
  put_be64(&m->abBody[18], static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec));
  send(g_loop.dest, m);
}

// Event 90: looping starts on the named interface, or stops with a last report.
void loop_request(const LX_MSG_TYPE *m) {
  if (msg_body_length(m) < LOOP_LAYER_AT + 1 - LX_MSG_HEADER_SIZE) {
    fprintf(stderr, "%s: loop request of %u bytes, dropped\n", g.program.c_str(), msg_body_length(m));
    return;
  }
  char ifname[LOOP_IF_SIZE + 1] = {};
  memcpy(ifname, msg_bytes(m) + LOOP_IF_AT, LOOP_IF_SIZE);
  const uint8_t layer = msg_bytes(m)[LOOP_LAYER_AT];
  if (layer == 0) {
    hwstub::loop_stop();
    if (g_loop.on) send_loop_report();
    g_loop.on = false;
    return;
  }
  g_loop.dest = test_sender(m);
  g_loop.ctrl = m->tCtrl;
  if (!hwstub::loop_start(ifname, layer)) {
    fprintf(stderr, "%s: no loop on %s: %s\n", g.program.c_str(), ifname, strerror(errno));
    g_loop.on = false;
    return;
  }
  g_loop.on = true;
  g_loop.next = std::chrono::steady_clock::now() + std::chrono::milliseconds(LOOP_REPORT_MS);
}

// Sends the reports that are due; the time to the next one, -1 while no loop runs.
long run_loop_reports() {
  if (!g_loop.on) return -1;
  const auto now = std::chrono::steady_clock::now();
  while (g_loop.next <= now) {
    send_loop_report();
    g_loop.next += std::chrono::milliseconds(LOOP_REPORT_MS);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(g_loop.next - now).count() + 1;
}

// The program's own answer to a message.
void answer(const LX_MSG_TYPE *m, const Outcome &o) {
  const uint16_t type = msg_type(m);
  const uint8_t ev = m->abBody[0];
  const hwstub::Role &role = *g.role;
  if (test_program()) {
    if (type == MSG_CE_TEST_COMMON && event_of(m) == role.test_stop_event) {
      if (role.test_finished_event >= 0) send_test_event(role.test_finished_event, {"len=86"});
      finish(0);
    }
    return;
  }
  if (type == MSG_CE_HAL_COMMON && role.terminate_by_hal_common && ev == EVENT_TERMINATE) finish(0);
  if (type == role.req_id && role.req_id != 0) {
    if (ev == role.terminate_event) finish(0);
    if (ev == 0 && role.open_type >= 0) {
      send_ind(static_cast<uint8_t>(role.open_type), m, {});
      for (const hwstub::Followup &f : role.after_open) {
        usleep(FOLLOWUP_DELAY_MS * 1000);
        send_ind(f.type, m, echo_words(f, m));
      }
    } else if (ev == 1 && role.close_type >= 0) {
      send_ind(static_cast<uint8_t>(role.close_type), m, {});
    }
    return;
  }
  if (type == MSG_CE_IF_REQ && role.answers_if_req) return answer_if_req(m);
  if (type == MSG_CE_TEST_COMMON) {
    if (role.loops_frames && get_be16(m->abBody) == EVENT_LOOP_REQ) loop_request(m);
    if (role.scans_networks && get_be16(m->abBody) == LTE_EV_REQUEST) answer_lte_scan(m);
    for (const hwstub::TestAnswer &a : role.test_answers) {
      if (a.in == get_be16(m->abBody)) answer_test(m, a);
    }
    return;
  }
  if (type == MSG_CC_EVENT_INFO && ev == USB_EVENT && role.device_status_type >= 0) {
    send_ind(static_cast<uint8_t>(role.device_status_type), m, {"u8@16=" + std::to_string(m->abBody[1])});
    return;
  }
  if (type == MSG_CE_HW_COMMON && listed(role.hw_events, ev)) {
    const uint32_t sender = get_be32(&msg_bytes(m)[16]);
    if (role.hw_only_from_self && sender != static_cast<uint32_t>(g.procid)) return;
    answer_hw(m, o.answer >= 0 ? o.answer : ev + 1, o.sender, o.set);
  }
}

void run_rules(hwstub::When when, const LX_MSG_TYPE *m, Outcome *o) {
  const uint16_t type = msg_type(m);
  const int ev = event_of(m);
  for (hwstub::Rule &r : g.rules) {
    if (r.when != when || r.id != type || (r.event >= 0 && r.event != ev)) continue;
    if (r.match_at >= 0) {
      const size_t end = static_cast<size_t>(r.match_at) + r.match.size();
      if (end > static_cast<size_t>(LX_MSG_HEADER_SIZE + msg_body_length(m))) continue;
      if (memcmp(msg_bytes(m) + r.match_at, r.match.data(), r.match.size()) != 0) continue;
    }
    if (r.times >= 0 && r.acted >= r.times) continue;
    ++r.acted;
    run_action(r, m, o);
  }
}

void handle(const LX_MSG_TYPE *m) {
  log_line("RX", m);
  Outcome o;
  run_rules(hwstub::When::On, m, &o);
  if (!o.drop) {
    g_holding = o.hold;
    answer(m, o);
    g_holding = false;
  }
  run_rules(hwstub::When::Then, m, &o);
}

long ms_since_start() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g.start).count();
}

// Runs the timed rules that are due; returns the time to the next one, -1 when none is left.
long run_due_rules() {
  long next = -1;
  for (hwstub::Rule &r : g.rules) {
    if (r.when != hwstub::When::After || r.done) continue;
    const long left = r.ms - ms_since_start();
    if (left <= 0) {
      r.done = true;
      Outcome o;
      run_action(r, nullptr, &o);
      continue;
    }
    if (next < 0 || left < next) next = left;
  }
  return next;
}

// ---- the carrier of the interfaces that carrier rules name ----

constexpr long CARRIER_POLL_MS = 100;
struct Carrier {
  std::string iface;
  int state = -1;  // -1 not looked at yet, 0 without carrier, 1 with it
};
std::vector<Carrier> g_carriers;

// 1 with carrier (the kernel's IFF_RUNNING), 0 without it or when the interface is gone.
int carrier_of(const std::string &iface) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  struct ifreq ifr {};
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", iface.c_str());
  const int on = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING) != 0 ? 1 : 0;
  close(s);
  return on;
}

// Runs the carrier rules of every interface whose carrier changed; the time to the next look, -1
// when no rule asks.
long run_carrier_rules() {
  for (Carrier &c : g_carriers) {
    const int now = carrier_of(c.iface);
    const int before = c.state;
    c.state = now;
    if (before < 0 || before == now) continue;
    for (hwstub::Rule &r : g.rules) {
      if (r.iface != c.iface || r.when != (now != 0 ? hwstub::When::CarrierUp : hwstub::When::CarrierDown)) continue;
      if (r.times >= 0 && r.acted >= r.times) continue;
      ++r.acted;
      Outcome o;
      run_action(r, nullptr, &o);
    }
  }
  return g_carriers.empty() ? -1 : CARRIER_POLL_MS;
}

const char *const USAGE =
    "usage: PROGRAM [board options] [--pltypeid=N] --procid=N [--script=FILE] [--log=FILE]\n"
    "  The board's hardware control programs (xdsl_ctrl, soc4e_shdsl_ctrl, marv_eth_ctrl, eth_sw_ctrl,\n"
    "  ...), told apart by the name this program runs under; hal_ctrl starts them. It joins the\n"
    "  message system with the queue of row N, reports itself ready to hal_ctrl and answers the\n"
    "  requests of its role; every message in and out is logged to FILE (or $HWSTUB_LOG; a path\n"
    "  ending in / is a folder with PROGRAM.log in it).\n"
    "  A running appcore's hal_ctrl takes only the programs it started itself (in the twin it starts\n"
    "  them when the menu activates a line); by hand, run one in a root of its own with kpeer playing\n"
    "  hal_ctrl. Without a hal_ctrl (none within 10 s) it ends with status 1.\n"
    "  wkb_ctrl is started by its test as \"wkb_ctrl -bTestId N -bFwUpdate n -bLdUpdate n -cFileName F\"\n"
    "  (queue 57, no ready report) and ends on the test's event 61.\n"
    "  tq_lb_client is started by its test as \"tq_lb_client --testid N\" (queue 75): it reports ready\n"
    "  (279); the rest of its exchange with the load balancer is the scenario's.\n"
    "  ookla_ctrl is started by its test as \"ookla_ctrl INDEX FLAG\" (queue 72): it reports ready and\n"
    "  answers the test's stop before it ends (rules on=MSG_CE_TEST_COMMON/EV match its u16 event).\n"
    "  A scenario FILE (or $HWSTUB_SCRIPT) adds one rule a line:\n"
    "    [procid=N] [prog=NAME] [times=N] [match=N:HEX] WHEN ACTION [WORDS...]\n"
    "    match=N:HEX  only messages whose bytes from N are HEX (on=, then=)\n"
    "    WHEN    launch (before its queue: delay MS or exit STATUS) | start | after=MS | on=ID[/EV] (before its own answer) | then=ID[/EV] (after it) |\n"
    "            carrier-down=IF | carrier-up=IF (the interface lost, got its carrier)\n"
    "    ACTION  ready | noready | send TYPE WORDS (as kpeer, dest=ROW) | reply TYPE WORDS (to the\n"
    "            sender, under its class, instance, test index) | ind TYPE WORDS | drop |\n"
    "            delay MS | answer EV | sender N | set WORDS | hold | release | exit STATUS\n"
    "Examples (in a root of its own: source scripts/env.sh --new):\n"
    "  kpeer --as hal_ctrl on MSG_CE_HAL_COMMON ev=2 reply MSG_CE_PL_XDSL_REQ ev=2 \";\" listen count=1 timeout=10000 &\n"
    "  xdsl_ctrl --procid=41 --pltypeid=1 --log=\"$APPCORE_ROOT/tmp/\"; wait\n"
    "      kpeer plays hal_ctrl: it prints xdsl_ctrl's ready report and answers it with the request\n"
    "      that ends the program; the program's log is $APPCORE_ROOT/tmp/xdsl_ctrl.log\n"
    "  scenario lines:  on=MSG_CE_HW_COMMON/4 answer 9\n"
    "                   after=2000 exit 1\n"
    "                   carrier-down=e1 ind 1 u8@16=2\n"
    "                   match=17:00000001 on=MSG_CE_TEST_COMMON/121 reply MSG_CE_TEST_COMMON len=486 be16@15=122 "
    "be32@17=1\n";

// The first word of a process's command line ("" when it is gone).
std::string title_of(const std::string &pid) {
  char buf[256] = "";
  const int fd = open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  buf[n > 0 ? n : 0] = '\0';
  return buf;
}

// Whether a running appcore's hal_ctrl of this root (a process titled appcore-hal_ctrl with this
// APPCORE_ROOT) is none of this program's ancestors: it did not start the program then, and drops
// everything the program says.
bool foreign_hal_ctrl() {
  std::vector<std::string> ancestors;
  for (pid_t p = getppid(); p > 1;) {
    ancestors.push_back(std::to_string(p));
    FILE *f = fopen(("/proc/" + ancestors.back() + "/stat").c_str(), "re");
    if (f == nullptr) break;
    int ppid = 0;
    const int got = fscanf(f, "%*d (%*[^)]) %*c %d", &ppid);
    fclose(f);
    if (got != 1) break;
    p = ppid;
  }
  for (const auto &a : ancestors) {
    if (title_of(a).rfind("appcore", 0) == 0) return false;  // started by the system
  }
  const std::string root_var = std::string("APPCORE_ROOT=") + appcore_root();
  DIR *d = opendir("/proc");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || title_of(e->d_name) != "appcore-hal_ctrl") continue;
    FILE *f = fopen((std::string("/proc/") + e->d_name + "/environ").c_str(), "re");
    if (f == nullptr) continue;
    char *var = nullptr;
    size_t cap = 0;
    while (!found && getdelim(&var, &cap, '\0', f) > 0) found = root_var == var;
    free(var);
    fclose(f);
    if (found) break;
  }
  closedir(d);
  return found;
}

// Waits up to HAL_WAIT_MS for a reader of hal_ctrl's queue (hal_ctrl, or a kpeer playing it that is
// still making its queue).
constexpr int HAL_WAIT_MS = 10000;
bool hal_ctrl_reads() {
  char fifo[256];
  if (fifo_path_of(HAL, fifo, sizeof fifo) < 0) return false;
  for (int waited = 0; waited < HAL_WAIT_MS; waited += 50) {
    const int fd = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    usleep(50000);
  }
  return false;
}

std::string option(int argc, char **argv, const char *key) {
  const size_t n = strlen(key);
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], key, n) == 0) return argv[i] + n;
  }
  return "";
}

}  // namespace

int main(int argc, char **argv) {
  const char *base = strrchr(argv[0], '/');
  g.program = base != nullptr ? base + 1 : argv[0];
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fputs(USAGE, stdout);
    return 0;
  }
  std::string log_path = option(argc, argv, "--log=");
  if (log_path.empty() && getenv("HWSTUB_LOG") != nullptr) log_path = getenv("HWSTUB_LOG");
  if (!log_path.empty() && log_path.back() == '/') log_path += g.program + ".log";
  if (!log_path.empty()) {
    g.log = fopen(log_path.c_str(), "ae");
    if (g.log == nullptr) fprintf(stderr, "%s: no log: %s: %s\n", g.program.c_str(), log_path.c_str(), strerror(errno));
  }
  if (g.log != nullptr) {
    fprintf(g.log, "ARGV");
    for (int i = 0; i < argc; ++i) fprintf(g.log, " %s", i == 0 ? g.program.c_str() : argv[i]);
    fprintf(g.log, "\n");
    fflush(g.log);
  }
  if (g.program == "eth_sw_ctrl" && argc > 1 && strcmp(argv[1], "-cl") == 0) return 0;

  std::string procid = option(argc, argv, "--procid=");
  // A test's program: "PROGRAM INDEX ..." or "PROGRAM -bTestId INDEX ...", on the queue of its row.
  const hwstub::Role *test_role = hwstub::find_test_program(g.program.c_str());
  if (procid.empty() && test_role != nullptr) {
    procid = std::to_string(test_role->procids[0]);
    const int at = argc > 2 && (strcmp(argv[1], "-bTestId") == 0 || strcmp(argv[1], "--testid") == 0) ? 2 : 1;
    g.test = argc > at ? atoi(argv[at]) : -1;
    if (g.test < 0 || g.test > 255) {
      fprintf(stderr, "%s: test index missing\n", g.program.c_str());
      return 2;
    }
  }
  if (procid.empty()) {
    fprintf(stderr, "%s: --procid=N missing\n", g.program.c_str());
    return 2;
  }
  g.procid = atoi(procid.c_str());
  const std::string line = option(argc, argv, "--pltypeid=");
  if (!line.empty()) g.line = atoi(line.c_str());
  g.role = hwstub::find_role(g.program.c_str(), static_cast<uint8_t>(g.procid));
  if (g.role == nullptr || g.procid < 0 || g.procid > MAX_IPC_ID) {
    fprintf(stderr, "%s: no role for queue %d\n", g.program.c_str(), g.procid);
    return 2;
  }
  std::string script = option(argc, argv, "--script=");
  if (script.empty() && getenv("HWSTUB_SCRIPT") != nullptr) script = getenv("HWSTUB_SCRIPT");
  std::string err;
  if (!script.empty() && !hwstub::load_script(script, g.program, g.procid, &g.rules, &err)) {
    fprintf(stderr, "%s: %s\n", g.program.c_str(), err.c_str());
    return 2;
  }

  if (!test_program() && foreign_hal_ctrl()) {
    fprintf(stderr,
            "%s: the running appcore's hal_ctrl did not start this program and would drop what it says (it\n"
            "  takes only the programs it starts): run it in a root of its own with kpeer playing hal_ctrl\n"
            "  (--help has an example)\n",
            g.program.c_str());
    return 2;
  }
  if (!test_program() && !hal_ctrl_reads()) {
    fprintf(stderr,
            "%s: no hal_ctrl in %s within %d s: hal_ctrl starts this program; by hand, start kpeer\n"
            "  playing hal_ctrl first (--help has an example)\n",
            g.program.c_str(), appcore_root(), HAL_WAIT_MS / 1000);
    return 1;
  }
  if (pipe2(g_term_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  signal(SIGTERM, on_sigterm);
  signal(SIGPIPE, SIG_IGN);
  OwnProcessId = g.procid;
  for (const hwstub::Rule &r : g.rules) {
    if (r.when != hwstub::When::Launch) continue;
    if (r.action == "exit") _exit(r.words.empty() ? 0 : atoi(r.words[0].c_str()));
    // A SIGTERM meanwhile ends the delay; the program then ends as soon as it runs.
    if (r.action == "delay") usleep(static_cast<useconds_t>(r.words.empty() ? 0 : atol(r.words[0].c_str())) * 1000);
  }
  init_messages();
  create_rcv_msg_queue(static_cast<uint8_t>(g.procid));
  g.start = std::chrono::steady_clock::now();

  for (const hwstub::Rule &r : g.rules) {
    if (r.when != hwstub::When::CarrierDown && r.when != hwstub::When::CarrierUp) continue;
    bool known = false;
    for (const Carrier &c : g_carriers) known = known || c.iface == r.iface;
    if (!known) g_carriers.push_back({r.iface, -1});
  }
  for (const hwstub::Rule &r : g.rules) {
    if (r.when != hwstub::When::Start) continue;
    Outcome o;
    run_action(r, nullptr, &o);
  }
  if (!g.ready_sent) send_ready();

  const int32_t fds[2] = {g_term_pipe[0], -1};
  for (;;) {
    long wait = run_due_rules();
    const long carrier = run_carrier_rules();
    if (carrier >= 0 && (wait < 0 || carrier < wait)) wait = carrier;
    const long report = run_loop_reports();
    if (report >= 0 && (wait < 0 || report < wait)) wait = report;
    LX_MSG_TYPE *m = nullptr;
    const int32_t r = rcv_msg_extended(static_cast<uint8_t>(g.procid), &m, fds, static_cast<int32_t>(wait));
    if (r == 0 && m == nullptr) finish(0);
    if (m == nullptr) continue;
    handle(m);
    release_msg(&m);
  }
}
