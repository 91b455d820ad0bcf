// The line requests and menu copies of every medium and the settings they are made from, against
// bodies written out by hand from the field positions (not from the code's records).
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common_lib/configuration/source/predicates.h"
#include "phys/pl_test.h"
#include "phys/source/pl_common.h"

namespace phystest {
namespace {

using testsupport::hex;

// n bytes of hex zeros; a text as hex padded with zeros to n bytes.
std::string zeros(size_t n) { return std::string(2 * n, '0'); }
// The text must be no longer than n: it is copied into n zero bytes with no bound on its size.
std::string text(const std::string &t, size_t n) {
  std::vector<uint8_t> b(n, 0);
  memcpy(b.data(), t.data(), t.size());
  return hex(b);
}

class PlRequests : public PlTest {
 protected:
  // Fixes the device data that every request body below embeds. The device MAC and base MAC are
  // the two addresses the Ethernet bodies expect, and the serial number appears as decimal text in
  // sys_info().
  void SetUp() override {
    DEVICE_CONFIG_TYPE &d = ptAllConf->tDeviceConfig;
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    const uint8_t base[6] = {0x0A, 0x0B, 0x0C, 0x0D, 0x12, 0x01};
    memcpy(d.abDeviceMac, mac, 6);
    memcpy(d.abBaseMac, base, 6);
    memcpy(d.ab22, "K710", 4);
    d.dwSerialNumber = 305419896;
    memcpy(d.ab62, "R1", 2);
  }
  // The system-information record of this device.
  std::string sys_info() const { return text("morva", 16) + text("K710", 16) + text("305419896", 16) + text("R1", 16); }

