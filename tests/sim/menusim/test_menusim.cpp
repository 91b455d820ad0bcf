// menusim: its item catalogue checked against the record sizes of the items, its
// encoder against frames worked out by hand, and a session against a system on the mailbox.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "common_lib/configuration/source/configuration.h"
#include "common_lib/platform/mailbox_port.h"
#include "menusim/conf_encoder.h"
#include "menusim/wire_text.h"
#include "support/sandbox.h"

using namespace menusim;

namespace {

std::vector<uint8_t> hex(const std::string &s) {
  std::vector<uint8_t> v;
  std::string d;
  for (char c : s) {
    if (c != ' ') d += c;
  }
  for (size_t i = 0; i + 1 < d.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(d.substr(i, 2), nullptr, 16)));
  return v;
}

std::vector<uint8_t> item(const std::vector<std::string> &words) {
  std::vector<uint8_t> out;
  std::string err;
  EXPECT_TRUE(encode_item(words, &out, &err)) << err;
  return out;
}

}  // namespace

TEST(MenusimCatalogue, SubItemsFillTheirRecordsAndFieldsStayInside) {
  // Record sizes of the items, written out by hand next to the sub-item tables.
  const std::map<uint16_t, unsigned> record_size = {
      {18, 331},  {35, 6},   {36, 72},  {39, 1},   {55, 66},  {57, 1028}, {61, 442}, {62, 369}, {63, 388},
      {65, 35},   {66, 327}, {68, 258}, {80, 1335}, {52, 696}, {53, 751},  {69, 287}, {87, 287}, {75, 483},
      {77, 1278},
  };
  std::vector<uint16_t> ids;
  for (const auto &d : item_catalogue()) {
    SCOPED_TRACE(d.name);
    ids.push_back(d.id);
    std::vector<std::pair<uint16_t, const char *>> parts;
    if (d.subs.empty()) {
      parts.push_back({d.length, d.multibyte});
    } else {
      unsigned total = 0;
      for (const auto &s : d.subs) {
        total += s.length;
        parts.push_back({s.length, s.multibyte});
      }
      ASSERT_TRUE(record_size.count(d.id)) << "no record size for " << d.name;
      EXPECT_EQ(total, record_size.at(d.id));
    }
    for (const auto &part : parts) {
      const unsigned length = part.first;  // clang 14 lets no lambda capture a structured binding
      MultibyteFields mb;
      std::string err;
      ASSERT_TRUE(parse_multibyte(part.second, &mb, &err)) << err;
      std::vector<int> owner(length, 0);
      auto claim = [&](uint16_t at, unsigned width) {
        ASSERT_LE(at + width, length) << "field at " << at << " past " << length;
        for (unsigned i = 0; i < width; ++i) EXPECT_EQ(owner[at + i]++, 0) << "fields overlap at " << at + i;
      };
      for (uint16_t w : mb.words) claim(w, 2);
      for (uint16_t l : mb.longs) claim(l, 4);
    }
  }
  // Every id from 0 to 93 but the unused 50, once.
  std::sort(ids.begin(), ids.end());
  std::vector<uint16_t> want;
  for (uint16_t i = 0; i <= 93; ++i) {
    if (i != 50) want.push_back(i);
  }
  EXPECT_EQ(ids, want);
}

TEST(MenusimEncoder, ItemsComeOutAsTheMenuSendsThem) {
  const struct {
    std::vector<std::string> words;
    std::string bytes;
  } cases[] = {
      {{"ACCESS_SELECTED_PROFILE_ID", "u8@0=3"}, "4600 03"},
      {{"ACCESS_PROFILE_CONFIGURATION", "index=3", "sig=0", "u8@0=3"}, "4500 0300 0000 03"},
      {{"GPON_PON_LEVEL_CHECK_CONFIGURATION_ID", "u8@0=1", "u16@1=0x1234"}, "3000 01 3412"},
      {{"IF_PL_CONFIGURATION_ID", "index=3", "hex@0=0226"}, "5600 0300 0226"},
      {{"88", "u8@2=1", "u8@3=16"}, "5800 0000 0110 0000"},
      {{"MANAGEMENT_PROFILE_CONFIGURATION_ID", "index=1", "sig=2", "u8@0=1", "ip@1=192.168.1.20",
        "u32@71=0x01020304"},
       "3d00 0100 0200 01 14 01 a8 c0" + std::string(2 * 66, '0') + "04030201"},
      {{"HW_BASIS_ACCESS_PROFILE_CONFIG_ID", "sig=3", "u16@0=500"}, "5700 0300 f401 0000"},
  };
  for (const auto &c : cases) EXPECT_EQ(item(c.words), hex(c.bytes)) << c.words[0];
  // A two-item list: count, sender, instance, sequence, the items.
  ConfList l;
  l.sequence = 1;
  l.items = {item({"ACCESS_SELECTED_PROFILE_ID", "u8@0=3"}), item({"ACCESS_PROFILE_CONFIGURATION_ID", "index=3", "sig=0", "u8@0=3"})};
  EXPECT_EQ(list_body(l), hex("02 00 00 0100 4600 03 4500 0300 0000 03"));
}

