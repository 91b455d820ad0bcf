// What the RFC 2544 sub-tests share; see the header.
#include "test/ethernet/source/rfc2544_subtest_common.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_func_ethernet.h"

// The caller's text is formatted into a 200-byte buffer first, so vsnprintf cuts anything longer
// and the single error_report line carries at most 199 characters of it. On a terminal,
// "\r\033[60C" goes back to the start of the line and moves 60 columns right, so the text starts
// at column 61 however long the tag, line and function prefix is.
void rfc2544_sub_log(const char *tag, unsigned line, const char *function, const char *format, ...) {
  char text[200];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "\033[0;31mRFC2544 %s %u %s:\r\033[60C%s\033[0m",
               tag, line, function, text);
}

LX_MSG_TYPE *rfc2544_sub_msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
uint16_t rfc2544_sub_body_length(TEST_CTX_TYPE &ctx) { return msg_body_length(ctx.ptMsg); }

// The event is the first two body bytes, read big-endian. At least 2 bytes are required so that
// get_be16 stays inside the body. Callers compare the result with event numbers, so the 0xFFFF
// fallback matches none of the events tested in this file.
uint16_t rfc2544_sub_ce_event(TEST_CTX_TYPE &ctx) {
  LX_MSG_TYPE *m = rfc2544_sub_msg(ctx);
  return msg_type(m) == MSG_CE_TEST_COMMON && rfc2544_sub_body_length(ctx) >= 2 ? get_be16(m->abBody) : 0xFFFF;
}

// A MSG_CE_TEST_COMMON message aborts only on TEST_CE_EV_TERMINATED. A MSG_CC_COMMON message
// aborts when its first body byte is TEST_EV_STOP or TEST_EV_FAILED, and an empty one never does.
// Every other message type gives false.
bool rfc2544_sub_is_abort(TEST_CTX_TYPE &ctx) {
  LX_MSG_TYPE *m = rfc2544_sub_msg(ctx);
  if (msg_type(m) == MSG_CE_TEST_COMMON) return rfc2544_sub_ce_event(ctx) == TEST_CE_EV_TERMINATED;
  if (msg_type(m) != MSG_CC_COMMON || rfc2544_sub_body_length(ctx) < 1) return false;
  return m->abBody[0] == TEST_EV_STOP || m->abBody[0] == TEST_EV_FAILED;
}

// Every state handler below calls this first and returns on true, so an abort message is never
// handled as a report.
bool rfc2544_sub_aborted(TEST_CTX_TYPE &ctx, ADT_SM_TYPE **sm) {
  if (!rfc2544_sub_is_abort(ctx)) return false;
  adt_sm_set_state_id(sm, 0);
  return true;
}

// The report starts at message byte 17, and the decoder is given the body length minus 2. A body
// of 0 or 1 byte passes length 0 instead of wrapping around. A failed decode is logged with the
// body length, and the caller leaves its state unchanged.
bool rfc2544_sub_report(TEST_CTX_TYPE &ctx, PKT_GEN_REPORT_TYPE *r, const char *tag, const char *function) {
  const uint16_t body = rfc2544_sub_body_length(ctx);
  const std::size_t len = body >= 2 ? body - 2u : 0u;
  if (pkt_gen_report_decode(msg_bytes(rfc2544_sub_msg(ctx)) + 17, len, r)) return true;
  rfc2544_sub_log(tag, __LINE__, function, "report of %u body bytes, dropped", body);
  return false;
}

// For MSG_CC_COMMON the first body byte is logged, or -1 for an empty body. For MSG_CE_TEST_COMMON
// the event is logged, which shows 65535 when the body is short. For any other message only the
// type is logged.
void rfc2544_sub_unhandled(TEST_CTX_TYPE &ctx, const char *tag, const char *function) {
  LX_MSG_TYPE *m = rfc2544_sub_msg(ctx);
  if (msg_type(m) == MSG_CC_COMMON) {
    rfc2544_sub_log(tag, __LINE__, function, "unhandled MSG_CC_COMMON event: %d",
                    rfc2544_sub_body_length(ctx) > 0 ? m->abBody[0] : -1);
  } else if (msg_type(m) == MSG_CE_TEST_COMMON) {
    rfc2544_sub_log(tag, __LINE__, function, "unhandled MSG_CE_TEST_COMMON event: %d", rfc2544_sub_ce_event(ctx));
  } else {
    rfc2544_sub_log(tag, __LINE__, function, "unhandled message: %d, ignoring", msg_type(m));
  }
}

