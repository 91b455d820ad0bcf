// The RFC 2544 records and the pure functions over them: the profile as the menu fills it, the
// start checks, the guard of the internal service, records 61 and 76, the generator's forerun
// block, arping's target and the order in which sub-tests are started.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common_lib/configuration/source/configuration.h"
#include "kerdosem/source/messages.h"
#include "menusim/conf_encoder.h"
#include "test/core/source/test_ctrl.h"
#include "test/ethernet/source/rfc2544_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

// IPv4 addresses are stored first octet last: ip(192, 0, 2, 1) holds {1, 2, 0, 192}.
IP_ADDR_NUMB_TYPE ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {{d, c, b, a}}; }

// The menu's items of a profile, encoded by the menu simulator's own encoder, applied as main_ctrl
// applies them: the bytes of the store's profile are the fields this test names, each where the
// tests read it (multi-byte values turned big-endian, addresses as stored).
TEST(Rfc2544Profile, MenuItemsLandOnTheNamedFields) {
  // Each item is one menu line for record 75 of profile index 7; sig picks a part of the profile,
  // and each further word places a typed value at a byte offset within that part, as the expected
  // fields below show.
  const std::vector<std::vector<std::string>> items = {
      {"75", "index=7", "sig=0", "u8@0=2", "u8@1=0", "u8@2=1", "u8@3=1", "u8@4=1", "u8@5=2"},
      {"75", "index=7", "sig=1", "hex@0=0A0B0C0D0E0F", "u8@7=1", "u16@8=0x1234", "u16@12=0x5678", "u8@15=9",
       "u16@17=0xABCD"},
      {"75", "index=7", "sig=2", "u8@1=1", "ip@2=198.51.100.2", "ip@6=192.0.2.1", "u16@10=0x2001", "u16@12=0x0DB8",
       "u16@24=0x0002", "ip@26=255.255.255.0", "ip@30=192.0.2.254", "u8@34=7", "u8@35=1", "u8@43=0xC5",
       "u32@44=0x01020304", "u8@48=1", "u8@49=2", "u16@80=0x1111"},
      {"75", "index=7", "sig=3", "u16@0=0x2222", "u16@2=0x3333"},
      {"75", "index=7", "sig=4", "u8@0=0", "u8@1=1", "u8@2=1", "u8@3=1"},
      {"75", "index=7", "sig=5", "u16@0=64", "u8@2=2", "u32@3=100000", "u16@31=1518"},
      {"75", "index=7", "sig=7", "u8@1=0", "u8@2=2", "u32@3=100000", "u16@7=10000"},
      {"75", "index=7", "sig=8", "u8@0=2"},
  };
  menusim::ConfList list;
  for (const auto &words : items) {
    std::vector<uint8_t> item;
    std::string err;
    // Every item must encode; on failure the encoder's error text is printed.
    ASSERT_TRUE(menusim::encode_item(words, &item, &err)) << err;
    list.items.push_back(item);
  }
  const Bytes body = menusim::list_body(list);
  // The list body travels in a configuration message as main_ctrl would receive it; the store is
  // zeroed first, so every profile byte that no item sets must read 0 in the comparison.
  LX_MSG_TYPE *m = create_msg(MSG_MC_CONFIGURATION, static_cast<uint16_t>(body.size()));
  ASSERT_NE(m, nullptr);
  memcpy(m->abBody, body.data(), body.size());
  auto store = std::make_unique<ALL_CONF_TYPE>();
  memset(store.get(), 0, sizeof *store);
  // One applied item is expected for each line of items, eight here.
  EXPECT_EQ(set_received_configuration(IPC_MAIN_CTRL, m, store.get()), items.size());
  release_msg(&m);

  // sig 0 byte 0 is the layer and the pairs after it are the test slots (kind, enabled): bytes
  // 1..2 give slot 0 {0, 1}, bytes 3..4 give slot 1 {1, 1}, and byte 5 gives slot 2 kind 2, whose
  // unset enable byte stays 0.
  RFC2544_PROFILE_COPY_TYPE want{};
  want.bLayer = 2;
  want.a1tTestSlot[0] = {0, 1};
  want.a1tTestSlot[1] = {1, 1};
  want.a1tTestSlot[2] = {2, 0};
  memcpy(want.abFarEndMac, "\x0A\x0B\x0C\x0D\x0E\x0F", 6);
  want.abVlan[0] = 1;
  // sig 1's words at 8 and 12 follow the flag byte at 7, so they land big-endian at abVlan + 1 and
  // abVlan + 5.
  put_be16(want.abVlan + 1, 0x1234);
  put_be16(want.abVlan + 5, 0x5678);
  want.bValue22 = 9;
  want.wValue24 = 0xABCD;
  want.bAddressByte = 1;
  want.tFarEndIp = ip(198, 51, 100, 2);
  want.tOwnIp = ip(192, 0, 2, 1);
  // sig 2's words at 10, 12 and 24 span the 16-byte far-end IPv6 address: 0x2001 and 0x0DB8 open
  // it and 0x0002 is its last word, with zeros between.
  const uint8_t v6[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  memcpy(want.tFarEndIpv6.abAddr, v6, 16);
  want.tNetmask = ip(255, 255, 255, 0);
  want.tGateway = ip(192, 0, 2, 254);
  want.bValue60 = 7;
  want.boArp = 1;
  want.bTrafficClass = 0xC5;
  want.dwValue70 = 0x01020304;
  want.boNdp = 1;
  want.bAddressMode = 2;
  // sig 2's word at 80 lands at profile byte 106 and is written through the raw bytes of want.
  put_be16(reinterpret_cast<uint8_t *>(&want) + 106, 0x1111);
  want.a1wValue108[0] = 0x2222;
  want.a1wValue108[1] = 0x3333;
  want.a1tFrameSlot[0] = {0, 1};
  want.a1tFrameSlot[1] = {1, 1};
  want.a1tFrame[0].wFrameSize = 64;
  want.a1tFrame[0].tTpRate.bPrefix = 2;
  want.a1tFrame[0].tTpRate.dwMantissa = 100000;
  want.a1tFrame[1].wFrameSize = 1518;
  want.tMaxRate.bType = TEST_RATE_SHARE;
  want.tMaxRate.tRate.bPrefix = 2;
  want.tMaxRate.tRate.dwMantissa = 100000;
  want.tMaxRate.wShare = 10000;
  want.bLatencyRateSource = 2;
  const uint8_t *stored = reinterpret_cast<const uint8_t *>(&store->a1tRfc2544Profile[7]);
  const uint8_t *w = reinterpret_cast<const uint8_t *>(&want);
  // Comparing byte by byte over RFC2544_PROFILE_COPY_SIZE reports each differing offset, including
  // padding and bytes that no field of want names.
  for (std::size_t i = 0; i < RFC2544_PROFILE_COPY_SIZE; ++i) {
    EXPECT_EQ(stored[i], w[i]) << "profile byte " << i;
  }
}

// A chainable builder over a zeroed profile copy: every setter returns *this, and a slot that is
// not set stays kind 0 and disabled.
struct Profile {
  RFC2544_PROFILE_COPY_TYPE p{};
  Profile &slot(int i, uint8_t kind) {
    p.a1tTestSlot[i] = {kind, 1};
    return *this;
  }
  // Frame-size slot i enabled, naming record r of the size given.
  Profile &frame(int i, uint8_t r, uint16_t size, bool enabled = true) {
    // The slot holds the record index and the enabled flag, while the size goes into the record
    // itself, so slots naming the same record share one size.
    p.a1tFrameSlot[i] = {r, static_cast<uint8_t>(enabled)};
    p.a1tFrame[r].wFrameSize = size;
    return *this;
  }
  // Frame-size slot i enabled, naming record 9, which does not exist.
  Profile &record9(int i) {
    p.a1tFrameSlot[i] = {9, 1};
    return *this;
  }
  Profile &layer(uint8_t l, uint8_t ipv = 0) {
    p.bLayer = l;
    p.bIpVersion = ipv;
    return *this;
  }
  Profile &latency_from_throughput() {
    p.bLatencyRateSource = RFC2544_LATENCY_FROM_THROUGHPUT;
    return *this;
  }
};

// The pending sub-tests and the refusals with their details: the IPv6 minimum on the first
// frame-size record, the limit on the last frame-size slot the sub-tests take (a slot naming no
// record or a record of frame size 0 is passed over, as they pass over it); sub-tests without a
// frame size are an empty test.
TEST(Rfc2544StartCheck, PendingKindsAndRefusals) {
  // Read from the rows: a kind that is not supported is listed but not pending; latency taking its
  // rate from throughput makes throughput pending but is refused unless a throughput slot is there
  // too; the size limit falls between 1596 and 1597 and is checked only on the last enabled,
  // usable slot; the IPv6 minimum reads record 0 even when only a disabled slot names it, and is
  // checked before the limit.
  struct Row {
    const char *name;
    Profile prof;
    bool limit;
    Bytes pending;   // throughput, latency, frame loss rate
    Bytes end;       // error, boNormalExited, detail
    Bytes unsupported;
  } rows[] = {
      {"no slot", Profile(), true, {0, 0, 0}, {61, 0, 0}, {}},
      {"kind 3 alone", Profile().slot(1, 3), true, {0, 0, 0}, {61, 0, 0}, {3}},
      {"kind 3 beside throughput", Profile().slot(0, 3).slot(2, 0).frame(0, 0, 64), true, {1, 0, 0}, {0, 0, 0}, {3}},
      {"throughput twice", Profile().slot(0, 0).slot(2, 0).frame(0, 0, 64), true, {1, 0, 0}, {0, 0, 0}, {}},
      {"latency from throughput alone", Profile().slot(0, 1).latency_from_throughput().frame(0, 0, 64), true, {1, 1, 0}, {69, 0, 1},
       {}},
      {"latency from throughput with throughput",
       Profile().slot(0, 1).slot(1, 0).latency_from_throughput().frame(0, 0, 64), true,
       {1, 1, 0}, {0, 0, 0}, {}},
      {"all three, latency first", Profile().slot(0, 2).slot(1, 1).slot(2, 0).frame(0, 0, 64), true, {1, 1, 1}, {0, 0, 0}, {}},
      {"IPv6 64 B under the limit", Profile().slot(0, 0).layer(2, 1).frame(0, 0, 64), true, {1, 0, 0}, {69, 1, 7}, {}},
      {"IPv6 64 B without the limit", Profile().slot(0, 0).layer(2, 1).frame(0, 0, 64), false, {1, 0, 0},
       {69, 1, 10}, {}},
      {"IPv6 84 B", Profile().slot(0, 0).layer(2, 1).frame(0, 0, 84), true, {1, 0, 0}, {0, 0, 0}, {}},
      {"IPv6 at layer 1 is no IP", Profile().slot(0, 0).layer(1, 1).frame(0, 0, 64), true, {1, 0, 0}, {0, 0, 0}, {}},
      {"1596 B under the limit", Profile().slot(0, 0).frame(0, 0, 1596), true, {1, 0, 0}, {0, 0, 0}, {}},
      {"1597 B under the limit", Profile().slot(0, 0).frame(0, 0, 1597), true, {1, 0, 0}, {69, 1, 4}, {}},
      {"1597 B IPv6 under the limit", Profile().slot(0, 0).layer(3, 1).frame(0, 0, 1597), true, {1, 0, 0},
       {69, 1, 7}, {}},
      {"1597 B without the limit", Profile().slot(0, 0).frame(0, 0, 1597), false, {1, 0, 0}, {0, 0, 0}, {}},
      {"too big in a middle slot, a small one last", Profile().slot(0, 0).frame(0, 0, 64).frame(1, 1, 9000).frame(2, 2, 512),
       true, {1, 0, 0}, {0, 0, 0}, {}},
      {"too big in the last slot", Profile().slot(0, 0).frame(0, 0, 64).frame(4, 1, 9000), true, {1, 0, 0},
       {69, 1, 4}, {}},
      {"IPv6 small in a later slot's record", Profile().slot(0, 0).layer(2, 1).frame(0, 0, 512).frame(3, 1, 64), false,
       {1, 0, 0}, {0, 0, 0}, {}},
      {"IPv6 small first record in a disabled slot", Profile().slot(0, 0).layer(2, 1).frame(0, 1, 512).frame(1, 0, 64, false),
       false, {1, 0, 0}, {69, 1, 10}, {}},
      {"throughput without a frame size", Profile().slot(0, 0).frame(0, 0, 64, false), true, {1, 0, 0}, {61, 0, 0}, {}},
      {"the only slot names record 9", Profile().slot(0, 0).record9(0), true, {1, 0, 0}, {61, 0, 0}, {}},
      {"the only slot's record has frame size 0", Profile().slot(0, 0).frame(0, 2, 0), true, {1, 0, 0}, {61, 0, 0}, {}},
      {"record 9 and frame size 0 before a usable slot",
       Profile().slot(0, 0).record9(0).frame(1, 2, 0).frame(2, 0, 64), true, {1, 0, 0}, {0, 0, 0}, {}},
      {"a disabled slot is not checked", Profile().slot(0, 0).frame(0, 0, 64).frame(1, 1, 9000, false), true,
       {1, 0, 0}, {0, 0, 0}, {}},
      {"too big before a last slot naming record 9", Profile().slot(0, 0).frame(0, 0, 2000).record9(1), true,
       {1, 0, 0}, {69, 1, 4}, {}},
      {"too big before a last slot of frame size 0", Profile().slot(0, 0).frame(0, 0, 2000).frame(1, 1, 0), true,
       {1, 0, 0}, {69, 1, 4}, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // The limit flag turns the size limit on or off, and also changes the detail given for an IPv6
    // frame below the minimum, 7 with it and 10 without.
    const RFC2544_START_CHECK_TYPE c = rfc2544_check_profile(r.prof.p, r.limit);
    EXPECT_EQ(Bytes(c.a1boPending, c.a1boPending + 3), r.pending);
    EXPECT_EQ((Bytes{c.bError, c.boNormalExited, c.bDetail}), r.end);
    // Only the first bUnsupported entries of the kind list are compared.
    EXPECT_EQ(Bytes(c.a1bUnsupportedKind, c.a1bUnsupportedKind + c.bUnsupported), r.unsupported);
    // boNoFrameSize must be set exactly when the check ends with RFC2544_ERROR_NO_TEST while
    // throughput is pending, as in the rows whose frame slots are all disabled or unusable.
    EXPECT_EQ(c.boNoFrameSize, c.bError == RFC2544_ERROR_NO_TEST && c.a1boPending[0] ? 1 : 0);
  }
}

// The guard on internal service 20's start; an IP version above 1 is guarded as IPv6 is.
TEST(Rfc2544StartCheck, ServiceGuardSeconds) {
  // In these rows: 40 s when the IP version is above 0 at layer 2 or 3; 22 s for IPv4 when the
  // address byte is set or the address mode is 1 or 2; otherwise 15 s, and layer 0 gives 15 s even
  // with IPv6 and both flags set.
  struct Row {
    uint8_t layer, ipv, byte27, mode;
    uint32_t seconds;
  } rows[] = {{0, 1, 1, 1, 15}, {2, 0, 0, 0, 15}, {2, 0, 1, 0, 22}, {3, 0, 0, 1, 22}, {2, 0, 0, 2, 22},
              {2, 0, 0, 3, 15}, {2, 1, 0, 0, 40}, {2, 2, 0, 0, 40}, {3, 4, 1, 1, 40}};
  for (const Row &r : rows) {
    Profile p;
    p.layer(r.layer, r.ipv);
    p.p.bAddressByte = r.byte27;
    p.p.bAddressMode = r.mode;
    EXPECT_EQ(rfc2544_service_timer_seconds(p.p), r.seconds)
        << int(r.layer) << " " << int(r.ipv) << " " << int(r.byte27) << " " << int(r.mode);
  }
}

// 100 Mbit/s becomes prefix 2 with mantissa 100000 (0x000186A0) little-endian after a 0 byte, and
// 1000 Mbit/s becomes prefix 3 with mantissa 1000 (0x03E8).
TEST(Rfc2544Records, MaxRateRecord) {
  uint8_t out[RFC2544_MAX_RATE_DATA];
  rfc2544_max_rate_record(100000000, out);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{0, 2, 0xA0, 0x86, 0x01, 0x00}));
  rfc2544_max_rate_record(1000000000, out);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{0, 3, 0xE8, 0x03, 0x00, 0x00})) << "1000 Mbit/s";
}

