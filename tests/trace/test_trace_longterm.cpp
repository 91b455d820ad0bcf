// The long-term trace inside trace_ctrl's block: folders, control file, cyclic and sync files read
// back by longterm_reader.py (written from the file tables, not from the C++ records), the daily
// roll-over, the warnings, and USB storage on a loop device in a mount namespace of its own.
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/fuzz_support.h"
#include "support/namespaces.h"
#include "support/sandbox.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"
#include "trace/trace_files.h"
#include "trace/trace_longterm.h"
#include "trace/trace_test_files.h"

namespace {

using tracetest::lines;
using tracetest::read_file;
using tracetest::run;

// The path is built from APPCORE_SOURCE_DIR, so the reader script is run straight from the source
// tree, and the test needs python3 on the PATH.
const std::string kReader = std::string(APPCORE_SOURCE_DIR) + "/tests/trace/longterm_reader.py";

// Returns -1 when stat fails, so a missing file compares unequal to any expected size instead of
// stopping the test.
off_t file_size(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// What trace_ctrl sent: (row, type, body) per message.
struct Sent {
  uint8_t row;
  uint16_t type;
  // The bMsgTypeId header byte: longterm_inds expects it to be 0, and registrations prints it as
  // "class".
  uint8_t cls;
  std::vector<uint8_t> body;
};
// Filled by keep during fuzz_drain. Each reader below clears it when done, so a later check only
// sees messages sent after the previous read.
std::vector<Sent> g_sent;
// Drain callback. It copies msg_body_length bytes of the body, so the record keeps them after the
// callback returns.
void keep(uint8_t row, const LX_MSG_TYPE *m) {
  g_sent.push_back({row, msg_type(m), m->tCtrl.bMsgTypeId,
                    std::vector<uint8_t>(m->abBody, m->abBody + msg_body_length(m))});
}
// The long-term indications, as "event/value".
std::vector<std::string> longterm_inds() {
  // Everything pending is drained first. Messages that are not long-term indications to
  // IPC_TRACE_CTRL are dropped by the clear below.
  fuzz_drain(keep);
  std::vector<std::string> v;
  for (const Sent &s : g_sent) {
    if (s.type == MSG_MC_LONGTERM_TRACE_IND && s.row == IPC_TRACE_CTRL) {
      EXPECT_EQ(s.cls, 0) << "header byte 4";
      // body[0] is the event and body[1] its value. In the tests below, "1/0" follows a start,
      // "2/0" a stop, and "3/n" carries warning n.
      v.push_back(std::to_string(s.body[0]) + "/" + std::to_string(s.body[1]));
    }
  }
  g_sent.clear();
  return v;
}

// The trace time offset that makes local time the nearest hh:mm:ss.
void local_time_at(int hour, int min, int sec) {
  // Takes today's date, sets the wanted clock time, and lets mktime resolve daylight saving
  // (tm_isdst -1).
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  local.tm_hour = hour;
  local.tm_min = min;
  local.tm_sec = sec;
  local.tm_isdst = -1;
  time_t target = mktime(&local);
  // Picks the occurrence within 12 h of now. For example, at 10:00 a request for 23:59:40 first
  // lands 50380 s ahead, so a day is taken off and it becomes yesterday's, 36020 s behind.
  if (target - now > 43200) target -= 86400;
  if (now - target > 43200) target += 86400;
  const long offset = static_cast<long>(target - now);
  // The sign goes to bTimeZone (1 for zero or ahead) and the size to wTimeZone. Since the size is
  // at most 43200, it fits the uint16_t.
  ptTrace->bTimeZone = offset >= 0 ? 1 : 0;
  ptTrace->wTimeZone = static_cast<uint16_t>(offset >= 0 ? offset : -offset);
}

std::string local_date(long shift_s = 0) {
  tm local{};
  // Reads the trace's own local time, which includes the offset set by local_time_at. mktime then
  // normalises the shifted value across day boundaries before formatting "YYYY-MM-DD".
  trace_longterm_local_time(&local);
  time_t t = mktime(&local) + shift_s;
  localtime_r(&t, &local);
  char out[16];
  strftime(out, sizeof out, "%Y-%m-%d", &local);
  return out;
}

class LongTerm : public testing::Test {
 protected:
  // The sandbox is made once for the whole suite, so root_ is shared by all tests. The process
  // then takes the IPC_TRACE_CTRL row, with IPC_TIMER, IPC_EVENT and IPC_DRV_COMM as the other
  // rows.
  static void SetUpTestSuite() {
    root_ = fuzz_sandbox("trace_longterm");
    fuzz_become(IPC_TRACE_CTRL, {IPC_TIMER, IPC_EVENT, IPC_DRV_COMM});
  }

  void SetUp() override {
    // Mounts (the bind mount of the trace folder, USB sticks) only in a mount namespace of the
    // test's own, which goes with them at the test's end: the mount seam refuses them elsewhere.
    no_mounts_ = testsupport::enter_own_mount_namespace();
    // Recreated for every test, because TearDown empties the traces and tmp folders. mkdir failing
    // on a folder that already exists is harmless.
    for (const char *d : {"/home/www", "/home/www/traces", "/var", "/var/log", "/tmp", "/data", "/dev"}) {
      mkdir((root_ + d).c_str(), 0755);
    }
    // trace_init rebuilds the block, and the messages it sends are drained and forgotten, so each
    // test sees only its own.
    trace_init();
    fuzz_drain(nullptr);
    g_sent.clear();
    // A zeroed message buffer that the handlers reach through ctx_. usb_ind fills it in before
    // each handler call.
    msg_ = static_cast<LX_MSG_TYPE *>(calloc(1, sizeof(LX_MSG_TYPE)));
    ctx_.ptMsg = msg_;
    // Every test runs with the long-term trace enabled and a 10 s interval, which the control file
    // shows as "Interval: 10 s".
    ptTrace->bLongTermEnable = 1;
    ptTrace->wLongTermInterval = 10;
  }
  void TearDown() override {
    // The USB mount point is detached before the loop devices behind it are released.
    umount2((root_ + "/tmp/usb_storage").c_str(), MNT_DETACH);
    TearDownLoops();
    ctx_.ptMsg = nullptr;
    free(msg_);
    // Empties the trace and tmp folders so file names and counters from one test cannot match in
    // the next.
    run("rm -rf " + root_ + "/home/www/traces/* " + root_ + "/tmp/*");
    // leave_own_namespaces returns "" on success, or a reason otherwise.
    EXPECT_EQ(testsupport::leave_own_namespaces(), "");
  }

  // A synchronised VDSL line (profile 6: 4096 tones) or ADSL line (operating mode 13) with per-tone
  // data of every kind, as the taps leave it in the block.
  void vdsl_line() {
    ptTrace->dwTraceMode = TRACE_MODE_VDSL;
    TRACE_VDSL_DATA_TYPE &v = ptTrace->tData.tVdsl;
    // The reader reports abBand[0] as bandplan=2 and abBand[1] as profile=6.
    v.abBand[0] = 2;
    v.abBand[1] = 6;
    v.abBand[2] = 1;
    put_le32(v.abResync, 0);
    // The downstream status value is in bit/s. The cyclic record holds it in kbit/s at byte 52
    // (100000), as the first test checks.
    put_le32(&v.a2abStatus[TRACE_DOWN][0], 100000000);
    for (uint8_t &b : v.tTones.abBits) b = 0x21;
    // The proxy takes the status just set into the long-term state. Without it, the trace start
    // would not see the line.
    trace_alter_vdsl_status_info_proxy();
  }
  void adsl_line() {
    ptTrace->dwTraceMode = TRACE_MODE_ADSL;
    ptTrace->tData.tAdsl.bOpenMode = 13;
    ptTrace->tData.tAdsl.wResyncCounter = 0;
    trace_alter_adsl_status_info_proxy();
  }
  void new_tones(bool vdsl) {
    if (vdsl) {
      // After these taps, the next tick appends a new bits block and a new SNR block to the cyclic
      // file. The reader then shows them with count 1.
      trace_alter_vdsl_bitspt_proxy();
      trace_alter_vdsl_snrpt_proxy();
    } else {
      trace_alter_adsl_bitspt_proxy();
      trace_alter_adsl_snrpt_proxy();
    }
  }

  // The block holds paths as seen inside the sandbox, so root_ is put in front to reach them from
  // the test.
  std::string folder() const { return root_ + ptTrace->tData.tLongterm.acFolderPath; }
  std::string cyclic() const { return root_ + ptTrace->tData.tLongterm.acCyclicPath; }
  std::string sync() const { return root_ + ptTrace->tData.tLongterm.acSyncPath; }
  std::string control() const { return read_file(root_ + ptTrace->tData.tLongterm.acControlPath); }
  // Runs the Python reader with kind, cyclic path and sync path. With slots at -1, the count is
  // left off and the reader uses its own default; the third test passes 0 and 86400.
  std::vector<std::string> reader(const char *kind, const std::string &cyclic_path, int slots = -1) const {
    return lines(run("python3 " + kReader + " " + kind + " " + cyclic_path + " " + sync() +
                     (slots >= 0 ? " " + std::to_string(slots) : "")));
  }

  // A USB event as the event process sends it to trace_ctrl.
  void usb_ind(uint8_t kind) {
    memset(msg_, 0, sizeof *msg_);
    msg_->wMsgTyp = MSG_MC_USB_IND;
    // Seven body bytes. In the tests, kind 9 is the device the trace waits for, and 3 is another
    // device, which draws warning "3/0".
    msg_->wLength = LX_MSG_MIN_LENGTH + 7;
    msg_->abBody[0] = 2;
    msg_->abBody[1] = 1;
    msg_->abBody[2] = kind;
  }
  // The registrations for USB mass-storage events sent to the event process, as "flag/port/kind/notify".
  std::vector<std::string> registrations() {
    fuzz_drain(keep);
    std::vector<std::string> v;
    for (const Sent &s : g_sent) {
      if (s.row == IPC_EVENT && s.type == MSG_CC_REG_FOR_USB_DEV_EVENTS) {
        // Body layout as decoded here: byte 0 is the flag (1 on registering, 0 on the stop), byte
        // 1 the port, bytes 2..5 a big-endian kind, and byte 6 the notify value.
        v.push_back(std::to_string(s.body[0]) + "/" + std::to_string(s.body[1]) + "/" +
                    std::to_string(get_be32(&s.body[2])) + "/" + std::to_string(s.body[6]) + " class " +
                    std::to_string(s.cls));
      }
    }
    return v;
  }
  // A loop device with an ext2 image of the given size (KiB) as "/dev/sda1"; "" when none can be had.
  std::string stick(unsigned kib) {
    const std::string image = root_ + "/stick" + std::to_string(kib) + ".img";
    // 1 KiB blocks and only 16 inodes keep the image small enough to fill. The steps are chained
    // with &&, so any failure leaves dev empty and the test is skipped.
    std::string dev = run("truncate -s " + std::to_string(kib) + "K " + image + " && mkfs.ext2 -q -F -b 1024 -N 16 " + image +
                          " >/dev/null 2>&1 && losetup -f --show " + image + " 2>/dev/null");
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    if (dev.empty()) return dev;
    loops_.push_back(dev);
    // Removes the link from an earlier stick, so that symlink does not fail with EEXIST.
    unlink((root_ + "/dev/sda1").c_str());
    EXPECT_EQ(symlink(dev.c_str(), (root_ + "/dev/sda1").c_str()), 0);
    return dev;
  }
  void TearDownLoops() {
    for (const std::string &l : loops_) run("losetup -d " + l);
    loops_.clear();
  }
  // The options of the mount on a path of the sandbox, "" when nothing is mounted there.
  std::string mount_options(const std::string &device_path) {
    // mountinfo fields in order: mount id, parent id, major:minor, root, mount point, then the
    // per-mount options such as "rw,nosuid,nodev". The mount point must equal root_ plus the path
    // exactly.
    for (const std::string &l : lines(read_file("/proc/self/mountinfo"))) {
      std::stringstream s(l);
      std::string id, parent, devno, root, point, options;
      s >> id >> parent >> devno >> root >> point >> options;
      if (point == root_ + device_path) return options;
    }
    return "";
  }

  static std::string root_;
  // Set in each SetUp. An empty string means the test has a mount namespace of its own; otherwise
  // it holds the reason, and mount tests skip with it.
  static std::string no_mounts_;
  LX_MSG_TYPE *msg_ = nullptr;
  TRACE_CTX_TYPE ctx_;  // the context of the message in hand, as trace_ctrl keeps it
  // Loop devices set up by stick in this test, detached in TearDown.
  std::vector<std::string> loops_;
};
std::string LongTerm::root_;
std::string LongTerm::no_mounts_;

TEST_F(LongTerm, VdslTraceOnInternalStorageRollsOverAtMidnight) {
  // 20 s before midnight, so the day changes between the ticks below and the roll-over.
  local_time_at(23, 59, 40);
  const std::string day = local_date();
  vdsl_line();
  trace_longterm_trace_start();
  ptTrace->tData.tLongterm.boVdslSyncPending = 1;  // the line reached showtime
  EXPECT_EQ(longterm_inds(), (std::vector<std::string>{"1/0"}));
  EXPECT_EQ(ptTrace->tData.tLongterm.acFolderPath, "/home/www/traces/" + day + "_23-59_01");
  const std::string stamp = day + "_23-59";
  EXPECT_EQ(control(), "LongtermTraceVersion: 0.1.0-0002\nSyncFile: longtermSync1_" + stamp +
                           ".bin\nCyclicFile: longtermCyclic1_" + stamp + ".bin\nConnectionType: VDSL\nInterval: 10 s\n");
  // 12787200 is 86400 × 148: the size the cyclic file has at the start, before any tone block is
  // appended.
  EXPECT_EQ(file_size(cyclic()), 12787200);
  EXPECT_EQ(file_size(sync()), 12516);  // the line state at the start

  // Tick 1: new bits and SNR blocks, the first synchronisation, the tone count.
  new_tones(true);
  ASSERT_EQ(trace_write_long_term_data_file(), 1);
  // Tick 2: nothing new.
  ASSERT_EQ(trace_write_long_term_data_file(), 1);
  std::vector<std::string> got = reader("vdsl", cyclic());
  ASSERT_GE(got.size(), 6u);
  // Two blocks (bits and SNR) of 64 + 4096 bytes each, 4096 being the tone count of profile 6. The
  // sync file holds the start record plus the one of the first synchronisation.
  EXPECT_EQ(got[0], "cyclic " + std::to_string(12787200 + 2 * (64 + 4096)));
  EXPECT_EQ(got[1], "sync " + std::to_string(2 * 12516));
  // The first 17 characters are "slot 0 " and the ten-character date, which is rebuilt here from
  // its year and month-day parts.
  EXPECT_EQ(got[2].substr(0, 17), "slot 0 " + day.substr(0, 4) + "-" + day.substr(5, 5));
  EXPECT_NE(got[2].find(" 23:59:"), std::string::npos) << got[2];
  // The sync record of a tick is named from the next record on.
  EXPECT_EQ(got[2].substr(got[2].find(" bits")), " bits=0010,1 snr=0010,1 sync=0");
  EXPECT_EQ(got[3].substr(got[3].find(" bits")), " bits=0010,1 snr=0010,1 sync=1");
  EXPECT_EQ(got[4], "blocks 2 rest 0");
  // The sync record carries bandplan and profile from abBand as set in vdsl_line.
  EXPECT_EQ(got[5], "syncrecord 0 bandplan=2 profile=6 qln=1000 hlog=2000");
  // The rates in kbit/s: 100 Mbit/s downstream at record byte 52, little-endian.
  {
    std::ifstream in(cyclic(), std::ios::binary);
    uint8_t rate[4] = {};
    in.seekg(52);
    in.read(reinterpret_cast<char *>(rate), 4);
    EXPECT_EQ(get_le32(rate), 100000u);
  }
  // Written to the control file once the first tick has learned the tone count.
  EXPECT_NE(control().find("Maxbits: 4096\n"), std::string::npos);
  EXPECT_EQ(longterm_inds(), std::vector<std::string>{});  // the loop reports the ticks

  // Past midnight: the first tick adds the next day's cyclic file in the same folder.
  const std::string first = cyclic();
  local_time_at(0, 0, 10);
  const std::string next = local_date();
  ASSERT_NE(next, day);
  // Makes the trace notice the new date. The next tick then opens cyclic file 2 named after it.
  trace_update_longterm_data_file_file_name();
  ASSERT_EQ(trace_write_long_term_data_file(), 1);
  EXPECT_EQ(cyclic(), folder() + "/longtermCyclic2_" + next + "_00-00.bin");
  EXPECT_NE(control().find("CyclicFile: longtermCyclic2_" + next + "_00-00.bin\n"), std::string::npos);
  got = reader("vdsl", cyclic());
  EXPECT_EQ(got[2].substr(got[2].find(" bits")), " bits=0010,1 snr=0010,1 sync=1") << "the blocks come along";
  EXPECT_EQ(got[3], "blocks 2 rest 0");
  // The old file keeps its two blocks: they are copied into the new file, not moved out of the old
  // one.
  EXPECT_EQ(file_size(first), 12787200 + 2 * (64 + 4096));
}

TEST_F(LongTerm, AdslTraceWritesShortSlotsAndSyncRecords) {
  local_time_at(12, 0, 0);
  adsl_line();
  trace_longterm_trace_start();
  ptTrace->tData.tLongterm.boAdslSyncPending = 1;
  EXPECT_EQ(longterm_inds(), (std::vector<std::string>{"1/0"}));
  // 11059200 is 86400 × 128. Unlike VDSL, the ADSL sync file is empty at the start; its record of
  // 1564 bytes comes with the first tick after synchronisation.
  EXPECT_EQ(file_size(cyclic()), 11059200);
  EXPECT_EQ(file_size(sync()), 0);
  EXPECT_NE(control().find("ConnectionType: ADSL\nInterval: 10 s\n"), std::string::npos);
  ASSERT_EQ(trace_write_long_term_data_file(), 1);
  new_tones(false);
  ASSERT_EQ(trace_write_long_term_data_file(), 1);
  const std::vector<std::string> got = reader("adsl", cyclic());
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got[1], "sync 1564");
  // The first tick comes before any taps, so both tone counts are still 0.
  EXPECT_EQ(got[2].substr(got[2].find(" bits")), " bits=0000,0 snr=0000,0 sync=0");
  EXPECT_EQ(got[3].substr(got[3].find(" bits")), " bits=0002,1 snr=0002,1 sync=1");
  EXPECT_EQ(got[4], "blocks 2 rest 0");
  // mode=13 is the operating mode set in adsl_line. The 512 tones below match the MaxbitsTable
  // case for id 13.
  EXPECT_EQ(got[5], "syncrecord 0 mode=13 qln=0002 hlog=0004");
  EXPECT_NE(control().find("Maxbits: 512\n"), std::string::npos);
}

TEST_F(LongTerm, AFullCyclicFileGoesOnInANewOneAndKeepsItsBlocks) {
  local_time_at(12, 0, 0);
  adsl_line();
  trace_longterm_trace_start();
  new_tones(false);
  ASSERT_EQ(trace_write_long_term_data_file(), 1);
  const std::string first = cyclic();
  // Skips to the last slot so that only two more ticks are needed to fill the file.
  ptTrace->tData.tLongterm.dwRecordIndex = LONGTERM_SLOTS - 1;
  ASSERT_EQ(trace_write_long_term_data_file(), 1);  // the last slot
  EXPECT_EQ(cyclic(), first);
  ASSERT_EQ(trace_write_long_term_data_file(), 1);  // no slot left: a new file
  EXPECT_NE(cyclic(), first);
  EXPECT_EQ(reader("adsl", first, 0)[2], "blocks 2 rest 0") << "the blocks behind the slots stay";
  std::vector<std::string> last = lines(run("python3 " + kReader + " adsl " + first + " " + sync() + " 86400"));
  ASSERT_GE(last.size(), 86402u);
  EXPECT_NE(last[86401].find(" bits=0002,1 snr=0002,1"), std::string::npos) << last[86401];
  EXPECT_EQ(reader("adsl", cyclic())[2].substr(0, 7), "slot 0 ");
  const std::string text = control();
  // Exactly seven lines in the control file after the switch to the new cyclic file.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << text;
}

TEST_F(LongTerm, StorageErrorsBecomeWarnings) {
  struct Case {
    int code;
    uint8_t warning;
  };
  // The table of codes and warnings: the unlisted codes shown here, including the negative ones
  // and 13, all give warning 1.
  for (const Case &c : {Case{6, 4}, Case{1, 2}, Case{5, 3}, Case{16, 5}, Case{28, 1}, Case{500, 6}, Case{-28, 1},
                        Case{-5, 1}, Case{13, 1}}) {
    EXPECT_EQ(trace_check_longterm_trace_error(c.code), c.warning) << c.code;
  }
  // The database back-off: 30 s of ticks skipped once, the trace given up after 20 time-outs.
  for (int i = 1; i <= 20; ++i) ASSERT_EQ(trace_longterm_trace_handle_db_timeout(), 1) << i;
  // 3 pending writes of the 10 s interval are the 30 s of skipped ticks.
  EXPECT_EQ(ptTrace->dwLongTermPendingWrites, 3u);
  // The 21st time-out returns 0 and ends the trace with warning 6, the same warning that code 500
  // gets in the table above.
  EXPECT_EQ(trace_longterm_trace_handle_db_timeout(), 0);
  EXPECT_EQ(longterm_inds(), (std::vector<std::string>{"3/6"}));

  // A base folder that cannot take the trace's folder: warning 2, then the stop.
  // (every start of the block in this process has bind-mounted the trace folder once more)
  while (umount2((root_ + "/home/www/traces").c_str(), MNT_DETACH) == 0) {
  }
  // A plain file in place of the base folder makes creating the trace's folder fail.
  rmdir((root_ + "/home/www/traces").c_str());
  std::ofstream((root_ + "/home/www/traces").c_str()) << "not a folder";
  local_time_at(12, 0, 0);
  adsl_line();
  trace_longterm_trace_start();
  EXPECT_EQ(longterm_inds(), (std::vector<std::string>{"3/2", "2/0"}));
  unlink((root_ + "/home/www/traces").c_str());
  // Restored before the next start, which needs the folder again.
  mkdir((root_ + "/home/www/traces").c_str(), 0755);

  // A mode that is neither ADSL nor VDSL: only the control file, and ticks that write nothing.
  ptTrace->dwTraceMode = TRACE_MODE_UNKNOWN;
  // Starts again with an unknown mode. The tick that follows still returns 1 although it writes
  // nothing.
  trace_longterm_trace_start();
  EXPECT_NE(control().find("ConnectionType: UNKNOWN\n"), std::string::npos);
  EXPECT_EQ(trace_write_long_term_data_file(), 1);
}

TEST_F(LongTerm, TheTraceFolderBelongsToDaemonAndShowsBelowTheWebServer) {
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  // trace_init made it at the start.
  struct stat st {};
  // /data/traces is the folder trace_init created. Its owner must be the uid of the "daemon"
  // account.
  ASSERT_EQ(stat((root_ + "/data/traces").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getpwnam("daemon")->pw_uid);
  EXPECT_NE(mount_options("/home/www/traces"), "");
  // A file written in /data/traces is readable below /home/www/traces, which shows the bind mount
  // goes from the one to the other.
  std::ofstream(root_ + "/data/traces/seen") << "x";
  EXPECT_EQ(read_file(root_ + "/home/www/traces/seen"), "x");
}

TEST_F(LongTerm, UsbStickIsAwaitedMountedWrittenAndUnmounted) {
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  // A 32 MiB image, large enough for a cyclic file of 12787200 bytes plus the sync file.
  if (stick(32 * 1024).empty()) GTEST_SKIP() << "no loop device with an ext2 image";
  ptTrace->bLongTermStorage = TRACE_STORAGE_USB;
  local_time_at(12, 0, 0);
  vdsl_line();
  // Waiting: registered for mass storage; another USB device is a warning and the wait goes on.
  trace_export_handle_export_request();
  EXPECT_EQ(registrations(), (std::vector<std::string>{"1/2/9/18 class 4"}));
  usb_ind(3);
  // Another kind of device returns 0 and sends warning "3/0", and the wait for the stick goes on.
  EXPECT_EQ(trace_export_handle_usb_dev_detected(ctx_), 0);
  EXPECT_EQ(longterm_inds(), (std::vector<std::string>{"3/0"}));
  usb_ind(9);
  ASSERT_EQ(trace_export_handle_usb_dev_detected(ctx_), 1);
  // The mount must carry nosuid, nodev and noexec, as the checks just below require.
  ASSERT_EQ(trace_export_mount(), 1);
  const std::string options = mount_options("/tmp/usb_storage");
  for (const char *flag : {"nosuid", "nodev", "noexec"}) EXPECT_NE(options.find(flag), std::string::npos) << options;

  trace_longterm_trace_start();
  EXPECT_EQ(longterm_inds(), (std::vector<std::string>{"1/0"}));
  EXPECT_EQ(std::string(ptTrace->tData.tLongterm.acFolderPath).rfind("/tmp/usb_storage/", 0), 0u);
  EXPECT_EQ(file_size(cyclic()), 12787200);
  ASSERT_EQ(trace_write_long_term_data_file(), 1);

  // The stop unmounts the stick, removes the mount point and logs the storage out.
  g_sent.clear();
  trace_stop_longterm_trace();
  EXPECT_EQ(mount_options("/tmp/usb_storage"), "");
  EXPECT_NE(access((root_ + "/tmp/usb_storage").c_str(), F_OK), 0);
  // The same registration with flag 0, sent by the stop.
  EXPECT_EQ(registrations(), (std::vector<std::string>{"0/2/9/18 class 4"}));

  // A stick pulled (lazily unmounted) under a running trace: the next tick fails with warning 3.
  trace_export_handle_export_request();
  usb_ind(9);
  ASSERT_EQ(trace_export_handle_usb_dev_detected(ctx_), 1);
  ASSERT_EQ(trace_export_mount(), 1);
  trace_longterm_trace_start();
  // Drops the start's indications so that only the warning of the failed tick is left.
  longterm_inds();
  // A lazy unmount stands in for a pulled stick. The trace's files are no longer reachable at
  // their paths.
  ASSERT_EQ(umount2((root_ + "/tmp/usb_storage").c_str(), MNT_DETACH), 0);
  EXPECT_EQ(trace_write_long_term_data_file(), 0);
  EXPECT_EQ(longterm_inds(), (std::vector<std::string>{"3/3"}));
}

TEST_F(LongTerm, AFullStickIsWarnedAboutAndUnmounted) {
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  const std::string dev = stick(64);
  if (dev.empty()) GTEST_SKIP() << "no loop device with an ext2 image";
  const std::string fill = root_ + "/fill";
  mkdir(fill.c_str(), 0755);
  ASSERT_EQ(mount(dev.c_str(), fill.c_str(), "ext2", 0, nullptr), 0) << strerror(errno);
  // dd writes until the image has no data blocks left, and the mkdir loop uses up the 16 inodes.
  // Errors are silenced because both are meant to run out.
  run("dd if=/dev/zero of=" + fill + "/all bs=1k 2>/dev/null; for i in $(seq 64); do mkdir " + fill + "/d$i 2>/dev/null; done");
  // Unmounted again so the trace can mount the full stick itself.
  ASSERT_EQ(umount(fill.c_str()), 0);

  ptTrace->bLongTermStorage = TRACE_STORAGE_USB;
  local_time_at(12, 0, 0);
  vdsl_line();
  trace_export_handle_export_request();
  usb_ind(9);
  ASSERT_EQ(trace_export_handle_usb_dev_detected(ctx_), 1);
  ASSERT_EQ(trace_export_mount(), 1);
  longterm_inds();
  trace_longterm_trace_start();
  // Warning 1, then the stop, which also leaves /tmp/usb_storage unmounted.
  EXPECT_EQ(longterm_inds(), (std::vector<std::string>{"3/1", "2/0"}));
  EXPECT_EQ(mount_options("/tmp/usb_storage"), "");
}

// The database writers against Debian's influxd (influxdb 1.6) in a network namespace of the test's
// own: each record and per-tone line is taken (code 0) and reads back with its values; without the
// database a writer gives the code of a failed transfer (16).
TEST_F(LongTerm, TheDatabaseWritersPostToTheLocalInfluxdb) {
  if (access("/usr/bin/influxd", X_OK) != 0) GTEST_SKIP() << "no influxd (Debian package influxdb)";
  // In namespaces of its own, influxd's ports 8086 and 8088 cannot clash with anything on the
  // host.
  const std::string why = testsupport::enter_own_namespaces();
  if (!why.empty()) GTEST_SKIP() << why;
  int lo = -1;
  // The loopback device of a new network namespace is down until it is brought up here.
  run("ip link set lo up", &lo);
  ASSERT_EQ(lo, 0);
  const std::string dir = root_ + "/influx";
  mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/influxdb.conf") << "reporting-disabled = true\nbind-address = \"127.0.0.1:8088\"\n[meta]\n  dir = \""
                                         << dir << "/meta\"\n[data]\n  dir = \"" << dir << "/data\"\n  wal-dir = \"" << dir
                                         << "/wal\"\n[http]\n  bind-address = \"127.0.0.1:8086\"\n";
  // Flushes the stdio buffers before fork, so the child cannot write the parent's pending output a
  // second time.
  fflush(nullptr);
  const pid_t db = fork();
  ASSERT_GE(db, 0);
  if (db == 0) {
    freopen((dir + "/influxd.log").c_str(), "w", stdout);
    dup2(STDOUT_FILENO, STDERR_FILENO);
    execl("/usr/bin/influxd", "influxd", "-config", (dir + "/influxdb.conf").c_str(), static_cast<char *>(nullptr));
    // Reached only if exec fails. _exit leaves without running the parent's exit handlers in the
    // child.
    _exit(127);
  }
  auto curl = [](const std::string &args) {
    std::string out;
    // -m 5 limits each request to 5 s. If popen fails, the lambda returns "".
    FILE *p = popen(("curl -s -m 5 " + args).c_str(), "r");
    char buf[4096];
    for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p != nullptr) pclose(p);
    return out;
  };
  bool up = false;
  // Polls /ping up to 300 times, 100 ms apart, so about 30 s. The answer 204 means influxd is
  // ready.
  for (int i = 0; i < 300 && !up; ++i) {
    up = curl("-o /dev/null -w '%{http_code}' http://127.0.0.1:8086/ping") == "204";
    if (!up) usleep(100000);
  }
  ASSERT_TRUE(up) << read_file(dir + "/influxd.log");
  // The writers below post into the database "longterm", created here.
  curl("-XPOST http://127.0.0.1:8086/query --data-urlencode 'q=CREATE DATABASE longterm'");

  TRACE_LONGTERM_TYPE &l = ptTrace->tData.tLongterm;
  // Month 3, day 14, 12:30:05, sync state 7: the same field order as the record line checked in
  // the LongTermDatabase test.
  l.tVdslCyclic.tTime = {3, 14, 12, 30, 5, 7};
  l.tVdslCyclic.wYear = 2026;
  put_le32(l.tVdslCyclic.abNetBitrateDown, 100000);
  put_le32(l.tVdslCyclic.abNetBitrateUp, 0xFFFFFFFF);  // not available: left out
  // Values in tenths: -15 is read back as -1.5. In the same way, 123, 215 and -123 read back as
  // 12.3, 21.5 and -12.3.
  put_le16(l.tVdslCyclic.a2abSnrmBand[0][0], static_cast<uint16_t>(-15));
  l.tVdslSync.bBandplan = 2;
  put_le16(l.tVdslSync.abLatnAllDown, 123);
  // Interleave delay is in hundredths: 150 is read back as 1.5.
  put_le32(l.tVdslSync.abInterleaveDelayDown, 150);
  l.tVdslBits.abValues[1] = 12;
  l.tVdslSnr.abValues[0] = 215;
  l.tVdslSync.abQln[4095] = 100;
  put_le16(&l.tVdslSync.abHlog[0], static_cast<uint16_t>(-123));
  l.tAdslCyclic.dwCrcDown = 9;
  l.tAdslSync.wLatnDown = 456;
  l.tAdslBits.abValues[511] = 15;
  l.tAdslSnr.abValues[2] = 7;
  l.tAdslSync.abQln[0] = 30;
  // ADSL Hlog is big-endian, two bytes per tone, so bytes 2..3 are tone 1 (H0001): -50 reads back
  // as -5.
  put_be16(&l.tAdslSync.abHlog[2], static_cast<uint16_t>(-50));
  using Writer = int (*)();
  for (Writer w : {trace_write_new_cyclic_line_vdsl_longterm_db, trace_write_new_sync_line_vdsl_longterm_db,
                   trace_write_new_bpt_line_vdsl_longterm_db, trace_write_new_snr_line_vdsl_longterm_db,
                   trace_write_new_qln_line_vdsl_longterm_db, trace_write_new_hlog_line_vdsl_longterm_db,
                   trace_write_new_cyclic_line_adsl_longterm_db, trace_write_new_sync_line_adsl_longterm_db,
                   trace_write_new_bpt_line_adsl_longterm_db, trace_write_new_snr_line_adsl_longterm_db,
                   trace_write_new_qln_line_adsl_longterm_db, trace_write_new_hlog_line_adsl_longterm_db}) {
    EXPECT_EQ(w(), 0);
  }
  auto value = [&](const std::string &measurement, const std::string &field) {
    const std::string out =
        curl("-G http://127.0.0.1:8086/query --data-urlencode db=longterm --data-urlencode 'q=SELECT \"" + field +
             "\" FROM " + measurement + "'");
    // The answer's "values" holds [time, value] pairs. The value is the text between the first
    // comma and the next ']'. With no values, the whole answer is returned, which the NetBitrateUp
    // checks rely on.
    const size_t at = out.find("\"values\":[[");
    if (at == std::string::npos) return out;
    const size_t comma = out.find(',', at);
    return out.substr(comma + 1, out.find(']', comma) - comma - 1);
  };
  EXPECT_EQ(value("vdsl", "NetBitrateDown"), "100000");
  EXPECT_EQ(value("vdsl", "Year"), "2026");
  EXPECT_EQ(value("vdsl", "SNRMBandDown-0"), "-1.5");
  EXPECT_NE(value("vdsl", "NetBitrateUp").find("\"series\""), 0u);
  EXPECT_EQ(value("vdsl", "NetBitrateUp").find("values"), std::string::npos) << "left out";
  // {measurement, field, value}: a row a table.
  const std::vector<std::array<std::string, 3>> rows = {
      {"vdsl_sync", "LATNAllDown", "12.3"}, {"vdsl_sync", "InterleaveDelayDown", "1.5"},
      {"vdsl_bpt", "B0001", "12"},          {"vdsl_snr", "S0000", "21.5"},
      {"vdsl_qln", "Q4095", "10"},          {"vdsl_hlog", "H0000", "-12.3"},
      {"adsl", "CrcDown", "9"},             {"adsl_sync", "LATNDown", "45.6"},
      {"adsl_bits", "B0511", "15"},         {"adsl_snr", "S0002", "0.7"},
      {"adsl_qln", "Q0000", "3"},           {"adsl_hlog", "H0001", "-5"},
  };
  for (const auto &[measurement, field, want] : rows) EXPECT_EQ(value(measurement, field), want) << measurement << " " << field;

  // Once the server is killed and reaped, a writer's transfer fails, and the writer returns 16.
  kill(db, SIGKILL);
  waitpid(db, nullptr, 0);
  EXPECT_EQ(trace_write_new_cyclic_line_vdsl_longterm_db(), 16);
}

TEST(MaxbitsTable, ToneCountsByModeAndProfile) {
  struct Case {
    uint32_t mode;
    uint8_t id;
    const char *text;
    uint16_t tones;
  };
  for (const Case &c : {Case{0, 13, "512", 512}, Case{0, 32, "512", 512}, Case{0, 1, "256", 256},
                        Case{1, 3, "2048", 2048}, Case{1, 12, "2048", 2048}, Case{1, 5, "3072", 3072},
                        Case{1, 8, "4096", 4096}, Case{1, 9, "8192", 8192}, Case{1, 16, "UNKNOWN", 0},
                        Case{21, 0, "UNKNOWN", 0}}) {
    // Starts at 1, so the two UNKNOWN cases show that the function writes 0 rather than leaving
    // the count as it was.
    uint16_t tones = 1;
    EXPECT_STREQ(trace_longterm_maxbits(c.mode, c.id, &tones), c.text) << c.mode << "/" << int(c.id);
    EXPECT_EQ(tones, c.tones);
  }
}

}  // namespace

