// The spectrum analyzer test (type 71). The sweep context is the start of the type area; the three
// sweep parameters there are preset by the type table before the machine is registered. The test
// sends no end record of its own: the instance reports the end.
#include "test/core/source/test_spectrum.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "test/core/source/test_device_module.h"

using namespace test_dev;

namespace {

// Idle waits for activation. Running relays sweeps until a stop or a failure.
enum SPECTRUM_ANALYZER_TEST_STATE_TYPE : uint32_t {
  SPECTRUM_ANALYZER_TEST_STATE_IDLE = 0,
  SPECTRUM_ANALYZER_TEST_STATE_RUNNING = 1,
};
constexpr uint32_t SPECTRUM_NOF_STATES = 2;

// This struct overlays the bytes of the type area. Its fields use big-endian wrappers, and the two
// flags are only meaningful while running.
struct SPECTRUM_AREA_TYPE {
  be32 dwQueue;
  be32 dwParameter1;
  be16 wParameter2;
  be16 wParameter3;
  uint8_t boStopPending;   // a stop was sent and its sweep's end is awaited
  uint8_t boEndRequested;  // the test ends at the next sweep's end
};
// The layout must stay 14 bytes without padding, because the preset bytes of the type area are
// read through it.
static_assert(sizeof(SPECTRUM_AREA_TYPE) == 14);

constexpr uint16_t EV_SWEEP_START = 136, EV_SWEEP_STOP = 137, EV_SWEEP_ENDED = 138, EV_SAMPLES = 139;
constexpr unsigned NOF_SAMPLES = 256, SAMPLES_PER_BLOCK = 128;
// The sample data holds a 4-byte value, a 2-byte value and 256 two-byte samples: 4 + 2 + 512 = 518
// bytes.
constexpr uint16_t SAMPLES_DATA = 4 + 2 + NOF_SAMPLES * 2;
constexpr uint16_t PARAMETER_3 = 200;
constexpr uint8_t RECORD_SAMPLES = 108;
constexpr uint8_t REQ_PARAMETERS = 27;
// A parameter request must reach 6 bytes past the block start to carry both little-endian values.
constexpr uint16_t REQ_PARAMETERS_BODY = TEST_REQ_BLOCK_AT + 6 - LX_MSG_HEADER_SIZE;
constexpr uint8_t SPECTRUM_CODE = 97;

SPECTRUM_AREA_TYPE &area(TEST_CTX_TYPE &ctx) { return *reinterpret_cast<SPECTRUM_AREA_TYPE *>(inst(ctx).abTypeArea); }
// The queue is kept in a 32-bit field but used as an 8-bit IPC id.
uint8_t queue(TEST_CTX_TYPE &ctx) { return static_cast<uint8_t>(area(ctx).dwQueue.get()); }

void send_start(TEST_CTX_TYPE &ctx) {
  // The start data is all three parameters, big-endian, in area order: 4 + 2 + 2 = 8 bytes.
  uint8_t data[8];
  put_be32(data, area(ctx).dwParameter1.get());
  put_be16(data + 4, area(ctx).wParameter2.get());
  put_be16(data + 6, area(ctx).wParameter3.get());
  send_msg_ce_test_with_union(ctx, queue(ctx), EV_SWEEP_START, data, sizeof data);
}

void send_stop(TEST_CTX_TYPE &ctx) {
  const uint8_t zero = 0;
  send_msg_ce_test_with_union(ctx, queue(ctx), EV_SWEEP_STOP, &zero, 1);
}

void end_test(TEST_CTX_TYPE &ctx) {
  close_snd_msg_queue(queue(ctx));
  go(ctx, SPECTRUM_ANALYZER_TEST_STATE_IDLE);
}

// The menu's parameters (little-endian in its block); the third is always 200.
bool store_parameters(TEST_CTX_TYPE &ctx) {
  // A short request leaves the area untouched, so the previous parameters stay in force.
  if (body(ctx) < REQ_PARAMETERS_BODY) {
    TEST_LOG("sweep parameters with %u body bytes too short, dropped", body(ctx));
    return false;
  }
  // The little-endian values from the request are stored in the big-endian area. The third
  // parameter is fixed rather than read.
  area(ctx).dwParameter1 = get_le32(bytes(ctx) + TEST_REQ_BLOCK_AT);
  area(ctx).wParameter2 = get_le16(bytes(ctx) + TEST_REQ_BLOCK_AT + 4);
  area(ctx).wParameter3 = PARAMETER_3;
  return true;
}

// Event 139: the sweep's 256 samples in two records of 128, each value in the menu's order.
void send_samples(TEST_CTX_TYPE &ctx) {
  if (!has_data(ctx, SAMPLES_DATA)) {
    TEST_LOG("samples with %u body bytes too short, dropped", body(ctx));
    return;
  }
  const uint8_t *d = bytes(ctx) + TEST_CE_DATA_AT;
  for (uint8_t block = 0; block < 2; ++block) {
    // Each record is 1 + 4 + 2 + 256 = 263 bytes: the block index, the two header values repeated,
    // then 128 samples turned from big-endian to little-endian.
    uint8_t record[1 + 4 + 2 + SAMPLES_PER_BLOCK * 2];
    record[0] = block;
    put_le32(record + 1, get_be32(d));
    put_le16(record + 5, get_be16(d + 4));
    // Block 0 takes samples 0..127 and block 1 takes samples 128..255, which start 6 + 256 bytes
    // into the data.
    const uint8_t *samples = d + 6 + block * SAMPLES_PER_BLOCK * 2;
    for (unsigned i = 0; i < SAMPLES_PER_BLOCK; ++i) put_le16(record + 7 + 2 * i, get_be16(samples + 2 * i));
    send_msg_mc_test_with_union(ctx, RECORD_SAMPLES, record, sizeof record);
  }
}

void spectrum_analyzer_test_state_idle(TEST_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CC_COMMON:
      // Only activation starts the test. Parameter requests received while idle just update the
      // area for the first sweep.
      if (event(ctx) != TEST_EV_ACTIVATED) {
        TEST_LOG("rcvd unknown event <%d>", event(ctx));
        return;
      }
      break;
    case MSG_CE_TEST_REQ_COMMON:
      if (req_event(ctx) == REQ_PARAMETERS) store_parameters(ctx);
      else TEST_LOG("unhandled MSG_CE_TEST_REQ_COMMON event: %d", req_event(ctx));
      return;
    default:
      TEST_LOG("unknown msg type <%d>", type(ctx));
      return;
  }
  // Result 0 with error 97 tells that no spectrum module queue was found, and the machine stays
  // idle.
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  r.bError = SPECTRUM_CODE;
  const uint8_t q = test_module_queue(ctx, tTestModuleSp);
  if (q == IPC_NONE) {
    r.bResult = 0;
    return;
  }
  r.bResult = 1;
  // The flags are cleared so that a flag left from an earlier run cannot stop or end the new one.
  area(ctx).dwQueue = q;
  area(ctx).boStopPending = 0;
  area(ctx).boEndRequested = 0;
  send_start(ctx);
  go(ctx, SPECTRUM_ANALYZER_TEST_STATE_RUNNING);
}

