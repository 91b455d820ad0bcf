// Fuzz target: what a step of the undo wrote and how it ended, as the undo judges it (any bytes: the
// program's output, LC_ALL=C or not). The first byte picks the program, the second how the step
// ended (its high bit: a batch, a firewall tool's restore), the next four its wait status or
// error; the rest is its output. A step that exited with status 0 is done; one that did not run to
// its end is never done; a batch is done only so, whatever its answer says of one line; a step
// left always says why.
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common_lib/net/netsys_undo.h"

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
  return 0;
}
