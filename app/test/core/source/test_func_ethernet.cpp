// The shared helpers of the Ethernet benchmark tests.
#include "test/core/source/test_func_ethernet.h"

#include <cstring>

#include "base/error_report.h"
#include "common_lib/net/netsys_ops.h"
#include "test/core/source/test_ctrl.h"

namespace {

// Two-port handling applies only to this type.
constexpr uint8_t TEST_TYPE_RFC2544_TWO_PORTS = 45;
constexpr uint8_t PKT_GEN_MARKER = 0x80;
// Preamble and inter-frame gap of each frame, in bytes.
constexpr uint64_t FRAME_OVERHEAD = 20;
constexpr uint64_t VLAN_TAG_SIZE = 4;

// Each log line is prefixed with the function name and the line number.
#define ETH_LOG(format, ...) \
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "TEST %s %d: " format, __func__, __LINE__, __VA_ARGS__)

const VL_IP_INFO_TYPE &service_info(TEST_CTX_TYPE &ctx, bool second) {
  // second selects service B; otherwise service A is used.
  return second ? ctx.ptInst->tServiceInfoB : ctx.ptInst->tServiceInfoA;
}

// The receiving side's values of a port.
void fill_receiving_side(PKT_GEN_CTRL_CONFIG_TYPE *b, const TEST_ETH_PORT_SETTINGS_TYPE &p) {
  // Only the receive-side IP, value, VLAN and direction fields are set here. The receive port,
  // MACs and IPv6 are set by the caller before this call.
  b->dwRxIpVersion = p.bIpVersion;
  b->tRxFarEndIp = p.tFarEndIp;
  b->tRxOwnIp = p.tOwnIp;
  b->wRxValue64 = p.wValue64.get();
  b->wRxValue66 = p.wValue66.get();
  memcpy(b->abRxVlan, p.abVlan, sizeof b->abRxVlan);
  b->bRxValue76 = p.bValue76;
  b->dwRxDirection = p.dwDirection.get();
}

}  // namespace

bool calculate_new_avg_by_old_avg_and_current_value(uint64_t *average, uint64_t value, uint64_t count) {
  if (count == 0) {
    error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "TEST Division by 0");
    return false;
  }
  *average = (*average * (count - 1) + value + count / 2) / count;
  return true;
}

void test_func_get_mac_address_for_fpga_interface(TEST_CTX_TYPE &ctx, bool second, uint8_t mac[6]) {
  memcpy(mac, service_info(ctx, second).abMac, 6);
}

void test_func_get_mac_address_for_cpu_interface(TEST_CTX_TYPE &ctx, bool second, uint8_t mac[6], bool shifted) {
  test_func_get_mac_address_for_fpga_interface(ctx, second, mac);
  // The fourth byte wraps at 256, so 0xFE becomes 0x01.
  if (shifted) mac[3] = static_cast<uint8_t>(mac[3] + 3);
}

void test_func_swap_mac_addresses_at_cpu_interface(TEST_CTX_TYPE &ctx, bool second, const char *interface,
                                                   TEST_ETH_PORT_SETTINGS_TYPE settings) {
  // The link goes down first and comes back up in a single set call with the MAC and the address.
  // In the loop case it gets the shifted MAC and 0.0.0.0. Otherwise it gets the unshifted MAC and
  // the port's own IPv4 address.
  netsys_link_down(interface);
  uint8_t m[6];
  char mac[NETSYS_MAC_TEXT_SIZE];
  NETSYS_LINK_SET_TYPE set;
  set.eState = NETSYS_UP;
  if (settings.boLoop) {
    test_func_get_mac_address_for_cpu_interface(ctx, second, m, true);
    set.pcMac = netsys_mac_text(m, NETSYS_MAC_UPPER, mac);
    set.pcAddr = "0.0.0.0";
    netsys_link_set(interface, set);
    return;
  }
  test_func_get_mac_address_for_cpu_interface(ctx, second, m, false);
  char ip[IP_ADDR_STR_SIZE];
  ip_addr_numb_to_str(ip, &settings.tOwnIp);
  set.pcMac = netsys_mac_text(m, NETSYS_MAC_UPPER, mac);
  set.pcAddr = ip;
  netsys_link_set(interface, set);
}

