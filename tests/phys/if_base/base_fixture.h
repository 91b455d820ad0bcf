// The fixture of the tests that run if_ctrl_base_main message by message in the test process
// (BaseHere) with the network seam recording: configuration, requests and releases as if_ctrl sends
// them, and readers of what the neighbours got.
#pragma once

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/configuration/source/predicates.h"
#include "kpeer/msg_text.h"
#include "phys/if_base/base_here.h"
#include "phys/if_base/source/if_ctrl_base_main.h"
#include "support/netsys_record.h"
#include "support/topology.h"

namespace ifbasetest {

using testsupport::Msg;
using testsupport::msg_from_bytes;

// Byte 3 of this address is the one the line lists change. The fixture's first test expects the
// VoIP line to get 0x10 + 2, which is reported as 00:0E:37:12:20:30.
constexpr uint8_t DEVICE_MAC[6] = {0x00, 0x0E, 0x37, 0x10, 0x20, 0x30};
constexpr uint8_t BASE_MAC[6] = {0x00, 0x0E, 0x37, 0x10, 0x20, 0x40};
constexpr uint8_t SECOND_MAC[6] = {0x00, 0x0E, 0x37, 0x10, 0x20, 0x50};

class IfBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ALL_CONF_TYPE &c = *ptIfBaseConf;
    memcpy(c.tDeviceConfig.abDeviceMac, DEVICE_MAC, 6);
    memcpy(c.tDeviceConfig.abBaseMac, BASE_MAC, 6);
    memcpy(c.tDeviceConfig.abSecondMac, SECOND_MAC, 6);
    // Every test starts on access 3 with mode 2. Mode 1 is the bridge mode, in which a VoIP line
    // keeps the plain device address.
    select_access(3, 2);
  }

  ACCESS_PROFILE_TYPE &select_access(uint8_t access, uint8_t mode) {
    ALL_CONF_TYPE &c = *ptIfBaseConf;
    ACCESS_PROFILE_TYPE &ap = c.a1tAccessProfile[3];
    ap.bAccess = access;
    ap.tSettings.bMode = mode;
    ap.tSettings.bIpProfileIndex = 1;
    c.bAccessProfileI = 3;
    c.ptSelectedAccessProfile.set(&ap);
    // This recomputes the derived access flags from the profile just set, so a test that changes
    // the access should go through this method.
    update_access_mode_flags(&c);
    return ap;
  }
  // The virtual line in a list of the IP profile (0 data, 1 VoIP, 2 IGMP, 3 the fourth).
  void list(uint8_t kind, uint8_t slot, uint8_t vl) {
    // Only IP profile 1 counts here, because it is the index that select_access gives the access
    // profile. The second field of each entry is set to 1.
    ptIfBaseConf->a1tIpProfile[1].atLines[kind].atVl[slot] = {vl, 1};
  }

  void in(const std::string &text, uint8_t from = IPC_IF_CTRL) {
    std::vector<std::string> words = msgtext::split_words(text);
    const int type = msgtext::parse_type(words[0]);
    ASSERT_GE(type, 0) << text;
    words.erase(words.begin());
    std::string err;
    LX_MSG_TYPE *m = msgtext::build(static_cast<uint16_t>(type), words, &err);
    ASSERT_NE(m, nullptr) << err;
    // A text that names no sender is sent as from, which is if_ctrl unless the caller says
    // otherwise. The ASSERTs above end only this helper, not the test.
    if (m->tCtrl.eSender == IPC_NONE) m->tCtrl.eSender = from;
    here.handle(m);
  }
  void request(int vl, const std::string &name = "e1.6", int pl = 2, int access = 3, int platform = 513) {
    in("MSG_CC_IF_COMMON class=1 len=43 inst=" + std::to_string(vl) + " vl=" + std::to_string(vl) +
       " pl=" + std::to_string(pl) + " ev=2 u8@16=1 str@17=" + name + " u8@37=" + std::to_string(access) +
       " be16@38=" + std::to_string(platform));
  }
  void release(int vl, int pl = 2, int access = 3, int platform = 513) {
    in("MSG_CC_IF_COMMON class=1 len=43 inst=" + std::to_string(vl) + " vl=" + std::to_string(vl) +
       " pl=" + std::to_string(pl) + " ev=2 u8@16=0 u8@37=" + std::to_string(access) +
       " be16@38=" + std::to_string(platform));
  }

  // This reads hal_ctrl's pipe too, then empties the queue, so each call returns only what arrived
  // since the previous call.
  std::vector<Msg> sent(uint8_t queue) {
    here.collect_all();
    std::vector<Msg> out;
    for (const std::vector<uint8_t> &b : here.got(queue)) out.push_back(msg_from_bytes(b));
    here.got(queue).clear();
    return out;
  }
  // The answers to if_ctrl: "vl:event:result:name".
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    for (const Msg &m : sent(IPC_IF_CTRL)) {
      std::string s = std::to_string(m.at(5)) + ":" + std::to_string(m.event());
      // Only event 3 carries a result at byte 16 and a NUL-ended name from byte 17. Other events
      // read as "vl:event", e.g. "3:4".
      if (m.event() == 3) s += ":" + std::to_string(m.at(16)) + ":" + std::string(reinterpret_cast<const char *>(&m.bytes[17]));
      out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> commands() { return net.take_lines(); }
  // This counts lines, not hits: two hits on one log line count once.
  size_t log_count(const std::string &text) const {
    std::istringstream s(here.log());
    size_t n = 0;
    for (std::string line; std::getline(s, line);) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  uint32_t state(uint8_t pl = 2) const { return if_ctrl_base_state(&a1tIfBaseInstance[pl]); }

  BaseHere here;
  testsupport::NetsysRecord net;
};

}  // namespace ifbasetest
