// The one harness of the end-to-end tests: a test names its topology and the harness lays it out,
// starts it, lets the test watch and drive it, and stops everything at the end.
//
//   Topology t({.rows = {"main_ctrl", "trace_ctrl", "drv_comm"},   // real rows of the module table
//               .kpeers = {"pl_ctrl", "test_ctrl"},                // rows played by kpeer
//               .menu = "send MSG_MC_DPRAM_COMM_CTRL class=0 ev=0\n"});
//   if (!t.ok()) return;                                 // skipped or failed to start (recorded)
//   ASSERT_TRUE(t.menu().check("expect MSG_MC_DPRAM_COMM_CTRL ev=1"));
//   t.send("pl_ctrl", "main_ctrl", "MSG_CC_COMMON class=0 ev=7");
//   ASSERT_TRUE(t.peer("test_ctrl").expect("MSG_CC_COMMON ev=8"));
//
// Starting, in this order: network and mount namespaces of the test's own with the links, bridges
// and peer daemons of Net (APPCORE_NETNS names the test's own, so that the network seam changes it); a sandbox root laid out by sim/mkroot (APPCORE_ROOT points at it while
// the topology lives); the kpeer rows; menusim; then the real appcore with every started row that is
// not under test left to outside processes (APPCORE_OUTSIDE_ROWS), until process 0 reports that its
// processes started. Every wait polls with a bound and ends as soon as what it waits for is there;
// while a test waits on anything, the harness takes what menusim and every kpeer received. When the
// test has failed, the logs of everything it started are printed (appcore's output, menusim's
// transcript, each kpeer's messages, the hardware programs' and daemons' logs, the command log);
// at the end the application, the peers and the daemons are stopped and checked gone, and no queue
// may be left behind. APPCORE_KEEP_ROOT=1 keeps the root for a look afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kerdosem/source/messages.h"
#include "support/sandbox.h"

struct PROCESS_TABLE_ENTRY_TYPE;

namespace testsupport {

// The bound of a wait by default: long enough for a loaded two-core machine running the sanitizer
// build; a wait ends as soon as its event came.
inline constexpr int kWaitMs = 10000;
// appcore's title placeholder: each process shows as "appcore-<row>".
inline constexpr const char *kTitle = "________________________";
// Every row of the module table, as the device starts them.
inline const std::vector<std::string> kAllRows = {"*"};
// The menu's handshake that opens the mailbox link, and its answer.
inline constexpr const char *kHandshake =
    "send MSG_MC_DPRAM_COMM_CTRL class=0 inst=0 ev=0\n"
    "expect MSG_MC_DPRAM_COMM_CTRL ev=1 timeout=30000\n";

class Topology;

// ---- messages as a kpeer row received them ----
struct Msg {
  std::vector<uint8_t> bytes;  // from message byte 0 to the end of the body
  std::vector<uint8_t> body;   // the body alone (message bytes from 15 on)
  int64_t at_ms = 0;           // when the harness took it (now_ms)

  uint16_t type() const { return static_cast<uint16_t>((at(0) << 8) | at(1)); }
  std::string name() const;  // "MSG_CC_COMMON", or the number
  uint8_t at(size_t offset) const { return offset < bytes.size() ? bytes[offset] : 0; }
  uint16_t be16(size_t offset) const { return static_cast<uint16_t>((at(offset) << 8) | at(offset + 1)); }
  uint32_t be32(size_t offset) const { return (uint32_t{be16(offset)} << 16) | be16(offset + 2); }
  uint8_t cls() const { return at(4); }
  uint8_t inst() const { return at(5); }
  uint8_t sender() const { return at(13); }
  uint8_t event() const { return at(15); }  // body byte 0
  size_t body_length() const { return body.size(); }
  // Matches kpeer's message text: "MSG_CC_COMMON ev=8 class=0 be32@16=41" (sim/kpeer/msg_text.h).
  bool is(const std::string &text) const;
  std::string describe() const;  // kpeer's one-line form
};

// A message from its bytes (message byte 0 to the end of the body).
Msg msg_from_bytes(std::vector<uint8_t> bytes);
// A message from kpeer's words ("MSG_CC_COMMON class=1 ev=7", or the type and the words apart), the
// sender field set to sender (a row, -1 none) unless the words name one; NULL, with the failure
// recorded for the test, when the words make no message.
LX_MSG_TYPE *msg_from_text(const std::string &text, int sender = -1);
LX_MSG_TYPE *msg_from_words(const std::string &type, const std::vector<std::string> &words, int sender = -1);

// A message from its one-line form "NAME(id) len=.. class=.. ... from=..(n) to=..(n) body[N]=hex+K*00"
// (kpeer's and hwstub's logs print messages so).
bool parse_described(const std::string &text, Msg *out);

// A message a hardware program received (rx) or sent, from the programs' shared log.
struct HwMsg {
  bool rx = false;
  std::string program;  // the name it runs under
  unsigned queue = 0;   // its queue (--procid)
  Msg msg;
};

// What a wait looks for: a message text as Msg::is takes it, or a predicate.
class Match {
 public:
  Match(const char *text) : Match(std::string(text)) {}
  Match(const std::string &text);
  template <typename F, typename = decltype(std::declval<F>()(std::declval<const Msg &>()))>
  Match(F pred) : pred_(std::move(pred)), what_("a message that satisfies the test's condition") {}
  bool operator()(const Msg &m) const { return pred_(m); }
  const std::string &what() const { return what_; }

