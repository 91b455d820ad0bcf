// Fuzz target: the stream analyzer's counting of the datagrams of a channel. Input: datagrams, each
// a big-endian u16 size and that many bytes; a size of 0 starts the next second. The counts stay
// within what the datagrams held, and the stream's structure within its tables.
#include <cstdint>
#include <cstdlib>

#include "ts_analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static tsa::TsAnalysis t;
  t.reset_stream();
  uint64_t packets = 0;
  int64_t at = 0;
  for (size_t i = 0; i + 2 <= size;) {
    size_t n = static_cast<size_t>(data[i] << 8 | data[i + 1]);
    i += 2;
    if (n > size - i) n = size - i;
    if (n == 0) {
      t.reset_second();
      packets = 0;
      continue;
    }
    t.datagram(data + i, n, at);
    at += 40000;
    packets += n / tsa::TS_PACKET;
    i += n;
    if (t.packets + t.sync_errors != packets || t.nof_es > tsa::MAX_ES || t.nof_pmt > tsa::MAX_PROGRAMS) abort();
  }
  return 0;
}
