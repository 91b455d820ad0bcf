// The protocol converter: one report turned into an HTML protocol by zmp2xml and build_protocol, in
// a child of mp_ctrl that reports its steps to the menu. mp_ctrl does not wait for it but collects it
// when it has ended.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "common_lib/msg_builders.h"
#include "common_lib/outside_program.h"
#include "common_lib/spawn.h"
#include "kerdosem/source/processes.h"
#include "trace/mp/mp_ctrl.h"
#include "trace/mp/mp_log.h"

namespace {

constexpr const char *CONVERT_DIR = "/tmp/mp_convert";
constexpr const char *REPORTS_DIR = "/mnt/zmp";
// File name that the converter's system-error reports carry, together with the line of the step
// that failed.
constexpr const char *CONVERTER_FILE = "source/mp_converter";
constexpr uint8_t ORIGIN_ZMP2XML = 133;
constexpr uint8_t ORIGIN_BUILD_PROTOCOL = 134;
// Language indices above this are refused before zmp2xml runs. Index 0 selects german_de and every
// other accepted index selects english_en.
constexpr uint8_t LANGUAGE_LAST = 8;
constexpr uint8_t CONVERT_STEPS = 2;

// Set in mp_ctrl before the fork, so the child works on its own copy. bTotal is still 0 when the
// first progress message goes out and is CONVERT_STEPS after that.
struct PROGRESS_DATA {
  uint8_t bTotal;
  uint8_t bSlot;
};
PROGRESS_DATA tProgressData;

// Body after the event byte: slot, step, total steps, and a finished flag that is 1 on the last
// message, on success or failure.
void send_progress(uint8_t step, bool finished) {
  const uint8_t bytes[4] = {tProgressData.bSlot, step, tProgressData.bTotal, static_cast<uint8_t>(finished ? 1 : 0)};
  mp_send_ind(MP_IND_CONVERT_PROGRESS, bytes, sizeof bytes);
}

// The pointers stay valid because the strings of args live until the call returns. Returns -1 when
// the program could not be run, else its exit code, or 128 plus the signal that ended it (SIGKILL,
// 9, gives 137).
int run(std::initializer_list<std::string> args) {
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int status = outside_program_run(argv.data());
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A failed step: logged, reported to the menu as a system error and as the finished progress.
[[noreturn]] void fail(uint8_t origin, const char *text, int status, uint8_t step, int line) {
  MP_LOG("%s (%d)", text, status);
  __send_mc_system_error(0, origin, 0, 0, CONVERTER_FILE, line, nullptr);
  send_progress(step, true);
  end_forked_process(1);
}

[[noreturn]] void mp_converter_proc(const std::string &name, uint8_t language) {
  const std::string dir = root_path(CONVERT_DIR);
  run({"mkdir", "-p", dir});
  send_progress(0, false);
  tProgressData.bTotal = CONVERT_STEPS;

  const std::string zmp = root_path(std::string(REPORTS_DIR) + "/" + name + ".zmp");
  const std::string xml = dir + "/" + name + ".xml";
  const std::string html = dir + "/" + name + ".html";
  int status = -1;
  // An undefined language leaves status at -1, so fail runs with step 0 and zmp2xml never starts.
  if (language > LANGUAGE_LAST) {
    MP_LOG("Language index [%u] is not defined", language);
  } else {
    status = run({"zmp2xml", zmp, xml, language == 0 ? "german_de" : "english_en"});
  }
  if (status != 0) fail(ORIGIN_ZMP2XML, "Error on zmp2xml conversion", status, 0, __LINE__);

  send_progress(1, false);
  status = run({"build_protocol", xml, html});
  if (status != 0) fail(ORIGIN_BUILD_PROTOCOL, "Error on flavor conversion", status, 1, __LINE__);
  // Only a protocol moved next to its report in the reports folder counts as done; the xml stays
  // in the conversion folder.
  status = run({"mv", html, root_path(std::string(REPORTS_DIR) + "/" + name + ".html")});
  if (status != 0) fail(ORIGIN_BUILD_PROTOCOL, "Error on moving the protocol", status, 1, __LINE__);
  send_progress(2, true);
  end_forked_process(0);
}

}  // namespace

// Starts one converter child and returns at once; a failed fork is only logged. The parent keeps
// the pid and a pidfd (-1 when pidfd_open fails) so that mp_ctrl's loop wakes when the child ends.
void mp_converter_start(const char *name, uint8_t slot, uint8_t language) {
  tProgressData.bSlot = slot;
  tProgressData.bTotal = 0;
  const std::string report = name;
  const pid_t pid = fork_tied_to_owner(SIGTERM);
  if (pid < 0) {
    error_report(7, 3, LOG_RED "MP %4d %s:" LOG_COL(60) "%s(): Error on fork" LOG_RESET, __LINE__, __func__,
                 "mp_converter_proc");
    return;
  }
  // The child never comes back here: mp_converter_proc ends it through end_forked_process.
  if (pid == 0) {
    become_ctrl_process();
    mp_converter_proc(report, language);
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ptMp->converters.push_back({pid, pidfd});
}

// Runs after every wakeup of mp_ctrl's loop. WNOHANG gives 0 for a child still running; any other
// result, an ended child or an error, drops the entry and closes its pidfd.
void mp_converters_collect() {
  auto &list = ptMp->converters;
  for (auto it = list.begin(); it != list.end();) {
    int status = 0;
    const pid_t done = waitpid(it->pid, &status, WNOHANG);
    if (done == 0) {
      ++it;
      continue;
    }
    if (it->iPidFd >= 0) close(it->iPidFd);
    it = list.erase(it);
  }
}
