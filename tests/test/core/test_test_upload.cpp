// The upload machines in test_ctrl run by the test process (TcHere), in a mount namespace of their
// own with a private /dev/shm: the uploaders' control processes are real and run "ncftpput" or
// "zelvo_quoll_upload" from the sandbox root's bin, here a shell that notes its call (words joined
// by "|", its NCFTPPUT_* environment, the login file it was given) and waits for SIGTERM or exits
// with a status, as the test asks. The uploaders' records are written into the test's shared area
// as the uploaders would write them, and their events (12, 14, 15) fed to the machine as its queue
// would deliver them.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/core/source/test_upload.h"
#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using V = std::vector<int>;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t FTP = 14, QUOLL = 26;
constexpr uint8_t PROFILE = 2;
constexpr uint64_t S = 8u << 20;

const char *const kUploader = R"(#!/bin/sh
trap 'exit 0' TERM
d=$APPCORE_ROOT
n=$(basename "$0")
if [ -n "$NCFTPPUT_TESTNO" ]; then
  echo "$NCFTPPUT_TESTNO $NCFTPPUT_TESTTYPE $NCFTPPUT_SUBTESTID $NCFTPPUT_FILESIZE" >> "$d/uploader.env"
fi
if [ -n "${QUOLL_UPLOAD_PWD+set}" ]; then echo "pwd $QUOLL_UPLOAD_PWD" >> "$d/uploader.env"; fi
prev=
for a in "$@"; do
  if [ "$prev" = "-f" ]; then stat -c %a "$a" >> "$d/uploader.login"; cat "$a" >> "$d/uploader.login"; fi
  prev=$a
done
# The call last: the test reads the rest once it is there.
{ printf '%s' "$n"; printf '|%s' "$@"; echo; } >> "$d/uploader.calls"
m=$(cat "$d/uploader.mode" 2>/dev/null)
case $m in
  exit*) exit ${m#exit } ;;
  ignore) trap '' TERM; sleep 60 ;;
  *) sleep 60 & wait ;;
esac
)";

class UploadMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared areas' names are the device's: this test's own /dev/shm keeps them apart from
    // every other test's.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m"), 0);
    ASSERT_TRUE(here.with_outside_programs());
    for (const char *name : {"ncftpput", "zelvo_quoll_upload"}) install_program(here, std::string("bin/") + name, kUploader);
  }
  // IP profile 0 names server profile 2 for both types.
  void profile(const std::string &server, uint16_t count, uint8_t uploads, const std::string &user = "",
               const std::string &pass = "", uint16_t ftp_port = 2121, uint32_t kib = S / 1024) {
    here.select_access(3);
    auto *ip = reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0]);
    ip[360] = ip[365] = PROFILE;
    uint8_t *p = ptTest->tConf.a1tServerProfile[PROFILE];
    memset(p, 0, 327);
    strcpy(reinterpret_cast<char *>(p + 60), "f8m");
    memcpy(p + 120, server.data(), std::min<size_t>(server.size(), 80));
    put_be16(p + 200, ftp_port);
    p[202] = 0;
    put_be32(p + 203, kib);
    put_be16(p + 207, count);
    strcpy(reinterpret_cast<char *>(p + 209), user.c_str());
    strcpy(reinterpret_cast<char *>(p + 259), pass.c_str());
    p[301] = uploads;
  }
  void mode(const std::string &m) { std::ofstream(here.path("uploader.mode")) << m; }
  void start(uint8_t index, uint8_t type) {
    here.start(index, type, 0, TEST_NO_SERVICE);
    std::vector<uint8_t> line(1985, 0);
    line[6] = 2, line[7] = 2, line[8] = 0, line[9] = 192;
    here.cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 0, line, 0);
    here.hal(index, TEST_EV_ACTIVATED);
  }
  void event(uint8_t index, uint16_t ev, const Bytes &data = {}) { here.ce(index, ev, data); }
  // A quoll result: kind, instance, rate.
  void result(uint8_t index, uint8_t kind, uint8_t k, uint64_t rate = 0) {
    Bytes d(43, 0);
    d[0] = kind;
    d[1] = k;
    put_be64(&d[52 - 17], rate);
    event(index, 15, d);
  }
  void status(uint8_t index, uint16_t code) { event(index, 14, {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)}); }
  // Record k of the test's area, as uploader k writes it.
  void write_record(const std::string &shm, unsigned k, uint64_t bytes, uint64_t first, uint64_t last) {
    uint8_t r[32] = {};
    put_be64(r, bytes);
    put_be64(r + 8, first);
    put_be64(r + 16, last);
    put_be32(r + 24, 1);
    put_be16(r + 28, static_cast<uint16_t>(k + 1));
    const int fd = open(("/dev/shm" + shm).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << shm;
    ASSERT_EQ(pwrite(fd, r, sizeof r, k * 32), 32);
    close(fd);
  }
  void take_timers() {
    for (const Sent &s : here.take(IPC_TIMER)) {
      if (s.is(MSG_TIMER_START)) {
        const uint16_t id = get_be16(&s.bytes[15]);
        timers_[id] = Bytes(s.bytes.begin() + 15, s.bytes.begin() + 28);
        seconds_[id] = get_be32(&s.bytes[15 + 22]) / 1000;
        last_id_ = id;
      }
    }
  }
  void expire(uint16_t id) {
    take_timers();
    ASSERT_TRUE(timers_.count(id)) << id;
    here.handle(TcHere::msg(MSG_EXPIRY, timers_[id]));
    collect();
  }
  void collect() {
    for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_TEST)) got_.push_back(s.body());
      if (s.is(MSG_MC_SYSTEM_ERROR)) errors_.push_back(s.at(15));
    }
  }
  std::vector<Bytes> records(uint8_t id) {
    collect();
    std::vector<Bytes> out;
    for (const Bytes &b : got_) {
      if (!b.empty() && b[0] == id) out.push_back(b);
    }
    return out;
  }
  bool pump_until(const std::function<bool()> &cond, int timeout_ms = 15000) {
    return testctrltest::pump_until(here, cond, [this] { collect(); }, timeout_ms);
  }
  std::string file(const std::string &rel) const { return root_file(here, rel); }
  std::vector<std::string> lines(const std::string &rel) const {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(file(rel));
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  size_t calls() const { return lines("uploader.calls").size(); }
  bool ended(uint8_t index) {
    collect();
    return adt_sm_get_state_id(&ptTest->a1tInst[index].ptTypeSm) == 0 && !got_.empty() && got_.back()[0] == 0;
  }
  Bytes end_record(size_t n = 5) const {
    return got_.empty() ? Bytes{} : Bytes(got_.back().begin(), got_.back().begin() + n);
  }
  // Processes running the sandbox's uploader of that name.
  int alive(const std::string &name) const {
    int n = 0;
    const std::string needle = here.path("bin/" + name);
    DIR *d = opendir("/proc");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
      // Read with the system's calls: a process that ends meanwhile makes the read fail, not throw.
      const int fd = open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[4096];
      const ssize_t got = read(fd, buf, sizeof buf);
      close(fd);
      if (got > 0) n += std::string(buf, static_cast<size_t>(got)).find(needle) != std::string::npos;
    }
    if (d != nullptr) closedir(d);
    return n;
  }
  static bool shm_exists(const std::string &name, struct stat *st) { return stat(("/dev/shm" + name).c_str(), st) == 0; }

  TcHere here;
  std::vector<Bytes> got_;
  std::vector<int> errors_;
  std::map<uint16_t, Bytes> timers_;
  std::map<uint16_t, uint32_t> seconds_;
  uint16_t last_id_ = 0;
};

