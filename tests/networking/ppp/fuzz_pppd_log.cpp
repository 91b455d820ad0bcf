// Fuzz target: pppd's log as ppp_ctrl scans it after a failed dial for a refused authentication
// ("AuthNak", "CHAP Failure", "peer refused to authenticate"). The input is the log file. The scan
// reads the file in pieces of at most 199 characters (a longer line in several pieces): a text is
// found when a piece holds it, never when the file does not, and always when a line of at most 198
// characters without a zero byte holds it.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/root_path.h"
#include "common_lib/str_func.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string log = [] {
    const std::string r = fuzz_sandbox("pppd_log");
    mkdir((r + "/var").c_str(), 0700);
    return root_path("/var/ppp3.log");
  }();
  if (!fuzz_write_file("/var/ppp3.log", data, size)) abort();
  const std::string text(reinterpret_cast<const char *>(data), size);
  for (const char *t : {"AuthNak", "CHAP Failure", "peer refused to authenticate"}) {
    const int found = string_in_text_file(log.c_str(), t);
    if (found != 0 && found != 1) abort();
    if (found == 1 && text.find(t) == std::string::npos) abort();
    bool short_line = false;
    for (size_t at = 0; at < text.size() && !short_line;) {
      size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end;
      const std::string line = text.substr(at, end - at);
      short_line = line.size() <= 198 && line.find('\0') == std::string::npos && line.find(t) != std::string::npos;
      at = end + 1;
    }
    if (short_line && found != 1) abort();
  }
  return 0;
}