TEST(MenusimEncoder, ItemsThatTheMenuCouldNotSendAreRefused) {
  const struct {
    std::vector<std::string> words;
    const char *why;
  } cases[] = {
      {{"NO_SUCH_ITEM"}, "unknown item"},
      {{"GPON_PON_LEVEL_CHECK_CONFIGURATION_ID", "u16@0=1"}, "no 16-bit field at 0"},
      {{"GPON_PON_LEVEL_CHECK_CONFIGURATION_ID", "u8@3=1"}, "runs past the 3-byte value"},
      {{"IP_PROFILE_CONFIGURATION_ID", "index=20", "sig=0"}, "index 20 beyond its 20 records"},
      {{"IP_PROFILE_CONFIGURATION_ID", "index=1"}, "needs sig="},
      {{"IP_PROFILE_CONFIGURATION_ID", "index=1", "sig=24"}, "no sub-item 24"},
      {{"ACCESS_SELECTED_PROFILE_ID", "index=1"}, "takes no index="},
      {{"VIRTUAL_PROFILE_CONFIGURATION_ID", "index=0", "sig=9", "ip@1=300.1.1.1"}, "bad address"},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> out;
    std::string err;
    EXPECT_FALSE(encode_item(c.words, &out, &err)) << c.words[0];
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
}

TEST(MenusimSession, BuffersFramesAnswersItemsAndSendsLists) {
  testsupport::TempRoot root;
  mkdir((root / "dev").c_str(), 0755);
  const std::string session = root / "s.txt";
  FILE *f = fopen(session.c_str(), "w");
  fputs("auto-answer on\n"
        "connect\n"
        "expect MSG_MC_TEST ev=2\n"
        "expect MSG_MC_TEST ev=1\n"
        "expect MSG_MC_IND soft timeout=50\n"
        "list seq=0x1234 sender=3 inst=1\n"
        "item ACCESS_SELECTED_PROFILE_ID u8@0=3\n"
        "send-list\n"
        "expect-list-ack\n",
        f);
  fclose(f);
  testsupport::Program m({testsupport::build_path("sim/menusim/menusim"), "--session", session});
  ASSERT_TRUE(m.wait_for("LISTENING"));
  const int fd = mailbox_open(MAILBOX_DEVICE);
  ASSERT_GE(fd, 0);
  auto send = [&](const std::string &h) {
    const auto b = hex(h);
    ASSERT_EQ(mailbox_write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  };
  auto receive = [&]() {
    pollfd p{fd, POLLIN, 0};
    std::vector<uint8_t> b(1024);
    if (poll(&p, 1, 3000) <= 0) return std::vector<uint8_t>{};
    const ssize_t n = mailbox_read(fd, b.data(), b.size());
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  };
  send("2200 0300 0301 01");              // MSG_MC_TEST event 1 first, then event 2
  send("2200 0300 0301 02");
  send("6d00 0a00 0500 01 04 00 0007 4600 03");  // an item of test_ctrl (sequence 7, big-endian)
  send("3900 0700 0400 01 01 0e 03 00");  // module power request of hal_ctrl
  EXPECT_EQ(receive(), hex("6e00 0900 0500 0000 0007 01 04 00"));  // {0, 0, sequence, count, sender, instance}
  EXPECT_EQ(receive(), hex("3a00 0700 0400 01 01 0e 03 00"));
  EXPECT_EQ(receive(), hex("6d00 0a00 0500 01 03 01 3412 4600 03"));
  send("6e00 0900 0500 0000 3412 01 03 01");  // the system's acknowledgement of the list
  const int status = m.wait_exit(5000);
  std::string out;
  for (const auto &l : m.seen()) out += l + "\n";
  std::string line;
  while (m.next_line(&line, 100)) out += line + "\n";
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("MISSING expecting MSG_MC_IND"), std::string::npos) << out;
  EXPECT_NE(out.find("RX MSG_MC_TEST(34) class=3 inst=1 len=3 body[1]=02 {event=2}"), std::string::npos) << out;
  mailbox_close(fd);
}

// A list's sequence shows as the writer of the list wrote it: the menu little-endian, the system
// big-endian; an acknowledgement echoes the bytes of the list it answers.
TEST(MenusimDisplay, SequencesShowAsWritten) {
  const struct {
    std::string frame;
    bool from_system;
    const char *fields;
  } cases[] = {
      {"6d00 0a00 0500 01 00 00 0700 4600 03", false, "{count=1 sender=0 inst=0 seq=7 items=ACCESS_SELECTED_PROFILE_ID(70)}"},
      {"6e00 0900 0500 0000 0700 01 00 00", true, "{seq=7 applied=1 sender=0 inst=0}"},
      {"6d00 0a00 0500 01 04 00 0007 4600 03", true, "{count=1 sender=4 inst=0 seq=7 items=ACCESS_SELECTED_PROFILE_ID(70)}"},
      {"6e00 0900 0500 0000 0007 01 04 00", false, "{seq=7 applied=1 sender=4 inst=0}"},
  };
  for (const auto &c : cases) {
    const std::string text = describe_frame(hex(c.frame), c.from_system);
    EXPECT_NE(text.find(c.fields), std::string::npos) << text;
  }
}

// What a newcomer reads off a frame: the state of an indication by its class, and every item of a
// list by name, with its index and sub-item, as far as the catalogue knows where each ends.
TEST(MenusimDisplay, StatesAndItemsShowByName) {
  ConfList list;
  list.sequence = 1;
  for (const std::vector<std::string> &item :
       {std::vector<std::string>{"ACCESS_SELECTED_PROFILE_ID", "u8@0=3"},
        std::vector<std::string>{"ACCESS_PROFILE_CONFIGURATION_ID", "index=3", "sig=0", "u8@0=3"},
        std::vector<std::string>{"IF_PL_CONFIGURATION_ID", "index=3", "u8@0=2", "u8@1=38"}}) {
    std::vector<uint8_t> bytes;
    std::string err;
    ASSERT_TRUE(encode_item(item, &bytes, &err)) << err;
    list.items.push_back(bytes);
  }
  std::vector<uint8_t> frame = hex("6d00 0000 0500");
  const std::vector<uint8_t> body = list_body(list);
  frame.insert(frame.end(), body.begin(), body.end());
  frame[2] = static_cast<uint8_t>(body.size() + 2);
  const struct {
    std::vector<uint8_t> frame;
    const char *fields;
  } cases[] = {
      {frame, "items=ACCESS_SELECTED_PROFILE_ID(70),ACCESS_PROFILE_CONFIGURATION_ID(69)[3]/0,"
              "IF_PL_CONFIGURATION_ID(86)[3]}"},
      {hex("6d00 0900 0500 01 00 00 0100 ffff"), "items=65535?}"},
      {hex("1100 0300 0300 02"), "{state=active(2)}"},        // a test
      {hex("1100 0300 0114 05"), "{state=stopped(5)}"},       // a virtual line
      {hex("1100 0300 0206 00"), "{state=starting(0)}"},      // a service
      {hex("1100 0300 0002 02"), "{state=up(2)}"},            // a physical line
      {hex("1100 0300 0300 63"), "{state=99}"},
  };
  for (const auto &c : cases) {
    const std::string text = describe_frame(c.frame, true);
    EXPECT_NE(text.find(c.fields), std::string::npos) << text;
  }
}

// The menu's encoder and the system's configuration library read the same item descriptions
// independently: every item the menu can build must be taken whole by the library, so that the item
// after it is found where the menu put it.
TEST(MenusimEncoder, EveryItemTheMenuBuildsIsTakenWholeByTheSystem) {
  static ALL_CONF_TYPE copy;
  for (const auto &d : item_catalogue()) {
    const bool indexed = d.form == ItemForm::Indexed || d.form == ItemForm::IndexedSelector;
    std::vector<uint16_t> sigs;
    for (const auto &s : d.subs) sigs.push_back(s.sig);
    if (sigs.empty()) sigs.push_back(0xFFFF);
    for (uint16_t sig : sigs) {
      std::vector<std::string> w = {d.name};
      if (indexed) w.push_back("index=1");
      if (sig != 0xFFFF) w.push_back("sig=" + std::to_string(sig));
      ConfList l;
      l.items = {item(w), item(w)};
      const std::vector<uint8_t> body = list_body(l);
      LX_MSG_TYPE *m = create_msg(MSG_MC_CONFIGURATION, static_cast<uint16_t>(body.size()));
      memcpy(m->abBody, body.data(), body.size());
      EXPECT_EQ(set_received_configuration(IPC_MAIN_CTRL, m, &copy), 2) << d.name << " sub-item " << sig;
      release_msg(&m);
    }
  }
}