// Type 14, N = 3, two repetitions of 8 MiB on instance 3: the uploaders' words and environment,
// the account in a 0600 file only; the area "/UPLOAD_SHMEM_ID_3" (0600, 320 bytes) while they
// run, a new one for repetition 2, none at the end; record 5 per poll with new data (none for a
// stale stamp), N at byte 102, all bytes at 28..32; the sum reaching S stops the uploaders one
// after the other; the end {1, 16}.
TEST_F(UploadMachine, FtpThreeUploadersTwoRepetitions) {
  profile("198.51.100.2/up", 2, 3, "ul", "p@ss:w/d");
  start(3, FTP);
  const std::string shm = "/UPLOAD_SHMEM_ID_3";
  struct stat st {};
  ASSERT_TRUE(shm_exists(shm, &st));
  EXPECT_EQ((V{static_cast<int>(st.st_mode & 0777), static_cast<int>(st.st_size)}), (V{0600, 320}));
  const ino_t first_area = st.st_ino;
  ASSERT_TRUE(pump_until([&] { return calls() == 3; }));
  for (const std::string &c : lines("uploader.calls")) {
    const size_t f = c.find("|-f|");
    ASSERT_NE(f, std::string::npos) << c;
    const size_t after = c.find('|', f + 4);
    EXPECT_EQ(c.substr(0, f) + c.substr(after), "ncftpput|-I192.0.2.2|-P2121|-t 10|198.51.100.2|/up|f8m");
  }
  // Three uploaders note their login file at the same time: its lines, in any order.
  std::vector<std::string> login = lines("uploader.login");
  std::sort(login.begin(), login.end());
  EXPECT_EQ(login, (std::vector<std::string>{"600", "600", "600", "host 198.51.100.2", "host 198.51.100.2",
                                             "host 198.51.100.2", "pass p@ss:w/d", "pass p@ss:w/d", "pass p@ss:w/d",
                                             "user ul", "user ul", "user ul"}));
  std::vector<std::string> env = lines("uploader.env");
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"3 14 0 8388608", "3 14 1 8388608", "3 14 2 8388608"}));
  EXPECT_EQ(file("uploader.calls").find("p@ss"), std::string::npos);

  for (uint16_t rep : {1, 2}) {
    SCOPED_TRACE(rep);
    event(3, 12, {0});
    take_timers();
    ASSERT_TRUE(timers_.count(4)) << "the poll runs";
    for (unsigned k = 0; k < 3; ++k) write_record(shm, k, S / 6 + 1, 1000 + k * 10, 2000 + k * 10);
    expire(4);
    std::vector<Bytes> recs = records(5);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ((V{recs[0][1], recs[0][43 - 15], recs[0][102 - 15]}), (V{rep, 50, 3}));
    expire(4);
    EXPECT_EQ(records(5).size(), 1u) << "a stale stamp sends nothing";
    for (unsigned k = 0; k < 3; ++k) write_record(shm, k, S / 3 + 1, 1000 + k * 10, 3000 + k * 10);
    expire(4);
    recs = records(5);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1][43 - 15], 100);
    if (rep == 2) {
      EXPECT_EQ(Bytes(recs[1].begin() + (28 - 15), recs[1].begin() + (33 - 15)), (Bytes{2, 0x80, 0x3E, 0, 0}))
          << "16 MiB over both repetitions";
    }
    got_.clear();
    // The uploaders stop one after the other; the last one's end starts repetition 2 or ends.
    if (rep == 1) {
      ASSERT_TRUE(pump_until([&] { return calls() == 6; })) << "repetition 2 runs";
      ASSERT_TRUE(shm_exists(shm, &st));
      EXPECT_NE(st.st_ino, first_area) << "a new area";
    }
  }
  ASSERT_TRUE(pump_until([&] { return ended(3); }));
  EXPECT_EQ(end_record(), (Bytes{0, 1, 16, 1, 0}));
  EXPECT_FALSE(shm_exists(shm, &st)) << "the area is gone";
  EXPECT_EQ(lines("uploader.calls").size(), 6u);
}

