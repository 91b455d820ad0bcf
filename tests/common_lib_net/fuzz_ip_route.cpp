// Fuzz target: the routing program's listing ("ip route", "ip route list table N") as the network
// seam looks for a route in it. Byte 0 picks the table (even: the main one, odd: table 5), byte 1
// the length of the text looked for (taken modulo 64), then the text, then the listing the program
// prints. A route is found exactly when one line of the listing holds the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_lib/net/netsys.h"

namespace {

std::string g_listing;
bool g_asked = false;

int run(const char *const argv[], unsigned, std::string *out) {
  g_asked = strcmp(argv[0], "ip") == 0 && strcmp(argv[1], "route") == 0;
  if (out != nullptr) out->append(g_listing);
  return 0;
}
int no_write(const char *, const char *) { return -1; }
int no_link(const char *, NETSYS_LINK_TYPE *) { return -1; }
int no_addrs(const char *, int, NETSYS_ADDR_TYPE *, unsigned) { return -1; }
const NETSYS_OPS_TYPE OPS = {run, no_write, no_link, no_addrs};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    netsys_use(&OPS);
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  const bool table = (data[0] & 1) != 0;
  size_t n = data[1] % 64;
  if (n > size - 2) n = size - 2;
  // The text is formatted with "%s": a text with a zero byte ends there, as any C string would.
  std::string text(reinterpret_cast<const char *>(data + 2), n);
  text = text.substr(0, text.find('\0'));
  g_listing.assign(reinterpret_cast<const char *>(data + 2 + n), size - 2 - n);
  g_asked = false;
  const bool found = netsys_route_listed(table ? "5" : nullptr, "%s", text.c_str());
  if (!g_asked) abort();
  bool want = false;
  for (size_t start = 0; start < g_listing.size() && !want;) {
    size_t end = g_listing.find('\n', start);
    if (end == std::string::npos) end = g_listing.size();
    want = g_listing.substr(start, end - start).find(text) != std::string::npos;
    start = end + 1;
  }
  if (found != want) abort();
  return 0;
}
