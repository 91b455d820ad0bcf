/*
 * Runs menusim's commands against the system connected to the mailbox server. run_file takes lines
 * through next_line and hands each to run_line, which dispatches by its first word. pump reads one
 * frame or control call, and take logs it and stores it in backlog_. The expect commands go
 * through await, which searches that backlog before reading more. A configuration list is built by
 * list and item, sent by send-list, and checked by expect-list-ack, which needs a list sent first.
 * Every printed line goes through out, and every waiting loop checks g_stop so a signal ends it
 * soon.
 */
#include "menusim/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "kpeer/msg_text.h"
#include "menusim/wire_text.h"

namespace menusim {

namespace {

// Written only by request_stop, which a signal handler calls; volatile sig_atomic_t makes that
// write safe from the handler and seen by the loops that poll it.
volatile sig_atomic_t g_stop = 0;
// While set (the prompt's printer), out hands its lines here instead of writing them to standard
// output.
void (*g_print)(const std::string &) = nullptr;

// Monotonic, so deadlines are unaffected by clock changes; e.g. 2 s and 500000000 ns give 2500 ms.
int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Flushes each line, so a log read through a pipe shows it at once.
void out(const std::string &line) {
  if (g_print != nullptr) {
    g_print(line);
    return;
  }
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

// Takes a bare flag word out of the words.
bool take_flag(std::vector<std::string> *w, const char *flag) {
  // Only the first occurrence is removed; a second copy stays among the words.
  for (auto it = w->begin(); it != w->end(); ++it) {
    if (*it == flag) {
      w->erase(it);
      return true;
    }
  }
  return false;
}

bool has_key(const std::vector<std::string> &w, const char *key) {
  const std::string k = std::string(key) + "=";
  for (const auto &s : w) {
    // Matches only the prefix "key=", so "inst=3" counts but a bare "inst" does not.
    if (s.rfind(k, 0) == 0) return true;
  }
  return false;
}

constexpr int DEFAULT_TIMEOUT_MS = 5000;
constexpr uint8_t CONFIG_CLASS = 5;
constexpr uint8_t CONTROL_CLASS = 4;

// A wire frame of the configuration class: type, length (class, instance and body), class, body.
std::vector<uint8_t> config_frame(uint16_t type, const std::vector<uint8_t> &body) {
  // The length counts the class and instance bytes as well as the body, so a 5-byte body gives 7;
  // all header bytes besides type, length and class stay 0, the instance included.
  std::vector<uint8_t> frame(WIRE_HEADER + body.size(), 0);
  put_le16(&frame[0], type);
  put_le16(&frame[2], static_cast<uint16_t>(body.size() + 2));
  frame[4] = CONFIG_CLASS;
  std::copy(body.begin(), body.end(), frame.begin() + WIRE_HEADER);
  return frame;
}

// The commands with what they take and one example each; the examples run as written against a
// system that sends what they expect (the menusim tests run them).
const std::vector<CommandDoc> kCommands = {
    {"connect", "[timeout=MS]", "wait for the system to open the mailbox", "connect timeout=60000"},
    {"send", "TYPE [key=value ...]",
     "a message by name and fields (the keys of kpeer --help; offsets count from the message start:\n"
     "class 4, instance 5, body from 15); the instance is 0 unless given",
     "send MSG_MC_LINUX_OK_REQ class=4 hex=00000000"},
    {"sendhex", "HEX", "raw wire bytes, exactly as given (malformed frames too)", "sendhex 0500 0600 0400 00000000"},
    {"expect", "TYPE [timeout=MS] [soft] [key=value ...]",
     "the first frame of TYPE that matches; frames that arrived earlier are searched first,\n"
     "the others stay for later expects",
     "expect MSG_MC_LINUX_OK_CONF class=4 timeout=2000"},
    {"expect-ctl", "fsync | ioctl N [timeout=MS] [soft]", "a control call of the system's driver", "expect-ctl ioctl 1"},
    {"device-config", "[FIELD ...]", "MSG_MC_DEVICE_CONFIG with the 185-byte device record (fields as for item)",
     "device-config u8@0=1"},
    {"list", "[seq=N] [sender=N] [inst=N]", "start a configuration list", "list seq=1"},
    {"item", "NAME [index=N] [sig=N] [FIELD ...]",
     "add an item to the list; FIELDs at offsets of its value: u8@N=V u16@N=V u32@N=V str@N=TEXT\n"
     "hex@N=HEX ip@N=A.B.C.D",
     "item ACCESS_SELECTED_PROFILE_ID u8@0=3"},
    {"send-list", "", "send the list as MSG_MC_CONFIGURATION", "send-list"},
    {"expect-list-ack", "[timeout=MS] [soft]",
     "the list's MSG_MC_CONFIGURATION_SET: its sequence echoed, every item applied", "expect-list-ack timeout=10000"},
    {"auto-answer", "on|off", "answer the system's configuration items and module power requests", "auto-answer on"},
    {"stall", "MS", "take nothing from the mailbox for MS ms (the system finds it busy)", "stall 200"},
    {"sleep", "MS", "keep taking frames for MS ms", "sleep 200"},
    {"include", "FILE", "run the commands of another file", "include more.txt"},
    {"touch", "FILE", "create the file: a go-ahead for a script or a test", "touch session-done"},
    {"wait-file", "FILE [timeout=MS]", "wait (taking frames) until the file exists: a test's go-ahead",
     "wait-file session-done timeout=2000"},
    {"say", "TEXT", "print a note", "say the list is acknowledged"},
    {"help", "", "this list", "help"},
    {"serve", "", "keep taking frames until the system goes away or a signal comes", "serve"},
    {"quit", "", "end the session (at the prompt Ctrl-D does too)", "quit"},
};

}  // namespace

const std::vector<CommandDoc> &session_commands() { return kCommands; }

std::string commands_help() {
  std::string s =
      "Commands (file names relative to the session file; typed at the prompt, relative to the sandbox root\n"
      "($APPCORE_ROOT; without one, the current folder)):\n";
  for (const auto &c : kCommands) {
    // Commands without arguments get no trailing space after their name.
    std::string head = std::string("  ") + c.name + (c.args[0] != '\0' ? " " : "") + c.args;
    std::string what = c.what;
    // Each line break inside the description is followed by four spaces, so continuation lines
    // line up under the first line, which "\n    " indents; at += 1 steps past the newline just
    // handled.
    for (size_t at = 0; (at = what.find('\n', at)) != std::string::npos; at += 1) what.insert(at + 1, std::string(4, ' '));
    s += head + "\n    " + what + "\n      e.g. " + c.example + "\n";
  }
  return s;
}

// Only sets the flag, which is what a signal handler may safely do; the loops notice it at their
// next check.
void request_stop() { g_stop = 1; }
bool stop_requested() { return g_stop != 0; }
void set_line_printer(void (*print)(const std::string &)) { g_print = print; }

void Session::take_waiting() {
  // pump(0) never waits, so this takes only what is ready; with accept_whenever it may take a new
  // connection and then that system's frames.
  while (pump(0)) {
  }
}

std::string Session::path_of(const std::string &file) const {
  // An empty or absolute name is kept as it is; "more.txt" with dir_ "sessions" becomes
  // "sessions/more.txt".
  return file.empty() || file[0] == '/' ? file : dir_ + "/" + file;
}

int Session::fail(bool soft, const std::string &what) {
  // A soft failure returns 0, so run_file goes on after the MISSING line; a hard one returns 1 and
  // ends the script.
  out((soft ? "MISSING " : "TIMEOUT ") + what);
  return soft ? 0 : 1;
}

// Every frame and control call is kept in backlog_, so an expect can find one that arrived before
// it was issued.
void Session::take(uint8_t tag, std::vector<uint8_t> payload) {
  Entry e;
  e.tag = tag;
  e.control = tag != mailbox_sim::TAG_MESSAGE;
  if (tag == mailbox_sim::TAG_FSYNC) {
    out("CTL fsync");
  } else if (tag == mailbox_sim::TAG_IOCTL) {
    // An ioctl whose payload is shorter than four bytes is shown with the argument 4294967295.
    const uint32_t arg = payload.size() >= 4 ? get_le32(payload.data()) : 0xFFFFFFFFu;
    out("CTL ioctl " + std::to_string(arg));
  } else if (tag == mailbox_sim::TAG_MESSAGE) {
    out("RX " + describe_frame(payload, true));
  } else {
    out("CTL unknown tag " + std::to_string(tag));
  }
  e.bytes = std::move(payload);
  backlog_.push_back(e);
  // Only message frames are answered, and only after being stored; the answer is sent from inside
  // take.
  if (!backlog_.back().control && auto_answer_) auto_answer(backlog_.back().bytes);
}

// Returns true when something was taken, a frame or a new connection, so callers can loop until
// nothing is left.
bool Session::pump(int timeout_ms) {
  if (g_stop) return false;
  if (server_->client_fd() < 0) {
    if (accept_whenever_) {
      if (!server_->accept_client(timeout_ms)) return false;
      out("CONNECTED");
      return true;
    }
    // With no system and no accepting, the wait is slept through, so a caller's retry loop does
    // not spin.
    if (timeout_ms > 0) usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    return false;
  }
  uint8_t tag = 0;
  std::vector<uint8_t> payload;
  // Short waits, so that a stop request is seen soon.
  const int wait = timeout_ms > 100 ? 100 : timeout_ms;
  const bool had_client = server_->client_fd() >= 0;
  if (!server_->read_frame(&tag, &payload, wait)) {
    if (had_client && server_->client_fd() < 0) out("DISCONNECTED");
    return false;
  }
  take(tag, std::move(payload));
  return true;
}

// Prefixes the frame with the message tag byte as its own iovec; an empty frame sends the tag
// alone.
bool Session::send_frame(const std::vector<uint8_t> &frame) {
  const int fd = server_->client_fd();
  if (fd < 0) {
    out("TXFAIL no system connected");
    return false;
  }
  uint8_t tag = mailbox_sim::TAG_MESSAGE;
  iovec v[2] = {{&tag, 1}, {const_cast<uint8_t *>(frame.data()), frame.size()}};
  msghdr h{};
  h.msg_iov = v;
  h.msg_iovlen = frame.empty() ? 1 : 2;
  for (;;) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT makes a full socket
    // return EAGAIN instead of blocking.
    if (sendmsg(fd, &h, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      out("TXFAIL " + std::string(strerror(errno)));
      return false;
    }
    // While the system does not take our frame, keep taking its frames: it may wait for us.
    pollfd p{fd, POLLOUT | POLLIN, 0};
    poll(&p, 1, 100);
    // A frame taken here can trigger an auto-answer, which sends again from inside this loop.
    if (p.revents & POLLIN) pump(0);
    if (g_stop) return false;
  }
  // TX is printed only once the frame has gone.
  out("TX " + describe_frame(frame, false));
  return true;
}

void Session::auto_answer(const std::vector<uint8_t> &frame) {
  // The type is the frame's first two bytes, little-endian; the body starts after WIRE_HEADER.
  if (frame.size() < WIRE_HEADER) return;
  const uint16_t type = get_le16(frame.data());
  const uint8_t *b = frame.data() + WIRE_HEADER;
  const size_t n = frame.size() - WIRE_HEADER;
  std::vector<uint8_t> answer;
  // The list's body is count, sender, instance, u16 sequence; the answer puts the sequence first
  // and then the count, sender and instance, so it reports every item as taken.
  if (type == MSG_MC_CONFIGURATION && n >= 5) {
    // {0, 0, sequence as received, items taken, sender, instance}
    answer = {110, 0, 9, 0, CONFIG_CLASS, 0, 0, 0, b[3], b[4], b[0], b[1], b[2]};
  } else if (type == MSG_MC_XMD_POWER_REQ && n >= 5) {
    // The power request's first five body bytes are copied back unchanged.
    answer = {58, 0, 7, 0, CONTROL_CLASS, 0, b[0], b[1], b[2], b[3], b[4]};
  }
  if (!answer.empty()) send_frame(answer);
}

// The message type named by the first word, taken off the words; -1 after an error line.
static int take_type(std::vector<std::string> *words) {
  // Returns -1 after printing an error; the first word is removed even when it names no type.
  if (words->empty()) {
    out("ERROR a message type is missing");
    return -1;
  }
  const int type = msgtext::parse_type(words->front());
  if (type < 0) out("ERROR unknown message type " + words->front());
  words->erase(words->begin());
  return type;
}

int Session::send_message(std::vector<std::string> words) {
  const int type = take_type(&words);
  if (type < 0) return 2;
  // The instance is 0 unless the command gives inst=.
  if (!has_key(words, "inst")) words.push_back("inst=0");
  std::string err;
  LX_MSG_TYPE *m = msgtext::build(static_cast<uint16_t>(type), words, &err);
  if (m == nullptr) {
    out("ERROR " + err);
    return 2;
  }
  const std::vector<uint8_t> frame = msg_to_frame(m);
  // The message is released only after its bytes are copied into the frame.
  release_msg(&m);
  return send_frame(frame) ? 0 : 1;
}

// Entries that match are marked used, so one frame never satisfies two expects, and entries that
// do not match stay for later ones. With a timeout of 0 the backlog is searched once and the wait
// fails at once.
int Session::await(const std::function<bool(Entry &)> &match, long timeout, bool soft, const std::string &what,
                   const std::vector<std::string> *why_not) {
  const int64_t end = now_ms() + timeout;
  for (;;) {
    for (auto &e : backlog_) {
      if (!e.used && match(e)) {
        e.used = true;
        out("OK " + what);
        return 0;
      }
    }
    const int64_t left = end - now_ms();
    if (left <= 0 || g_stop) {
      // Why the frames of the type that came did not match: said only when none did.
      if (why_not != nullptr) {
        for (const auto &why : *why_not) out("MISMATCH " + why);
      }
      return fail(soft, what);
    }
    // pump's result is ignored: the loop searches the backlog again and works out the time left.
    pump(static_cast<int>(left));
  }
}

int Session::expect(std::vector<std::string> words) {
  const int type = take_type(&words);
  if (type < 0) return 2;
  const long timeout = msgtext::take_option(&words, "timeout", DEFAULT_TIMEOUT_MS);
  const bool soft = take_flag(&words, "soft");
  const char *name = msg_name(static_cast<uint16_t>(type));
  // One static message is reused by every match call, in this expect and in later ones.
  static LX_MSG_TYPE msg;
  std::vector<std::string> why_not;
  return await(
      [&](Entry &e) {
        if (e.control || !frame_to_msg(e.bytes, &msg) || msg_type(&msg) != type) return false;
        std::string why;
        if (msgtext::matches(&msg, words, &why)) return true;
        // Each distinct reason is kept once; they are printed only if nothing of the type matched
        // in time.
        if (std::find(why_not.begin(), why_not.end(), why) == why_not.end()) why_not.push_back(why);
        return false;
      },
      timeout, soft, std::string("expecting ") + (name ? name : std::to_string(type)), &why_not);
}

int Session::expect_ctl(std::vector<std::string> words) {
  const long timeout = msgtext::take_option(&words, "timeout", DEFAULT_TIMEOUT_MS);
  const bool soft = take_flag(&words, "soft");
  uint8_t tag = 0;
  long arg = -1;
  if (words.size() == 1 && words[0] == "fsync") {
    tag = mailbox_sim::TAG_FSYNC;
  } else if (words.size() == 2 && words[0] == "ioctl") {
    tag = mailbox_sim::TAG_IOCTL;
    // Base 0 accepts decimal, 0x hex and leading-zero octal; the number is compared with the
    // payload's first four bytes, little-endian.
    arg = strtol(words[1].c_str(), nullptr, 0);
  } else {
    out("ERROR expect-ctl fsync | ioctl N");
    return 2;
  }
  return await(
      [&](Entry &e) {
        if (!e.control || e.tag != tag) return false;
        return tag != mailbox_sim::TAG_IOCTL || (e.bytes.size() >= 4 && static_cast<long>(get_le32(e.bytes.data())) == arg);
      },
      timeout, soft, "expecting ctl " + (tag == mailbox_sim::TAG_FSYNC ? std::string("fsync") : "ioctl " + words[1]));
}

int Session::expect_list_ack(std::vector<std::string> words) {
  // Checks against sent_list_, the snapshot taken at send-list, so starting a new list afterwards
  // does not change what is expected.
  if (!list_sent_) {
    out("ERROR expect-list-ack without a list sent");
    return 2;
  }
  const long timeout = msgtext::take_option(&words, "timeout", DEFAULT_TIMEOUT_MS);
  const bool soft = take_flag(&words, "soft");
  char seq[16];
  // The sequence is written low byte first to match the bytes on the wire: 0x0102 gives "0201".
  snprintf(seq, sizeof seq, "%02x%02x", sent_list_.sequence & 0xFF, sent_list_.sequence >> 8);
  std::vector<std::string> w = {"MSG_MC_CONFIGURATION_SET",
                                "timeout=" + std::to_string(timeout),
                                std::string("hex@17=") + seq,
                                "u8@19=" + std::to_string(sent_list_.items.size()),
                                "u8@20=" + std::to_string(sent_list_.sender),
                                "u8@21=" + std::to_string(sent_list_.instance)};
  if (soft) w.push_back("soft");
  return expect(w);
}

int Session::run_line(const std::string &line) {
  std::vector<std::string> w = msgtext::split_words(line);
  // Blank lines and lines whose first word starts with '#' do nothing and return 0.
  if (w.empty() || w[0][0] == '#') return 0;
  const std::string cmd = w[0];
  w.erase(w.begin());
  if (cmd == "connect") {
    const long timeout = msgtext::take_option(&w, "timeout", 10000);
    if (server_->client_fd() >= 0) {
      out("CONNECTED already");
      return 0;
    }
    if (!server_->accept_client(static_cast<int>(timeout))) return fail(false, "waiting for the system to connect");
    out("CONNECTED");
    return 0;
  }
  if (cmd == "send") return send_message(w);
  if (cmd == "sendhex") {
    std::string hex;
    // The hex words are joined, so bytes may be grouped by spaces; the value's length is half the
    // digits.
    for (const auto &s : w) hex += s;
    std::vector<uint8_t> bytes;
    std::string err;
    std::vector<uint8_t> value;
    if (!encode_value("sendhex", static_cast<uint16_t>(hex.size() / 2), "", {"hex@0=" + hex}, &value, &err)) {
      out("ERROR " + err);
      return 2;
    }
    return send_frame(value) ? 0 : 1;
  }
  if (cmd == "expect") return expect(w);
  if (cmd == "expect-ctl") return expect_ctl(w);
  if (cmd == "expect-list-ack") return expect_list_ack(w);
  if (cmd == "device-config") {
    std::vector<uint8_t> rec;
    std::string err;
    const ItemDef &d = device_record_def();
    if (!encode_value(d.name, d.length, d.multibyte, w, &rec, &err)) {
      out("ERROR " + err);
      return 2;
    }
    return send_frame(config_frame(MSG_MC_DEVICE_CONFIG, rec)) ? 0 : 1;
  }
  if (cmd == "list") {
    // Starts again from an empty list, so items added before are dropped.
    list_ = ConfList{};
    list_.sequence = static_cast<uint16_t>(msgtext::take_option(&w, "seq", 1));
    list_.sender = static_cast<uint8_t>(msgtext::take_option(&w, "sender", 0));
    list_.instance = static_cast<uint8_t>(msgtext::take_option(&w, "inst", 0));
    return 0;
  }
  if (cmd == "item") {
    std::vector<uint8_t> item;
    std::string err;
    if (!encode_item(w, &item, &err)) {
      out("ERROR " + err);
      return 2;
    }
    list_.items.push_back(item);
    return 0;
  }
  if (cmd == "send-list") {
    const std::vector<uint8_t> body = list_body(list_);
    // Nothing is marked as sent when the list is too long for one frame.
    if (body.size() + WIRE_HEADER > MAX_TO_SYSTEM) {
      out("ERROR the list needs " + std::to_string(body.size() + WIRE_HEADER) + " bytes, more than one frame holds: split it");
      return 2;
    }
    // The snapshot is taken before sending, and list_sent_ is set even if the send then fails.
    sent_list_ = list_;
    list_sent_ = true;
    return send_frame(config_frame(MSG_MC_CONFIGURATION, body)) ? 0 : 1;
  }
  if (cmd == "stall") {
    // Does not call pump, so the system's frames pile up in the mailbox meanwhile.
    const long ms = w.empty() ? 0 : strtol(w[0].c_str(), nullptr, 0);
    out("STALL " + std::to_string(ms));
    const int64_t end = now_ms() + ms;
    while (!g_stop && now_ms() < end) usleep(10000);
    out("RESUME");
    return 0;
  }
  if (cmd == "sleep") {
    const long ms = w.empty() ? 0 : strtol(w[0].c_str(), nullptr, 0);
    const int64_t end = now_ms() + ms;
    while (!g_stop && now_ms() < end) pump(static_cast<int>(end - now_ms()));
    return 0;
  }
  if (cmd == "auto-answer") {
    // Any word other than "on", or none, turns answering off.
    auto_answer_ = !w.empty() && w[0] == "on";
    return 0;
  }
  if (cmd == "wait-file") {
    if (w.empty()) return 2;
    const std::string file = path_of(w[0]);
    std::vector<std::string> rest(w.begin() + 1, w.end());
    const long timeout = msgtext::take_option(&rest, "timeout", DEFAULT_TIMEOUT_MS);
    const int64_t end = now_ms() + timeout;
    while (access(file.c_str(), F_OK) != 0) {
      // A missing file is always a hard failure: wait-file takes no soft flag.
      if (now_ms() > end || g_stop) return fail(false, "waiting for " + file);
      pump(20);
    }
    return 0;
  }
  if (cmd == "say") {
    std::string s;
    for (const auto &x : w) s += (s.empty() ? "" : " ") + x;
    out("SAY " + s);
    return 0;
  }
  if (cmd == "include") {
    if (w.empty()) return 2;
    return run_file(path_of(w[0]));
  }
  if (cmd == "touch") {
    if (w.empty()) return 2;
    const std::string file = path_of(w[0]);
    // Append mode creates the file without emptying one that exists.
    FILE *f = fopen(file.c_str(), "a");
    if (f == nullptr) {
      out("ERROR cannot create " + file + ": " + strerror(errno));
      return 2;
    }
    fclose(f);
    return 0;
  }
  if (cmd == "serve") {
    while (!g_stop && server_->client_fd() >= 0) pump(1000);
    return 0;
  }
  if (cmd == "help") {
    std::string text = commands_help();
    // The text ends with a newline, so the last line found ends the loop at the text's end.
    for (size_t at = 0; at < text.size();) {
      const size_t nl = text.find('\n', at);
      out(text.substr(at, nl - at));
      at = nl + 1;
    }
    return 0;
  }
  if (cmd == "quit") {
    quit_ = true;
    return 0;
  }
  out("ERROR unknown command " + cmd);
  return 2;
}

// The next line of the session. While none is there (a session read from a pipe or a FIFO, whose
// writer sends commands one at a time), frames keep being taken: the menu side reads continuously.
bool Session::next_line(int fd, std::string *buf, std::string *line) {
  for (;;) {
    const auto nl = buf->find('\n');
    if (nl != std::string::npos) {
      *line = buf->substr(0, nl);
      buf->erase(0, nl + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, 0);
    if (r == 0) {
      if (g_stop) return false;
      pump(20);
      continue;
    }
    char b[4096];
    const ssize_t n = read(fd, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (buf->empty()) return false;
      *line = *buf;
      buf->clear();
      return true;
    }
    buf->append(b, static_cast<size_t>(n));
  }
}

int Session::run_file(const std::string &path) {
  int fd = STDIN_FILENO;
  // dir_ is set to the file's folder and restored after, so an included file resolves names
  // against its own folder, and the includer's folder applies again after it.
  const std::string old_dir = dir_;
  if (path != "-") {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      out("ERROR cannot read " + path);
      return 2;
    }
    const auto slash = path.rfind('/');
    dir_ = slash == std::string::npos ? "." : path.substr(0, slash);
  }
  std::string buf;
  std::string line;
  int number = 0;
  int rc = 0;
  // The first nonzero result ends the file; an include passes its result up the same way.
  while (rc == 0 && !quit_ && !g_stop && next_line(fd, &buf, &line)) {
    ++number;
    rc = run_line(line);
    // Frames that came meanwhile are taken at once: the menu side reads continuously.
    while (rc == 0 && pump(0)) {
    }
    // Names the file and line number of the failed command.
    if (rc != 0) out("FAILED " + path + ":" + std::to_string(number) + ": " + line);
  }
  if (fd != STDIN_FILENO) close(fd);
  dir_ = old_dir;
  return rc;
}

}  // namespace menusim