uint64_t test_func_rfc2544_get_max_datarate(TEST_CTX_TYPE &ctx, uint8_t which, TEST_RATE_VALUE_TYPE *value) {
  // which 0 selects service A's first rate; any other value selects the second.
  const uint64_t line = convert_prefix_style_bitrate_to_qword(ctx.ptInst->tRatesA.a1tRate[which != 0 ? 1 : 0]);
  uint64_t configured = convert_prefix_style_bitrate_to_qword(value->tRate);
  // A configured rate above the line rate is written back as the line rate, in the share case as
  // well.
  if (line < configured) {
    convert_qword_to_prefix_style_bitrate(line, &value->tRate);
    configured = line;
  }
  switch (value->bType) {
    case TEST_RATE_ABSOLUTE:
      return configured;
    case TEST_RATE_SHARE:
      // For example, a line rate of 1,000,000,000 with share 2500 gives (1e9·2500 + 5000) / 10000
      // = 250,000,000.
      return (line * value->wShare.get() + TEST_RATE_SHARE_FULL / 2) / TEST_RATE_SHARE_FULL;
    default:
      ETH_LOG("unknown value type %d", value->bType);
      return TEST_DATARATE_UNKNOWN_TYPE;
  }
}

uint64_t test_func_rfc2544_calc_rx_bandwidth(PKT_GEN_CTRL_CONFIG_TYPE block, uint64_t rate) {
  const uint64_t tx_tags = block.abVlan[0], rx_tags = block.abRxVlan[0];
  // Equal tag counts return the rate unchanged. Otherwise the rate is scaled by the ratio of
  // on-wire frame sizes (frame, tags and 20 bytes of overhead).
  if (tx_tags == rx_tags) return rate;
  const uint64_t size = block.wFrameSize.get();
  const uint64_t factor =
      (size + VLAN_TAG_SIZE * rx_tags + FRAME_OVERHEAD) * 1000000 / (size + VLAN_TAG_SIZE * tx_tags + FRAME_OVERHEAD);
  return (rate * factor + 500000) / 1000000;
}

void test_func_rfc2544_set_pkt_gen_ctrl_config(TEST_CTX_TYPE &ctx, PKT_GEN_CTRL_CONFIG_TYPE *b,
                                               const TEST_ETH_PORT_SETTINGS_TYPE *p, uint16_t frame_size,
                                               const TEST_ETH_PORT_SETTINGS_TYPE *other) {
  // Type 45 without other is handled like a single port.
  const bool two_ports = ctx.ptInst->eTestType == TEST_TYPE_RFC2544_TWO_PORTS && other != nullptr;
  b->bPort = static_cast<uint8_t>(p->bPort + 1);
  if (two_ports) {
    // The current port sends from its own service's MAC to the other service's.
    const bool second = p->dwDirection.get() != 0;
    test_func_get_mac_address_for_fpga_interface(ctx, second, b->abSrcMac);
    test_func_get_mac_address_for_fpga_interface(ctx, !second, b->abDstMac);
  } else {
    // With one port, the source is service A's MAC and the destination is the port's far-end MAC.
    test_func_get_mac_address_for_fpga_interface(ctx, false, b->abSrcMac);
    memcpy(b->abDstMac, p->abFarEndMac, sizeof b->abDstMac);
  }
  b->dwIpVersion = p->bIpVersion;
  b->tFarEndIp = p->tFarEndIp;
  b->tOwnIp = p->tOwnIp;
  b->tIpv6 = p->tIpv6;
  // For example, traffic class 0xB8 gives low 0x38 and high 2.
  b->bTrafficClassLow = p->bTrafficClass & 0x3F;
  b->bTrafficClassHigh = static_cast<uint8_t>(p->bTrafficClass >> 6);
  b->dwValue59 = p->dwValue59.get();
  b->bValue63 = p->bValue63;
  b->wValue64 = p->wValue64.get();
  b->wValue66 = p->wValue66.get();
  memcpy(b->abVlan, p->abVlan, sizeof b->abVlan);
  b->bValue76 = p->bValue76;
  b->bMarker = PKT_GEN_MARKER;
  b->wFrameSize = frame_size;
  b->dwDirection = p->dwDirection.get();

  // With two ports, the other port receives and the MACs are swapped. With one port, the same port
  // receives with the same MAC pair.
  const TEST_ETH_PORT_SETTINGS_TYPE &rx = two_ports ? *other : *p;
  b->bRxPort = static_cast<uint8_t>(rx.bPort + 1);
  if (two_ports) {
    memcpy(b->abRxSrcMac, b->abDstMac, sizeof b->abRxSrcMac);
    memcpy(b->abRxDstMac, b->abSrcMac, sizeof b->abRxDstMac);
    // The second port's IPv6 goes to the field at 138, while a single port's IPv6 goes to 122.
    // bValue171 is 1 for two ports and is taken from the port otherwise.
    b->tRxIpv6Second = other->tIpv6;
    b->bValue171 = 1;
  } else {
    memcpy(b->abRxSrcMac, b->abSrcMac, sizeof b->abRxSrcMac);
    memcpy(b->abRxDstMac, p->abFarEndMac, sizeof b->abRxDstMac);
    b->tRxIpv6 = p->tIpv6;
    b->bValue171 = p->bValue171;
  }
  fill_receiving_side(b, rx);
}

