// The RFC 2544 records, the start checks and the blocks built from a test record.
#include "test/ethernet/source/rfc2544_records.h"

#include <cstring>

#include "base/error_report.h"
#include "test/core/source/test_ctrl.h"
#include "test/ethernet/source/test_rfc2544_framelossrate.h"
#include "test/ethernet/source/test_rfc2544_latency.h"
#include "test/ethernet/source/test_rfc2544_throughput.h"

namespace {

// Written to block byte 77 of every configuration block built here.
constexpr uint8_t PKT_GEN_MARKER = 0x80;

bool all_zero(const uint8_t *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Eight u16 of an IPv6 address (network order) little-endian.
void put_ipv6_le(uint8_t *out, const IPV6_ADDR_NUMB_TYPE &a) {
  for (int i = 0; i < 8; ++i) {
    // Each pair is swapped: address bytes 0x20 0x01 become out bytes 0x01 0x20.
    out[2 * i] = a.abAddr[2 * i + 1];
    out[2 * i + 1] = a.abAddr[2 * i];
  }
}

// The valid flags of one 50-byte address record: VLAN at 7 (from 8), netmask at 39 (from 40..43 and
// the IPv4 flag at 17), gateway at 44 (from 45..48; 2 with mode2).
void set_valid_flags(uint8_t *r, bool mode2) {
  // The flags are cleared first. A record of layer 0 or above 3 therefore leaves all three at 0,
  // and a layer-1 record can only get the VLAN flag.
  r[7] = 0;
  r[39] = 0;
  r[44] = 0;
  const uint8_t layer = r[0];
  if (layer == 0 || layer > 3) return;
  if (r[8] != 0) r[7] = 1;
  if (layer < 2) return;
  // The netmask flag needs both a non-zero netmask and the IPv4 flag; the gateway flag only needs
  // a non-zero gateway.
  if (!all_zero(r + 40, 4) && r[17] != 0) r[39] = 1;
  if (!all_zero(r + 45, 4)) r[44] = mode2 ? 2 : 1;
}

bool limited_ipv6(const RFC2544_PROFILE_COPY_TYPE &p) { return p.bLayer >= 2 && p.bIpVersion != 0; }

bool enabled_kind(const RFC2544_PROFILE_COPY_TYPE &p, uint8_t kind) {
  for (const auto &slot : p.a1tTestSlot) {
    if (slot.boEnabled && slot.bKind == kind) return true;
  }
  return false;
}

// Latency enabled without throughput while latency takes its rate from the throughput result.
bool latency_needs_throughput(const RFC2544_PROFILE_COPY_TYPE &p) {
  return p.bLatencyRateSource == RFC2544_LATENCY_FROM_THROUGHPUT && enabled_kind(p, RFC2544_KIND_LATENCY) &&
         !enabled_kind(p, RFC2544_KIND_THROUGHPUT);
}

// The frame size of the last frame-size slot the sub-tests take (0 when they take none). Which
// slots they take is their start-up's answer: it passes over an enabled slot that names no record
// or a record of frame size 0, so such a slot after a large frame size does not hide it.
uint16_t last_frame_size(const RFC2544_PROFILE_COPY_TYPE &p) {
  // The slots are filled by the same start-up routine the sub-tests use and searched from the last
  // slot down, so the first enabled slot found is the last one taken.
  TEST_FRAME_SLOT_TYPE slots[TEST_FRAME_SLOTS];
  const TEST_FRAME_SELECTION_TYPE sel = rfc2544_frame_selection(p);
  test_func_rfc2544_init_frame_result_structure(slots, &sel, TEST_FRAME_SLOTS);
  for (int i = TEST_FRAME_SLOTS - 1; i >= 0; --i) {
    if (slots[i].boEnabled) return slots[i].wFrameSize.get();
  }
  return 0;
}

// The port's IPv6 address in the two-port test: port A's own (its internal service's), port B's the
// IPv6 field of its profile.
const IPV6_ADDR_NUMB_TYPE &port_ipv6(const RFC2544_DATA_TYPE &d) {
  // A selector of 0 marks port A.
  return d.dwLinkRateSelector.get() == 0 ? d.tOwnIpv6 : d.tProfile.tFarEndIpv6;
}

// Two ports: the frames go from the record's port to the other port, which is the receiving side.
void set_two_port_sides(TEST_CTX_TYPE &ctx, uint8_t (&b)[PKT_GEN_BLOCK_SIZE], const RFC2544_DATA_TYPE &d,
                        const uint8_t (&own_mac)[6]) {
  // Runs after the one-port fields are written. It overwrites the far-end and receiving-side
  // fields with the other port's data: its MAC from the FPGA interface its selector picks, its
  // IPv4 and IPv6 addresses, its layer, VLAN and selector.
  const RFC2544_DATA_TYPE &o = *d.ptOther;
  const RFC2544_PROFILE_COPY_TYPE &p = d.tProfile;
  const RFC2544_PROFILE_COPY_TYPE &q = o.tProfile;
  uint8_t other_mac[6];
  test_func_get_mac_address_for_fpga_interface(ctx, o.dwLinkRateSelector.get() != 0, other_mac);
  std::memcpy(b + 7, other_mac, 6);
  std::memcpy(b + 17, p.tOwnIp.abAddr, 4);
  std::memcpy(b + 21, q.tOwnIp.abAddr, 4);
  std::memcpy(b + 41, port_ipv6(o).abAddr, 16);
  b[97] = static_cast<uint8_t>(q.bLayer + 1);
  std::memcpy(b + 98, other_mac, 6);
  std::memcpy(b + 104, own_mac, 6);
  put_be32(b + 110, q.bIpVersion);
  std::memcpy(b + 114, q.tOwnIp.abAddr, 4);
  std::memcpy(b + 118, p.tOwnIp.abAddr, 4);
  std::memcpy(b + 138, port_ipv6(d).abAddr, 16);
  put_be16(b + 154, q.a1wValue108[0].get());
  put_be16(b + 156, q.a1wValue108[1].get());
  std::memcpy(b + 158, q.abVlan, sizeof q.abVlan);
  b[166] = q.bValue22;
  put_be32(b + 167, o.dwLinkRateSelector.get());
}

}  // namespace

// Indexed by sub-test kind and walked in index order by rfc2544_sub_test_register_next, so this
// order is the order in which the sub-tests run; a null entry is skipped with a log line.
RFC2544_SUB_TEST_REGISTER_TYPE a1fpRfc2544SubTest[RFC2544_NOF_KINDS] = {reg_rfc2544_throughput_state_machine,
                                                                    reg_rfc2544_latency_state_machine,
                                                                    reg_rfc2544_framelossrate_state_machine};
const char *const a1pcRfc2544SubTestName[RFC2544_NOF_KINDS] = {"throughput", "latency", "frame loss rate"};

TEST_FRAME_SELECTION_TYPE rfc2544_frame_selection(const RFC2544_PROFILE_COPY_TYPE &profile) {
  // Slot i gets the record index and enabled flag of profile slot i, while entry i gets the frame
  // size of profile record i.
  TEST_FRAME_SELECTION_TYPE s{};
  for (uint8_t i = 0; i < TEST_FRAME_SLOTS; ++i) {
    s.a1tSlot[i].bEntry = profile.a1tFrameSlot[i].bRecord;
    s.a1tSlot[i].boEnabled = profile.a1tFrameSlot[i].boEnabled;
    s.a1wEntryFrameSize[i] = profile.a1tFrame[i].wFrameSize.get();
  }
  return s;
}

RFC2544_START_CHECK_TYPE rfc2544_pending_sub_tests(const RFC2544_PROFILE_COPY_TYPE &p) {
  RFC2544_START_CHECK_TYPE c;
  for (const auto &slot : p.a1tTestSlot) {
    if (!slot.boEnabled) continue;
    switch (slot.bKind) {
      case RFC2544_KIND_THROUGHPUT:
        c.a1boPending[RFC2544_KIND_THROUGHPUT] = 1;
        break;
      case RFC2544_KIND_LATENCY:
        c.a1boPending[RFC2544_KIND_LATENCY] = 1;
        // The latency then measures at a share of the throughput result.
        if (p.bLatencyRateSource == RFC2544_LATENCY_FROM_THROUGHPUT) c.a1boPending[RFC2544_KIND_THROUGHPUT] = 1;
        break;
      case RFC2544_KIND_FRAMELOSS:
        c.a1boPending[RFC2544_KIND_FRAMELOSS] = 1;
        break;
      default:
        // An unknown kind is listed and does not count as pending.
        c.a1bUnsupportedKind[c.bUnsupported++] = slot.bKind;
        break;
    }
  }
  // With nothing pending, the frame-size check is skipped and boNoFrameSize stays unset.
  if (!c.a1boPending[0] && !c.a1boPending[1] && !c.a1boPending[2]) {
    c.bError = RFC2544_ERROR_NO_TEST;
    return c;
  }
  // Without a frame size a sub-test would send frames of size 0 until the watchdog ends the test.
  // Whether there is one is the sub-tests' own start-up's answer: it passes over the slots that name
  // no record or a record of frame size 0.
  TEST_FRAME_SLOT_TYPE slots[TEST_FRAME_SLOTS];
  const TEST_FRAME_SELECTION_TYPE sel = rfc2544_frame_selection(p);
  // A return of 0 means no slot was taken; the pending flags are kept along with the error.
  if (test_func_rfc2544_init_frame_result_structure(slots, &sel, TEST_FRAME_SLOTS) == 0) {
    c.bError = RFC2544_ERROR_NO_TEST;
    c.boNoFrameSize = 1;
  }
  return c;
}

RFC2544_START_CHECK_TYPE rfc2544_zero_step_refusal(uint8_t detail) {
  // boNormalExited is 0 here, as for the latency refusal of rfc2544_check_profile.
  RFC2544_START_CHECK_TYPE c;
  c.bError = RFC2544_ERROR_REFUSED;
  c.boNormalExited = 0;
  c.bDetail = detail;
  return c;
}

RFC2544_START_CHECK_TYPE rfc2544_check_profile(const RFC2544_PROFILE_COPY_TYPE &p, bool limit) {
  // Runs its checks in order and the first failure decides: pending sub-tests and a frame size,
  // then the IPv6 minimum, then (with limit) the largest frame size in use, then the latency rate
  // source.
  RFC2544_START_CHECK_TYPE c = rfc2544_pending_sub_tests(p);
  if (c.bError != 0) return c;
  const bool ipv6 = limited_ipv6(p);
  // Only record 0's frame size is compared with the IPv6 minimum. For example, an IPv6 profile
  // whose record 0 is too small gets RFC2544_DETAIL_IPV6_LIMITED with limit and
  // RFC2544_DETAIL_IPV6_TOO_SMALL without it.
  if (ipv6 && p.a1tFrame[0].wFrameSize.get() < RFC2544_MIN_FRAME_IPV6) {
    c.bError = RFC2544_ERROR_REFUSED;
    c.boNormalExited = 1;
    c.bDetail = limit ? RFC2544_DETAIL_IPV6_LIMITED : RFC2544_DETAIL_IPV6_TOO_SMALL;
  } else if (limit && last_frame_size(p) > RFC2544_MAX_FRAME_LIMITED) {
    c.bError = RFC2544_ERROR_REFUSED;
    c.boNormalExited = 1;
    c.bDetail = ipv6 ? RFC2544_DETAIL_IPV6_LIMITED : RFC2544_DETAIL_TOO_BIG;
  }
  if (c.bError == 0 && latency_needs_throughput(p)) {
    c.bError = RFC2544_ERROR_REFUSED;
    c.boNormalExited = 0;
    c.bDetail = RFC2544_DETAIL_LATENCY_SOURCE;
  }
  return c;
}

RFC2544_START_CHECK_TYPE rfc2544_2p_check_profiles(const RFC2544_PROFILE_COPY_TYPE &a,
                                                   const RFC2544_PROFILE_COPY_TYPE &b) {
  RFC2544_START_CHECK_TYPE c;
  auto refuse = [&c](uint8_t detail, uint8_t normal) {
    c.bError = RFC2544_ERROR_REFUSED;
    c.bDetail = detail;
    c.boNormalExited = normal;
    return c;
  };
  // Both ports' IP version and address byte are checked only when port A is at layer 2 or above;
  // below that, port B's values pass unchecked.
  if (a.bLayer >= 2) {
    const bool bad_a = a.bIpVersion != 0 || a.bAddressByte != 0;
    const bool bad_b = b.bIpVersion != 0 || b.bAddressByte != 0;
    if (bad_a || bad_b) {
      return refuse(bad_a && bad_b ? RFC2544_2P_DETAIL_IP_BOTH : bad_a ? RFC2544_2P_DETAIL_IP_A : RFC2544_2P_DETAIL_IP_B,
                    0);
    }
  }
  const bool big_a = last_frame_size(a) > RFC2544_2P_MAX_FRAME;
  const bool big_b = last_frame_size(b) > RFC2544_2P_MAX_FRAME;
  // The detail for too large frames is 4 when only A exceeds the maximum, 5 when only B does and 6
  // when both do; 8 and 9 replace 5 and 6 when B uses IPv6 at the IP layers.
  if (big_a || big_b) {
    const bool ipv6_b = limited_ipv6(b);
    if (!big_b) return refuse(4, 1);
    if (!big_a) return refuse(ipv6_b ? 8 : 5, 1);
    return refuse(ipv6_b ? 9 : 6, 1);
  }
  // Bit 0 stands for port A and bit 1 for port B, giving detail 1, 2 or 3.
  const uint8_t latency = (latency_needs_throughput(a) ? 1 : 0) | (latency_needs_throughput(b) ? 2 : 0);
  if (latency != 0) return refuse(latency, 0);
  return c;
}

uint32_t rfc2544_service_timer_seconds(const RFC2544_PROFILE_COPY_TYPE &p) {
  // For example, layer 2 with IPv4 and address mode 1 gives 22 seconds, while the same profile
  // with IPv6 gives 40 because the version is tested first.
  if (p.bLayer < 2) return 15;
  // A service on IPv6 (and any other version above IPv4) may take long; never unguarded.
  if (p.bIpVersion >= 1) return 40;
  if (p.bAddressByte == 1 || p.bAddressMode == 1 || p.bAddressMode == 2) return 22;
  return 15;
}

void rfc2544_max_rate_record(uint64_t rate, uint8_t (&out)[RFC2544_MAX_RATE_DATA]) {
  PREFIX_STYLE_TYPE r{};
  convert_qword_to_prefix_style_bitrate(rate, &r);
  // Six bytes: 0, the prefix, then the mantissa little-endian.
  out[0] = 0;
  out[1] = r.bPrefix;
  put_le32(out + 2, r.dwMantissa.get());
}

void rfc2544_address_record(const RFC2544_PROFILE_COPY_TYPE &p, const uint8_t (&own_mac)[6],
                            const IPV6_ADDR_NUMB_TYPE &own_ipv6, uint8_t (&out)[RFC2544_ADDRESSES_DATA]) {
  // Builds two 50-byte records, the own one at offset 0 and the far-end one at offset 50. The
  // whole buffer is zeroed first, so every byte not written below stays 0.
  std::memset(out, 0, sizeof out);
  uint8_t *own = out;
  uint8_t *far = out + 50;
  const bool ipv4 = p.bLayer >= 2 && p.bIpVersion == 0;
  const bool ipv6 = p.bLayer >= 2 && p.bIpVersion != 0;
  own[0] = p.bLayer;
  std::memcpy(own + 1, own_mac, 6);
  std::memcpy(own + 8, p.abVlan, sizeof p.abVlan);
  // The VLAN block is copied as is from byte 8; then the big-endian words at VLAN bytes 1 and 5
  // are rewritten little-endian at record bytes 9 and 13.
  put_le16(own + 9, get_be16(p.abVlan + 1));
  put_le16(own + 13, get_be16(p.abVlan + 5));
  own[16] = p.bValue22;
  own[17] = ipv4 ? 1 : 0;
  if (ipv4) std::memcpy(own + 18, p.tOwnIp.abAddr, 4);
  own[22] = ipv6 ? 1 : 0;
  if (ipv6) put_ipv6_le(own + 23, own_ipv6);
  if (ipv4) {
    std::memcpy(own + 40, p.tNetmask.abAddr, 4);
    std::memcpy(own + 45, p.tGateway.abAddr, 4);
  }
  own[49] = 1;
  // The far-end record gets only layer, MAC and addresses, so set_valid_flags leaves its VLAN,
  // netmask and gateway flags at 0.
  far[0] = p.bLayer;
  std::memcpy(far + 1, p.abFarEndMac, 6);
  far[17] = own[17];
  if (ipv4) std::memcpy(far + 18, p.tFarEndIp.abAddr, 4);
  far[22] = own[22];
  if (ipv6) put_ipv6_le(far + 23, p.tFarEndIpv6);
  // Address modes 1 and 2 make a valid gateway flag 2 instead of 1.
  const bool mode2 = p.bAddressMode == 1 || p.bAddressMode == 2;
  set_valid_flags(own, mode2);
  set_valid_flags(far, mode2);
}

void rfc2544_2p_address_record(const RFC2544_DATA_TYPE &a, const RFC2544_DATA_TYPE &b, const uint8_t (&mac_a)[6],
                               const uint8_t (&mac_b)[6], uint8_t (&out)[RFC2544_ADDRESSES_DATA]) {
  std::memset(out, 0, sizeof out);
  const RFC2544_DATA_TYPE *port[2] = {&a, &b};
  const uint8_t *mac[2] = {mac_a, mac_b};
  for (int i = 0; i < 2; ++i) {
    const RFC2544_PROFILE_COPY_TYPE &p = port[i]->tProfile;
    // Port A's record is at offset 0 and port B's at 50. Both are filled the same way except for
    // the VLAN block, the IPv6 source and byte 49.
    uint8_t *r = out + 50 * i;
    const bool ipv4 = p.bLayer >= 2 && p.bIpVersion == 0;
    const bool ipv6 = p.bLayer >= 2 && p.bIpVersion != 0;
    r[0] = p.bLayer;
    std::memcpy(r + 1, mac[i], 6);
    // Port B's VLAN block only with IPv4 at the IP layers; port A's always.
    if (i == 0 || ipv4) {
      std::memcpy(r + 8, p.abVlan, sizeof p.abVlan);
      put_le16(r + 9, get_be16(p.abVlan + 1));
      put_le16(r + 13, get_be16(p.abVlan + 5));
      r[16] = p.bValue22;
    }
    r[17] = ipv4 ? 1 : 0;
    if (ipv4) {
      std::memcpy(r + 18, p.tOwnIp.abAddr, 4);
      std::memcpy(r + 40, p.tNetmask.abAddr, 4);
      std::memcpy(r + 45, p.tGateway.abAddr, 4);
    }
    r[22] = ipv6 ? 1 : 0;
    // Port A takes the IPv6 address of its own data and port B the far-end IPv6 field of its
    // profile, as port_ipv6 does.
    if (ipv6) put_ipv6_le(r + 23, i == 0 ? a.tOwnIpv6 : p.tFarEndIpv6);
    if (i == 0) r[49] = 1;
    // mode2 is false for both ports, so a valid gateway flag is always 1 here.
    set_valid_flags(r, false);
  }
  // Port B's record ends with its gateway (byte 48).
}

void rfc2544_port_mac(TEST_CTX_TYPE &ctx, const RFC2544_DATA_TYPE &d, uint8_t (&mac)[6]) {
  // One port sends from the first FPGA interface whatever link rate its data-path handle selects.
  test_func_get_mac_address_for_fpga_interface(ctx, d.ptOther != nullptr && d.dwLinkRateSelector.get() != 0, mac);
}

void rfc2544_set_pkt_gen_ctrl_config(TEST_CTX_TYPE &ctx, uint8_t (&b)[PKT_GEN_BLOCK_SIZE], const RFC2544_DATA_TYPE &d,
                                     const uint8_t (&own_mac)[6], uint16_t frame_size) {
  // Fills the sending side at bytes 0..96 and the receiving side at 97..170 from this port's
  // profile, then byte 171. Bytes not written here keep the caller's values.
  const RFC2544_PROFILE_COPY_TYPE &p = d.tProfile;
  const uint32_t handle = d.dwDataPathHandle.get();
  // The sending side.
  b[0] = static_cast<uint8_t>(p.bLayer + 1);
  std::memcpy(b + 1, own_mac, 6);
  std::memcpy(b + 7, p.abFarEndMac, 6);
  put_be32(b + 13, p.bIpVersion);
  std::memcpy(b + 17, p.tOwnIp.abAddr, 4);
  std::memcpy(b + 21, p.tFarEndIp.abAddr, 4);
  std::memcpy(b + 41, p.tFarEndIpv6.abAddr, 16);
  // The traffic class is split: its low 6 bits go to byte 57 and its top 2 bits to byte 58, so
  // 0xB8 gives 0x38 and 2.
  b[57] = static_cast<uint8_t>(p.bTrafficClass & 0x3F);
  b[58] = static_cast<uint8_t>(p.bTrafficClass >> 6);
  put_be32(b + 59, p.dwValue70.get());
  b[63] = p.bValue60;
  put_be16(b + 64, p.a1wValue108[0].get());
  put_be16(b + 66, p.a1wValue108[1].get());
  std::memcpy(b + 68, p.abVlan, sizeof p.abVlan);
  b[76] = p.bValue22;
  b[77] = PKT_GEN_MARKER;
  put_be16(b + 78, frame_size);
  put_be32(b + 93, handle);
  // The receiving side: the same port, the frames coming back from the far end.
  b[97] = b[0];
  std::memcpy(b + 98, own_mac, 6);
  std::memcpy(b + 104, p.abFarEndMac, 6);
  put_be32(b + 110, p.bIpVersion);
  std::memcpy(b + 114, p.tOwnIp.abAddr, 4);
  std::memcpy(b + 118, p.tFarEndIp.abAddr, 4);
  std::memcpy(b + 138, p.tFarEndIpv6.abAddr, 16);
  put_be16(b + 154, p.a1wValue108[0].get());
  put_be16(b + 156, p.a1wValue108[1].get());
  std::memcpy(b + 158, p.abVlan, sizeof p.abVlan);
  b[166] = p.bValue22;
  put_be32(b + 167, handle);
  b[171] = 1;
  // For two ports this call must stay last, because set_two_port_sides overwrites far-end and
  // receiving-side fields written above.
  if (d.ptOther != nullptr) set_two_port_sides(ctx, b, d, own_mac);
}

void rfc2544_set_forerun_values(uint8_t (&block)[PKT_GEN_BLOCK_SIZE]) {
  // Going through decode and encode changes only the run fields and keeps the other bytes. Byte
  // 173 is not part of PKT_GEN_RUN_TYPE, so it is cleared separately.
  PKT_GEN_RUN_TYPE run = pkt_gen_run_decode(block);
  run.wFrameSize = RFC2544_FORERUN_FRAME_SIZE;
  run.dwFrames = RFC2544_FORERUN_FRAMES;
  run.tRate.bPrefix = 2;  // 100 kbit/s
  run.tRate.dwMantissa = 100u;
  run.bValue172 = 2;
  run.bValue174 = 3;
  run.bMode = PKT_GEN_MODE_FRAMES;
  run.bDurationSeconds = 5;
  run.bDurationMinutes = 0;
  run.wDurationHours = 0;
  pkt_gen_run_encode(run, block);
  block[173] = 0;
}

IP_ADDR_NUMB_TYPE rfc2544_arping_target(const RFC2544_PROFILE_COPY_TYPE &p) {
  bool same_subnet = true;
  for (int i = 0; i < 4; ++i) {
    const uint8_t host = static_cast<uint8_t>(~p.tNetmask.abAddr[i]);
    // Compares the own and far-end addresses with the host bits set. For a netmask byte 0xF0, own
    // 0x12 and far 0x1E both give 0x1F and match; any mismatching byte sends arping to the gateway
    // instead.
    if ((p.tOwnIp.abAddr[i] | host) != (p.tFarEndIp.abAddr[i] | host)) same_subnet = false;
  }
  return same_subnet ? p.tFarEndIp : p.tGateway;
}

void rfc2544_sub_test_free(RFC2544_DATA_TYPE *d) {
  // When no sub-test is held this only resets the pointer, so repeated calls do no harm.
  if (d->ptSubSm != nullptr) adt_sm_free(&d->ptSubSm);
  d->ptSubSm = nullptr;
}

bool rfc2544_sub_test_register_next(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE *d) {
  rfc2544_sub_test_free(d);
  for (uint8_t kind = 0; kind < RFC2544_NOF_KINDS; ++kind) {
    if (!d->a1boPending[kind]) continue;
    // The pending flag is cleared before registering, so each kind is tried at most once, even
    // when its registration fails.
    d->a1boPending[kind] = 0;
    if (a1fpRfc2544SubTest[kind] == nullptr) {
      error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT,
                   "RFC2544 %s: the %s sub-test is not available, skipped", __func__, a1pcRfc2544SubTestName[kind]);
      continue;
    }
    a1fpRfc2544SubTest[kind](ctx, d);
    // A registration that leaves ptSubSm null moves on to the next pending kind.
    if (d->ptSubSm != nullptr) return true;
  }
  return false;
}