// The bytes over all repetitions in record 5 reach 2 x S with the last poll; N 5 gives "-t 60",
// port 0 "-P21", a user without a password no login file; a stop ends the uploaders one after the
// other and the test with {1, 1}.
TEST_F(UploadMachine, FtpArgumentsAndStop) {
  // An area someone else left under the test's name is not taken: a new one, 0600 and empty.
  const int planted = open("/dev/shm/UPLOAD_SHMEM_ID_1", O_CREAT | O_RDWR, 0666);
  ASSERT_GE(planted, 0);
  fchmod(planted, 0666);
  const std::string junk(320, '\xFF');
  ASSERT_EQ(write(planted, junk.data(), junk.size()), 320);
  close(planted);
  profile("198.51.100.2", 1, 5, "ul", "", 0);
  start(1, FTP);
  struct stat st {};
  ASSERT_TRUE(shm_exists("/UPLOAD_SHMEM_ID_1", &st));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    std::ifstream in("/dev/shm/UPLOAD_SHMEM_ID_1", std::ios::binary);
    const std::string area((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(area, std::string(320, '\0'));
  }
  ASSERT_TRUE(pump_until([&] { return calls() == 5; }));
  for (const std::string &c : lines("uploader.calls")) EXPECT_EQ(c, "ncftpput|-I192.0.2.2|-P21|-t 60|198.51.100.2|.|f8m");
  event(1, 12, {0});
  write_record("/UPLOAD_SHMEM_ID_1", 4, 1000000, 500, 1500);
  expire(4);
  ASSERT_EQ(records(5).size(), 1u);
  here.cc(IPC_MAIN_CTRL, 1, TEST_EV_STOP);
  std::vector<Bytes> recs = records(5);
  ASSERT_EQ(recs.size(), 2u) << "the last values on the stop";
  EXPECT_EQ(Bytes(recs[1].begin() + (33 - 15), recs[1].begin() + (38 - 15)),
            Bytes(recs[1].begin() + (28 - 15), recs[1].begin() + (33 - 15)))
      << "planned = sent";
  EXPECT_EQ(Bytes(recs[1].begin() + (64 - 15), recs[1].begin() + (68 - 15)), (Bytes{0xFB, 0xFF, 0xFF, 0xFF}));
  ASSERT_TRUE(pump_until([&] { return ended(1); }));
  EXPECT_EQ(end_record()[1], 1);
  EXPECT_EQ(end_record()[2], 1);
}

// The only uploader ends without the file: its own statuses above 100 mapped, below 100 an
// abnormal end; N outside 1..10 starts nothing.
TEST_F(UploadMachine, FtpExitStatusesAndBadCount) {
  struct Row {
    const char *mode;
    Bytes end;
  } rows[] = {{"exit 120", {0, 0, 16, 1, 10}}, {"exit 99", {0, 0, 16, 0, 99}}, {"exit 100", {0, 0, 16, 1, 100}}};
  uint8_t index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.mode);
    mode(row.mode);
    profile("198.51.100.2/d/", 1, 1);
    start(index, FTP);
    ASSERT_TRUE(pump_until([&] { return ended(index); }));
    EXPECT_EQ(end_record(), row.end);
    got_.clear();
    ++index;
  }
  for (uint8_t n : {0, 11}) {
    profile("198.51.100.2", 1, n);
    start(index, FTP);
    collect();
    EXPECT_EQ(end_record(3), (Bytes{0, 0, 60}));
    EXPECT_EQ(adt_sm_get_state_id(&ptTest->a1tInst[index].ptTypeSm), 0u);
    got_.clear();
    ++index;
  }
  EXPECT_EQ(calls(), 3u);
  // Four uploaders still get "-t 10" (five and more "-t 60").
  mode("exit 0");
  profile("198.51.100.2", 1, 4);
  start(index, FTP);
  ASSERT_TRUE(pump_until([&] { return ended(index); }));
  const std::vector<std::string> c = lines("uploader.calls");
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(c[6], "ncftpput|-I192.0.2.2|-P2121|-t 10|198.51.100.2|.|f8m");
}

// A configured size of 0: the device's data file goes instead, NCFTPPUT_FILESIZE is 0, and the
// uploader's own normal end completes the file (no size to reach): {1, 16}.
TEST_F(UploadMachine, FtpDataFileWithoutSize) {
  mode("exit 0");
  profile("198.51.100.2", 1, 1, "", "", 21, 0);
  start(0, FTP);
  ASSERT_TRUE(pump_until([&] { return ended(0); }));
  EXPECT_EQ(end_record(), (Bytes{0, 1, 16, 1, 0}));
  const std::vector<std::string> c = lines("uploader.calls");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], "ncftpput|-I192.0.2.2|-P21|-t 10|198.51.100.2|.|" + here.path("home/www/data.csv"));
  EXPECT_EQ(lines("uploader.env"), (std::vector<std::string>{"0 14 0 0"}));
}