bool test_func_rfc2544_validate_datarate(PREFIX_STYLE_TYPE *rate, uint16_t *share, uint64_t value, uint16_t limit) {
  // Below the limit nothing changes and the result is true. Otherwise rate becomes value, share is
  // capped to limit, and the result is false.
  if (*share < limit) return true;
  convert_qword_to_prefix_style_bitrate(value, rate);
  *share = limit;
  return false;
}

uint16_t test_func_rfc2544_init_frame_result_structure(TEST_FRAME_SLOT_TYPE *slots,
                                                       const TEST_FRAME_SELECTION_TYPE *selection, uint8_t count) {
  // count is capped at eight so that neither array is read past its end.
  if (count > TEST_FRAME_SLOTS) count = TEST_FRAME_SLOTS;
  uint16_t lowest = 0;
  // Every slot below count is cleared, including skipped ones. Because the walk runs downward,
  // lowest ends as the size of the enabled slot with the smallest index. For example, slots 1
  // (512) and 3 (128) give 512.
  for (int i = count - 1; i >= 0; --i) {
    memset(&slots[i], 0, sizeof slots[i]);
    const auto &sel = selection->a1tSlot[i];
    if (!sel.boEnabled) continue;
    if (sel.bEntry >= TEST_FRAME_SLOTS) {
      ETH_LOG("frame-size slot %d names entry %d, not taken", i, sel.bEntry);
      continue;
    }
    const uint16_t size = selection->a1wEntryFrameSize[sel.bEntry].get();
    if (size == 0) {
      ETH_LOG("frame-size slot %d names entry %d of frame size 0, not taken", i, sel.bEntry);
      continue;
    }
    slots[i].boEnabled = 1;
    slots[i].wFrameSize = size;
    lowest = size;
  }
  return lowest;
}

bool test_func_rfc2544_framesize_remaining(const TEST_FRAME_SLOT_TYPE *slots, uint8_t count) {
  if (count > TEST_FRAME_SLOTS) count = TEST_FRAME_SLOTS;
  for (uint8_t i = 0; i < count; ++i) {
    if (slots[i].boEnabled && !slots[i].boDone) return true;
  }
  return false;
}

uint16_t test_func_rfc2544_get_next_framesize(const TEST_FRAME_SLOT_TYPE *slots, uint8_t count) {
  if (count > TEST_FRAME_SLOTS) count = TEST_FRAME_SLOTS;
  for (uint8_t i = 0; i < count; ++i) {
    // The smallest-index slot that is enabled and not done comes first. A result of 0 means no
    // slot is left.
    if (slots[i].boEnabled && !slots[i].boDone) return slots[i].wFrameSize.get();
  }
  return 0;
}