// Record 76 by hand from its table: IPv4 at layer 2 with a VLAN tag in address mode 1, IPv6 at
// layer 3, and layer 0 with every valid flag 0.
TEST(Rfc2544Records, AddressRecord) {
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x10};
  IPV6_ADDR_NUMB_TYPE own6{};
  own6.abAddr[0] = 0x20;
  own6.abAddr[1] = 0x01;
  own6.abAddr[15] = 0x05;
  Profile p;
  p.layer(2, 0);
  memcpy(p.p.abFarEndMac, "\x0A\x0B\x0C\x0D\x0E\x0F", 6);
  p.p.abVlan[0] = 1;
  put_be16(p.p.abVlan + 1, 0x1234);
  put_be16(p.p.abVlan + 5, 0x5678);
  p.p.bValue22 = 9;
  p.p.tOwnIp = ip(192, 0, 2, 1);
  p.p.tFarEndIp = ip(198, 51, 100, 2);
  p.p.tNetmask = ip(255, 255, 255, 0);
  p.p.tGateway = ip(192, 0, 2, 254);
  p.p.bAddressMode = 1;
  uint8_t out[RFC2544_ADDRESSES_DATA];
  rfc2544_address_record(p.p, mac, own6, out);
  Bytes want(99, 0);
  auto put = [&want](std::size_t msg_at, const Bytes &b) { std::copy(b.begin(), b.end(), want.begin() + (msg_at - 16)); };
  put(16, {2, 0x02, 0, 0, 0, 0, 0x10, 1, 1, 0x34, 0x12, 0, 0, 0x78, 0x56, 0, 9, 1, 1, 2, 0, 192});
  put(55, {1, 0, 255, 255, 255, 2, 254, 2, 0, 192, 1});
  put(66, {2, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});
  put(83, {1, 2, 100, 51, 198});
  EXPECT_EQ(Bytes(out, out + 99), want);

  // At layer 3 with IPv6 the IPv4 parts stay 0 and each 16-bit word of an IPv6 address is
  // byte-swapped: 2001 is written as 0x01, 0x20 after its present flag, and the own address's last
  // word 0x0005 as 0x05, 0.
  p.layer(3, 1);
  p.p.tFarEndIpv6 = own6;
  p.p.tFarEndIpv6.abAddr[15] = 0x09;
  p.p.bAddressMode = 0;
  rfc2544_address_record(p.p, mac, own6, out);
  want.assign(99, 0);
  put(16, {3, 0x02, 0, 0, 0, 0, 0x10, 1, 1, 0x34, 0x12, 0, 0, 0x78, 0x56, 0, 9, 0});
  put(38, {1, 0x01, 0x20});
  put(53, {0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  put(66, {3, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});
  put(88, {1, 0x01, 0x20});
  put(103, {0x09, 0});
  EXPECT_EQ(Bytes(out, out + 99), want);

  p.layer(0, 0);
  rfc2544_address_record(p.p, mac, own6, out);
  // abVlan[0] is still 1 here, so the 0 shows that the VLAN flag depends on the layer and not only
  // on the profile.
  EXPECT_EQ(out[7], 0) << "no VLAN flag at layer 0";
  EXPECT_EQ(out[39], 0);
  EXPECT_EQ(out[44], 0);
  EXPECT_EQ(out[49], 1);
}

// The forerun's block: both sides from the profile copy, the data-path handle as both sides'
// selector, 50 frames of 768 bytes at 100 kbit/s in frame-count mode for 5 s.
TEST(Rfc2544Records, ForerunBlock) {
  auto d = std::make_unique<RFC2544_DATA_TYPE>();
  // Zeroed, so any block byte taken from a profile or data field that the test does not set reads
  // 0.
  memset(d.get(), 0, sizeof *d);
  Profile p;
  p.layer(2, 0);
  memcpy(p.p.abFarEndMac, "\x0A\x0B\x0C\x0D\x0E\x0F", 6);
  p.p.tOwnIp = ip(192, 0, 2, 1);
  p.p.tFarEndIp = ip(198, 51, 100, 2);
  p.p.bTrafficClass = 0xC5;
  p.p.dwValue70 = 0x01020304;
  p.p.bValue60 = 7;
  p.p.abVlan[0] = 1;
  d->tProfile = p.p;
  d->dwDataPathHandle = 0x0000BEEF;
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x10};
  uint8_t b[PKT_GEN_BLOCK_SIZE] = {};
  TEST_CTX_TYPE ctx;  // one port: no instance is read
  rfc2544_set_pkt_gen_ctrl_config(ctx, b, *d, mac, RFC2544_FORERUN_FRAME_SIZE);
  // The forerun values are applied after the control configuration, and the checks see the
  // combined block.
  rfc2544_set_forerun_values(b);
  auto at = [&b](std::size_t i, std::size_t n) { return Bytes(b + i, b + i + n); };
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(at(1, 12), (Bytes{0x02, 0, 0, 0, 0, 0x10, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
  EXPECT_EQ(at(17, 8), (Bytes{1, 2, 0, 192, 2, 100, 51, 198}));
  EXPECT_EQ(at(57, 7), (Bytes{0x05, 0x03, 1, 2, 3, 4, 7}));
  EXPECT_EQ(b[68], 1);
  // The offsets match the generator block of the message tests: 78..79 hold frame size 0x0300 =
  // 768, 80..83 hold 50 frames, 88 holds prefix 2 with mantissa 100 at 89..92 (100 kbit/s), and
  // the handle 0x0000BEEF sits big-endian at 93..96 and again at 167..170; 175 is the mode byte
  // and 176 the 5 seconds.
  EXPECT_EQ(b[77], 0x80);
  EXPECT_EQ(at(78, 6), (Bytes{0x03, 0x00, 0, 0, 0, 50}));
  EXPECT_EQ(at(88, 9), (Bytes{2, 0, 0, 0, 100, 0, 0, 0xBE, 0xEF}));
  EXPECT_EQ(b[97], 3);
  EXPECT_EQ(at(98, 12), (Bytes{0x02, 0, 0, 0, 0, 0x10, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
  EXPECT_EQ(at(167, 13), (Bytes{0, 0, 0xBE, 0xEF, 1, 2, 0, 3, 1, 5, 0, 0, 0}));
}

TEST(Rfc2544Records, ArpingTarget) {
  Profile p;
  p.p.tOwnIp = ip(192, 0, 2, 1);
  p.p.tNetmask = ip(255, 255, 255, 0);
  p.p.tGateway = ip(192, 0, 2, 254);
  p.p.tFarEndIp = ip(192, 0, 2, 77);
  EXPECT_EQ(memcmp(rfc2544_arping_target(p.p).abAddr, p.p.tFarEndIp.abAddr, 4), 0);
  p.p.tFarEndIp = ip(198, 51, 100, 2);
  EXPECT_EQ(memcmp(rfc2544_arping_target(p.p).abAddr, p.p.tGateway.abAddr, 4), 0);
}

// Sub-tests start in the fixed order whatever the profile's slot order; a kind this build does
// not have is skipped with its flag cleared.
std::vector<int> g_registered;
void noop_state(uint32_t) {}
// Two states are enough for a sub-state machine that fake_register can create; their handlers do
// nothing.
const ADT_SM_STATE_DEF_TYPE kStates[2] = {{0, "IDLE", noop_state}, {1, "RUN", noop_state}};
template <int Kind>
void fake_register(TEST_CTX_TYPE &, RFC2544_DATA_TYPE *d) {
  g_registered.push_back(Kind);
  adt_sm_new_with_states(&d->ptSubSm, kStates, 2, 0);
}

TEST(Rfc2544SubTests, FixedOrderAndMissingKindsSkipped) {
  TEST_CTX_TYPE ctx;
  auto d = std::make_unique<RFC2544_DATA_TYPE>();
  memset(d.get(), 0, sizeof *d);
  // The register table is global, so it is saved here and copied back at the end, leaving the real
  // entries for later tests.
  const auto saved = std::vector<RFC2544_SUB_TEST_REGISTER_TYPE>(a1fpRfc2544SubTest, a1fpRfc2544SubTest + 3);
  a1fpRfc2544SubTest[0] = fake_register<0>;
  // Kind 1 has no register function: the second call must skip it, clearing its pending flag, and
  // register kind 2.
  a1fpRfc2544SubTest[1] = nullptr;
  a1fpRfc2544SubTest[2] = fake_register<2>;
  d->a1boPending[2] = d->a1boPending[1] = d->a1boPending[0] = 1;
  g_registered.clear();
  ASSERT_TRUE(rfc2544_sub_test_register_next(ctx, d.get()));
  EXPECT_EQ(d->a1boPending[0], 0);
  EXPECT_EQ(d->a1boPending[1], 1);
  ASSERT_TRUE(rfc2544_sub_test_register_next(ctx, d.get()));
  EXPECT_EQ((Bytes{d->a1boPending[0], d->a1boPending[1], d->a1boPending[2]}), (Bytes{0, 0, 0}));
  // With nothing pending, the call returns false and leaves no sub-state machine, and only kinds 0
  // and 2 were registered, in that order.
  EXPECT_FALSE(rfc2544_sub_test_register_next(ctx, d.get()));
  EXPECT_EQ(d->ptSubSm, nullptr);
  EXPECT_EQ(g_registered, (std::vector<int>{0, 2}));
  std::copy(saved.begin(), saved.end(), a1fpRfc2544SubTest);
}

}  // namespace
