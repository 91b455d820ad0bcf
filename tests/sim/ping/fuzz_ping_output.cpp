// The device ping's reader of iputils ping's output: any bytes, split into lines as it reads them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ping_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  PingStats stats;
  std::string all(reinterpret_cast<const char *>(data), size);
  size_t from = 0;
  while (from <= all.size()) {
    size_t end = all.find('\n', from);
    if (end == std::string::npos) end = all.size();
    // As fgets hands it over: at most 511 characters, then the rest as the next line.
    std::string line = all.substr(from, std::min<size_t>(end - from, 511));
    from += line.size() + (line.size() == end - from ? 1 : 0);
    PingReply reply;
    uint32_t seq = 0;
    ping_parse_line(line.c_str(), &reply, &seq, &stats);
  }
  return 0;
}
