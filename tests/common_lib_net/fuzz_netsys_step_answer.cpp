// Fuzz target: what a step of the undo wrote and how it ended, as the undo judges it (any bytes: the
// program's output, LC_ALL=C or not). The first byte picks the program (and the number of notes of
// an ip batch), the second how the step ended (its high bit: a batch, a firewall tool's restore;
// the next: its output was cut short), the next four its wait status or error; the rest is its
// output. A step that exited with status 0 is done; one that did not run to its end is never done;
// a restore is done only so, whatever its answer says of one line; a step left always says why.
//
// The same answer as an ip batch with a marker after each note (note i line 2i-1, its marker 2i):
// a note that ip names failed ("Command failed -:N", its first such whole line) whose segment does
// not show its change gone (judged as a single step's answer) is never done; no note beyond the
// first marker not named is done; a note is never both done and run again; a note named is never
// run again; with every marker named, in order, and nothing else named, every note is done however
// the batch ended (a batch that could not be started ran nothing: each note runs on its own); at its
// time bound the group stops.
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common_lib/net/netsys_undo.h"

namespace {

// The whole lines of ip's form that name a line: their numbers' texts, and where each begins and
// the segment before it (the text since the one before) begins.
struct Named {
  std::string number;
  size_t segment = 0;
  size_t at = 0;
};

std::vector<Named> named_lines(const std::string &out) {
  static const std::string kFailed = "Command failed -:";
  std::vector<Named> named;
  size_t segment = 0;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = out.substr(at, end - at);
    if (line.rfind(kFailed, 0) != 0 || line.size() == kFailed.size()) continue;
    const std::string number = line.substr(kFailed.size());
    if (number[0] == '0' || number.find_first_not_of("0123456789") != std::string::npos) continue;
    named.push_back({number, segment, at});
    segment = end + 1;
  }
  return named;
}

void check_ip_batch(const OUTSIDE_STEP_TYPE &s, size_t notes) {
  using netsys_undo::BatchFate;
  const netsys_undo::BatchReading r = netsys_undo::ip_batch_reading(s, notes);
  if (r.notes.size() != notes) abort();
  const std::vector<Named> named = named_lines(s.output);
  auto first_naming = [&](size_t line) -> const Named * {
    for (const Named &n : named) {
      if (n.number == std::to_string(line)) return &n;
    }
    return nullptr;
  };
  size_t first_unnamed_marker = notes + 1;
  for (size_t i = notes; i >= 1; --i) {
    if (first_naming(2 * i) == nullptr) first_unnamed_marker = i;
  }
  bool only_markers_in_order = named.size() == notes;
  for (size_t i = 0; i < named.size() && only_markers_in_order; ++i) {
    only_markers_in_order = named[i].number == std::to_string(2 * (i + 1));
  }
  for (size_t i = 1; i <= notes; ++i) {
    const netsys_undo::BatchNote &n = r.notes[i - 1];
    if (n.fate != BatchFate::kJudged && n.outcome.done) abort();  // done and run again
    if (n.fate == BatchFate::kJudged && n.outcome.done != n.outcome.why.empty()) abort();
    if (n.outcome.done && i > first_unnamed_marker) abort();
    if (s.eEnd == STEP_NOT_STARTED) {
      if (n.fate != BatchFate::kAlone) abort();  // it ran nothing, wrote nothing of ip's
      continue;
    }
    if (only_markers_in_order && !n.outcome.done) abort();
    if (const Named *own = first_naming(2 * i - 1)) {
      if (n.fate != BatchFate::kJudged) abort();  // it ran: never again
      OUTSIDE_STEP_TYPE alone;
      alone.eEnd = STEP_EXITED;
      alone.iStatus = 1 << 8;
      alone.output = s.output.substr(own->segment, own->at - own->segment);
      if (n.outcome.done && !netsys_undo::step_outcome({"ip", "del"}, alone).done) abort();
    }
  }
  if (r.stop != (s.eEnd == STEP_TIMED_OUT) || r.stop == r.why.empty()) abort();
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
  s.boOutputCut = (data[1] & 0x40) != 0;
  const bool batch = (data[1] & 0x80) != 0;
  const netsys_undo::Outcome o = netsys_undo::step_outcome(argv, s, batch);
  if (batch && o.done != (s.eEnd == STEP_EXITED && s.iStatus == 0)) abort();
  if (o.done != o.why.empty()) abort();
  if (s.eEnd == STEP_EXITED && s.iStatus == 0 && !o.done) abort();
  if ((s.eEnd == STEP_SIGNALLED || s.eEnd == STEP_NOT_STARTED || s.eEnd == STEP_TIMED_OUT) && o.done) abort();
  if (s.eEnd == STEP_TIMED_OUT && !o.stop) abort();
  check_ip_batch(s, 1 + data[0] / 16);
  return 0;
}