namespace {

TEST(LongTermDatabase, LinesOfARecordAndOfTonesAndTheCodesOfAnswers) {
  LONGTERM_ADSL_CYCLIC_TYPE r{};
  r.tTime = {12, 15, 23, 59, 40, 3};
  r.wSnrmDown = static_cast<uint16_t>(-15);  // -1.5 dB
  r.wSnrmUp = 61;
  r.wYear = 2026;
  r.wSyncId = 1;
  r.dwNetBitrateDown = 16000;
  r.dwNetBitrateUp = 0xFFFFFFFF;  // not available: left out
  char line[2048];
  // The line is measurement,tag, then the fields in the table's order, then the timestamp. Values
  // in tenths become decimals (61 gives SnrmUp=6.1), and 0xFFFFFFFF drops the field.
  ASSERT_GT(trace_longterm_db_record_line("adsl", "cyclic=1", a1tLongtermDbAdslCyclic, reinterpret_cast<const uint8_t *>(&r),
                                          sizeof r, 1700000000, line, sizeof line),
            0);
  EXPECT_STREQ(line,
               "adsl,cyclic=1 Month=12,Day=15,Hour=23,Min=59,Sec=40,SyncState=3,SnrmDown=-1.5,SnrmUp=6.1,Year=2026,"
               "BitsToneId=0,SnrToneId=0,SyncId=1,NetBitrateDown=16000,AttBitrateDown=0,AttBitrateUp=0,FecDown=0,"
               "FecUp=0,CrcDown=0,CrcUp=0 1700000000");
  char small[32];
  // A 32-byte buffer cannot hold the line, so the function returns -1.
  EXPECT_EQ(trace_longterm_db_record_line("adsl", "cyclic=1", a1tLongtermDbAdslCyclic, reinterpret_cast<const uint8_t *>(&r),
                                          sizeof r, 1, small, sizeof small),
            -1);

  const uint8_t bits[3] = {2, 15, 0};
  // One field per tone: the letter and a four-digit tone index, with plain integers when the
  // scaling flag is false.
  ASSERT_GT(trace_longterm_db_tone_line("vdsl_bpt", "bitston=1", 'B', bits, 3, false, 7, line, sizeof line), 0);
  EXPECT_STREQ(line, "vdsl_bpt,bitston=1 B0000=2,B0001=15,B0002=0 7");
  // With the flag true, values are in tenths (2 gives 0.2, 15 gives 1.5). A count of 2 takes only
  // the first two bytes.
  ASSERT_GT(trace_longterm_db_tone_line("adsl_snr", "snrton=1", 'S', bits, 2, true, 7, line, sizeof line), 0);
  EXPECT_STREQ(line, "adsl_snr,snrton=1 S0000=0.2,S0001=1.5 7");

  struct Case {
    bool transferred;
    long status;
    int code;
  };
  // No transfer, and also status 503, give 16; 500 passes through as 500; 404 gives 6; 200 and 204
  // give 0.
  for (const Case &c : {Case{false, 0, 16}, Case{true, 500, 500}, Case{true, 503, 16}, Case{true, 404, 6},
                        Case{true, 204, 0}, Case{true, 200, 0}}) {
    EXPECT_EQ(trace_longterm_db_code(c.transferred, 7, c.status), c.code) << c.status;
  }
  // Links the two tables: a 500 answer becomes warning 6 in trace_check_longterm_trace_error.
  EXPECT_EQ(trace_check_longterm_trace_error(trace_longterm_db_code(true, 0, 500)), 6);
}

}  // namespace