// The 128-bit product keeps rate * 10000 from overflowing. Adding max/2 rounds half up: rate 1 of
// max 3 gives (10000 + 1) / 3 = 3333, and rate 2 gives 6667. The result is clamped at 0xFFFF once
// rate exceeds about 6.55 times max.
uint16_t rfc2544_sub_share_of(uint64_t rate, uint64_t max) {
  if (max == 0) return 0;
  const unsigned __int128 s = (static_cast<unsigned __int128>(rate) * 10000 + max / 2) / max;
  return s > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(s);
}

void rfc2544_sub_put_rate(uint8_t *out, uint64_t rate) {
  PREFIX_STYLE_TYPE p{};
  convert_qword_to_prefix_style_bitrate(rate, &p);
  out[0] = p.bPrefix;
  put_le32(out + 1, p.dwMantissa.get());
}

// Example: 3725 s gives bytes 5 and 2 and hours 1. The cap is exactly 65535 hours, so the hour
// count always fits its 16 bits and the minutes and seconds are then 0.
void rfc2544_sub_put_seconds(uint8_t *out, uint64_t seconds) {
  if (seconds > 65535ull * 3600) seconds = 65535ull * 3600;
  out[0] = static_cast<uint8_t>(seconds % 60);
  out[1] = static_cast<uint8_t>(seconds % 3600 / 60);
  put_le16(out + 2, static_cast<uint16_t>(seconds / 3600));
}

// A stamp at or before the start counts as 0 µs. Rounding is half up: 1,500,000 µs gives 2 s and
// 1,499,999 µs gives 1 s.
uint32_t rfc2544_sub_elapsed(uint64_t stamp, uint64_t trial_start, uint64_t *us) {
  *us = stamp > trial_start ? stamp - trial_start : 0;
  const uint64_t s = (*us + RFC2544_SUB_US / 2) / RFC2544_SUB_US;
  return s > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(s);
}

// Here the hours are big-endian, unlike the little-endian hours written by
// rfc2544_sub_put_seconds. Bytes {5, 2, 0, 1} give 3600 + 120 + 5 = 3725 s.
uint32_t rfc2544_sub_seconds(const uint8_t *duration) {
  return get_be16(duration + 2) * 3600u + duration[1] * 60u + duration[0];
}

// Example: 30 s of 90 gives (3000 + 45) / 90 = 33. An elapsed time past the duration is clamped to
// 100.
uint8_t rfc2544_sub_progress(uint32_t elapsed_seconds, uint32_t duration) {
  if (duration == 0) return 100;
  const uint64_t p = (100ull * elapsed_seconds + duration / 2) / duration;
  return p > 100 ? 100 : static_cast<uint8_t>(p);
}

// Both the prefix-style rate and its share go by pointer to the validation with 10000 as the full
// share. The rate is converted again from tx afterwards, so whatever that call leaves in tx and s
// is what the caller gets.
void rfc2544_sub_tx_rate(const PKT_GEN_REPORT_TYPE &r, uint64_t max, uint64_t *rate, uint16_t *share) {
  PREFIX_STYLE_TYPE tx = r.atRate[PKT_GEN_RATE_TX_LINE];
  uint16_t s = rfc2544_sub_share_of(convert_prefix_style_bitrate_to_qword(tx), max);
  test_func_rfc2544_validate_datarate(&tx, &s, max, 10000);
  *rate = convert_prefix_style_bitrate_to_qword(tx);
  *share = s;
}

// The loop stops at the first slot the profile does not enable. Within that run, only enabled
// result slots add a size. n grows at most once per index, so it never passes TEST_FRAME_SLOTS and
// sizes cannot overflow.
uint8_t rfc2544_sub_sizes_not_tested(const RFC2544_DATA_TYPE &d, uint16_t (&sizes)[TEST_FRAME_SLOTS]) {
  uint8_t n = 0;
  for (uint8_t i = 0; i < TEST_FRAME_SLOTS && d.tProfile.a1tFrameSlot[i].boEnabled; ++i) {
    if (d.a1tSlot[i].boEnabled) sizes[n++] = d.a1tSlot[i].wFrameSize.get();
  }
  return n;
}

// Disabled slots and record indexes outside the array are skipped. When two enabled slots share a
// frame size, the first slot's record is returned.
const RFC2544_FRAME_RECORD_TYPE *rfc2544_sub_frame_record_of(const RFC2544_PROFILE_COPY_TYPE &p, uint16_t size) {
  for (const auto &slot : p.a1tFrameSlot) {
    if (!slot.boEnabled || slot.bRecord >= TEST_FRAME_SLOTS) continue;
    if (p.a1tFrame[slot.bRecord].wFrameSize.get() == size) return &p.a1tFrame[slot.bRecord];
  }
  return nullptr;
}

