// Fuzz target: "/etc/resolv.conf" as the resolver thread reads it back before a lookup, to learn
// whether a name server of the transport's family is set. The input is the file. A family counts
// as set exactly when a line (read in pieces of at most 255 bytes) starts with "nameserver", blanks
// and an address word that holds ':' (IPv6) or '.' (IPv4) in its first 45 characters; the lines
// after the first one of a family are not needed.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_lib/net/dnslookup_func.h"
#include "fuzz/fuzz_support.h"

namespace {

// The pieces fgets hands out of 256 bytes: lines, long lines cut into pieces of 255.
bool names_family(const std::string &text, char mark) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (end - at > 255) end = at + 255;
    std::string piece = text.substr(at, end - at);
    at = end;
    piece = piece.substr(0, piece.find('\0'));
    char addr[46];
    if (sscanf(piece.c_str(), "nameserver %45s", addr) == 1 && strchr(addr, mark) != nullptr) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string root = [] {
    const std::string r = fuzz_sandbox("resolv_conf");
    mkdir((r + "/etc").c_str(), 0700);
    return r;
  }();
  if (!fuzz_write_file("/etc/resolv.conf", data, size)) abort();
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (dnslookup_func_dns_server_available(false) != names_family(text, '.')) abort();
  if (dnslookup_func_dns_server_available(true) != names_family(text, ':')) abort();
  return 0;
}
