// Fuzz target: the statistics driver's answers as the counter source tSdrv reads them: the 192-byte
// block its read request fills, and the counter text of "/dev/gfdfe0" that corrects the internal
// interface. The driver is the harness's own, behind the driver's port.
//
// Input: byte 0 the request (bits 0-1: 0 read, 1 clear, else another event; bit 2 the statistics
// index set; bit 3 the collect flag; bit 4 the driver fails the request; bits 5-6 the interface:
// 0 "eth0_5.5", 1 "eth1", else the next 20 bytes as the name field, unterminated as it may come);
// then the block (192 bytes, zero where the input ends), then the counter text.
//
// The driver always gets the name terminated within its block; an answer carries the request's key
// and the block's counters in their order (those the request does not deliver marked so), the
// internal interface's counters less what the text says the FPGA added; a failed read answers with
// the failure; a clear answers nothing.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_lib/hardware_functions/source/if_statistics.h"
#include "common_lib/hardware_functions/source/sdriver_hw_func.h"
#include "common_lib/platform/sdrv_port.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr int DRIVER_FD = 1000;
constexpr size_t COUNTER_AT[HAL_STAT_NOF_COUNTERS] = {0, 32, 48, 112, 104, 16, 8, 40, 56, 144, 136, 72, 24};
constexpr size_t NAME_AT = STAT_REQ_KEY + offsetof(HAL_STAT_KEY_TYPE, caIfName);
constexpr size_t NAME_SIZE = sizeof(HAL_STAT_KEY_TYPE::caIfName);

uint8_t g_block[SDRV_READ_BLOCK_SIZE];
bool g_fail = false;
int g_requests = 0;

}  // namespace

// The driver: the name must end inside the block; a read answers with the input's block.
int sdrv_open(const char *, int) { return DRIVER_FD; }
int sdrv_close(int) { return 0; }
int sdrv_ioctl(int fd, unsigned long request, void *block) {
  if (fd != DRIVER_FD) abort();
  ++g_requests;
  const size_t size = request == SDRV_IOCTL_READ_STATS ? SDRV_READ_BLOCK_SIZE : SDRV_CLEAR_BLOCK_SIZE;
  if (request != SDRV_IOCTL_READ_STATS && request != SDRV_IOCTL_CLEAR_STATS) abort();
  if (memchr(block, '\0', size) == nullptr) abort();
  if (g_fail) {
    errno = ENODEV;
    return -1;
  }
  if (request == SDRV_IOCTL_READ_STATS) memcpy(block, g_block, sizeof g_block);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    const std::string r = fuzz_sandbox("sdriver_stats");
    mkdir((r + "/dev").c_str(), 0700);
    fuzz_become(IPC_HAL_CTRL, {});
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  size_t at = 1;
  LX_MSG_TYPE *req = create_msg(MSG_CE_IF_STATISTIC_REQ, CE_IF_STAT_REQ_BODY);
  uint8_t *r = msg_bytes(req);
  const uint8_t event = flags & 3;
  r[STAT_REQ_EVENT] = event;
  put_be32(&r[STAT_REQ_INDEX], (flags & 4) != 0 ? 7 : 0);
  r[STAT_REQ_KEY + offsetof(HAL_STAT_KEY_TYPE, boCol)] = (flags & 8) != 0 ? 1 : 0;
  r[STAT_REQ_KEY + offsetof(HAL_STAT_KEY_TYPE, bId)] = 3;
  g_fail = (flags & 16) != 0;
  const unsigned which = (flags >> 5) & 3;
  if (which == 0) memcpy(&r[NAME_AT], "eth0_5.5", 8);
  if (which == 1) memcpy(&r[NAME_AT], "eth1", 4);
  if (which >= 2) {
    const size_t n = size - at < NAME_SIZE ? size - at : NAME_SIZE;
    memcpy(&r[NAME_AT], data + at, n);
    at += n;
  }
  memset(g_block, 0, sizeof g_block);
  const size_t block = size - at < sizeof g_block ? size - at : sizeof g_block;
  memcpy(g_block, data + at, block);
  at += block;
  fuzz_write_file("/dev/gfdfe0", data + at, size - at);

  // The source uses neither its controller record nor the line's attributes.
  void *mem = nullptr;
  sdriver_start(nullptr, nullptr, &mem);
  g_requests = 0;
  LX_MSG_TYPE *answer = sdriver_if_stat(nullptr, nullptr, &mem, &req);
  if (event > 1 && (answer != nullptr || g_requests != 0)) abort();
  if (event == 1 && (answer != nullptr || g_requests != 1)) abort();
  if (event == 0) {
    if (answer == nullptr || g_requests != 1) abort();
    const uint8_t *a = msg_bytes(answer);
    if (memcmp(&a[STAT_ANSWER_KEY], &r[STAT_REQ_KEY], HAL_STAT_KEY_SIZE) != 0) abort();
    if (g_fail) {
      if (msg_type(answer) != MSG_CE_IF_STATISTIC_FAIL || msg_body_length(answer) != CE_IF_STAT_FAIL_BODY) abort();
    } else {
      if (msg_type(answer) != MSG_CE_IF_STATISTIC_IND || msg_body_length(answer) != CE_IF_STAT_IND_BODY) abort();
      const bool fpga = which == 0;
      for (unsigned i = 0; i < HAL_STAT_NOF_COUNTERS; ++i) {
        const uint64_t got = get_be64(&a[STAT_IND_COUNTERS + 8 * i]);
        uint64_t want = get_be64(&g_block[COUNTER_AT[i]]);
        const bool indexed = (flags & 4) != 0;
        if ((i == 1 || i == 7) && !indexed) want = STAT_COUNTER_NOT_DELIVERED;
        if (i == 11 && (!indexed || (flags & 8) == 0)) want = STAT_COUNTER_NOT_DELIVERED;
        // The internal interface's counters 1, 6, 7 and 13 may be corrected by the FPGA's share.
        if (fpga && (i == 0 || i == 5 || i == 6 || i == 12)) continue;
        if (got != want) abort();
      }
      if (memcmp(&a[STAT_IND_TIMESTAMP], &g_block[SDRV_TIMESTAMP_AT], 8) != 0) abort();
    }
  }
  release_msg(&answer);
  release_msg(&req);
  sdriver_stop(nullptr, nullptr, &mem);
  if (mem != nullptr) abort();
  return 0;
}
