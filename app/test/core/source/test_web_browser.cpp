// The text web browser test (type 56): one web page fetched over the test's line by lynx under a
// control process and rendered for a 37-column screen; the device's lynx leaves the rendering in
// "/home/web_browser_raw.txt", which the end relays to the menu line by line (at most 50 lines).
#include "test/core/source/test_web_browser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/root_path.h"
#include "test/core/source/test_ip_diag.h"
#include "test/core/source/test_program.h"

namespace {

enum WEB_BROWSER_STATE_TYPE : uint32_t {
  WEB_BROWSER_STATE_IDLE = 0,
  WEB_BROWSER_STATE_STARTING = 1,
  WEB_BROWSER_STATE_RUNNING = 2,
  WEB_BROWSER_STATE_KILL = 3,
};
constexpr uint32_t WEB_BROWSER_NOF_STATES = 4;

constexpr uint16_t TIMER_START = 1, TIMER_GUARD = 3;
constexpr uint32_t START_S = 25, GUARD_S = 5;
constexpr uint8_t ERR_NONE = 0, ERR_STOPPED = 74, ERR_PROGRAM = 86;
constexpr uint8_t EXIT_STATUS_FAILED = 7;
constexpr uint8_t RECORD_URL = 79, RECORD_LINE = 80;
constexpr std::size_t URL_SIZE = 80;
constexpr std::size_t URL_INDEX_AT = 676;  // IP-profile byte: the URL record of the test
constexpr const char *RAW_FILE = "/home/web_browser_raw.txt";

struct WEB_BROWSER_AREA_TYPE {
  char acUrl[URL_SIZE + 1];
};
static_assert(sizeof(WEB_BROWSER_AREA_TYPE) <= TEST_TYPE_AREA_SIZE);

// Record 80.
struct WEB_BROWSER_LINE_TYPE {
  uint8_t bLine;
  char acText[TEST_WEB_BROWSER_LINE_TEXT];
  uint8_t boLast;
  uint8_t abZero[41];
};
static_assert(sizeof(WEB_BROWSER_LINE_TYPE) == 80);

}  // namespace

const TEST_PROGRAM_ROW_TYPE tWebBrowserProgram = {"source/test_web_browser",
                                                  "start_web_browser_ctrl_process",
                                                  "web_browser_ctrl_process",
                                                  "start_web_browser_process",
                                                  101,
                                                  102,
                                                  103,
                                                  104,
                                                  SIGTERM,
                                                  nullptr};

namespace {

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
WEB_BROWSER_AREA_TYPE &area(TEST_CTX_TYPE &ctx) {
  return *reinterpret_cast<WEB_BROWSER_AREA_TYPE *>(inst(ctx).abTypeArea);
}
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
void go(TEST_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, state); }

#define WB_LOG(text, ...) TEST_LOG("TEST WB %s: " text, __func__ __VA_OPT__(, ) __VA_ARGS__)

void log_unhandled(TEST_CTX_TYPE &ctx) {
  switch (test_msg_type(ctx)) {
    case MSG_CE_TEST_COMMON:
      WB_LOG("unhandled MSG_CE_TEST_COMMON event %d", test_ce_event(ctx));
      return;
    case MSG_CC_COMMON:
      WB_LOG("unhandled MSG_CC_COMMON event %d", msg(ctx)->abBody[0]);
      return;
    default:
      WB_LOG("unhandled message type: %d", test_msg_type(ctx));
  }
}

void remove_raw_file() {
  if (unlink(root_path(RAW_FILE).c_str()) != 0 && errno != ENOENT) WB_LOG("%s not removed: %s", RAW_FILE, strerror(errno));
}

// ---- the relay of the page ----

void send_line(void *user, uint8_t number, const char *text, std::size_t length, bool last) {
  TEST_CTX_TYPE &ctx = *static_cast<TEST_CTX_TYPE *>(user);
  WEB_BROWSER_LINE_TYPE r{};
  r.bLine = number;
  memcpy(r.acText, text, length);
  r.boLast = last ? 1 : 0;
  send_msg_mc_test_with_union(ctx, RECORD_LINE, &r, sizeof r);
}

// The page being relayed: the line being read, the last complete one (handed on once the byte after
// it has been read, so that the last line carries the end mark) and the lines handed on.
struct RELAY_TYPE {
  char acLine[TEST_WEB_BROWSER_LINE_TEXT];
  std::size_t dwLength;
  char acDone[TEST_WEB_BROWSER_LINE_TEXT];
  std::size_t dwDoneLength;
  uint8_t bNumber;
  bool boPending;
};

