// The traffic generator test (test type 43).
#include "test/ethernet/source/test_traffic_generator.h"

#include <cstring>

// Copies the configuration's mode, duration, frame count and extra flag into run settings; the
// duration hours are widened to 16 bits.
TRAFFICGEN_RUN_SETTINGS_TYPE trafficgen_run_settings(const TRAFFICGEN_CONFIG_TYPE &config) {
  TRAFFICGEN_RUN_SETTINGS_TYPE s;
  s.bMode = config.bTestMode;
  s.tDuration.bSeconds = config.bDurationSeconds;
  s.tDuration.bMinutes = config.bDurationMinutes;
  s.tDuration.wHours = uint16_t{config.wDurationHours};
  s.dwFrames = config.dwFrames;
  s.boExtra = config.bExtra;
  return s;
}

// Snapshot of the run's timing, report count and all four rate sums; trafficgen_store_counters
// writes the same fields back, so a snapshot taken here and stored again leaves the data
// unchanged.
TRAFFICGEN_RUN_COUNTERS_TYPE trafficgen_counters_of(const TRAFFICGEN_DATA_TYPE &data) {
  TRAFFICGEN_RUN_COUNTERS_TYPE c;
  c.qwElapsedSeconds = data.qwElapsedSeconds;
  c.qwStartTimeStamp = data.qwStartTimeStamp;
  for (int i = 0; i < 4; ++i) {
    c.aqwRateSum[i] = data.aqwRateSum[i];
  }
  c.dwReports = data.dwReports;
  return c;
}

void trafficgen_store_counters(TRAFFICGEN_DATA_TYPE *data, const TRAFFICGEN_RUN_COUNTERS_TYPE &counters) {
  data->qwElapsedSeconds = counters.qwElapsedSeconds;
  data->qwStartTimeStamp = counters.qwStartTimeStamp;
  for (int i = 0; i < 4; ++i) {
    data->aqwRateSum[i] = counters.aqwRateSum[i];
  }
  data->dwReports = counters.dwReports;
}

namespace {

// Address record offsets.
constexpr std::size_t ADDR_LAYER = 0, ADDR_MAC = 1, ADDR_VLAN_FLAG = 7, ADDR_VLAN = 8, ADDR_VALUE45 = 16,
                      ADDR_IPV4_FLAG = 17, ADDR_IPV4 = 18, ADDR_IPV6_FLAG = 22, ADDR_IPV6 = 23,
                      ADDR_MASK_FLAG = 39, ADDR_MASK = 40, ADDR_GATEWAY_FLAG = 44, ADDR_GATEWAY = 45,
                      ADDR_SOURCE_MARK = 49;
// Layers above LAYER_MAX make set_valid_flags report the record as unknown.
constexpr uint8_t LAYER_IP = 2, LAYER_MAX = 3;

// True when any of the n bytes is nonzero; n of 0 gives false. An all-zero mask or gateway counts
// as absent.
bool any(const uint8_t *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return true;
  }
  return false;
}

// The menu reads the IPv6 address as eight little-endian words.
void put_ipv6_words(uint8_t *out, const IPV6_ADDR_NUMB_TYPE &a) {
  // Swaps each byte pair, so address bytes 0x20, 0x01 are written as 0x01, 0x20 and read back as
  // the word 0x2001.
  for (std::size_t i = 0; i < 16; i += 2) {
    out[i] = a.abAddr[i + 1];
    out[i + 1] = a.abAddr[i];
  }
}

// The validity flags of an address record by its layer: the VLAN flag from layer 1, the mask and
// gateway flags from layer 2.
bool set_valid_flags(uint8_t *rec, bool gateway_from_service) {
  // Flags are cleared first, so layer 0 and an unknown layer both leave all three flags at 0.
  rec[ADDR_VLAN_FLAG] = 0;
  rec[ADDR_MASK_FLAG] = 0;
  rec[ADDR_GATEWAY_FLAG] = 0;
  const uint8_t layer = rec[ADDR_LAYER];
  if (layer == 0) return true;
  if (layer > LAYER_MAX) return false;
  // Only the first VLAN byte decides the VLAN flag.
  if (rec[ADDR_VLAN] != 0) rec[ADDR_VLAN_FLAG] = 1;
  if (layer >= LAYER_IP) {
    // The mask flag also needs the IPv4 flag, so an IPv6 record never gets it. A gateway taken
    // from the service is marked 2 instead of 1.
    if (any(rec + ADDR_MASK, 4) && rec[ADDR_IPV4_FLAG] != 0) rec[ADDR_MASK_FLAG] = 1;
    if (any(rec + ADDR_GATEWAY, 4)) rec[ADDR_GATEWAY_FLAG] = gateway_from_service ? 2 : 1;
  }
  return true;
}

}  // namespace