 private:
  std::function<bool(const Msg &)> pred_;
  std::string what_;
};
// Any message.
inline const Match kAny = Match([](const Msg &) { return true; });

// A kpeer that plays a row: it owns the row's queue and keeps every message it receives. A wait
// takes the first message not taken before that matches; the others stay for later waits.
class Peer {
 public:
  // The next matching message (it is taken then); fails with the peer's transcript.
  testing::AssertionResult expect(const Match &m, Msg *out = nullptr, int timeout_ms = kWaitMs);
  // Messages that match each text in turn, each one after the one before (other messages between
  // them are left).
  testing::AssertionResult expect_in_order(const std::vector<Match> &ms, std::vector<Msg> *out = nullptr,
                                           int timeout_ms = kWaitMs);
  // The next matching message, as expect; the messages before it not taken yet are passed over
  // (taken too), so that a later wait sees only what came after it.
  testing::AssertionResult expect_next(const Match &m, Msg *out = nullptr, int timeout_ms = kWaitMs);
  // No message not taken yet matches, for ms.
  testing::AssertionResult quiet(const Match &m = kAny, int ms = 300);
  // Everything received so far, taken or not; and how many of them match.
  const std::vector<Msg> &received();
  size_t count(const Match &m);
  // Marks everything received so far as taken.
  void take_all();
  // A message from this row, as kpeer's send takes it ("MSG_CC_COMMON class=0 ev=7").
  void send(const std::string &dest, const std::string &text);
  void stop();  // the peer ends (its queue goes with it)
  std::string transcript() const;
  const std::string &row() const { return row_; }

 private:
  friend class Topology;
  Peer(Topology *t, std::string row) : t_(t), row_(std::move(row)) {}
  bool find(const Match &m, size_t from, size_t *index);
  void feed(const char *data, size_t n);

