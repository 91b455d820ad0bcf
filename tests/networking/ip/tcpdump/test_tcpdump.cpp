// The tcpdump process in the real appcore: kpeer as if_ctrl asks for captures of the veth "e5",
// whose other end sits in the namespace "peer"; pings come from there, and the capture files are
// read back with libpcap.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "networking/ip/tcpdump/tcpdump.h"
#include "support/topology.h"
#include "pcap_read.h"

namespace {

constexpr uint8_t E5_ADDR[4] = {192, 0, 2, 1};

testsupport::Spec capture_spec() {
  testsupport::Spec s;
  s.rows = {"tcpdump"};
  s.kpeers = {"if_ctrl"};
  s.net.namespaces = {"peer"};
  s.net.veths = {{.name = "e5", .ns = "", .peer = "p5", .peer_ns = "peer", .addrs = {"192.0.2.1/24"},
                  .peer_addrs = {"192.0.2.2/24"}}};
  return s;
}

class Tcpdump : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
  }
  // MSG_CE_TCPDUMP_COMMON as if_ctrl sends it (send_ce_tcpdump): event, u32 VL id, interface name.
  void request(unsigned ev, unsigned vl, const std::string &name, const std::string &more = "") {
    t.send("if_ctrl", "tcpdump",
           "MSG_CE_TCPDUMP_COMMON len=25 ev=" + std::to_string(ev) + " be32@16=" + std::to_string(vl) +
               (name.empty() ? "" : " str@20=" + name) + more);
  }
  // Everything sent before has been handled once the process logged its refusal of this request
  // for a VL it has no instance of.
  testing::AssertionResult settle() {
    const unsigned vl = next_mark_++;
    request(1, vl, "e5");
    return t.wait_log("illegal eTypeId<" + std::to_string(vl) + ">");
  }
  std::string file(unsigned vl) {
    char rel[64];
    snprintf(rel, sizeof rel, "home/vl_id__%02u/VL_%02u.pcap", vl, vl);
    return t.path(rel);
  }
  // The capture is live once its new file is there (an empty regular file: libpcap keeps the file
  // header in its buffer until more comes): the device was opened before.
  testing::AssertionResult wait_file(unsigned vl) {
    struct stat st {};
    if (t.wait_until([&] { return lstat(file(vl).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0; }))
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no new capture file " << file(vl);
  }
  testing::AssertionResult ping(unsigned count, const std::vector<std::string> &options = {"-i", "0.2"}) {
    std::vector<std::string> argv = {"ping", "-n", "-q", "-c", std::to_string(count), "-W", "5"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("192.0.2.1");
    const testsupport::RunResult r = t.run(argv, "peer", 60000);
    if (r.status == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "ping failed (" << r.status << "):\n" << r.out;
  }
  // The process's threads: the capture threads have been joined when it is one.
  size_t threads() {
    size_t n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(t.pid_of("tcpdump")) + "/task").c_str());
    if (d == nullptr) return 0;
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }
  size_t echo_requests(const pcaptest::Capture &c) {
    size_t n = 0;
    for (const auto &p : c.packets) n += pcaptest::is_echo_request(p, E5_ADDR) && p.caplen == p.len;
    return n;
  }

  testsupport::Topology t{capture_spec()};
  unsigned next_mark_ = 60;
};

