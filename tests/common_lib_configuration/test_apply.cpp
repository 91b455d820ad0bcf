// Applying configuration messages: main_ctrl converts the menu form in place and re-types it, a
// later holder applies the forwarded buffer, and both end with the same store. Bad items are
// refused with a log line and leave the store as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "common_lib/configuration/source/derived.h"
#include "conf_test_support.h"

namespace {

using conftest::bytes;
using conftest::fresh_copy;
using conftest::make_msg;
using enc::hex;

// a is taken by value, so the caller's vector is left unchanged.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<uint8_t> fill(std::size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }
// Copies n store bytes starting at p, so a region can be compared with EXPECT_EQ against a byte
// vector.
std::vector<uint8_t> at(const uint8_t *p, std::size_t n) { return std::vector<uint8_t>(p, p + n); }

// The whole fixtures (items of every form, every block of every profile kind): every list is
// walked to its last byte with every item applied, the forwarded buffer carries exactly the
// internal form, every payload lands where the item's layout puts it and nothing else in the
// store changes.
TEST(ApplyList, WholeListReachesEveryHolderAlike) {
  // Each fixture comes with the number of lists it must parse into and a lower bound on its total
  // item count.
  for (const auto &[name, nof_lists, min_items] : conftest::WHOLE_FIXTURES) {
  SCOPED_TRACE(name);
  const auto lists = enc::parse(conftest::fixture(name));
  ASSERT_EQ(lists.size(), nof_lists);
  auto a = fresh_copy();
  auto b = fresh_copy();
  // scratch takes the direct walk below, so a and b receive only the messages.
  auto scratch = fresh_copy();
  // Marks every store byte that some item's payload lands on. At the end, every unmarked byte must
  // still be zero.
  std::vector<bool> touched(sizeof(ALL_CONF_TYPE), false);
  unsigned items = 0;
  for (const auto &list : lists) {
    items += static_cast<unsigned>(list.size());
    std::vector<uint8_t> walk = enc::list_body(list, true);
    // Walks the menu form item by item with configuration_rcvd. The cursor ends exactly at the end
    // only if the length of every item was reckoned right.
    uint8_t *cursor = walk.data() + CONF_LIST_ITEMS;
    uint8_t applied = 0;
    configuration_rcvd(IPC_PL_CTRL, &cursor, walk.data() + walk.size(), &applied, scratch.get(), walk[0], true);
    EXPECT_EQ(cursor, walk.data() + walk.size()) << "the walk stopped " << (walk.data() + walk.size() - cursor)
                                                 << " bytes before the end";
    EXPECT_EQ(applied, list.size());

    LX_MSG_TYPE *m = make_msg(MSG_MC_CONFIGURATION, enc::list_body(list, true));
    // After the two holders, the buffer must be re-typed to the chain message and hold exactly the
    // internal form of the same list.
    EXPECT_EQ(conftest::apply_in_two_holders(m, a.get(), b.get()), list.size());
    EXPECT_EQ(msg_type(m), MSG_CC_CONFIGURATION);
    EXPECT_EQ(conftest::body_of(m), enc::list_body(list, false));
    release_msg(&m);

    for (const auto &it : list) {
      SCOPED_TRACE(it.line);
      // Gives the store offset of each stored payload byte, so there must be one offset per byte.
      const auto pos = conftest::payload_positions(it);
      ASSERT_EQ(pos.size(), it.stored.size());
      for (std::size_t k = 0; k < pos.size(); ++k) {
        ASSERT_EQ(bytes(a.get())[pos[k]], it.stored[k]) << "payload byte " << k;
        touched[pos[k]] = true;
      }
    }
  }
  EXPECT_GE(items, min_items);
  EXPECT_TRUE(conftest::same_store(*a, *b));
  const std::size_t ptr_at = offsetof(ALL_CONF_TYPE, ptSelectedAccessProfile);
  for (std::size_t i = 0; i < sizeof(ALL_CONF_TYPE); ++i) {
    // The selected-profile pointer holds an address rather than item data, so its bytes are left
    // out of the zero check.
    if (touched[i] || (i >= ptr_at && i < ptr_at + sizeof(void *))) continue;
    ASSERT_EQ(bytes(a.get())[i], 0) << "store byte " << i << " written by no item";
  }
  }
}

// One hand-written case. check inspects holder a's store after both holders have applied the
// message, and applied is the count both must return.
struct Vector {
  const char *name;
  uint16_t type;
  std::vector<uint8_t> body;
  uint8_t applied;
  uint16_t forwarded_type;
  std::vector<uint8_t> forwarded_body;  // empty: not checked
  std::function<void(const ALL_CONF_TYPE &)> check;
};

// Uses the same header as list_body's defaults: sender 0, instance 0 and sequence 12 34.
std::vector<uint8_t> list(uint8_t count, const std::vector<uint8_t> &items) {
  return cat({count, 0, 0, 0x12, 0x34}, items);
}

// Byte vectors written by hand from the item layouts, applied by main_ctrl and then by a second
// holder on the forwarded buffer.
TEST(ApplyList, HandWrittenVectors) {
  // A 185-byte device record with three multi-byte fields. The field at 44 comes back reversed as
  // one u32 (so the serial number reads 0x12345678). The fields at 78 and 116 come back swapped as
  // pairs of u16.
  std::vector<uint8_t> device(185, 0);
  device[0] = 0x5A;
  memcpy(&device[44], hex("78 56 34 12").data(), 4);
  memcpy(&device[78], hex("02 01 04 03").data(), 4);
  memcpy(&device[116], hex("06 05 08 07").data(), 4);
  std::vector<uint8_t> device_fwd = device;
  memcpy(&device_fwd[44], hex("12 34 56 78").data(), 4);
  memcpy(&device_fwd[78], hex("01 02 03 04").data(), 4);
  memcpy(&device_fwd[116], hex("05 06 07 08").data(), 4);

  const auto truepace_fields = hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");
  // Item 0x40 for record 1: five bytes, then 16 field bytes, then 167 bytes. The chain form
  // converts only the id and index. The fields stay as the menu sent them, yet the store holds
  // each u16 swapped (see the check below).
  const auto truepace = cat(cat(cat(hex("40 00 01 00"), fill(5, 0x77)), truepace_fields), fill(167, 0x66));
  // Item 0x3D, record 4, sub-item 2: 71 bytes, then a u32 sent as 04 03 02 01. The chain and the
  // store carry 01 02 03 04, so the lease time reads 0x01020304.
  const auto management = cat(cat(hex("3D 00 04 00 02 00"), fill(71, 0x11)), hex("04 03 02 01"));
  // The third and fourth bytes pick group 2 and path 1, and 100 path bytes follow. The forwarded
  // body must equal the sent one.
  const auto path = cat(hex("AA BB 02 01"), cat(std::vector<uint8_t>{'/', 'u', 's', 'b'}, fill(96, 0)));

  const std::vector<Vector> cases = {
      {"level check 01 34 12", MSG_MC_CONFIGURATION, list(1, hex("30 00 01 34 12")), 1, MSG_CC_CONFIGURATION,
       list(1, hex("00 30 01 12 34")),
       [](const ALL_CONF_TYPE &c) { EXPECT_EQ(at(c.tGponPonLevelCheck, 3), hex("01 12 34")); }},
      {"device record", MSG_MC_DEVICE_CONFIG, device, 1, MSG_CC_DEVICE_CONFIG, device_fwd,
       [&](const ALL_CONF_TYPE &c) {
         EXPECT_EQ(at(reinterpret_cast<const uint8_t *>(&c.tDeviceConfig), 185), device_fwd);
         EXPECT_EQ(c.tDeviceConfig.dwSerialNumber.get(), 0x12345678u);
       }},
      {"truepace stays little-endian in the message", MSG_MC_CONFIGURATION, list(1, truepace), 1,
       MSG_CC_CONFIGURATION, list(1, cat(cat(cat(hex("00 40 00 01"), fill(5, 0x77)), truepace_fields), fill(167, 0x66))),
       [&](const ALL_CONF_TYPE &c) {
         // Record 1 gets the field bytes at offset 5, each u16 swapped relative to the message.
         // Record 0 stays zero.
         EXPECT_EQ(at(&c.a1tTruepace[1][5], 16), hex("02 01 04 03 06 05 08 07 0A 09 0C 0B 0E 0D 10 0F"));
         EXPECT_EQ(at(c.a1tTruepace[0], 188), fill(188, 0));
       }},
      {"X31 sub-item 4 fills the last 99 bytes", MSG_MC_CONFIGURATION, list(1, cat(hex("12 00 04 00"), fill(99, 0xEE))),
       1, MSG_CC_CONFIGURATION, {},
       [](const ALL_CONF_TYPE &c) {
         EXPECT_EQ(at(c.tX31, 232), fill(232, 0));
         // Sub-item 4 writes only the last 99 bytes of tX31, and the neighbouring tBertNx64Ch
         // stays zero.
         EXPECT_EQ(at(c.tX31 + 232, 99), fill(99, 0xEE));
         EXPECT_EQ(at(c.tBertNx64Ch, 81), fill(81, 0));
       }},
      {"IPTV scan sub-item 0 is split", MSG_MC_CONFIGURATION, list(1, hex("39 00 01 00 00 00 A1 A2 A3")), 1,
       MSG_CC_CONFIGURATION, list(1, hex("00 39 00 01 00 00 A1 A2 A3")),
       [](const ALL_CONF_TYPE &c) {
         // Payload A1 A2 A3 lands split: two bytes at the start of record 1 with the third byte
         // left zero, and A3 at byte 527.
         EXPECT_EQ(at(c.a1tIptvScanProfile[1], 3), hex("A1 A2 00"));
         EXPECT_EQ(c.a1tIptvScanProfile[1][527], 0xA3);
         EXPECT_EQ(c.a1tIptvScanProfile[0][527], 0);
       }},
      {"management address block ends in a u32", MSG_MC_CONFIGURATION, list(1, management), 1, MSG_CC_CONFIGURATION,
       list(1, cat(cat(hex("00 3D 00 04 00 02"), fill(71, 0x11)), hex("01 02 03 04"))),
       [](const ALL_CONF_TYPE &c) {
         EXPECT_EQ(c.a1tManagementProfile[4].tAddress.tDhcpServer.dwLeaseTime.get(), 0x01020304u);
         EXPECT_EQ(c.a1tManagementProfile[4].tAddress.tIpv4.bAddrMode, 0x11);
       }},
      {"storage path group 2 path 1", MSG_MC_STORAGE_PATH, path, 1, MSG_CC_STORAGE_PATH, path,
       [&](const ALL_CONF_TYPE &c) {
         EXPECT_EQ(at(c.tStoragePaths[2][1], 100), std::vector<uint8_t>(path.begin() + 4, path.end()));
         EXPECT_EQ(at(c.tStoragePaths[0][0], 500), fill(500, 0));
       }},
      {"empty list", MSG_MC_CONFIGURATION, list(0, {}), 0, MSG_CC_CONFIGURATION, list(0, {}),
       [](const ALL_CONF_TYPE &c) {
         auto zero = fresh_copy();
         EXPECT_TRUE(conftest::same_store(c, *zero));
       }},
      {"the later of two items wins", MSG_MC_CONFIGURATION, list(2, hex("30 00 01 34 12 30 00 02 78 56")), 2,
       MSG_CC_CONFIGURATION, {},
       [](const ALL_CONF_TYPE &c) { EXPECT_EQ(at(c.tGponPonLevelCheck, 3), hex("02 56 78")); }},
      {"no access profile selected", MSG_MC_CONFIGURATION, list(1, hex("46 00 64")), 1, MSG_CC_CONFIGURATION, {},
       [](const ALL_CONF_TYPE &c) {
         EXPECT_EQ(c.bAccessProfileI, ACCESS_PROFILE_NO_ACCESS);
         // Selecting 100 (0x64) sets the no-access value in bAccessProfileI and still points the
         // selection at record 100.
         EXPECT_EQ(c.ptSelectedAccessProfile.get(), &c.a1tAccessProfile[100]);
       }},
      {"physical lines of an access profile", MSG_MC_CONFIGURATION, list(1, hex("56 00 03 00 02 26")), 1,
       MSG_CC_CONFIGURATION, list(1, hex("00 56 00 03 02 26")),
       [](const ALL_CONF_TYPE &c) {
         const auto *record = reinterpret_cast<const uint8_t *>(&c.a1tAccessProfile[3]);
         // The two payload bytes of item 0x56 land at offset 287 of record 3, and bytes 0..286
         // stay zero.
         EXPECT_EQ(at(record + 287, 3), hex("02 26 00"));
         EXPECT_EQ(at(record, 287), fill(287, 0));
         EXPECT_EQ(c.a1tAccessProfile[3].bPlType, 2);
         EXPECT_EQ(c.a1tAccessProfile[3].bSecondPlType, 38);
       }},
      {"end of the full configuration", MSG_MC_FULL_CONFIGURATION_SENT, hex("07"), 0, MSG_CC_FULL_CONFIGURATION_SENT,
       hex("07"), [](const ALL_CONF_TYPE &c) { EXPECT_EQ(c.bFullConfigRcvd, 1); }},
  };
  // Each case starts from two zeroed stores, so no case sees another's writes.
  for (const auto &v : cases) {
    SCOPED_TRACE(v.name);
    auto a = fresh_copy();
    auto b = fresh_copy();
    LX_MSG_TYPE *m = make_msg(v.type, v.body);
    EXPECT_EQ(conftest::apply_in_two_holders(m, a.get(), b.get()), v.applied);
    EXPECT_EQ(msg_type(m), v.forwarded_type);
    if (!v.forwarded_body.empty()) {
      EXPECT_EQ(conftest::body_of(m), v.forwarded_body);
    }
    EXPECT_TRUE(conftest::same_store(*a, *b));
    v.check(*a);
    release_msg(&m);
  }
}

// good, bad and rest are fixture lines for one list. cut and extra_count then damage the encoded
// body.
struct Refusal {
  const char *name;
  const char *good;       // items applied before the bad one
  const char *bad;        // the bad item
  const char *rest;       // items after it
  bool rest_applies;      // the bad item is skipped (known length), not the end of the list
  unsigned cut;           // bytes cut off the end of the message
  unsigned extra_count;   // count byte above the items present
  const char *log;
};

// A bad item gets a line in pl_ctrl's log, is not stored, and the list either goes on (the item
// could be delimited) or ends there with the count applied so far.
TEST(ApplyList, BadItemsAreRefused) {
  const std::vector<Refusal> cases = {
      {"unknown id", "48 b w", "94 bytes=4", "1 bytes=9", false, 0, 0, "unknown CONFIGURATION_TYPE_ID 94"},
      {"id 50", "48 b w", "50 bytes=4", "1 bytes=9", false, 0, 0, "unknown CONFIGURATION_TYPE_ID 50"},
      {"id 65535", "", "65535 bytes=2", "1 bytes=9", false, 0, 0, "unknown CONFIGURATION_TYPE_ID 65535"},
      {"unknown X31 sub-item", "48 b w", "18 sig=5 bytes=10", "1 bytes=9", false, 0, 0,
       "unknown X31_CONFIGURATION_SIG_ID"},
      {"unknown PPP sub-item", "48 b w", "68 idx=0 sig=3 bytes=10", "1 bytes=9", false, 0, 0,
       "unknown PPP_PROFILE_CONFIGURATION_ID[3]"},
      {"unknown management sub-item", "", "61 idx=0 sig=11 bytes=10", "1 bytes=9", false, 0, 0,
       "unknown MANAGEMENT_PROFILE_CONFIGURATION_SIG_ID[11]"},
      {"payload past the end", "1 bytes=9", "48 b w", "", false, 1, 0,
       "GPON_PON_LEVEL_CHECK_CONFIGURATION_ID runs past the end"},
      {"sub-item number past the end", "1 bytes=9", "57 idx=0 sig=0 b b b", "", false, 6, 0,
       "IPTV_SCAN_PROFILE_CONFIGURATION_ID runs past the end"},
      {"count above the items", "1 bytes=9", "", "", false, 0, 1, "CONFIGURATION_TYPE_ID runs past the end"},
      {"record index above the table", "48 b w", "3 idx=12 bytes=25", "1 bytes=9", true, 0, 0,
       "CALLING_NUMBERS_CONFIGURATION_ID record 12 out of range"},
      {"IPTV channel 250", "", "65 idx=250 sig=0 bytes=8 w", "1 bytes=9", true, 0, 0,
       "IPTV_CHANNEL_CONFIGURATION_ID record 250 out of range"},
      {"physical lines of profile 104", "", "86 idx=104 b b", "1 bytes=9", true, 0, 0,
       "IF_PL_CONFIGURATION_ID record 104 out of range"},
      {"IPTV scan profile 3", "", "57 idx=3 sig=0 b b b", "1 bytes=9", true, 0, 0,
       "IPTV_SCAN_PROFILE_CONFIGURATION_ID record 3 out of range"},
      {"access profile 104 selected", "70 b=3", "70 b=104", "1 bytes=9", true, 0, 0,
       "ACCESS_SELECTED_PROFILE_ID 104 names no access profile"},
      {"IP profile 20", "", "52 idx=20 sig=0 bytes=2", "1 bytes=9", true, 0, 0,
       "IP_PROFILE_CONFIGURATION_ID record 20 out of range"},
      {"virtual line 51", "", "53 idx=51 sig=6 b", "1 bytes=9", true, 0, 0,
       "VIRTUAL_PROFILE_CONFIGURATION_ID record 51 out of range"},
      {"access profile 104", "", "69 idx=104 sig=0 b", "1 bytes=9", true, 0, 0,
       "ACCESS_PROFILE_CONFIGURATION_ID record 104 out of range"},
      {"RFC 2544 profile 50", "", "75 idx=50 sig=0 bytes=7", "1 bytes=9", true, 0, 0,
       "RFC2544_PROFILE_CONFIGURATION_ID record 50 out of range"},
      {"VoIP profile 10", "", "77 idx=10 sig=3 bytes=2", "1 bytes=9", true, 0, 0,
       "VOIP_PROFILE_CONFIGURATION_ID record 10 out of range"},
      {"unknown IP block", "48 b w", "52 idx=0 sig=24 bytes=4", "1 bytes=9", false, 0, 0,
       "unknown PROFILE_CONFIGURATION_SIG_ID[24]"},
      {"unknown virtual-line block", "", "53 idx=0 sig=23 bytes=4", "1 bytes=9", false, 0, 0,
       "unknown VIRTUAL_PROFILE_CONFIGURATION_SIG_ID[23]"},
      {"unknown access block", "", "69 idx=0 sig=6 bytes=4", "1 bytes=9", false, 0, 0,
       "unknown ACCESS_PROFILE_CONFIGURATION_ID"},
      {"unknown hardware-basis block", "", "87 sig=6 bytes=4", "1 bytes=9", false, 0, 0,
       "unknown ACCESS_PROFILE_CONFIGURATION_ID"},
      {"unknown RFC 2544 block", "", "75 idx=0 sig=14 bytes=4", "1 bytes=9", false, 0, 0,
       "unknown RFC2544_PROFILE_CONFIGURATION_SIG_ID"},
      {"unknown VoIP block", "", "77 idx=0 sig=20 bytes=4", "1 bytes=9", false, 0, 0,
       "unknown VOIP_PROFILE_CONFIGURATION_SIG_ID[20]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The three parts are parsed as one text, so one serial sequence encodes them and the made-up
    // values are fixed once for both the body and the expected store.
    const auto lists = enc::parse(std::string(c.good) + "\n" + c.bad + "\n" + c.rest + "\n");
    enc::List all = lists.empty() ? enc::List{} : lists[0];
    std::vector<uint8_t> body = enc::list_body(all, true);
    // extra_count claims items that are not present, and cut removes tail bytes so the last item
    // runs past the end.
    body[0] = static_cast<uint8_t>(body[0] + c.extra_count);
    body.resize(body.size() - c.cut);

    // What the store must hold: the good items, and the rest when the walk goes on (the same
    // encoded items, so that their made-up values match).
    const auto count = [](const char *text) {
      const auto l = enc::parse(std::string(text) + "\n");
      return l.empty() ? std::size_t{0} : l[0].size();
    };
    enc::List good_items(all.begin(), all.begin() + static_cast<long>(count(c.good)));
    // When rest_applies, the walk resumes after the bad item, so the items after it are expected
    // in the store too.
    if (c.rest_applies) good_items.insert(good_items.end(), all.end() - static_cast<long>(count(c.rest)), all.end());
    auto expected = fresh_copy();
    LX_MSG_TYPE *g = make_msg(MSG_MC_CONFIGURATION, enc::list_body(good_items, true));
    // The expected store comes from applying only the good items to a fresh store.
    set_received_configuration(IPC_MAIN_CTRL, g, expected.get());
    release_msg(&g);

    auto a = fresh_copy();
    auto b = fresh_copy();
    LX_MSG_TYPE *m = make_msg(MSG_MC_CONFIGURATION, body);
    testing::internal::CaptureStderr();
    // pl_ctrl then applies the buffer main_ctrl left, the path a forwarded list takes.
    const uint8_t silent = set_received_configuration(IPC_MAIN_CTRL, m, a.get());
    const std::string main_log = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    const uint8_t logged = set_received_configuration(IPC_PL_CTRL, m, b.get());
    const std::string pl_log = testing::internal::GetCapturedStderr();
    release_msg(&m);

    EXPECT_EQ(silent, good_items.size());
    EXPECT_EQ(logged, good_items.size());
    EXPECT_TRUE(conftest::same_store(*a, *expected));
    EXPECT_TRUE(conftest::same_store(*b, *expected));
    // The same bad item must be logged by pl_ctrl and by main_ctrl must not be.
    EXPECT_EQ(main_log, "") << "only pl_ctrl reports the content of a list";
    EXPECT_NE(pl_log.find(c.log), std::string::npos) << pl_log;
  }
}

// Messages whose frame is wrong for their type: logged, nothing stored, the buffer still re-typed
// so that the chain and the acknowledgement go on.
TEST(ApplyMessage, BadMessagesLeaveTheStore) {
  struct Case {
    const char *name;
    uint16_t type;
    std::vector<uint8_t> body;
    uint16_t forwarded_type;
    const char *log;
  };
  const std::vector<Case> cases = {
      {"short device record", MSG_MC_DEVICE_CONFIG, fill(184, 0x33), MSG_CC_DEVICE_CONFIG, "device record of 184 bytes"},
      {"storage group 3", MSG_MC_STORAGE_PATH, cat(hex("00 00 03 00"), fill(100, 0x41)), MSG_CC_STORAGE_PATH,
       "storage path 0 of group 3"},
      {"storage path 2", MSG_CC_STORAGE_PATH, cat(hex("00 00 00 02"), fill(100, 0x41)), MSG_CC_STORAGE_PATH,
       "storage path 2 of group 0"},
      {"short storage path", MSG_MC_STORAGE_PATH, cat(hex("00 00 00 00"), fill(99, 0x41)), MSG_CC_STORAGE_PATH,
       "storage path of 103 bytes"},
      {"list without its header", MSG_MC_CONFIGURATION, hex("01 00 00 12"), MSG_CC_CONFIGURATION,
       "configuration list of 4 bytes"},
      {"not a configuration message", MSG_MC_DATE_TIME, fill(20, 1), MSG_MC_DATE_TIME,
       "default -> unhandled config msg -> ignore: 12"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto a = fresh_copy();
    auto zero = fresh_copy();
    LX_MSG_TYPE *m = make_msg(c.type, c.body);
    testing::internal::CaptureStderr();
    // Every case returns 0 and leaves the store equal to a zeroed one. The type is still
    // converted, except for the date-time message, which keeps its own type.
    EXPECT_EQ(set_received_configuration(IPC_PL_CTRL, m, a.get()), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(msg_type(m), c.forwarded_type);
    EXPECT_TRUE(conftest::same_store(*a, *zero));
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    release_msg(&m);
  }
}

TEST(ApplyList, EveryListClearsTheAccessModeFlag) {
  auto a = fresh_copy();
  // The flag is set before the list, and even a list with no items must leave it false.
  set_access_mode_changed(true);
  LX_MSG_TYPE *m = make_msg(MSG_CC_CONFIGURATION, list(0, {}));
  set_received_configuration(IPC_IP_CTRL, m, a.get());
  release_msg(&m);
  EXPECT_FALSE(access_mode_changed());
}

}  // namespace