  Topology *t_;
  std::string row_;
  pid_t pid_ = -1;
  int raw_fd_ = -1;
  std::string partial_;
  std::vector<Msg> msgs_;
  std::vector<bool> taken_;
};

// ---- the menu: menusim on the mailbox, driven with its session commands (sim/menusim/session.h) ----
struct Frame {
  int64_t at_ms = 0;  // when the harness took menusim's line
  std::string dir;    // "RX": from the system; "TX": to it
  std::string name;
  unsigned cls = 0;
  unsigned inst = 0;
  std::vector<uint8_t> body;  // the whole body, trailing zeros included
  uint8_t b(size_t i) const { return i < body.size() ? body[i] : 0; }
};
// A frame as menusim prints it: "RX NAME(id) class=C inst=I len=L body[N]=HEX+K*00 {...}".
bool parse_frame(const std::string &line, Frame *out);

class Menu {
 public:
  // One session command; menusim runs it after those before, and keeps taking frames meanwhile.
  void command(const std::string &line);
  // A command that ends in "OK ..." (expect, expect-ctl, expect-list-ack, connect); expectations
  // are made soft, so that a miss is reported here and the session goes on.
  testing::AssertionResult check(const std::string &line, int timeout_ms = kWaitMs);
  // A session file of the source tree ("tests/main_ctrl/fixtures/baseline_configuration.txt"), line
  // by line: each "expect..." line a check that must hold, every other line a command.
  testing::AssertionResult run_file(const std::string &source_rel);
  // A line of menusim's output that contains text, after the line the last wait ended on.
  testing::AssertionResult wait_line(const std::string &text, int timeout_ms = kWaitMs, std::string *line = nullptr);
  // The first frame not taken before that satisfies pred (it is taken then).
  testing::AssertionResult take(const std::function<bool(const Frame &)> &pred, Frame *out = nullptr,
                                int timeout_ms = kWaitMs);
  testing::AssertionResult take_rx(const std::string &name, Frame *out = nullptr, int timeout_ms = kWaitMs);
  // Frames received from the system of that name; a wait for n of them that then goes on for
  // settle_ms, so that one too many shows.
  size_t count_rx(const std::string &name);
  size_t wait_count(const std::string &name, size_t n, int timeout_ms = kWaitMs, int settle_ms = 200);
  const std::vector<Frame> &frames();
  const std::vector<std::string> &lines();
  std::string transcript() const;
  pid_t pid() const { return pid_; }

 private:
  friend class Topology;
  explicit Menu(Topology *t) : t_(t) {}
  void feed(const char *data, size_t n);

  Topology *t_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int cmd_fd_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  size_t line_cursor_ = 0;
  unsigned checks_ = 0;
  std::vector<Frame> frames_;
  std::vector<bool> taken_;
};

// ---- the network ----
// Namespaces are named by the test; "" is the one the test process, the application and the kpeers
// run in (made for the test when Net is not empty). Addresses are "10.0.0.1/24" or "2001:db8::1/64".
struct Veth {
  std::string name, ns;            // one end
  std::string peer, peer_ns;       // the other
  unsigned mtu = 0;                // 0: the kernel's default
  std::string mac, peer_mac;       // "" the kernel's choice
  std::vector<std::string> addrs, peer_addrs;
  bool up = true;
};
struct Bridge {
  std::string name, ns;
  std::vector<std::string> ports;  // interfaces of the same namespace
  std::vector<std::string> addrs;
};
// A program that runs for the whole test inside a namespace, such as dnsmasq or radvd. "{root}" in
// its words stands for the sandbox root (its configuration, pid and lease files belong there).
struct Daemon {
  std::string name;                // its log is <root>/<name>.log
  std::string ns;
  std::vector<std::string> argv;
  std::string ready;               // a text of its output that tells it is ready ("" none)
  // (folder, path): the folder bound over the path in a mount namespace of the daemon's own, for a
  // peer that reads or writes fixed paths of the system whatever its options ("{root}" as above).
  std::vector<std::pair<std::string, std::string>> binds;
};
struct Net {
  bool own = false;                // a network and mount namespace of the test's own, even without links
  bool sysfs = false;              // with a sysfs of it on /sys (so /sys/class/net lists its interfaces)
  std::vector<std::string> namespaces;  // further namespaces, each with its loopback up
  std::vector<Veth> veths;
  std::vector<Bridge> bridges;
  std::vector<std::pair<std::string, std::vector<std::string>>> commands;  // (ns, argv) run after the links
  std::vector<Daemon> daemons;
  bool empty() const {
    return !own && !sysfs && namespaces.empty() && veths.empty() && bridges.empty() && commands.empty() &&
           daemons.empty();
  }
};

// ---- the topology ----
struct Spec {
  // Rows of the module table that run for real, in the real appcore: names as the table gives
  // them, or kAllRows. Process 0 ("timer") runs whenever appcore does; {"timer"} is it alone.
  // None: no appcore (a topology of kpeers, programs and networks).
  std::vector<std::string> rows;
  // Rows played by kpeer, each with its queue (started before the application).
  std::vector<std::string> kpeers;
  // Further kpeer options for a row (before its "listen").
  std::map<std::string, std::vector<std::string>> kpeer_options;
  // menusim's first session commands, after its "connect" ("{root}" stands for the sandbox root).
  // menusim runs when this is given or drv_comm is a row under test (drv_comm cannot start without
  // the mailbox).
  std::string menu;
  // hwstub's scenario for the hardware programs the application starts (sim/hwstub/hwstub_script.h);
  // their log is hw.log in the root either way.
  std::string hwstub;
  Net net;
  // Further NAME=value for appcore ("{root}" stands for the sandbox root), and its arguments.
  std::vector<std::string> env;
  std::vector<std::string> args = {kTitle};
  // Run once the root is laid out, before anything starts (files of the root, for example).
  std::function<void(Topology &)> prepare;
  // The application forked from the test process instead of exec'd (tests/support/in_process.h):
  // for tests that reach into process 0 before the start. Null: the appcore program.
  std::function<void()> in_process;
  // Wait until process 0 reports "processes started" (off for start-ups meant to fail).
  bool wait_started = true;
  // Run in the child that becomes appcore, right before its exec (after the harness set every
  // signal to its default): the process state a parent hands down (an ignored SIGCHLD, a blocked
  // mask, a descriptor left open), as a daemon or a service manager may start it.
  std::function<void()> before_exec;
};

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string title;                   // /proc/PID/cmdline up to the first zero byte
  unsigned long long start_ticks = 0;  // start time after boot, clock ticks
};

