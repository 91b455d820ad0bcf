// mp_ctrl as the application runs it: its own process of appcore with main_ctrl, trace_ctrl and the
// event process played by kpeer, in a mount namespace of the test's own. Its loop takes the menu's
// messages and the web folders' inotify events, and collects its converter children.
#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/byteorder.h"
#include "support/topology.h"
#include "trace/mp/mp_ctrl.h"

namespace {

using testsupport::Msg;
using testsupport::Topology;

LX_MSG_TYPE *message(uint16_t type, const std::vector<uint8_t> &body) {
  LX_MSG_TYPE *m = create_msg(type, static_cast<uint16_t>(body.size()));
  if (!body.empty()) memcpy(m->abBody, body.data(), body.size());
  m->tCtrl.bMsgTypeId = 10;
  return m;
}

// Children of a process that have ended and wait to be collected.
unsigned zombies_of(pid_t parent) {
  unsigned n = 0;
  DIR *d = opendir("/proc");
  if (d == nullptr) return 0;
  while (const dirent *e = readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' && ppid == parent) ++n;
  }
  closedir(d);
  return n;
}

TEST(MpCtrlProcess, StoresARenameFollowsAndAConversionIsCollected) {
  Topology t({.rows = {"mp_ctrl"}, .kpeers = {"main_ctrl", "trace_ctrl", "event"}, .net = {.own = true}});
  if (!t.ok()) return;
  auto &menu = t.peer("trace_ctrl");
  t.send("main_ctrl", "mp_ctrl", message(MSG_CC_FULL_CONFIGURATION_SENT, {}));
  std::vector<uint8_t> list(201, 0);
  put_le32(&list[1], 0x11111111);
  t.send("main_ctrl", "mp_ctrl", message(MSG_CC_MP_IND, list));
  ASSERT_TRUE(menu.expect_in_order({"MSG_MC_MP_IND ev=1 class=10", "MSG_MC_MP_REQ ev=0 class=10"}));

  // One chunk: version 6, the name record, the end.
  std::vector<uint8_t> chunk(282, 0);
  chunk[0] = MP_IND_CHUNK;
  chunk[3] = 1;
  const uint8_t data[] = {6, 0, 0, 0, 6 + 25, 0, 0x99, 0, 0, 0, 'R', 'e', 'p', 'o', 'r', 't'};
  memcpy(&chunk[5], data, sizeof data);
  t.send("main_ctrl", "mp_ctrl", message(MSG_CC_MP_IND, chunk));
  ASSERT_TRUE(menu.expect("MSG_MC_MP_IND ev=3"));
  ASSERT_TRUE(t.wait_until([&] { return access(t.path("data/pdf/Report.pdf").c_str(), F_OK) == 0; }));
  ASSERT_TRUE(t.wait_until([&] { return access(t.path("data/zmp/Report.zmp").c_str(), F_OK) == 0; }));

  // A user renames the CSV file through the web server's folder.
  ASSERT_EQ(rename(t.path("home/www/csv/Report.csv").c_str(), t.path("home/www/csv/Neu;1.csv").c_str()), 0);
  Msg req;
  ASSERT_TRUE(menu.expect("MSG_MC_MP_REQ ev=2", &req));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&req.body[2])), "Neu;1");

  // A conversion: its progress reaches the menu and its child is collected.
  t.write("mnt/zmp/Report.zmp", "zmp");
  t.send("main_ctrl", "mp_ctrl", message(MSG_CC_MP_REQ, {MP_REQ_CONVERT, 0}));
  ASSERT_TRUE(menu.expect_in_order({"MSG_MC_MP_IND ev=6 be32@16=0x00000000", "MSG_MC_MP_IND ev=6 be32@16=0x00010200",
                                    "MSG_MC_MP_IND ev=6 be32@16=0x00020201"}));
  const pid_t mp = t.pid_of("mp_ctrl");
  ASSERT_GT(mp, 0);
  EXPECT_TRUE(t.wait_until([&] { return zombies_of(mp) == 0; }));
  EXPECT_EQ(access(t.path("mnt/zmp/Report.html").c_str(), F_OK), 0);
  // The web folders' bind mounts live in the test's mount namespace: lifted, so the root can go.
  t.stop();
  for (const char *d : {"home/www/zmp", "home/www/csv", "home/www/pdf"}) umount2(t.path(d).c_str(), MNT_DETACH);
}

}  // namespace