// Hands on the complete line waiting; false when the relay ends (the end of the file, or the 50th line).
bool relay_step(RELAY_TYPE &r, bool at_end, TEST_WEB_BROWSER_LINE_FN line, void *user) {
  if (r.boPending) {
    const bool last = at_end || r.bNumber == TEST_WEB_BROWSER_MAX_LINES - 1;
    line(user, r.bNumber, r.acDone, r.dwDoneLength, last);
    r.boPending = false;
    ++r.bNumber;
    if (last) return false;
  }
  return !at_end;
}

void relay_byte(RELAY_TYPE &r, char c) {
  if (c == '\n') {
    memcpy(r.acDone, r.acLine, r.dwLength);
    r.dwDoneLength = r.dwLength;
    r.dwLength = 0;
    r.boPending = true;
  } else if (r.dwLength < TEST_WEB_BROWSER_LINE_TEXT) {
    r.acLine[r.dwLength++] = c;
  }
}

// The page as the menu's records; only a regular file is read, never through a link.
void relay_raw_file(TEST_CTX_TYPE &ctx) {
  const int fd = open(root_path(RAW_FILE).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    WB_LOG("no page to show: %s", strerror(errno));
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    WB_LOG("%s is no regular file, not shown", RAW_FILE);
  } else {
    test_web_browser_relay_page(fd, send_line, &ctx);
  }
  close(fd);
}

// ---- the program ----

void start_web_browser_ctrl_process(TEST_CTX_TYPE &ctx) {
  remove_raw_file();
  const char *argv[] = {"lynx", "-dump", "-nolist", "-notitle", "-nomargins", "-width=37", area(ctx).acUrl, nullptr};
  test_program_start(ctx, &tWebBrowserProgram, argv, 0);
}

void end_report(TEST_CTX_TYPE &ctx) {
  send_msg_mc_test_end(ctx);
  go(ctx, WEB_BROWSER_STATE_IDLE);
}

// Event 4: the end step.
void program_ended(TEST_CTX_TYPE &ctx) {
  int status = 0;
  if (!test_program_ended(ctx, &status)) {
    WB_LOG("end of a program that does not run for the test, ignored");
    return;
  }
  stop_test_ctrl_timer(ctx);
  TEST_END_RECORD_TYPE &e = end_record(ctx);
  e.boNormalExited = WIFEXITED(status) ? 1 : 0;
  if (WIFEXITED(status)) e.bExitStatus = static_cast<uint8_t>(WEXITSTATUS(status));
  if (e.bError == ERR_STOPPED) {
    e.bResult = 0;
  } else if (WIFEXITED(status)) {
    e.bError = ERR_NONE;
    e.bResult = 1;
    if (e.bExitStatus != 0) {
      e.bResult = 0;
      e.bError = ERR_PROGRAM;
      e.bExitStatus = EXIT_STATUS_FAILED;
    }
  }
  send_msg_mc_test_with_union(ctx, RECORD_URL, area(ctx).acUrl, URL_SIZE);
  relay_raw_file(ctx);
  remove_raw_file();
  end_report(ctx);
}

// A stop: SIGTERM and its guard. A program whose start was not reported
// yet gets them with the report; with no program at all the test ends at once.
void stop_program(TEST_CTX_TYPE &ctx) {
  TEST_END_RECORD_TYPE &e = end_record(ctx);
  e.bError = ERR_STOPPED;
  e.bResult = 0;
  e.boNormalExited = 0;
  if (!program_running(&inst(ctx).tProgram)) {
    stop_test_ctrl_timer(ctx);
    remove_raw_file();
    end_report(ctx);
    return;
  }
  // The guard runs also while the start report is awaited: it comes with the program, or the
  // guard ends what runs.
  test_program_stop(ctx, &tWebBrowserProgram);
  start_test_ctrl_timer(ctx, TIMER_GUARD, GUARD_S);
  go(ctx, WEB_BROWSER_STATE_KILL);
}

// ---- the states ----

