// Configuration towards the menu, read back from trace_ctrl's real FIFO: items turned back to the
// menu's byte order, acknowledgements, and the sequence numbers of separate processes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "conf_test_support.h"
#include "support/sandbox.h"

namespace {

using conftest::fresh_copy;
using conftest::make_msg;
using enc::hex;

class ToMenu : public conftest::TraceCtrlTest {
 protected:
  // Sends an item given in exactly size bytes of its own buffer, so that any read past it is seen.
  std::string send_item(const std::vector<uint8_t> &item, const ALL_CONF_TYPE *copy, uint8_t sender = IPC_MAIN_CTRL,
                        uint8_t instance = 0) {
    std::vector<uint8_t> own(item);
    testing::internal::CaptureStderr();
    send_configuration(sender, instance, reinterpret_cast<const CONFIGURATION_ITEM_TYPE *>(own.data()), own.size(),
                       copy);
    return testing::internal::GetCapturedStderr();
  }
};

// Every item of the fixture, applied by main_ctrl and handed back to send_configuration in the
// internal form, reaches the menu with exactly the bytes the menu sent.
TEST_F(ToMenu, ItemsGoBackAsTheMenuSentThem) {
  for (const auto &[name, nof_lists, min_items] : conftest::WHOLE_FIXTURES) {
  SCOPED_TRACE(name);
  const auto lists = enc::parse(conftest::fixture(name));
  ASSERT_EQ(lists.size(), nof_lists);
  auto copy = fresh_copy();
  int sequence = -1;
  for (const auto &list : lists) {
    LX_MSG_TYPE *m = make_msg(MSG_MC_CONFIGURATION, enc::list_body(list, true));
    ASSERT_EQ(set_received_configuration(IPC_MAIN_CTRL, m, copy.get()), list.size());
    release_msg(&m);
    for (const auto &it : list) {
      SCOPED_TRACE(it.line);
      EXPECT_EQ(send_item(it.internal, copy.get(), IPC_TEST_CTRL, 7), "");
      LX_MSG_TYPE *out = take();
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(msg_type(out), MSG_MC_CONFIGURATION);
      EXPECT_EQ(out->wLength.get(), 287);
      EXPECT_EQ(out->tCtrl.bMsgTypeId, 5);
      const uint8_t *body = out->abBody;
      EXPECT_EQ(body[0], 1);
      EXPECT_EQ(body[1], IPC_TEST_CTRL);
      EXPECT_EQ(body[2], 7);
      const int seq = get_be16(&body[3]);
      if (sequence >= 0) {
        EXPECT_EQ(seq, (sequence + 1) & 0xFFFF);
      }
      sequence = seq;
      EXPECT_EQ(std::vector<uint8_t>(body + 5, body + 5 + it.menu.size()), it.menu);
      for (std::size_t k = 5 + it.menu.size(); k < 276; ++k) ASSERT_EQ(body[k], 0) << "body byte " << k;
      release_msg(&out);
    }
  }
  }
}

// Items that cannot be delimited go out with count 0 and a log line, without a system error (its
// restart flag would take the data file systems away under running writers) and without any
// payload byte in the log.
TEST_F(ToMenu, UnsendableItemsAreLoggedAndSentEmpty) {
  auto copy = fresh_copy();
  const std::vector<uint8_t> secret = {'p', '4', 's', 's', 'w', '0', 'r', 'd'};
  auto with_secret = [&](std::vector<uint8_t> head, std::size_t payload) {
    head.insert(head.end(), secret.begin(), secret.end());
    head.resize(head.size() + payload - secret.size(), 0x20);
    return head;
  };
  struct Case {
    const char *name;
    std::vector<uint8_t> item;
    std::size_t sent_bytes;  // how much of the item the message carries
    const char *log;
  };
  const std::vector<Case> cases = {
      {"unknown id", with_secret(hex("00 5E"), 20), 22, "unknown CONFIGURATION_TYPE_ID 94"},
      {"id 50", with_secret(hex("00 32"), 20), 22, "unknown CONFIGURATION_TYPE_ID 50"},
      {"unknown X31 sub-item", with_secret(hex("00 12 00 05"), 30), 34,
       "X31_CONFIGURATION_ID : unknown X31_CONFIGURATION_SIG_ID"},
      {"unknown firmware-update sub-item", with_secret(hex("00 23 00 02"), 4), 8,
       "FIRMWARE_UPDATE_CONFIGURATION_ID : unknown FIRMWARE_UPDATE_CONFIGURATION_SIG_ID"},
      {"PPP item shorter than its sub-item", with_secret(hex("00 44 00 00 00 00"), 60), 66, "cut short"},
      {"only half an id", hex("00"), 0, "cut short"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = send_item(c.item, copy.get());
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(log.find("p4ssw0rd"), std::string::npos);
    LX_MSG_TYPE *out = take();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(msg_type(out), MSG_MC_CONFIGURATION) << "no system error goes before it";
    EXPECT_EQ(out->abBody[0], 0);
    if (c.sent_bytes >= 2) {
      std::vector<uint8_t> expect_bytes(c.item.begin(), c.item.begin() + c.sent_bytes);
      std::swap(expect_bytes[0], expect_bytes[1]);
      EXPECT_EQ(std::vector<uint8_t>(out->abBody + 5, out->abBody + 5 + c.sent_bytes), expect_bytes);
    }
    for (std::size_t k = 5 + c.sent_bytes; k < 276; ++k) ASSERT_EQ(out->abBody[k], 0) << k;
    release_msg(&out);
  }
  EXPECT_EQ(take(50), nullptr);
}

// Each process numbers its own items from 1.
TEST_F(ToMenu, EveryProcessCountsItsOwnSequence) {
  const std::string tool = testsupport::build_path("tests/common_lib_configuration/conf_sender");
  {
    testsupport::Program vl({tool, std::to_string(IPC_VL_CTRL), "2"});
    testsupport::Program tr({tool, std::to_string(IPC_TR069_CTRL), "2"});
    EXPECT_EQ(vl.wait_exit(5000), 0);
    EXPECT_EQ(tr.wait_exit(5000), 0);
  }
  std::map<int, std::vector<int>> seen;
  for (int i = 0; i < 4; ++i) {
    LX_MSG_TYPE *m = take();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->abBody[0], 1);
    EXPECT_EQ(std::vector<uint8_t>(m->abBody + 5, m->abBody + 8), hex("5D 00 01"));  // id 93, value 1
    seen[m->abBody[1]].push_back(get_be16(&m->abBody[3]));
    release_msg(&m);
  }
  EXPECT_EQ(seen[IPC_VL_CTRL], (std::vector<int>{1, 2}));
  EXPECT_EQ(seen[IPC_TR069_CTRL], (std::vector<int>{1, 2}));
}

// The last holder's acknowledgements, by the type of the message it applied.
TEST_F(ToMenu, AcknowledgementsEchoWhatTheyAcknowledge) {
  std::vector<uint8_t> device(185, 0x44);
  device[0] = 0x5A;
  std::vector<uint8_t> path = hex("07 08 02 01 2F 75 73 62");
  path.resize(104, 0x61);
  struct Case {
    uint16_t applied;
    std::vector<uint8_t> body;
    uint8_t status;
    uint16_t ack;
    std::vector<uint8_t> ack_body;
  };
  std::vector<uint8_t> path_ack = hex("07 08 02");
  path_ack.resize(104, 0);
  const std::vector<Case> cases = {
      {MSG_CC_DEVICE_CONFIG, device, 1, MSG_MC_DEVICE_CONFIG_SET, hex("5A 00")},
      {MSG_CC_CONFIGURATION, hex("05 03 00 12 34 00 30 01 12 34"), 5, MSG_MC_CONFIGURATION_SET,
       hex("00 00 12 34 05 03 00")},
      {MSG_CC_STORAGE_PATH, path, 1, MSG_MC_STORAGE_PATH_SET, path_ack},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.applied);
    LX_MSG_TYPE *applied = make_msg(c.applied, c.body);
    EXPECT_GT(config_snd_config_set_msg(applied, c.status), 0);
    release_msg(&applied);
    LX_MSG_TYPE *ack = take();
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(msg_type(ack), c.ack);
    EXPECT_EQ(ack->tCtrl.bMsgTypeId, 5);
    EXPECT_EQ(conftest::body_of(ack), c.ack_body);
    release_msg(&ack);
  }

  LX_MSG_TYPE *other = make_msg(MSG_MC_CONFIGURATION, hex("01 00 00 00 00"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(config_snd_config_set_msg(other, 1), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown configuration message"), std::string::npos);
  release_msg(&other);
  EXPECT_EQ(take(50), nullptr);
}

}  // namespace