// Builds the source record at the start of out and the destination record one record further on.
// Returns false when either record's layer is above LAYER_MAX.
bool trafficgen_build_address_records(const TRAFFICGEN_CONFIG_TYPE &config, const uint8_t (&own_mac)[6],
                                      const IPV6_ADDR_NUMB_TYPE &own_ipv6,
                                      uint8_t (&out)[TRAFFICGEN_ADDRESSES_SIZE]) {
  // Zeroing leaves every field that is not written below, such as the destination's VLAN, mask and
  // gateway, at 0, so their flags stay 0.
  std::memset(out, 0, sizeof out);
  uint8_t *src = out;
  uint8_t *dst = out + TRAFFICGEN_ADDRESS_RECORD_SIZE;
  const bool ip = config.bLayer >= LAYER_IP;
  const bool v6 = config.bIpVersion != 0;

  src[ADDR_LAYER] = config.bLayer;
  std::memcpy(src + ADDR_MAC, own_mac, 6);
  std::memcpy(src + ADDR_VLAN, config.abVlan, sizeof config.abVlan);
  // The VLAN bytes are copied as configured, then the 16-bit values at offsets 1 and 5 are
  // rewritten little-endian: bytes 0x00, 0x64 become 0x64, 0x00.
  put_le16(src + ADDR_VLAN + 1, get_be16(config.abVlan + 1));
  put_le16(src + ADDR_VLAN + 5, get_be16(config.abVlan + 5));
  src[ADDR_VALUE45] = config.bValue45;
  if (ip && v6) {
    src[ADDR_IPV6_FLAG] = 1;
    put_ipv6_words(src + ADDR_IPV6, own_ipv6);
  } else if (ip) {
    src[ADDR_IPV4_FLAG] = 1;
    std::memcpy(src + ADDR_IPV4, config.tOwnIp.abAddr, 4);
    std::memcpy(src + ADDR_MASK, config.tMask.abAddr, 4);
    std::memcpy(src + ADDR_GATEWAY, config.tGateway.abAddr, 4);
  }
  src[ADDR_SOURCE_MARK] = 1;

  dst[ADDR_LAYER] = config.bLayer;
  std::memcpy(dst + ADDR_MAC, config.abDstMac, 6);
  if (ip && v6) {
    dst[ADDR_IPV6_FLAG] = 1;
    put_ipv6_words(dst + ADDR_IPV6, config.tDstIpv6);
  } else if (ip) {
    dst[ADDR_IPV4_FLAG] = 1;
    std::memcpy(dst + ADDR_IPV4, config.tDstIp.abAddr, 4);
  }

  // Address modes 1 and 2 mark a gateway as coming from the service.
  const bool from_service = config.bAddressMode == 1 || config.bAddressMode == 2;
  // Both records are flagged before the results are combined, so the destination gets its flags
  // even when the source layer is unknown.
  const bool known = set_valid_flags(src, from_service);
  return set_valid_flags(dst, from_service) && known;
}

// Accepts 1 to 15 characters from letters, digits, '.', '_' and '-', ended by a NUL within size
// bytes, and rejects "." and "..". On failure out is left as an empty string.
bool trafficgen_interface_name(const char *field, std::size_t size, char (&out)[16]) {
  out[0] = '\0';
  if (field == nullptr) return false;
  std::size_t n = 0;
  while (n < size && field[n] != '\0') {
    const char ch = field[n];
    const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                         ch == '.' || ch == '_' || ch == '-';
    // At n == 15 a sixteenth character would not fit with its terminator in out.
    if (!allowed || n == 15) return false;
    ++n;
  }
  if (n == 0 || n == size) return false;  // empty, or not ended within its field
  if ((n == 1 && field[0] == '.') || (n == 2 && field[0] == '.' && field[1] == '.')) return false;
  std::memcpy(out, field, n);
  out[n] = '\0';
  return true;
}