void spectrum_analyzer_test_state_running(TEST_CTX_TYPE &ctx) {
  SPECTRUM_AREA_TYPE &a = area(ctx);
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON:
      switch (ce_event(ctx)) {
        case EV_SAMPLES:
          send_samples(ctx);
          return;
        // The end of a sweep is the only point where the test either ends or starts the next
        // sweep. New parameters therefore take effect through a stop followed by a restart that
        // uses the stored values.
        case EV_SWEEP_ENDED:
          a.boStopPending = 0;
          if (a.boEndRequested) {
            a.boEndRequested = 0;
            end_test(ctx);
          } else {
            send_start(ctx);
          }
          return;
        default:
          TEST_LOG("unhandled MSG_CE_TEST_COMMON event: %d", ce_event(ctx));
          return;
      }
    case MSG_CE_TEST_REQ_COMMON:
      if (req_event(ctx) != REQ_PARAMETERS) {
        TEST_LOG("unhandled MSG_CE_TEST_REQ_COMMON event: %d", req_event(ctx));
        return;
      }
      // The length is checked before the stop is sent, so a request that will be dropped does not
      // interrupt the running sweep.
      if (body(ctx) < REQ_PARAMETERS_BODY) {
        store_parameters(ctx);  // logs and drops it
        return;
      }
      // Only one stop is sent per sweep. Further requests before the sweep's end only overwrite
      // the parameters, and the restart uses the last ones.
      if (!a.boStopPending) {
        send_stop(ctx);
        a.boStopPending = 1;
      }
      store_parameters(ctx);
      return;
    case MSG_CC_COMMON:
      // A stop already pending is reused. The test ends at that sweep's end instead of restarting.
      if (event(ctx) == TEST_EV_STOP) {
        if (!a.boStopPending) send_stop(ctx);
        a.boEndRequested = 1;
      } else if (event(ctx) == TEST_EV_FAILED) {
        // A failure ends the test at once, without waiting for the sweep's end.
        end_test(ctx);
      } else {
        TEST_LOG("unhandled MSG_CC_COMMON event: %d", event(ctx));
      }
      return;
    default:
      TEST_LOG("unknown msg type <%d>", type(ctx));
  }
}

