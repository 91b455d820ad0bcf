// The device iperf's reader of Debian's iperf and iperf3 output: any bytes, split into lines as it
// reads them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "iperf_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string all(reinterpret_cast<const char *>(data), size);
  size_t from = 0;
  while (from <= all.size()) {
    size_t end = all.find('\n', from);
    if (end == std::string::npos) end = all.size();
    // As fgets hands it over: at most 1023 characters, then the rest as the next line.
    std::string line = all.substr(from, std::min<size_t>(end - from, 1023));
    from += line.size() + (line.size() == end - from ? 1 : 0);
    IperfConnected c;
    IperfRow r;
    std::string text;
    iperf_parse_line(line.c_str(), &c, &r, &text);
  }
  return 0;
}