void trafficgen_fill_pkt_gen_config(uint8_t (&block)[PKT_GEN_BLOCK_SIZE], const TRAFFICGEN_CONFIG_TYPE &config,
                                    const uint8_t (&own_mac)[6], PREFIX_STYLE_TYPE link_rate,
                                    uint32_t data_path_handle) {
  block[0] = static_cast<uint8_t>(config.bLayer + 1);
  std::memcpy(block + 1, own_mac, 6);
  std::memcpy(block + 7, config.abDstMac, 6);
  put_be32(block + 13, config.bIpVersion);
  std::memcpy(block + 17, config.tOwnIp.abAddr, 4);
  std::memcpy(block + 21, config.tDstIp.abAddr, 4);
  std::memcpy(block + 41, config.tDstIpv6.abAddr, 16);
  // The low 6 bits of the traffic class go to byte 57 and the top 2 to byte 58: 0xB8 gives 0x38
  // and 2.
  block[57] = static_cast<uint8_t>(config.bTrafficClass & 0x3F);
  block[58] = static_cast<uint8_t>(config.bTrafficClass >> 6);
  put_be32(block + 59, config.dwValue80);
  block[63] = config.bValue16;
  put_be16(block + 64, config.wValue21);
  put_be16(block + 66, config.wValue33);
  std::memcpy(block + 68, config.abVlan, sizeof config.abVlan);
  block[76] = config.bValue45;
  block[77] = config.bValue36;
  put_be16(block + 78, config.wFrameSize);
  // A frame count is sent only in frames mode; every other mode sends PKT_GEN_FRAMES_UNCOUNTED.
  put_be32(block + 80, config.bTestMode == PKT_GEN_MODE_FRAMES ? uint32_t{config.dwFrames} : PKT_GEN_FRAMES_UNCOUNTED);
  // A link rate not yet reported decodes above every real rate, so the configured one stands.
  const uint64_t configured = convert_prefix_style_bitrate_to_qword(config.tBitRate);
  const uint64_t line = convert_prefix_style_bitrate_to_qword(link_rate);
  PREFIX_STYLE_TYPE rate{};
  // The lower of the configured and link rates is used.
  convert_qword_to_prefix_style_bitrate(configured < line ? configured : line, &rate);
  std::memcpy(block + 88, &rate, sizeof rate);
  // The data-path handle is written at both offset 93 and offset 167.
  put_be32(block + 93, data_path_handle);
  put_be32(block + 167, data_path_handle);
  block[172] = config.bValue35;
  block[174] = 3;
  block[175] = config.bTestMode;
  block[176] = config.bDurationSeconds;
  block[177] = config.bDurationMinutes;
  put_be16(block + 178, config.wDurationHours);
}

// Decodes the block, overrides its run values for a short fixed forerun and re-encodes it. Frames
// of 1597 bytes or more get mantissa 1000 and 10 frames; smaller ones get 100 and 50.
void trafficgen_set_forerun_values(uint8_t (&block)[PKT_GEN_BLOCK_SIZE], uint8_t layer, uint16_t frame_size) {
  PKT_GEN_RUN_TYPE run = pkt_gen_run_decode(block);
  const bool big = frame_size >= 1597;
  run.tRate.bPrefix = 2;
  run.tRate.dwMantissa = big ? 1000u : 100u;
  run.dwFrames = big ? 10u : 50u;
  run.bValue172 = 2;
  run.bValue174 = 3;
  run.bMode = PKT_GEN_MODE_FRAMES;
  run.bExtra = 0;
  run.bDurationSeconds = 5;
  run.bDurationMinutes = 0;
  run.wDurationHours = 0;
  pkt_gen_run_encode(run, block);
  // Set after encoding, as layer + 1 like byte 0.
  block[97] = static_cast<uint8_t>(layer + 1);
}

// Returns 0 when the frame size is accepted. The IPv6 minimum is checked first, so a too-small
// IPv6 frame is refused whether or not line_limit is set. The upper bound applies only under
// line_limit.
uint8_t trafficgen_frame_size_refusal(const TRAFFICGEN_CONFIG_TYPE &config, bool line_limit) {
  const bool ipv6 = config.bLayer >= LAYER_IP && config.bIpVersion != 0;
  const uint16_t size = config.wFrameSize;
  if (ipv6 && size < TRAFFICGEN_MIN_FRAME_IPV6) {
    return line_limit ? TRAFFICGEN_FRAME_IPV6_LIMITED : TRAFFICGEN_FRAME_IPV6_TOO_SMALL;
  }
  if (line_limit && size > TRAFFICGEN_MAX_FRAME_LIMITED) {
    return ipv6 ? TRAFFICGEN_FRAME_IPV6_LIMITED : TRAFFICGEN_FRAME_TOO_BIG;
  }
  return 0;
}

// ARP targets the destination itself when ip_address_is_in_same_subnet reports it is in the own
// subnet under the mask, and otherwise the gateway.
IP_ADDR_NUMB_TYPE trafficgen_arping_target(const TRAFFICGEN_CONFIG_TYPE &config) {
  return ip_address_is_in_same_subnet(&config.tOwnIp, &config.tDstIp, &config.tMask) ? config.tDstIp
                                                                                      : config.tGateway;
}
