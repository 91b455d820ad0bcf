// dnslookup when its resolver thread cannot start, and the menu copy of a test's result: the rows
// forked from the test process with functions of the test's own (tests/support/in_process.h), kpeer
// playing test_ctrl and trace_ctrl.
#include <cstring>

#include <gtest/gtest.h>

#include "common_lib/dnslookup_request.h"
#include "networking/ip/dnslookup/dnslookup.h"
#include "support/in_process.h"
#include "support/topology.h"

namespace {

using testsupport::Msg;

int32_t cannot_start(DNSLOOKUP_INSTANCE_TYPE *) { return 7; }

// Each lookup whose thread cannot start is answered with code 75 for both families, and the next
// one is tried: no lookup stays first in the list for ever.
TEST(DnslookupOwn, LookupWhoseThreadCannotStartIsAnsweredAndTheNextRuns) {
  testsupport::Topology t{{.rows = {"dnslookup"},
                           .kpeers = {"test_ctrl"},
                           .in_process = testsupport::own_table({{IPC_DNSLOOKUP, dnslookup_ctrl_message_evaluation}},
                                                                [] { dnslookup_ctrl_set_thread_start(cannot_start); })}};
  if (!t.ok()) return;
  for (unsigned inst = 1; inst <= 3; ++inst) {
    t.send("test_ctrl", "dnslookup",
           "MSG_CE_DNSLOOKUP_COMMON len=318 ev=0 str@16=host.example.test u8@96=2 be32@97=3 u8@101=4 u8@102=" +
               std::to_string(inst));
  }
  for (unsigned inst = 1; inst <= 3; ++inst) {
    Msg m;
    ASSERT_TRUE(t.peer("test_ctrl").expect_next("MSG_CE_TEST_COMMON len=189 be16@15=112", &m));
    EXPECT_EQ(m.at(7), inst);
    EXPECT_EQ(m.at(17 + 82), 75);
    EXPECT_EQ(m.at(17 + 100), 75);
  }
}

// The menu copy: record 53 with the 187 bytes, the IPv6 address's groups little-endian when one was
// found, the IPv4 address as it is.
void send_results_main() {
  DNSLOOKUP_RESULT_TYPE r{};
  strcpy(r.acHost, "host.example.test");
  r.boIpv6Found = 1;
  const uint8_t v6[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  memcpy(r.tIpv6.abAddr, v6, 16);
  r.boIpv4Found = 1;
  const uint8_t v4[4] = {0x50, 0x02, 0x00, 0xC0};
  memcpy(r.tIpv4.abAddr, v4, 4);
  dnslookup_send_msg_mc_results(&r, 6);
  r.boIpv6Found = 0;
  dnslookup_send_msg_mc_results(&r, 6);
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(IPC_TEST_CTRL, 0);
    release_msg(&m);
  }
}

TEST(DnslookupOwn, TestResultToTheMenu) {
  testsupport::Topology t{{.rows = {"test_ctrl"},
                           .kpeers = {"trace_ctrl"},
                           .in_process = testsupport::own_table({{IPC_TEST_CTRL, send_results_main}})}};
  if (!t.ok()) return;
  Msg m;
  ASSERT_TRUE(t.peer("trace_ctrl").expect_next("MSG_MC_TEST len=188 ev=53 class=3 inst=6 sender=test_ctrl", &m));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&m.bytes[16])), "host.example.test");
  const uint8_t swapped[16] = {0x01, 0x20, 0xB8, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0};
  EXPECT_EQ(memcmp(&m.bytes[16 + 83], swapped, 16), 0);
  EXPECT_EQ(m.at(16 + 101), 0x50);
  EXPECT_EQ(m.at(16 + 104), 0xC0);
  ASSERT_TRUE(t.peer("trace_ctrl").expect_next("MSG_MC_TEST ev=53", &m));
  EXPECT_EQ(m.at(16 + 83), 0x20);  // not found: left as it is
}

}  // namespace
