// The device's arping and ndisc6 adapters' reader of the real programs' lines: any bytes, split into
// lines as they read them, by both readers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "resolver_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string all(reinterpret_cast<const char *>(data), size);
  size_t from = 0;
  while (from <= all.size()) {
    size_t end = all.find('\n', from);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(from, std::min<size_t>(end - from, 511));
    from += line.size() + (line.size() == end - from ? 1 : 0);
    uint8_t mac[6];
    resolver_parse_line(ResolverTool::kArping, line.c_str(), mac);
    resolver_parse_line(ResolverTool::kNdisc6, line.c_str(), mac);
  }
  return 0;
}