void web_browser_state_idle(TEST_CTX_TYPE &ctx) {
  if (!test_cc_event(ctx, TEST_EV_ACTIVATED)) {
    WB_LOG("message %d (event %d) while no page is fetched, ignored", test_msg_type(ctx), msg(ctx)->abBody[0]);
    return;
  }
  WEB_BROWSER_AREA_TYPE &a = area(ctx);
  memset(&a, 0, sizeof a);
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  const ALL_CONF_TYPE &conf = test_conf(ctx);
  constexpr std::size_t nof_urls = sizeof conf.a1tUrl / sizeof conf.a1tUrl[0];
  const uint8_t index = ip != nullptr ? reinterpret_cast<const uint8_t *>(ip)[URL_INDEX_AT] : 0xFF;
  if (index < nof_urls) {
    memcpy(a.acUrl, conf.a1tUrl[index], URL_SIZE);
  } else {
    WB_LOG("no URL record %d", index);
  }
  TEST_END_RECORD_TYPE &e = end_record(ctx);
  e.bError = ERR_NONE;
  e.bResult = 0;
  go(ctx, WEB_BROWSER_STATE_STARTING);
  if (!test_web_browser_url_allowed(a.acUrl, URL_SIZE)) {
    // Only web pages are fetched: a browser option or a local file is refused before anything runs.
    WB_LOG("URL refused: not http:// or https:// with printable characters");
    e.bError = ERR_PROGRAM;
    e.boNormalExited = 0;
    send_msg_mc_test_with_union(ctx, RECORD_URL, a.acUrl, URL_SIZE);
    end_report(ctx);
    return;
  }
  start_web_browser_ctrl_process(ctx);
  start_test_ctrl_timer(ctx, TIMER_START, START_S);
  go(ctx, WEB_BROWSER_STATE_RUNNING);
}

void web_browser_state_starting(TEST_CTX_TYPE &ctx) { log_unhandled(ctx); }

void web_browser_state_running(TEST_CTX_TYPE &ctx) {
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started(ctx)) WB_LOG("start report of a program that is not the test's, ignored");
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    default:
      break;
  }
  if (test_stop_or_failure(ctx)) {
    stop_program(ctx);
  } else if (test_timer_expired(ctx, TIMER_START)) {
    // A slow page is only noted: lynx goes on, and the user can stop the test.
    log_unhandled(ctx);
  } else if (test_cc_event(ctx, TEST_EV_ACTIVATED) || test_msg_type(ctx) == MSG_CC_COMMON_INFO) {
    return;
  } else {
    log_unhandled(ctx);
  }
}

void web_browser_state_kill(TEST_CTX_TYPE &ctx) {
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started(ctx)) {
        WB_LOG("start report of a program that is not the test's, ignored");
        return;
      }
      if (test_program_stop(ctx, &tWebBrowserProgram)) start_test_ctrl_timer(ctx, TIMER_GUARD, GUARD_S);
      return;
    case TEST_CE_EV_TERMINATED:
      end_record(ctx).bError = ERR_STOPPED;
      program_ended(ctx);
      return;
    default:
      break;
  }
  if (test_timer_expired(ctx, TIMER_GUARD)) {
    test_program_guard_expired(ctx, &tWebBrowserProgram, __LINE__);
    remove_raw_file();
    go(ctx, WEB_BROWSER_STATE_IDLE);
  } else if (test_msg_type(ctx) != MSG_CC_COMMON_INFO && !test_stop_or_failure(ctx)) {
    log_unhandled(ctx);
  }
}

const ADT_SM_STATE_DEF_TYPE a1tWebBrowserStates[WEB_BROWSER_NOF_STATES] = {
    {WEB_BROWSER_STATE_IDLE, "WEB_BROWSER_STATE_IDLE", nullptr, LINE_STATE_THUNK<web_browser_state_idle>::run},
    {WEB_BROWSER_STATE_STARTING, "WEB_BROWSER_STATE_STARTING", nullptr,
     LINE_STATE_THUNK<web_browser_state_starting>::run},
    {WEB_BROWSER_STATE_RUNNING, "WEB_BROWSER_STATE_RUNNING", nullptr, LINE_STATE_THUNK<web_browser_state_running>::run},
    {WEB_BROWSER_STATE_KILL, "WEB_BROWSER_STATE_KILL", nullptr, LINE_STATE_THUNK<web_browser_state_kill>::run},
};

}  // namespace

void test_web_browser_relay_page(int fd, TEST_WEB_BROWSER_LINE_FN line, void *user) {
  RELAY_TYPE r{};
  char buffer[4096];
  for (bool going = true; going;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) WB_LOG("read of the page failed: %s", strerror(errno));
      relay_step(r, true, line, user);
      break;
    }
    for (ssize_t i = 0; i < n && going; ++i) {
      going = relay_step(r, false, line, user);
      if (going) relay_byte(r, buffer[i]);
    }
  }
}

bool test_web_browser_url_allowed(const char *url, uint32_t size) {
  const std::size_t length = strnlen(url, size);
  if (length == size) return false;
  if (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

void reg_text_web_browser_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tWebBrowserStates, WEB_BROWSER_NOF_STATES, inst(ctx).bTestId);
}