// An uploader that ignores its stop signal: the 10 s guard runs out, the uploader is killed and its
// control process reaped, the menu gets the system error (origin 30) and the test ends; after a
// complete file as well, where the guard's error 17 makes the end a failure.
TEST_F(UploadMachine, FtpKillGuard) {
  mode("ignore");
  profile("198.51.100.2", 1, 1);
  start(0, FTP);
  ASSERT_TRUE(pump_until([&] { return calls() == 1 && alive("ncftpput") >= 1; }));
  here.cc(IPC_MAIN_CTRL, 0, TEST_EV_STOP);
  take_timers();
  EXPECT_EQ(last_id_, 3) << "the stop's guard";
  EXPECT_EQ(seconds_[3], 10u);
  expire(3);
  ASSERT_TRUE(ended(0));
  EXPECT_EQ(errors_, (std::vector<int>{30}));
  EXPECT_EQ(alive("ncftpput"), 0);
  struct stat st {};
  EXPECT_FALSE(shm_exists("/UPLOAD_SHMEM_ID_0", &st));

  // The file complete, but its uploader ignores the stop: the guard runs out while the test still
  // runs (error 17), then the kill guard; the end is a failure, never {1, 17}.
  got_.clear();
  errors_.clear();
  start(1, FTP);
  ASSERT_TRUE(pump_until([&] { return calls() == 2 && alive("ncftpput") >= 1; }));
  event(1, 12, {0});
  write_record("/UPLOAD_SHMEM_ID_1", 0, S, 1000, 2000);
  expire(4);
  ASSERT_EQ(records(5).size(), 1u);
  take_timers();
  EXPECT_EQ(last_id_, 3) << "the completion's stop is guarded";
  expire(3);
  EXPECT_FALSE(ended(1));
  expire(3);
  ASSERT_TRUE(ended(1));
  const Bytes end = end_record();
  EXPECT_EQ(Bytes(end.begin() + 1, end.begin() + 3), (Bytes{0, 17}));
  EXPECT_EQ(errors_, (std::vector<int>{30}));
  EXPECT_EQ(alive("ncftpput"), 0);
}

// The remote directory and file of the server string's path and the file name; the exit table.
TEST(UploadTables, RemotePathAndExitStatus) {
  struct Row {
    bool has_dir;
    const char *dir, *dir_out, *name_out;
  } rows[] = {{true, "dir/", "/dir", "f"}, {true, "dir", "/dir", "f"}, {false, "", ".", "f"},
              {true, "", "/", "f"}, {true, "a/b", "/a/b", "f"}};
  for (const Row &r : rows) {
    char dir[200], name[101];
    ASSERT_TRUE(test_upload_remote_path(r.has_dir, r.dir, "f", dir, sizeof dir, name, sizeof name)) << r.dir;
    EXPECT_EQ(std::string(dir) + " " + name, std::string(r.dir_out) + " " + r.name_out) << r.dir;
  }
  const std::vector<std::pair<int, int>> exits = {{105, 23}, {120, 10}, {135, 14}, {155, 26}, {156, 11}, {163, 12},
                                                  {169, 27}, {193, 28}, {194, 29}, {203, 11}, {101, 16}, {99, 99}};
  for (auto [in, out] : exits) EXPECT_EQ(test_upload_exit_status(static_cast<uint8_t>(in)), out) << in;
  for (auto [in, out] : std::vector<std::pair<int, int>>{{7, 58}, {28, 29}, {55, 27}, {100, 35}, {1, 0}}) {
    EXPECT_EQ(test_quoll_upload_exit_status(static_cast<uint8_t>(in)), out) << in;
  }
  char enc[64];
  ASSERT_TRUE(test_upload_percent_encode("a@b c/&?#~", enc, sizeof enc));
  EXPECT_STREQ(enc, "a%40b%20c%2F%26%3F%23~");
  EXPECT_FALSE(test_upload_percent_encode("@@@@", enc, 12));
}

