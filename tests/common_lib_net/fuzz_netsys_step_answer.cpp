// Fuzz target: what a step of the undo wrote and how it ended, as the undo judges it (any bytes: the
// program's output, LC_ALL=C or not). The first byte picks the program, the second how the step
// ended (its high bit: a batch), the next four its wait status or error; the rest is its output. A
// step that exited with status 0 is done; one that did not run to its end is never done; a batch
// is done only so; a step left always says why. A batch's lines: none done that its answer names
// as failed.
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common_lib/net/netsys_undo.h"

namespace {

// The lines of a batch its answer shows done: all of them exactly when it exited with status 0;
// otherwise only an ip batch that exited has any, and never one that a whole line of its answer
// names as failed ("Command failed -:N"), nor any when no whole line names one.
void check_batch_lines(const std::string &program, const OUTSIDE_STEP_TYPE &s, size_t lines) {
  const std::vector<bool> done = netsys_undo::batch_lines_done({program, "-force", "-batch", "-"}, s, lines);
  if (done.size() != lines) abort();
  const bool success = s.eEnd == STEP_EXITED && s.iStatus == 0;
  std::vector<bool> named(lines, false);
  bool any_named = false;
  for (size_t at = 0, end; (end = s.output.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = s.output.substr(at, end - at);
    for (size_t n = 1; n <= lines; ++n) {
      if (line == "Command failed -:" + std::to_string(n)) named[n - 1] = any_named = true;
    }
  }
  for (size_t i = 0; i < lines; ++i) {
    if (success != done[i] && (success || program != "ip" || s.eEnd != STEP_EXITED || !any_named)) abort();
    if (!success && named[i] && done[i]) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *const kPrograms[] = {"ip", "/usr/sbin/tc", "iptables", "ip6tables", "ebtables", "arp",
                                          "vconfig", "iptables-restore", "ip6tables-restore", "brctl"};
  static const OUTSIDE_STEP_END_TYPE kEnds[] = {STEP_EXITED, STEP_SIGNALLED, STEP_NOT_STARTED, STEP_TIMED_OUT};
  if (size < 6) return 0;
  const std::vector<std::string> argv = {kPrograms[data[0] % (sizeof kPrograms / sizeof kPrograms[0])], "del"};
  OUTSIDE_STEP_TYPE s;
  s.eEnd = kEnds[data[1] % (sizeof kEnds / sizeof kEnds[0])];
  uint32_t raw = 0;
  memcpy(&raw, data + 2, sizeof raw);
  s.iStatus = static_cast<int>(raw & 0xFFFF);
  s.iError = static_cast<int>(raw % 200);
  s.output.assign(reinterpret_cast<const char *>(data + 6), std::min<size_t>(size - 6, OUTSIDE_STEP_OUTPUT_MAX));
  const bool batch = (data[1] & 0x80) != 0;
  const netsys_undo::Outcome o = netsys_undo::step_outcome(argv, s, batch);
  if (batch && o.done != (s.eEnd == STEP_EXITED && s.iStatus == 0)) abort();
  if (o.done != o.why.empty()) abort();
  if (s.eEnd == STEP_EXITED && s.iStatus == 0 && !o.done) abort();
  if ((s.eEnd == STEP_SIGNALLED || s.eEnd == STEP_NOT_STARTED || s.eEnd == STEP_TIMED_OUT) && o.done) abort();
  if (s.eEnd == STEP_TIMED_OUT && !o.stop) abort();
  if (batch) check_batch_lines(argv[0], s, 1 + data[0] % 8);
  return 0;
}
