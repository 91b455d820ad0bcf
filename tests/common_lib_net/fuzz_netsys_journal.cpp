// Fuzz target: the journal of the network changes as the undo reads it (a file of the root that an
// instance killed at any moment may have left): any bytes give notes the seam itself writes, which
// read back from their own journal text the same, and their groups of commands.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error_report.h"
#include "common_lib/net/netsys_undo.h"

namespace {

std::string line_of(const std::vector<std::string> &words) {
  std::string s;
  for (size_t i = 0; i < words.size(); ++i) s += (i == 0 ? "" : "\x1f") + words[i];
  return s + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = [] {
    set_error_report_quiet(true);
    return true;
  }();
  (void)quiet;
  const std::vector<netsys_undo::Note> notes = netsys_undo::notes_of(std::string(reinterpret_cast<const char *>(data), size));
  std::string again;
  for (auto n = notes.rbegin(); n != notes.rend(); ++n) {
    if (n->mount && (n->write || n->words.size() != 1 || n->words[0].empty() || n->words[0][0] != '/')) abort();
    if (n->write && n->words.size() != 2) abort();
    if (n->words.empty()) abort();
    for (const std::string &w : n->words) {
      if (w.empty() || w.find('\n') != std::string::npos || w.find('\x1f') != std::string::npos) abort();
    }
    std::vector<std::string> words = n->words;
    if (n->mount) words.insert(words.begin(), "=mount");
    if (n->write) words.insert(words.begin(), "=write");
    again += line_of(words);
  }
  const std::vector<netsys_undo::Note> read_again = netsys_undo::notes_of(again);
  if (read_again.size() != notes.size()) abort();
  for (size_t i = 0; i < notes.size(); ++i) {
    if (read_again[i].words != notes[i].words || read_again[i].mount != notes[i].mount ||
        read_again[i].write != notes[i].write) {
      abort();
    }
  }
  size_t commands = 0;
  for (const netsys_undo::Group &g : netsys_undo::groups_of(notes)) commands += g.each.size();
  size_t want = 0;
  for (const netsys_undo::Note &n : notes) want += n.write || n.mount ? 0 : 1;
  if (commands != want) abort();
  return 0;
}
