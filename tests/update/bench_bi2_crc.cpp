// Throughput of the container check next to zlib's crc32 over the same buffer. A short run in
// CI keeps it building and working; its numbers are read by hand.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "bi2-tools/bi2_tools.h"
#include "dbg-tools/dbg_print.h"

namespace {

constexpr size_t SIZE = 4u << 20;

const std::vector<uint8_t> &buffer() {
  static std::vector<uint8_t> b = [] {
    std::vector<uint8_t> v(SIZE);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    return v;
  }();
  return b;
}

void BM_Bi2Crc16(benchmark::State &state) {
  const auto &b = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(bi2_crc16(b.data(), b.size(), BI2_CRC_START_PART, 0));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}

void BM_ZlibCrc32(benchmark::State &state) {
  const auto &b = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, b.data(), static_cast<uInt>(b.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}

// The whole part check of a container with one part of the buffer: file reads in 2048-byte blocks
// plus the CRC (the file stays in the page cache).
void BM_ContainerCheck(benchmark::State &state) {
  dbg_set_output_level(0);
  char dir[] = "/tmp/appcore-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = std::string(dir) + "/c.bi5";
  const auto &b = buffer();
  BI2_HEADER_TYPE h{};
  strcpy(h.acVendor, BI2_VENDOR_TEXT);
  h.wHeaderLength = BI2_HEADER_LENGTH;
  h.dwFormatVersion = BI2_FORMAT_VERSION;
  h.dwPartsCount = 1;
  h.atParts[0].bId = 2;
  h.atParts[0].dwDataOffset = 4096;
  h.atParts[0].dwDataSize = static_cast<uint32_t>(b.size());
  h.atParts[0].dwCrc = bi2_crc16(b.data(), b.size(), BI2_CRC_START_PART, 0);
  const auto *raw = reinterpret_cast<const uint8_t *>(&h);
  h.dwHeaderCrc = bi2_crc16(raw + BI2_HEADER_CRC_FROM, sizeof h - BI2_HEADER_CRC_FROM, BI2_CRC_START_HEADER, 0);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<uint8_t> gap(4096 - sizeof h);
  if (write(fd, &h, sizeof h) < 0 || write(fd, gap.data(), gap.size()) < 0 || write(fd, b.data(), b.size()) < 0) {
    state.SkipWithError("cannot write the container");
  }
  close(fd);
  BI2_FILE_TYPE *f = bi2_open_read(path.c_str());
  if (f == nullptr) {
    state.SkipWithError("container refused");
  } else {
    for (auto _ : state) {
      if (bi2_check_parts_crc(f) != 0) state.SkipWithError("part check failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
    bi2_close(&f);
  }
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace

BENCHMARK(BM_Bi2Crc16);
BENCHMARK(BM_ZlibCrc32);
BENCHMARK(BM_ContainerCheck);
BENCHMARK_MAIN();
