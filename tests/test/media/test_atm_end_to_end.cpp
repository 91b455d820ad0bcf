// The ATM tests in the real appcore, in the lab of the IP diagnostics (test/core/ip_lab.h): the
// menu configures and starts them, kpeer as sv_ctrl names the line's process (41), the device's
// atm_oam_ping (sim/atmoam) sends its cells to atmline, the far end of the line in "rtr"
// (192.0.2.1), from the application's namespace (192.0.2.2).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "test/core/ip_lab.h"

namespace {

using iplab::IpLab;
using Bytes = std::vector<uint8_t>;

class AtmEndToEnd : public IpLab {
 protected:
  bool start_lab() {
    iplab::LabOptions o;
    o.daemons = {{.name = "atmline",
                  .ns = "rtr",
                  .argv = {testsupport::build_path("sim/atmoam/atmline"), "--listen", "192.0.2.1:7200", "--path", "1",
                           "--conn", "1/35", "--conn", "8/35"},
                  .ready = "atmline ready"}};
    o.env = {"ATM_OAM_LINE=192.0.2.1:7200", "ATM_OAM_WAIT_MS=300"};
    o.line_process_id = 41;
    return start(o);
  }
  std::string atmline_log() const { return testsupport::read_file(app->path("atmline.log")); }
};

// The ping of connection 8/35 with five cells of kind 2, from the menu's configuration to the end.
TEST_F(AtmEndToEnd, PingFromTheMenu) {
  if (!start_lab()) return;
  configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=11 u16@0=5 u8@2=8 u16@3=35 u32@5=256 u8@9=2"});
  request(1, 5);
  const std::vector<Bytes> recs = records_to_end();
  std::vector<uint8_t> ids;
  for (const Bytes &r : recs) ids.push_back(r[0]);
  EXPECT_EQ(ids, (Bytes{28, 28, 28, 28, 28, 29, 0})) << program_log("atm_oam_ping") << atmline_log();
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_EQ(le32(recs[5], 1), 5u) << "cells sent";
  EXPECT_EQ(le32(recs[5], 5), 5u) << "cells answered";
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 1, 0, 0, 0, 0}));
  EXPECT_NE(program_log("atm_oam_ping").find("start -nPhysProcessId 41 -bTestId 3"), std::string::npos);
  EXPECT_NE(program_log("atm_oam_ping").find("request count=5 entries=1 8/35/3"), std::string::npos);
  release(5);
}

// A scan of VPI 0..2 and VCI 34..36: path 1 and connection 1/35 answer.
TEST_F(AtmEndToEnd, ScanFromTheMenu) {
  if (!start_lab()) return;
  configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=9 u8@0=0 u8@1=2 u16@2=34 u16@4=36 u16@6=1 u32@8=0 "
             "u8@12=0"});
  request(1, 6);
  std::map<int, std::vector<Bytes>> recs;
  for (const Bytes &r : records_to_end(120000)) recs[r[0]].push_back(Bytes(r.begin() + 1, r.end()));
  EXPECT_EQ(recs[43], (std::vector<Bytes>{{1, 0}}));
  EXPECT_EQ(recs[45], (std::vector<Bytes>{{1, 0, 35, 0}}));
  EXPECT_EQ(recs[42].size(), 2u);
  EXPECT_EQ(recs[44].size(), 8u);
  EXPECT_EQ(recs[46], (std::vector<Bytes>{{1}}));
  EXPECT_EQ(recs[0], (std::vector<Bytes>{{1, 0, 1, 0, 0, 0, 0}}));
  release(6);
}

}  // namespace
