// Fuzz target: the stream analyzer's results-file reader and its statistics.
//
// Input: one byte of choices (bits 0..1 the result mode 0..3, bit 2 the QoS kind, bit 3 a restart
// pending at the start), 66 bytes of the profile's limits, then files in the frame form of
// fuzz_support (a big-endian u16 size, that many bytes), each written as the results file and
// evaluated as one result event. Every record has the length of its kind and no statistics
// field may be left in a state the next result cannot fold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/byteorder.h"
#include "common_lib/file_func.h"
#include "fuzz/fuzz_support.h"
#include "test/media/source/test_stream_analyzer_results.h"

namespace {

void check(void *, uint8_t id, const uint8_t *, uint16_t length) {
  switch (id) {
    case SA_RECORD_LIMITS: if (length != SA_LIMIT_RECORD_SIZE) abort(); break;
    case SA_RECORD_MAIN: if (length != SA_MAIN_SIZE) abort(); break;
    case SA_RECORD_TS: if (length != SA_TS_SIZE) abort(); break;
    case SA_RECORD_ES: if (length != SA_RECORD_ES_LENGTH) abort(); break;
    case SA_RECORD_MONITOR: if (length != SA_RECORD_MONITOR_LENGTH) abort(); break;
    default: abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = fuzz_sandbox("stream_analyzer_results") + "/home/ana.cnf0";
  if (size < 1 + SA_PROFILE_SIZE) return 0;
  static SA_RESULTS_TYPE r;
  sa_results_reset(r);
  const uint8_t choice = data[0];
  const uint32_t mode = choice & 3;
  const SA_KIND_TYPE kind = (choice & 4) != 0 ? SA_KIND_QOS : SA_KIND_IPTV;
  uint8_t restart = (choice >> 3) & 1;
  const uint8_t *profile = data + 1;
  size_t at = 1 + SA_PROFILE_SIZE;
  for (unsigned n = 0; n < FUZZ_MAX_MESSAGES && at + 2 <= size; ++n) {
    size_t length = get_be16(data + at);
    at += 2;
    if (length > size - at) length = size - at;
    file_func_write(path.c_str(), data + at, static_cast<uint32_t>(length));
    at += length;
    sa_results_evaluate(r, mode, path.c_str(), kind, profile, &restart, check, nullptr);
    if (r.qwCount > FUZZ_MAX_MESSAGES) abort();
  }
  return 0;
}