uint32_t rfc2544_sub_test_state(RFC2544_DATA_TYPE *d) {
  // Callers treat state 0 as no running sub-test.
  return d->ptSubSm != nullptr ? adt_sm_get_state_id(&d->ptSubSm) : 0;
}

void rfc2544_sub_test_exec(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE *d) {
  if (d->ptSubSm != nullptr) adt_sm_exec_state_with(&d->ptSubSm, &ctx);
}

bool rfc2544_sub_test_start_next(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE *d, uint16_t timer, uint32_t seconds) {
  // A sub-test that ends within its first step (state 0) is passed over, and the next pending one
  // is started, each with a fresh timer.
  while (rfc2544_sub_test_register_next(ctx, d)) {
    start_test_ctrl_timer(ctx, timer, seconds);
    rfc2544_sub_test_exec(ctx, d);
    if (rfc2544_sub_test_state(d) != 0) return true;
  }
  // With no sub-test left, the timer is stopped and the last state machine is freed.
  stop_test_ctrl_timer(ctx);
  rfc2544_sub_test_free(d);
  return false;
}

bool rfc2544_sub_test_pass(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE *d, uint16_t timer, uint32_t seconds) {
  // The timer guards one step at a time: it is stopped before the step and restarted only when the
  // sub-test goes on.
  stop_test_ctrl_timer(ctx);
  rfc2544_sub_test_exec(ctx, d);
  if (rfc2544_sub_test_state(d) != 0) {
    start_test_ctrl_timer(ctx, timer, seconds);
    return true;
  }
  // The current sub-test ended in this step, so the next pending one is started in the same call.
  return rfc2544_sub_test_start_next(ctx, d, timer, seconds);
}