struct RunResult {
  int status = -1;  // exit status, -1 when it did not end in time (then killed), or was killed
  std::string out;  // standard output and error
};

class Topology {
 public:
  explicit Topology(const Spec &spec);
  ~Topology();
  Topology(const Topology &) = delete;
  Topology &operator=(const Topology &) = delete;

  // False when the test was skipped (this host lacks what the topology needs) or the start failed;
  // either is recorded for the test already, which should return then.
  bool ok() const { return ok_; }

  const std::string &root() const { return root_.path(); }
  std::string path(const std::string &rel) const { return root_ / rel; }
  // Writes a file of the root (folders on the way made).
  void write(const std::string &rel, const std::string &content) const;

  Peer &peer(const std::string &row);
  Menu &menu();

  // A message into a row's queue as the row `from` sends it: given as kpeer's send takes it (the
  // sender field is from's unless the words name one), or built by the test (taken as it is, the
  // buffer released).
  void send(const std::string &from, const std::string &dest, const std::string &text);
  void send(const std::string &from, const std::string &dest, const std::string &type,
            const std::vector<std::string> &words);  // words may hold spaces ("str@17=two words")
  void send(const std::string &from, const std::string &dest, LX_MSG_TYPE *msg);

  // What the application wrote (standard output and error of every process).
  const std::string &log() const;
  testing::AssertionResult wait_log(const std::string &text, int timeout_ms = kWaitMs);
  // The application's command log (APPCORE_COMMAND_LOG), one command a line; the hardware programs'
  // shared log.
  std::vector<std::string> commands() const;
  std::string hw_log() const;
  std::vector<HwMsg> hw_messages() const;

  pid_t pid() const { return app_; }  // process 0
  pid_t pid_of(const std::string &row) const;
  // The living processes of the application's process group; those that are module processes.
  std::vector<ProcInfo> processes() const;
  std::vector<ProcInfo> modules() const;
  // Process 0's raw wait status once it ended, -1 at the timeout.
  int wait_exit(int timeout_ms = kWaitMs);
  // Every process of the application ended.
  testing::AssertionResult wait_gone(int timeout_ms = kWaitMs);
  // The mount points under the root's folder rel ("home/www") in the test's mount namespace (the
  // application's, where the topology has namespaces of its own).
  std::vector<std::string> mounts_under(const std::string &rel) const;
  // FIFOs of the root's folder rel ("home") that no living process holds open for reading: queues
  // whose owner is gone.
  std::vector<std::string> unread_fifos(const std::string &rel) const;
  // Sends sig to the application's whole process group, as its terminal does on Ctrl-C or a hang-up
  // and a service manager at its last word. False when there is no application or the kill failed.
  bool signal_group(int sig);
  // appcore again on the same root once the one before has ended (its process 0 collected, its
  // processes gone): the same environment and arguments, namespaces, peers and menusim, which takes
  // the new connection and runs the topology's first session commands again. Waits as the first
  // start does, until the new process 0 reports that its processes started. Without
  // wait_for_group only process 0 must have been collected: what else of its group still runs (its
  // keeper taking back what it left) goes on beside the new start, as when a service manager starts
  // it again at once.
  testing::AssertionResult restart_app(bool wait_for_group = true);
  // A second appcore beside the one that runs, with the same environment and arguments: its exit
  // status and what it wrote (<root>/appcore.second.log). When it has not ended within timeout_ms
  // its process group is killed and the status is -1. meanwhile, when given, is called over and
  // over while the second runs, in this thread (it must not touch the topology): a thread of the
  // test's own beside the fork of the second could hold a lock (the allocator's) that the forked
  // child then waits for forever, before its exec.
  RunResult run_second_app(int timeout_ms = kWaitMs, const std::function<void()> &meanwhile = nullptr);
  // Stops everything now, as at the end (the checks at the end are made here then).
  void stop();