// The rate setting sits at an arbitrary byte offset of the profile, so it is copied out and back
// with memcpy rather than through a pointer cast. Copying it back keeps any change the lookup
// makes to the setting. A nonzero link-rate selector is passed as 1. TEST_DATARATE_UNKNOWN_TYPE
// becomes 0.
uint64_t rfc2544_sub_max_datarate(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE &d, std::size_t rate_at) {
  uint8_t *pb = reinterpret_cast<uint8_t *>(&d.tProfile);
  TEST_RATE_VALUE_TYPE setting;
  memcpy(&setting, pb + rate_at, sizeof setting);
  const uint64_t r =
      test_func_rfc2544_get_max_datarate(ctx, d.dwLinkRateSelector.get() != 0 ? 1 : 0, &setting);
  memcpy(pb + rate_at, &setting, sizeof setting);
  return r == TEST_DATARATE_UNKNOWN_TYPE ? 0 : r;
}

// In form 1 a step above max is clamped to max and written back, with a share of 10000. Otherwise
// only the share is recomputed. In any other form the rate comes from the share: max 1e9 with
// share 2500 gives (2.5e12 + 5000) / 10000 = 250,000,000, which is written back as a prefix-style
// rate.
uint64_t rfc2544_sub_step(uint8_t form, uint8_t *rate_at, uint8_t *share_at, uint64_t max) {
  PREFIX_STYLE_TYPE step{};
  if (form == 1) {
    memcpy(&step, rate_at, sizeof step);
    uint64_t s = convert_prefix_style_bitrate_to_qword(step);
    if (s > max) {
      s = max;
      convert_qword_to_prefix_style_bitrate(max, &step);
      memcpy(rate_at, &step, sizeof step);
      put_be16(share_at, 10000);
    } else {
      put_be16(share_at, rfc2544_sub_share_of(s, max));
    }
    return s;
  }
  const uint64_t s = (max * get_be16(share_at) + 5000) / 10000;
  convert_qword_to_prefix_style_bitrate(s, &step);
  memcpy(rate_at, &step, sizeof step);
  return s;
}

// The block is cleared first so that every byte the later writers leave alone is zero. The own
// IPv6 address fills bytes 25 to 40 before the control configuration adds the port MAC and the
// frame size.
void rfc2544_sub_block_base(TEST_CTX_TYPE &ctx, uint8_t (&block)[PKT_GEN_BLOCK_SIZE], RFC2544_DATA_TYPE &d,
                            uint16_t frame_size) {
  memset(block, 0, sizeof block);
  uint8_t mac[6];
  rfc2544_port_mac(ctx, d, mac);
  memcpy(block + 25, d.tOwnIpv6.abAddr, 16);
  rfc2544_set_pkt_gen_ctrl_config(ctx, block, d, mac, frame_size);
}

// Byte 80 takes the frame count as PKT_GEN_FRAMES_UNCOUNTED, and bytes 172 to 175 take three fixed
// values and the duration mode.
void rfc2544_sub_block_duration(uint8_t *block) {
  put_be32(block + 80, PKT_GEN_FRAMES_UNCOUNTED);
  block[172] = 2;
  block[173] = 5;
  block[174] = 3;
  block[175] = PKT_GEN_MODE_DURATION;
}

void rfc2544_sub_block_rate(uint8_t *block, uint64_t rate) {
  PREFIX_STYLE_TYPE r{};
  convert_qword_to_prefix_style_bitrate(rate, &r);
  memcpy(block + 88, &r, sizeof r);
}

// The state is set after sending, so the machine waits in the given starting state for the
// generator's reports.
void rfc2544_sub_send_trial(TEST_CTX_TYPE &ctx, const uint8_t (&block)[PKT_GEN_BLOCK_SIZE], ADT_SM_TYPE **sm,
                            uint32_t starting) {
  send_msg_ce_test_with_union(ctx, IPC_PKT_GEN_CTRL, EVENT_CE_TEST_PKT_GEN_CONFIG, block, PKT_GEN_BLOCK_SIZE);
  adt_sm_set_state_id(sm, starting);
}

// The call refuses only when a different record owns the slot and that record's machine exists and
// is out of state 0. An empty owner, the same record, or an idle machine lets data take over. A
// new machine is then built on data->ptSubSm with the instance's test id.
void rfc2544_sub_register(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE **owner, RFC2544_DATA_TYPE *data,
                          const ADT_SM_STATE_DEF_TYPE *states, uint32_t nof_states, const char *tag,
                          const char *function, const char *busy) {
  RFC2544_DATA_TYPE *running = *owner;
  if (running != nullptr && running != data && running->ptSubSm != nullptr &&
      adt_sm_get_state_id(&running->ptSubSm) != 0) {
    rfc2544_sub_log(tag, __LINE__, function, "%s", busy);
    return;
  }
  *owner = data;
  adt_sm_new_with_states(&data->ptSubSm, states, nof_states, ctx.ptInst->bTestId);
}