// One entry per state, each naming the state and running its handler through LINE_STATE_THUNK.
const ADT_SM_STATE_DEF_TYPE a1tSpectrumStates[SPECTRUM_NOF_STATES] = {
    {SPECTRUM_ANALYZER_TEST_STATE_IDLE, "SPECTRUM_ANALYZER_TEST_STATE_IDLE", nullptr,
     LINE_STATE_THUNK<spectrum_analyzer_test_state_idle>::run},
    {SPECTRUM_ANALYZER_TEST_STATE_RUNNING, "SPECTRUM_ANALYZER_TEST_STATE_RUNNING", nullptr,
     LINE_STATE_THUNK<spectrum_analyzer_test_state_running>::run},
};

}  // namespace

void reg_spectrum_analyzer_test_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tSpectrumStates, SPECTRUM_NOF_STATES, inst(ctx).bTestId);
}

// Solves an m-row, n-column augmented system stored row-major in a, with n = m + 1, and changes a
// in place. x receives m values.
void gaussEliminationLS(int m, int n, double *a, double *x) {
  const auto at = [a, n](int row, int col) -> double & { return a[row * n + col]; };
  for (int i = 0; i < m - 1; ++i) {
    for (int k = i + 1; k < m; ++k) {
      // Swapping whenever a lower row has a larger magnitude leaves the largest entry of column i
      // in the pivot row.
      if (std::fabs(at(i, i)) < std::fabs(at(k, i))) {
        for (int j = 0; j < n; ++j) std::swap(at(i, j), at(k, j));
      }
    }
    for (int k = i + 1; k < m; ++k) {
      // A zero pivot gives inf or NaN here instead of stopping; the caller sees this as a NaN
      // coefficient.
      const double factor = at(k, i) / at(i, i);
      for (int j = 0; j < n; ++j) at(k, j) -= factor * at(i, j);
    }
  }
  // Back substitution: each x[i] is the last column minus the already known terms, divided by the
  // diagonal.
  for (int i = m - 1; i >= 0; --i) {
    x[i] = at(i, n - 1);
    for (int j = i + 1; j < n - 1; ++j) x[i] -= at(i, j) * x[j];
    x[i] /= at(i, i);
  }
}

// Fits a polynomial of degree d to N points by the normal equations. On success,
// coefficients[0..d] hold the terms from the constant term upward.
bool polynomial_least_squares_fit(double *coefficients, int N, const double *x, const double *y, int d) {
  if (d < 0 || d > POLYNOMIAL_FIT_MAX_DEGREE) return false;
  const int rows = d + 1, cols = d + 2;
  // sums[k] holds the sum of x^k over all points, for k = 0..2d. std::pow gives 1 for 0^0.
  std::vector<double> sums(static_cast<std::size_t>(2 * d + 1), 0.0);
  for (int k = 0; k <= 2 * d; ++k) {
    for (int p = 0; p < N; ++p) sums[static_cast<std::size_t>(k)] += std::pow(x[p], k);
  }
  std::vector<double> matrix(static_cast<std::size_t>(rows * cols), 0.0);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < rows; ++j) {
      // Row i holds sums[i + j] and, in its last column, the sum of x^i·y. For d = 1 and the
      // points (0,1) and (1,3), the rows [2,1,4] and [1,1,3] give the coefficients 1 and 2.
      matrix[static_cast<std::size_t>(i * cols + j)] = sums[static_cast<std::size_t>(i + j)];
    }
    double xy = 0.0;
    for (int p = 0; p < N; ++p) xy += std::pow(x[p], i) * y[p];
    matrix[static_cast<std::size_t>(i * cols + rows)] = xy;
  }
  std::vector<double> solution(static_cast<std::size_t>(rows), 0.0);
  gaussEliminationLS(rows, cols, matrix.data(), solution.data());
  // The fit counts as failed when any coefficient came out NaN, as a singular system can produce.
  bool all_numbers = true;
  for (int i = 0; i < rows; ++i) {
    coefficients[i] = solution[static_cast<std::size_t>(i)];
    if (std::isnan(coefficients[i])) all_numbers = false;
  }
  return all_numbers;
}