TEST_F(Tcpdump, CapturesAVirtualLineUntilItsStop) {
  request(0, 5, "e5");
  ASSERT_TRUE(wait_file(5));
  ASSERT_TRUE(ping(5));
  // A second start changes nothing: the first capture goes on.
  request(0, 5, "e5");
  ASSERT_TRUE(t.wait_log("Capture already started for VL[5] Iface<e5>"));
  ASSERT_TRUE(ping(5));
  request(1, 5, "e5");
  // VL ids end at 50.
  request(0, 51, "e5");
  ASSERT_TRUE(t.wait_log("illegal eTypeId<51>"));
  EXPECT_EQ(threads(), 1u);

  struct stat st {};
  ASSERT_EQ(lstat(file(5).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const pcaptest::Capture c = pcaptest::read_capture(file(5));
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.linktype, DLT_EN10MB);
  EXPECT_EQ(c.snaplen, 1522);
  EXPECT_EQ(echo_requests(c), 10u);

  // Stopping a line that does not capture does nothing.
  request(1, 6, "e6");
  ASSERT_TRUE(settle());
  EXPECT_EQ(t.log().find("VL[6]"), std::string::npos);
  EXPECT_EQ(t.log().find("rcvd unknown event"), std::string::npos);
  EXPECT_NE(lstat(file(6).c_str(), &st), 0);
  // The file stays after the capture.
  EXPECT_EQ(pcaptest::read_capture(file(5)).packets.size(), c.packets.size());
}

TEST_F(Tcpdump, StopsItselfAtOneMebibyteAndStartsAFreshFileAfterwards) {
  request(0, 5, "e5");
  ASSERT_TRUE(wait_file(5));
  // About 1.5 MiB: 540 echo requests of 1442 bytes on the wire and their replies.
  ASSERT_TRUE(ping(540, {"-f", "-s", "1400"}));
  ASSERT_TRUE(t.wait_log("Capture of VL[5] reached 1048576 bytes, stopped"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(threads(), 1u);

  struct stat st {};
  ASSERT_EQ(lstat(file(5).c_str(), &st), 0);
  const pcaptest::Capture full = pcaptest::read_capture(file(5));
  ASSERT_TRUE(full.ok) << full.error;
  ASSERT_FALSE(full.packets.empty());
  // The last record began below the limit: the file ends at most one packet above it.
  const off_t last = static_cast<off_t>(16 + full.packets.back().caplen);
  EXPECT_GE(st.st_size, 1048576);
  EXPECT_LT(st.st_size - last, 1048576);
  EXPECT_LE(st.st_size, 1048576 + 16 + 1522);

  // The instance is idle: a new start is no second one, and writes a new file.
  request(0, 5, "e5");
  ASSERT_TRUE(wait_file(5));
  ASSERT_TRUE(ping(3));
  request(1, 5, "e5");
  ASSERT_TRUE(settle());
  EXPECT_EQ(t.log().find("Capture already started"), std::string::npos);
  const pcaptest::Capture fresh = pcaptest::read_capture(file(5));
  ASSERT_TRUE(fresh.ok) << fresh.error;
  EXPECT_EQ(echo_requests(fresh), 3u);
  EXPECT_LT(fresh.packets.size(), 20u);
}

TEST_F(Tcpdump, RefusesWhatItCannotTake) {
  // A name that does not end inside its 20 bytes.
  request(0, 5, "", " hex@20=6135353535353535353535353535353535353535");
  ASSERT_TRUE(t.wait_log("VL[5] event 0: interface name does not end inside its 20 bytes, dropped"));
  // A body cut short, and a message of another kind.
  t.send("if_ctrl", "tcpdump", "MSG_CE_TCPDUMP_COMMON len=5 ev=0 be32@16=5");
  ASSERT_TRUE(t.wait_log("MSG_CE_TCPDUMP_COMMON with 5 body bytes dropped"));
  t.send("if_ctrl", "tcpdump", "MSG_CC_COMMON len=1986 ev=7");
  ASSERT_TRUE(t.wait_log("unknown msg type <144>"));
  // An interface that is not there: the instance stays idle.
  request(0, 7, "nosuch0");
  ASSERT_TRUE(t.wait_log("id<7> pcap_open_live:"));
  // A link planted where the capture file goes is replaced, not followed.
  const std::string victim = t.path("victim");
  t.write("victim", "keep");
  ASSERT_EQ(symlink(victim.c_str(), file(7).c_str()), 0);
  request(0, 7, "e5");
  ASSERT_TRUE(wait_file(7));
  request(1, 7, "e5");
  ASSERT_TRUE(settle());
  EXPECT_EQ(t.log().find("Capture already started"), std::string::npos);
  EXPECT_EQ(testsupport::read_file(victim), "keep");
  struct stat st {};
  ASSERT_EQ(lstat(file(7).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(pcaptest::read_capture(file(7)).ok);
  EXPECT_EQ(t.log().find("pcap_dump_open"), std::string::npos);
}

}  // namespace