  // A program run to its end (in a namespace of the topology), or started to run beside it until
  // the end (its output goes to <root>/<name>.log, printed when the test fails).
  RunResult run(const std::vector<std::string> &argv, const std::string &ns = "", int timeout_ms = kWaitMs);
  pid_t start(const std::string &name, const std::vector<std::string> &argv, const std::string &ns = "",
              const std::vector<std::pair<std::string, std::string>> &binds = {});
  // A started program's raw wait status once it ended, -1 while it still runs after timeout_ms.
  int wait_end(pid_t pid, int timeout_ms = kWaitMs);

  // Waits until cond holds, taking what the peers and the menu receive meanwhile.
  bool wait_until(const std::function<bool()> &cond, int timeout_ms = kWaitMs);
  // Takes what arrived at the peers and the menu, waiting up to ms for something.
  void pump(int ms = 0);

 private:
  friend class Peer;
  friend class Menu;
  struct Program {
    std::string name;
    pid_t pid = -1;
    std::string log;
    bool reaped = false;  // then never signalled again, and status holds how it ended
    int status = 0;
  };

  void start_all(const Spec &spec);
  void start_network(const Net &net);
  void start_peer(const std::string &row, const std::vector<std::string> &options);
  void wait_peers();
  void start_menu(const std::string &commands);
  void start_app(const Spec &spec);
  // appcore's environment beyond the test's own, and its argument vector.
  std::vector<std::string> app_env(const Spec &spec);
  std::vector<std::string> app_argv(const Spec &spec) const;
  // What menusim runs when it starts (and again when appcore starts anew): the connection the
  // application opens and the first commands its Spec gives.
  std::string first_menu_commands(const Spec &spec) const;
  int ns_fd(const std::string &ns) const;
  pid_t spawn(const std::vector<std::string> &argv, const std::string &ns, int out_fd, int extra_fd,
              const std::vector<std::string> &env = {}, bool own_group = false, const std::string &exe = "",
              const std::vector<std::pair<std::string, std::string>> &binds = {},
              const std::function<void()> &before_exec = nullptr);
  void print_logs() const;
  void check_nothing_left();

  Spec spec_;
  bool ok_ = false;
  bool stopped_ = false;
  bool own_namespaces_ = false;  // entered for the test's network: left again at the end
  TempRoot root_;
  std::map<std::string, pid_t> namespaces_;  // name -> holder process
  std::map<std::string, std::unique_ptr<Peer>> peers_;
  std::unique_ptr<Menu> menu_;
  std::vector<Program> programs_;
  pid_t app_ = -1;
  bool menu_connects_ = false;  // drv_comm runs: the application connects to menusim
  bool app_reaped_ = false;
  int app_status_ = 0;
  unsigned long long start_ticks_ = 0;  // the test process's start: nothing older is the topology's
  mutable size_t log_read_ = 0;
  mutable std::string log_;
};

// A menu-form message as drv_comm hands it on: class and instance, bytes 6 to 14 zero.
LX_MSG_TYPE *menu_msg(uint16_t type, uint8_t cls, uint8_t inst, const std::vector<uint8_t> &body);

std::string hex(const std::vector<uint8_t> &bytes);
// A kernel counter of an interface of the test's network namespace as /sys/class/net shows it
// ("rx_bytes", ...; Net::sysfs).
uint64_t kernel_counter(const std::string &ifname, const std::string &counter);
std::vector<uint8_t> unhex(const std::string &text);

}  // namespace testsupport