void test_func_rfc2544_set_framesize_done(TEST_FRAME_SLOT_TYPE *slots, uint16_t frame_size) {
  // All eight slots are scanned, whatever count is. Only the first slot with that size that is not
  // done is marked, so duplicate sizes are done one at a time. An unknown size changes nothing.
  for (uint8_t i = 0; i < TEST_FRAME_SLOTS; ++i) {
    if (slots[i].wFrameSize.get() == frame_size && !slots[i].boDone) {
      slots[i].boDone = 1;
      return;
    }
  }
}

void test_func_rfc2544_convert_sec_to_timetype(TEST_TIME_TYPE *time, uint16_t seconds) {
  // For example, 3725 seconds gives 1 h 2 min 5 s.
  time->bSeconds = static_cast<uint8_t>(seconds % 60);
  time->bMinutes = static_cast<uint8_t>(seconds % 3600 / 60);
  time->wHours = static_cast<uint16_t>(seconds / 3600);
}

uint16_t test_func_rfc2544_convert_timetype_to_sec(const TEST_TIME_TYPE *time) {
  // Totals above 65535 seconds are cut to 16 bits.
  return static_cast<uint16_t>(time->wHours.get() * 3600u + time->bMinutes * 60u + time->bSeconds);
}

uint16_t test_func_get_frame_size_with_vlan_size_included(uint16_t frame_size, uint32_t tags) {
  // The tag count is the top byte of tags. For example, tags 0x02000000 with frame 64 give 72.
  return static_cast<uint16_t>(frame_size + VLAN_TAG_SIZE * (tags >> 24));
}

bool test_func_ethernet_address_set_valid_flags(TEST_ETH_ADDRESS_TYPE *a, bool ipv6_mode2) {
  // Every flag is cleared first, so layer 0 and unknown layers end with no valid flag.
  a->boMacValid = 0;
  a->bIpv4Valid = 0;
  a->bIpv6Valid = 0;
  if (a->bLayer == TEST_ADDR_LAYER_NONE) return true;
  if (a->bLayer > TEST_ADDR_LAYER_MAX) {
    ETH_LOG("unknown layer <%d>", a->bLayer);
    return false;
  }
  // IP flags apply only to layers 2 and 3. Only the first four bytes of each address are tested
  // for zero, and the MAC test checks only its first byte.
  if (a->bLayer > TEST_ADDR_LAYER_MAC) {
    const uint8_t *v4 = a->tIpv4.abAddr;
    if ((v4[0] | v4[1] | v4[2] | v4[3]) != 0 && a->bIpv4Setting != 0) a->bIpv4Valid = a->bIpv4Setting;
    const uint8_t *v6 = a->tIpv6.abAddr;
    if ((v6[0] | v6[1] | v6[2] | v6[3]) != 0) a->bIpv6Valid = ipv6_mode2 ? 2 : 1;
  }
  if (a->abMac[0] != 0) a->boMacValid = 1;
  return true;
}

void test_func_send_forerun_ind_to_menu(TEST_CTX_TYPE &ctx, uint8_t state, uint8_t value, uint8_t flag) {
  // Twelve bytes are sent: the three given values, with the rest zero.
  uint8_t data[12] = {state, value, flag};
  send_msg_mc_test_with_union(ctx, TEST_RECORD_FORERUN, data, sizeof data);
}

uint8_t test_func_get_next_port_from_priority_list(uint8_t current, const uint8_t *list) {
  const auto selected = [list](unsigned entry) { return list[TEST_PORT_LIST_AT + 2 * entry + 1] == 1; };
  // The search starts after current and then wraps from entry 0, so current itself is found only
  // on the wrap. For example, with entries 2 and 5 selected and current 5, the result is 2. When
  // no entry is selected, the result is 0 and a log line is written.
  for (unsigned e = current + 1u; e < TEST_PORT_LIST_ENTRIES; ++e) {
    if (selected(e)) return static_cast<uint8_t>(e);
  }
  for (unsigned e = 0; e < TEST_PORT_LIST_ENTRIES; ++e) {
    if (selected(e)) return static_cast<uint8_t>(e);
  }
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "TEST %s no selected port found!", __func__);
  return 0;
}