  // The one request a builder sent to hal_ctrl.
  Msg req(PL_MEDIUM_ID medium, uint8_t line, uint8_t event = 0, uint8_t service = 0) {
    // The builder takes the service before the event, the reverse of this helper's parameters.
    pl_common_send_req(medium, IPC_HAL_CTRL, line, service, event);
    std::vector<Msg> m = sent(IPC_HAL_CTRL);
    // Each builder call must send exactly one message.
    EXPECT_EQ(m.size(), 1u);
    return m.empty() ? Msg{} : m[0];
  }
  std::vector<Msg> copies() { return sent(IPC_TRACE_CTRL); }
  // The settings block the tests write into before building a request.
  uint8_t *phys() { return ptAllConf->a1tAccessProfile[3].abPhysConfig; }
};

TEST_F(PlRequests, EthernetOpenBodiesByLine) {
  ACCESS_PROFILE_TYPE &ap = select_access(3, 2, PL_ETH0);
  // eth0's settings: auto-negotiation with modes 0, 2, 3, 5, 6, 8 on, pause mode 2.
  const uint8_t auto_block[23] = {0, 9, 9, 9, 0, 1, 1, 0, 2, 1, 3, 1, 4, 0, 5, 1, 6, 1, 7, 0, 8, 1, 2};
  // Bytes 1 to 3 (all 9) do not appear in the eth0 body. After them come nine on/off pairs of mode
  // and value, which reach the body as the nine bytes 01 00 01 01 00 01 01 00 01.
  memcpy(phys(), auto_block, sizeof auto_block);
  // The block of the other lines: fixed mode, speed 4, byte 2 set.
  const uint8_t fixed_block[23] = {1, 4, 5, 0, 0, 1, 1, 1};
  // Other lines read their settings 163 bytes further on.
  memcpy(phys() + 163, fixed_block, sizeof fixed_block);

  const std::string mac = text("02:00:00:00:00:01", 18);
  // Event, auto/fixed, the nine mode bytes, further setting bytes, the system information, then
  // the device MAC as 18 bytes of text.
  EXPECT_EQ(hex(req(PL_MEDIUM_ETH, PL_ETH0).body),
            "00" "00" "010001010001010001" "0100" "000000" "010000" + sys_info() + "00" + mac + zeros(2));
  // Fixed mode puts 01 in the second byte. Speed 4 shows in two places, and eth2 carries the base
  // MAC.
  EXPECT_EQ(hex(req(PL_MEDIUM_ETH, PL_ETH2).body),
            "00" "01" "000000000000000000" "0000" "010400" "000400" + sys_info() + "00" +
                text("0A:0B:0C:0D:12:01", 18) + zeros(2));
  EXPECT_EQ(hex(req(PL_MEDIUM_ETH, PL_ETH1).body),
            "00" "00" "010101010001010101" "0101" "000000" "000000" + sys_info() + "00" + zeros(18) + zeros(2));
  // The internal port carries only the system information, with every setting byte zero.
  EXPECT_EQ(hex(req(PL_MEDIUM_ETH, PL_INTERN_ETH).body), "00" + zeros(18) + sys_info() + zeros(21));

  // The physical measuring mode goes into byte 98; an unknown fixed speed leaves byte 29 at 0.
  ap.tSettings.bMode = 6;
  // The access mode flags are recomputed after changing the mode, before building the body.
  update_access_mode_flags(ptAllConf);
  phys()[0] = 1;
  phys()[1] = 9;
  const Msg fixed = req(PL_MEDIUM_ETH, PL_ETH0);
  // Speed 9 has no case, so byte 29 stays 0 and the unknown value is logged once.
  EXPECT_TRUE(fixed.is("MSG_CE_PL_ETH_REQ len=104 class=0 pl=2 ev=0 u8@16=1 u8@29=0 u8@98=1")) << fixed.describe();
  EXPECT_EQ(log_count("unknown case ptEthConfig->tAutoNegOff.bSpeed <9>"), 1u);

  // Close requests carry the event alone.
  EXPECT_EQ(hex(req(PL_MEDIUM_ETH, PL_ETH0, PL_REQ_CLOSE).body), "01" + zeros(103));
}

TEST_F(PlRequests, GponSerialNumbersAndModes) {
  select_access(9, 0, 38);
  // Entries are 17 bytes after the index byte, so entry 1 starts at 1+17.
  phys()[0] = 1;  // serial entry 1
  memcpy(phys() + 1 + 17, "ABCD12345678", 12);
  memcpy(phys() + 86, "pw1", 3);
  memcpy(phys() + 97, "loid", 4);
  memcpy(phys() + 118, "x", 1);
  phys()[133] = 7;
  const std::string expect_text1 = text("pw1", 11) + text("loid", 21) + text("x", 5);
  const std::string mac = text("02:00:00:00:00:01", 18);
  // A 12-character serial is sent as 16 characters: its first four letters as the hex of their
  // ASCII codes (ABCD gives 41424344), then the eight digits. The password, first id and last
  // string follow in fixed widths. The second id and last string then appear again in wider
  // widths, then byte 133, a zero mode word and the MAC.
  EXPECT_EQ(hex(req(PL_MEDIUM_GPON, PL_GPON_SFP1).body),
            "00" + text("4142434412345678", 17) + expect_text1 + text("loid", 21) + text("x", 15) + "07" +
                "00000000" + mac + zeros(2));

  // XGS-PON takes its strings from further on; a 16-character serial goes out unchanged.
  select_access(18, 0, 38);
  memcpy(phys() + 1 + 17, "HWTC0123456789AB", 16);
  memcpy(phys() + 123, "abc", 3);
  memcpy(phys() + 144, "de", 2);
  phys()[159] = 9;
  Msg m = req(PL_MEDIUM_GPON, PL_XGSPON);
  // Here byte 159 goes to byte 106, and the mode word at 107 stays 0.
  EXPECT_TRUE(m.is("MSG_CE_PL_GPON_REQ len=116 str@16=HWTC0123456789AB str@70=abc str@91=de u8@106=9 be32@107=0"))
      << m.describe();

  // Any other length is left out, and so is an entry beyond the settings.
  memcpy(phys() + 1 + 17, "SHORT\0\0\0\0\0\0\0\0\0\0\0", 16);
  m = req(PL_MEDIUM_GPON, PL_XGSPON);
  EXPECT_TRUE(m.is("MSG_CE_PL_GPON_REQ u8@16=0")) << m.describe();
  // Neither 12 nor 16 characters: the serial field stays zero and the length, here 5, is logged.
  EXPECT_EQ(log_count("can't convert SERIAL-NO, unknown size <5> for autoconvertion"), 1u);
  phys()[0] = 11;
  m = req(PL_MEDIUM_GPON, PL_XGSPON);
  EXPECT_TRUE(m.is("MSG_CE_PL_GPON_REQ u8@16=0")) << m.describe();

  // One row: access, the two settings bytes, the mode byte for select_access, and the mode word
  // expected at 107.
  struct ModeCase {
    uint8_t access, byte1, byte2, mode_byte;
    uint32_t mode;
  };
  const ModeCase modes[] = {{19, 0, 0, 0, 2}, {14, 4, 0, 0, 1}, {14, 4, 4, 0, 3}, {14, 2, 0, 0, 3},
                            {9, 10, 0, 9, 3}, {18, 0, 0, 9, 1}, {9, 10, 0, 2, 0}};
  // Access 19 gives 2. Access 14 gives 1 with the first byte at 4 alone, and 3 when the second
  // byte is also 4 or when the first byte is 2. Access 9 gives 3 with mode byte 9 and 0 with mode
  // byte 2, and access 18 with mode byte 9 gives 1.
  for (const ModeCase &c : modes) {
    ACCESS_PROFILE_TYPE &ap = select_access(c.access, c.mode_byte, 38);
    ap.tSettings.bSubKind = c.byte1;
    ap.tSettings.bShdslTransport = c.byte2;
    m = req(PL_MEDIUM_GPON, PL_GPON_SFP1);
    EXPECT_EQ(m.be32(107), c.mode) << int(c.access) << "/" << int(c.byte1) << "/" << int(c.byte2);
    if (c.mode != 0) {
      EXPECT_EQ(m.at(16), 0) << "only the MAC address in the special modes";
    }
    // The MAC text at 111 ends with a NUL in every case, so it reads as a C string.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&m.bytes[111])), "02:00:00:00:00:01");
  }
}

TEST_F(PlRequests, GhnMobileRadioOpticalMeterBodies) {
  ACCESS_PROFILE_TYPE &ap = select_access(16, 0, 38);
  ap.tSettings.bSubKind = 0x11;
  ap.tSettings.bShdslTransport = 0x22;
  for (uint8_t i = 0; i < 43; ++i) phys()[i] = static_cast<uint8_t>(0x80 + i);
  std::vector<uint8_t> p(phys(), phys() + 43);
  // Of the two settings bytes only the second reaches the body, as the last byte of a four-byte
  // field. The 43 settings bytes follow verbatim, then 20 zero bytes.
  EXPECT_EQ(hex(req(PL_MEDIUM_GHN, PL_GHN_SFP1).body), "00" "00000022" + hex(p) + zeros(20));

  ap.bAccess = 10;
  const std::vector<uint8_t> profile(reinterpret_cast<uint8_t *>(&ap) + 1, reinterpret_cast<uint8_t *>(&ap) + 10);
  // After the event come the first settings byte (0x80), nine bytes of the access-profile record
  // after its first byte, and the system information.
  EXPECT_EQ(hex(req(PL_MEDIUM_MOBILE_RADIO, PL_USB_MOBILE_RADIO).body), "00" "80" + hex(profile) + sys_info());

  EXPECT_EQ(hex(req(PL_MEDIUM_OPM, PL_OPM).body), "000000");
  select_access(19, 0, 38);
  // Access 19 sets the middle byte of the meter's three-byte body.
  EXPECT_EQ(hex(req(PL_MEDIUM_OPM, PL_OPM).body), "000100");
  EXPECT_EQ(hex(req(PL_MEDIUM_CU, PL_CU).body), "0000");
}

TEST_F(PlRequests, TelephonyRecordsByKind) {
  // T0..T6 get distinct values so each record shows which one landed where.
  for (uint8_t i = 0; i < 7; ++i) ptAllConf->tIsdn[i] = static_cast<uint8_t>(0xA0 + i);  // T0..T6
  struct Case {
    uint8_t access;
    PL_MEDIUM_ID medium;
    std::string record;  // message bytes 16..32
  };
  // kind, 0, 2..3, 0, 5..15, T0
  const Case cases[] = {
      {19, PL_MEDIUM_E1, "03" "00" "ff04" "00" "030bff0202030302030202" "a0"},
      {3, PL_MEDIUM_E1, "02" "00" "0211" "00" "22a1a2a3a401010000a502" "a0"},
      {4, PL_MEDIUM_TEL, "01" "00" "0111" "00" "22a1a2010203030203a5a6" "a0"},
      {6, PL_MEDIUM_TEL, "02" "00" "0211" "00" "22a1a2a3a401010000a502" "a0"},
      {7, PL_MEDIUM_TEL, "00" "00" "ff04" "00" "030bff0202030302030202" "a0"},
      {19, PL_MEDIUM_TEL, "03" "00" "ff04" "00" "030bff0202030302030202" "a0"},
  };
  // Access 3 and 6 give kind 2, with the two settings bytes at 19 and 21 and T1..T4 after them.
  // Access 19 and 7 give a fixed record that differs only in the kind byte (3 or 0). Every record
  // ends with T0.
  for (const Case &c : cases) {
    ACCESS_PROFILE_TYPE &ap = select_access(c.access, 0, 38);
    ap.tSettings.bSubKind = 0x11;
    ap.tSettings.bShdslTransport = 0x22;
    const uint8_t line = c.medium == PL_MEDIUM_E1 ? PL_E1 : PL_TEL;
    const Msg m = req(c.medium, line);
    EXPECT_EQ(hex(m.body), "00" + c.record) << int(c.access);
    EXPECT_EQ(m.inst(), line);
  }
  select_access(3, 0, 38);
  // Access 3 is valid for E1 but not for telephony, so the whole body stays zero and the access is
  // logged.
  EXPECT_EQ(hex(req(PL_MEDIUM_TEL, PL_TEL).body), zeros(18));
  EXPECT_EQ(log_count("unknown access < 3 >"), 1u);

  PL_TEL_CONFIG_TYPE rec{};
  rec.bKind = 4;
  pl_common_set_telephony_config(&rec, PL_TEL);
  EXPECT_EQ(rec.bT0, 0xA0);
  // With kind 4 only T0 is set among the bytes checked.
  EXPECT_EQ(rec.abByte[1], 0) << "only byte 16 for an unknown kind";
  EXPECT_EQ(log_count("unexpected telephony-mode < 4 >"), 1u);
}

TEST_F(PlRequests, WlanOpenFromTheSettingsNeverLogsTheKey) {
  select_access(13, 0, 38);
  // The network record lies 20 bytes before the request's fields: SSID 0 to 20, key 33 to 53,
  // BSSID 74 to 94, and byte 80 to 100.
  uint8_t *nw = ptAllConf->tWlanNw;
  memcpy(nw, "homenet", 7);
  memcpy(nw + 33, "s3cret-key", 10);
  const uint8_t bssid[6] = {0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03};
  memcpy(nw + 74, bssid, 6);
  nw[80] = 1;
  Msg m = req(PL_MEDIUM_WLAN, PL_WLAN, 0, 5);
  EXPECT_TRUE(m.is("MSG_CE_PL_WLAN_REQ len=200 class=0 svc=5 pl=7 ev=0 be32@16=2 str@20=homenet "
                   "str@53=s3cret-key hex@94=AABBCC010203 u8@100=1"))
      << m.describe();
  // The log shows whether a key is present but never its value.
  EXPECT_EQ(log_count("mode: < 2 > SSID < homenet >, BSSID < AA:BB:CC:01:02:03 > PSK < set >, boWps < 1 >"), 1u);
  EXPECT_EQ(pl.log().find("s3cret"), std::string::npos);

  // The client service takes the management profile in use.
  ptAllConf->tManagementInterface[22] = 1;
  uint8_t *client = reinterpret_cast<uint8_t *>(&ptAllConf->a1tManagementProfile[1]);
  memcpy(client + 1, "cafe", 4);
  memcpy(client + 34, "k2", 2);
  m = req(PL_MEDIUM_WLAN, PL_WLAN, 0, 10);
  EXPECT_TRUE(m.is("MSG_CE_PL_WLAN_REQ svc=10 be32@16=2 str@20=cafe str@53=k2 hex@94=000000000000 u8@100=0"))
      << m.describe();
  client[0] = 1;
  client[75] = 20;
  m = req(PL_MEDIUM_WLAN, PL_WLAN, 0, 10);
  // With these two profile bytes the mode becomes 1 and both strings go out empty; an empty key is
  // logged as such.
  EXPECT_TRUE(m.is("MSG_CE_PL_WLAN_REQ be32@16=1 u8@20=0 u8@53=0")) << m.describe();
  EXPECT_EQ(log_count("PSK < empty >"), 1u);
  m = req(PL_MEDIUM_BLUETOOTH, PL_BLUETOOTH, 1, 4);
  EXPECT_TRUE(m.is("MSG_CE_PL_BLUETOOTH_REQ len=7 svc=4 pl=36 ev=1")) << m.describe();
}

TEST_F(PlRequests, MenuCopiesAndTheirWithholding) {
  std::vector<uint8_t> ind(481);
  // Byte i holds i+1, so a copy's body shows from which offset and how far it was taken.
  for (size_t i = 0; i < ind.size(); ++i) ind[i] = static_cast<uint8_t>(i + 1);
  pl_common_send_mc_ind(PL_MEDIUM_ETH, ind.data(), PL_ETH3);
  pl_common_send_mc_off_ind(2, 1, PL_OFF_SFP2);
  pl_common_send_mc_ind(PL_MEDIUM_CAL, ind.data(), PL_CAL);  // no copy of this medium
  pl_common_send_mc_otdr_ind(4, 9, PL_OTDR);
  std::vector<Msg> c = copies();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_TRUE(c[0].is("MSG_MC_PL_ETH_IND len=21 class=0 inst=5 pl=5 sender=13 receiver=18")) << c[0].describe();
  // The Ethernet copy takes the first 21 bytes of the 481-byte indication.
  EXPECT_EQ(c[0].body, std::vector<uint8_t>(ind.begin(), ind.begin() + 21));
  // The two arguments become the two body bytes at 15.
  EXPECT_TRUE(c[1].is("MSG_MC_PL_OFF_IND len=2 class=0 inst=14 pl=14 sender=13 receiver=18 hex@15=0201"))
      << c[1].describe();
  EXPECT_TRUE(c[2].is("MSG_MC_PL_OTDR_IND len=2 class=0 inst=31 pl=31 sender=13 receiver=18 hex@15=0409"))
      << c[2].describe();

  const PL_MEDIUM_ID withheld[] = {PL_MEDIUM_XDSL, PL_MEDIUM_E1, PL_MEDIUM_OPM, PL_MEDIUM_TEL, PL_MEDIUM_RPF};
  const PL_MEDIUM_ID kept[] = {PL_MEDIUM_ETH, PL_MEDIUM_GPON, PL_MEDIUM_WLAN, PL_MEDIUM_GHN, PL_MEDIUM_CU};
  // With access 19 only the kept media are copied; with access 3 all ten are.
  for (uint8_t access : {3, 19}) {
    select_access(access, 0, 38);
    for (PL_MEDIUM_ID m : withheld) pl_common_send_mc_ind(m, ind.data(), 0);
    for (PL_MEDIUM_ID m : kept) pl_common_send_mc_ind(m, ind.data(), 0);
    EXPECT_EQ(copies().size(), access == 19 ? std::size(kept) : std::size(kept) + std::size(withheld));
  }
}

TEST_F(PlRequests, TraceRegistration) {
  // The 12-byte record goes into the registration as it is, after the event byte, for a body of
  // 13.
  const uint8_t record[12] = {0, 0, 0x03, 0xE8, 0, 0, 0x3E, 0x80, 0, 0, 0, 1};
  pl_common_send_trace_ctrl(PL_XDSL, record, PL_TRACE_REGISTER);
  // Unregistering passes no record and sends 12 zero bytes instead.
  pl_common_send_trace_ctrl(PL_XDSL, nullptr, PL_TRACE_UNREGISTER);
  std::vector<Msg> c = copies();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(c[0].is("MSG_CC_TRACE_CTRL len=13 class=0 inst=0 pl=0 ev=2 hex@16=000003E800003E8000000001"))
      << c[0].describe();
  EXPECT_TRUE(c[1].is("MSG_CC_TRACE_CTRL len=13 ev=3 hex@16=000000000000000000000000")) << c[1].describe();
}

TEST_F(PlRequests, LinkSpeeds) {
  const uint64_t speeds[] = {1000000000ull, 100000000ull, 10000000ull, 2500000000ull, 5000000000ull, 10000000000ull};
  for (uint8_t code = 0; code < 6; ++code) EXPECT_EQ(pl_common_get_iface_speed(code, PL_ETH0), speeds[code]);
  // Code 6 has no speed: the all-ones-but-last value comes back and the code is logged.
  EXPECT_EQ(pl_common_get_iface_speed(6, PL_ETH0), 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(log_count("unknown link speed<6>"), 1u);
}

TEST_F(PlRequests, MacAddressesBySourceAndRule) {
  char out[18];
  pl_common_get_mac_address(PL_MAC_BASE, out, PL_ETH0);
  EXPECT_STREQ(out, "0A:0B:0C:0D:12:01");
  memcpy(ptAllConf->tDeviceConfig.abSecondMac, "\x0E\x0E\x0E\x0E\x0E\x0F", 6);
  pl_common_get_mac_address(PL_MAC_SECOND, out, PL_ETH0);
  EXPECT_STREQ(out, "0E:0E:0E:0E:0E:0F");
  // The default rule gives the device MAC set in SetUp; type 2 uses the configured address
  // instead.
  pl_common_get_mac_address(PL_MAC_BY_RULE, out, PL_ETH0);
  EXPECT_STREQ(out, "02:00:00:00:00:01");
  memcpy(ptAllConf->tMac, "\x00\x11\x22\x33\x44\x55", 6);
  ptAllConf->tMacAddressType[0] = 2;
  pl_common_get_mac_address(PL_MAC_BY_RULE, out, PL_ETH0);
  EXPECT_STREQ(out, "00:11:22:33:44:55");

  // The counted rule adds one more with every use, modulo 256.
  ptAllConf->tMacAddressType[0] = 1;
  ptAllConf->tDeviceConfig.abDeviceMac[5] = 0;
  pl_common_get_mac_address(PL_MAC_BY_RULE, out, PL_ETH0);
  const unsigned first = static_cast<unsigned>(strtoul(out + 15, nullptr, 16));
  EXPECT_GE(first, 1u);
  pl_common_get_mac_address(PL_MAC_BY_RULE, out, PL_ETH0);
  EXPECT_EQ(strtoul(out + 15, nullptr, 16), first + 1);
  ptAllConf->tDeviceConfig.abDeviceMac[5] = static_cast<uint8_t>(0xFF - (first + 1));
  pl_common_get_mac_address(PL_MAC_BY_RULE, out, PL_ETH0);
  EXPECT_STREQ(out, "02:00:00:00:00:00") << "0xFF + 1";

  strcpy(out, "unchanged");
  ptAllConf->tMacAddressType[0] = 7;
  pl_common_get_mac_address(PL_MAC_BY_RULE, out, PL_ETH0);
  pl_common_get_mac_address(5, out, PL_ETH0);
  // An unknown type or source writes nothing to the output, and each is logged once.
  EXPECT_STREQ(out, "unchanged");
  EXPECT_EQ(log_count("ignore bMacAddressType 7"), 1u);
  EXPECT_EQ(log_count("unknown eMacAddrSrc 5"), 1u);

  // Edition "P": a random address behind the locally administered prefix.
  ptAllConf->tDeviceConfig.bEditionChar = 'P';
  pl_common_get_mac_address(PL_MAC_BY_RULE, out, PL_ETH0);
  // The first four bytes are fixed and both random bytes stay below 254.
  EXPECT_EQ(std::string(out, 12), "02:4D:56:E0:");
  EXPECT_LT(strtoul(out + 12, nullptr, 16), 254u);
  EXPECT_LT(strtoul(out + 15, nullptr, 16), 254u);
}

}  // namespace
}  // namespace phystest
