// Fuzz target: the journal of the network changes as the undo reads it (a file of the root that an
// instance killed at any moment may have left): any bytes give notes the seam itself writes (a
// mount's identities as the seam writes them), which read back from their own journal text the
// same, and their groups of commands, each naming its own note. The same bytes as the kernel's
// fdinfo text of a descriptor, whose mount id a mount's identity holds.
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
  const std::string text(reinterpret_cast<const char *>(data), size);
  uint64_t id = 0;
  if (netsys_undo::mount_id_in_fdinfo(text, &id) && text.find("mnt_id:") == std::string::npos) abort();
  const std::vector<netsys_undo::Note> notes = netsys_undo::notes_of(text);
  std::string again;
  for (auto n = notes.rbegin(); n != notes.rend(); ++n) {
    if (n->mount && (n->write || n->words.size() < 2 || n->words.size() > 3 || n->words[0].empty() || n->words[0][0] != '/')) {
      abort();
    }
    netsys_undo::MountId m;
    for (size_t i = 1; n->mount && i < n->words.size(); ++i) {
      if (!netsys_undo::mount_of_text(n->words[i], &m) || netsys_undo::mount_text(m) != n->words[i]) abort();
    }
    if (n->write && !netsys_undo::setting_path(n->words[0])) abort();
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
  // Each command of a group names its own note.
  std::vector<bool> named(notes.size(), false);
  for (const netsys_undo::Group &g : netsys_undo::groups_of(notes)) {
    if (g.notes.size() != g.each.size()) abort();
    for (size_t i = 0; i < g.each.size(); ++i) {
      if (g.notes[i] >= notes.size() || named[g.notes[i]] || notes[g.notes[i]].words != g.each[i]) abort();
      named[g.notes[i]] = true;
    }
  }
  return 0;
}
