// The device traceroute's reader of Debian traceroute's output: any bytes, split into lines as it
// reads them, each taken as the destination line and as a hop line of both families.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "traceroute_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string all(reinterpret_cast<const char *>(data), size);
  size_t from = 0;
  while (from <= all.size()) {
    size_t end = all.find('\n', from);
    if (end == std::string::npos) end = all.size();
    // As fgets hands it over: at most 511 characters, then the rest as the next line.
    std::string line = all.substr(from, std::min<size_t>(end - from, 511));
    from += line.size() + (line.size() == end - from ? 1 : 0);
    for (int family : {AF_INET, AF_INET6}) {
      char addr[TRACEROUTE_ADDR_TEXT_SIZE];
      if (traceroute_parse_destination(line.c_str(), family, addr) &&
          strnlen(addr, sizeof addr) == sizeof addr) {
        abort();  // the address text must be terminated
      }
      TracerouteHop hop;
      if (traceroute_parse_hop(line.c_str(), family, &hop)) {
        if (strnlen(hop.text, sizeof hop.text) == sizeof hop.text || hop.hop == 0) abort();
      }
    }
  }
  return 0;
}