namespace {

// A sub-test's own handler also receives the state number. Without one, the generic log under the
// sub-test's tag is used.
void trial_unhandled(TEST_CTX_TYPE &ctx, const RFC2544_SUB_TRIAL_TYPE &t, const char *function, uint32_t state) {
  if (t.unhandled != nullptr) {
    t.unhandled(ctx, function, state);
  } else {
    rfc2544_sub_unhandled(ctx, t.pcTag, function);
  }
}

}  // namespace

// A status report that fails to decode, or that shows no transmitted frames yet, leaves the
// machine in STARTING to wait for the next one. started runs before the report is stored, and
// boOnly = 1 records that no running report has come since.
void rfc2544_sub_state_starting(TEST_CTX_TYPE &ctx, const RFC2544_SUB_TRIAL_TYPE &t, ADT_SM_TYPE **sm,
                                const char *function) {
  if (rfc2544_sub_aborted(ctx, sm)) return;
  if (rfc2544_sub_ce_event(ctx) == EVENT_CE_TEST_PKT_GEN_STATUS) {
    PKT_GEN_REPORT_TYPE r;
    if (!rfc2544_sub_report(ctx, &r, t.pcTag, function) || r.dwTxFrames == 0) return;
    t.started(ctx, r);
    if (t.ptStart != nullptr) {
      t.ptStart->tReport = r;
      t.ptStart->boOnly = 1;
    }
    adt_sm_set_state_id(sm, RFC2544_SUB_STATE_RUNNING);
    return;
  }
  trial_unhandled(ctx, t, function, RFC2544_SUB_STATE_STARTING);
}

// A status report clears boOnly and stays in RUNNING. A result arriving while boOnly is still 1
// means the trial had no running report, so start_only measures the stored start report before
// result runs. The machine then moves to TRAILING. An undecodable report changes nothing.
void rfc2544_sub_state_running(TEST_CTX_TYPE &ctx, const RFC2544_SUB_TRIAL_TYPE &t, ADT_SM_TYPE **sm,
                               const char *function) {
  if (rfc2544_sub_aborted(ctx, sm)) return;
  const uint16_t ev = rfc2544_sub_ce_event(ctx);
  if (ev == EVENT_CE_TEST_PKT_GEN_STATUS || ev == EVENT_CE_TEST_PKT_GEN_RESULT) {
    PKT_GEN_REPORT_TYPE r;
    if (!rfc2544_sub_report(ctx, &r, t.pcTag, function)) return;
    if (ev == EVENT_CE_TEST_PKT_GEN_STATUS) {
      if (t.ptStart != nullptr) t.ptStart->boOnly = 0;
      t.status(ctx, r);
      return;
    }
    if (t.ptStart != nullptr && t.ptStart->boOnly) {
      t.ptStart->boOnly = 0;
      t.start_only(t.ptStart->tReport);
    }
    t.result(ctx, r);
    adt_sm_set_state_id(sm, RFC2544_SUB_STATE_TRAILING);
    return;
  }
  trial_unhandled(ctx, t, function, RFC2544_SUB_STATE_RUNNING);
}

// Status and counters reports are both passed with their event so that trailing can tell them
// apart. On DONE the state is not changed here: the machine stays in TRAILING unless done moves
// it.
void rfc2544_sub_state_trailing(TEST_CTX_TYPE &ctx, const RFC2544_SUB_TRIAL_TYPE &t, ADT_SM_TYPE **sm,
                                const char *function) {
  if (rfc2544_sub_aborted(ctx, sm)) return;
  const uint16_t ev = rfc2544_sub_ce_event(ctx);
  if (ev == EVENT_CE_TEST_PKT_GEN_STATUS || ev == EVENT_CE_TEST_PKT_GEN_COUNTERS) {
    PKT_GEN_REPORT_TYPE r;
    if (!rfc2544_sub_report(ctx, &r, t.pcTag, function)) return;
    t.trailing(ctx, r, ev);
    return;
  }
  if (ev == EVENT_CE_TEST_PKT_GEN_DONE) {
    t.done(ctx);
    return;
  }
  trial_unhandled(ctx, t, function, RFC2544_SUB_STATE_TRAILING);
}