// Type 26, N = 1, two repetitions: the uploader's words with the password percent-encoded; the
// server's rates 8000000 and 6000000 bit/s show at bytes 87..91 as 8000000 and then their mean
// 7000000; the rate report at S completes the repetition.
TEST_F(UploadMachine, QuollServerRateOverTwoRepetitions) {
  profile("198.51.100.2", 2, 1, "", "a@b", 0, 1024);
  start(2, QUOLL);
  ASSERT_TRUE(pump_until([&] { return calls() == 1; }));
  // The password (percent-encoded) in the uploader's environment, never in its command line.
  EXPECT_EQ(lines("uploader.calls")[0],
            "zelvo_quoll_upload|http://198.51.100.2:80/Upload/?pwd=|f8m|1048576|2|192.0.2.2|-4|0|10");
  EXPECT_EQ(lines("uploader.env"), (std::vector<std::string>{"pwd a%40b"}));
  const std::string shm = "/QUOLL_UPLOAD_SHMEM_ID_2";
  const uint64_t s = 1 << 20;
  const uint64_t rates[] = {8000000, 6000000};
  const Bytes shown[] = {{2, 0x40, 0x1F, 0, 0}, {2, 0x58, 0x1B, 0, 0}};  // 8.000 and 7.000 Mbit/s
  for (unsigned rep = 0; rep < 2; ++rep) {
    SCOPED_TRACE(rep);
    event(2, 12, {0});
    write_record(shm, 0, s, 1000, 2000);
    expire(4);
    result(2, 3, 0, rates[rep]);
    std::vector<Bytes> recs = records(5);
    ASSERT_GE(recs.size(), 1u);
    EXPECT_EQ(Bytes(recs.back().begin() + (87 - 15), recs.back().begin() + (92 - 15)), shown[rep]);
    got_.clear();
    status(2, 200);
    if (rep == 0) ASSERT_TRUE(pump_until([&] { return calls() == 2; }));
  }
  ASSERT_TRUE(pump_until([&] { return ended(2); }));
  EXPECT_EQ(end_record(), (Bytes{0, 1, 16, 1, 0}));
}

// Quoll kind 1: with status 404 the uploaders are stopped and the test ends {0, 16, 1, 32} with
// detail 1; with 503 the test goes on until the 5 s result guard runs out: {0, 17}. With N = 2 the
// server rate reads "none" (00 FE FF FF FF).
TEST_F(UploadMachine, QuollRefusalsAndGuard) {
  // Two repetitions: event 14 of repetition 1 leaves the machine running.
  profile("198.51.100.2:8080", 2, 1, "", "pw", 0, 1024);
  start(0, QUOLL);
  ASSERT_TRUE(pump_until([&] { return calls() == 1; }));
  event(0, 12, {0});
  status(0, 404);
  result(0, 1, 0);
  EXPECT_EQ(records(5).size(), 2u) << "event 14 and the refusal each send record 5";
  ASSERT_TRUE(pump_until([&] { return ended(0); }));
  EXPECT_EQ(end_record(), (Bytes{0, 0, 16, 1, 32}));
  EXPECT_EQ(ptTest->a1tInst[0].bErrorDetail, 1);
  got_.clear();

  profile("198.51.100.2:8080", 2, 2, "", "pw", 0, 1024);
  start(1, QUOLL);
  ASSERT_TRUE(pump_until([&] { return calls() == 3; }));
  event(1, 12, {0});
  status(1, 503);
  result(1, 1, 0);
  std::vector<Bytes> recs = records(5);
  ASSERT_GE(recs.size(), 1u);
  EXPECT_EQ(Bytes(recs.back().begin() + (87 - 15), recs.back().begin() + (92 - 15)), (Bytes{0, 0xFE, 0xFF, 0xFF, 0xFF}));
  take_timers();
  EXPECT_EQ(last_id_, 1) << "the result guard";
  EXPECT_EQ(seconds_[1], 5u);
  expire(1);
  ASSERT_TRUE(pump_until([&] { return ended(1); }));
  EXPECT_EQ(end_record(3), (Bytes{0, 0, 17}));
  got_.clear();

  // Any other status (401) ends the test at once, and its uploaders with it (killed, reaped).
  profile("198.51.100.2:8080", 2, 1, "", "pw", 0, 1024);
  start(2, QUOLL);
  ASSERT_TRUE(pump_until([&] { return calls() == 4 && alive("zelvo_quoll_upload") == 1; }));
  event(2, 12, {0});
  status(2, 401);
  result(2, 1, 0);
  ASSERT_TRUE(ended(2));
  EXPECT_EQ(end_record(), (Bytes{0, 0, 16, 1, 32}));
  EXPECT_EQ(alive("zelvo_quoll_upload"), 0) << "no uploader is left running";
  got_.clear();

  // A password whose encoded form makes the URL longer than 79 characters starts nothing.
  profile("198.51.100.2:8080", 1, 1, "", std::string(20, '@'), 0, 1024);
  start(3, QUOLL);
  collect();
  EXPECT_EQ(end_record(3), (Bytes{0, 0, 60}));
  EXPECT_EQ(calls(), 4u);
}

}  // namespace
}  // namespace testctrltest
