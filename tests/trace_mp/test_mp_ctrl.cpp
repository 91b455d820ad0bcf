// mp_ctrl's dispatch run in the test process, in a mount namespace of its own: real files, inotify,
// bind mounts, a loop-device stick, and the stand-ins of zmp2flavour, zmp2xml and build_protocol
// (sim/bin) with the real mv, mkdir and eject. zmp files are compared with those of zmp_writer.py,
// written from the file layout alone.
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/byteorder.h"
#include "common_lib/spawn.h"
#include "fuzz/fuzz_support.h"
#include "support/command_lines.h"
#include "support/sandbox.h"
#include "trace/mp/mp_ctrl.h"

namespace {

using Bytes = std::vector<uint8_t>;

// golden() runs this script to write the reference zmp file for a report.
const std::string kWriter = std::string(APPCORE_SOURCE_DIR) + "/tests/trace_mp/zmp_writer.py";
// SetUp copies these lines into tInstaller at 30-byte steps, and golden() passes the same lines to
// the script. Both files therefore carry the same header.
const char *const kHeaders[4] = {"Zelvo Service GmbH", "Hauptstr. 1", "12345 Musterstadt", "Tel. 0123 456"};

// Trailing newlines are dropped so that a device name from losetup can be compared and joined to
// paths directly. The exit status is ignored, and a failed popen gives an empty text.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// lstat, so a symbolic link counts as present even when its target is missing.
bool exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  // ASSERT in a void helper ends only the helper; the test goes on.
  ASSERT_NE(f, nullptr) << path;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// MP data: version byte, three bytes, then records {u16 length, u16 id, (v6: two bytes), payload}.
struct Report {
  uint8_t version;
  std::string name;  // ISO-8859-1
  Bytes time;        // rubric 9: sec, min, hour, day, month, u16 year (little-endian)
};
void add_record(Bytes &d, uint8_t version, uint16_t id, const Bytes &payload) {
  // Version 5 records have a 4-byte head; every other version gets 6, and resize leaves the two
  // extra bytes zero.
  const unsigned header = version == 5 ? 4 : 6;
  const size_t at = d.size();
  d.resize(at + header);
  // The length counts head and payload: a 300-byte payload in version 6 gives 306.
  put_le16(&d[at], static_cast<uint16_t>(header + payload.size()));
  put_le16(&d[at + 2], id);
  d.insert(d.end(), payload.begin(), payload.end());
}
// The three bytes after the version stay zero. The name record is padded with zeros to
// MP_NAME_MAX, and the time record is left out when the report has none.
Bytes mp_data(const Report &r) {
  Bytes d{r.version, 0, 0, 0};
  add_record(d, r.version, 0x0020, Bytes(300, 0x5A));
  Bytes name(r.name.begin(), r.name.end());
  name.resize(MP_NAME_MAX, 0);
  add_record(d, r.version, MP_RECORD_NAME, name);
  add_record(d, r.version, MP_RECORD_DROPPED, {1, 2, 3, 4});
  if (!r.time.empty()) add_record(d, r.version, MP_RUBRIC_TIME, r.time);
  add_record(d, r.version, 0x0301, {9, 8, 7});
  return d;
}

struct Sent {
  uint8_t row;
  uint16_t type;
  uint8_t cls;
  Bytes body;
};
std::vector<Sent> g_sent;
// Copies the body bytes and the class byte from tCtrl.bMsgTypeId for later checks.
void keep(uint8_t row, const LX_MSG_TYPE *m) {
  g_sent.push_back({row, msg_type(m), m->tCtrl.bMsgTypeId, Bytes(m->abBody, m->abBody + msg_body_length(m))});
}

// A message to the menu as "IND|REQ event b16 b17 ...", with the given number of bytes after the event.
std::string to_menu(const Sent &s, unsigned bytes) {
  std::string t = s.type == MSG_MC_MP_IND ? "IND" : s.type == MSG_MC_MP_REQ ? "REQ" : "type" + std::to_string(s.type);
  // i runs from 0 to bytes inclusive, so menu(1) gives the event and one more byte. For example
  // body {1, 0, ...} gives "IND 1 0". A short body stops early.
  for (unsigned i = 0; i <= bytes && i < s.body.size(); ++i) t += " " + std::to_string(s.body[i]);
  return t;
}

// The mount namespace, the sandbox and init_mp_ctrl are set up once for all tests. SetUp and
// TearDown clear what one test leaves behind.
class MpCtrl : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An empty text means mounts can be made. Tests that need the web folders or a stick skip with
    // this text otherwise.
    no_mounts_ = testsupport::enter_own_mount_namespace();
    root_ = fuzz_sandbox("mp_ctrl");
    // Outside programs run for real here: the stand-ins of the sandbox and Debian's programs.
    unsetenv("APPCORE_COMMAND_NORUN");
    ASSERT_TRUE(testsupport::lay_out_root(root_));
    set_fixed_search_path();
    // commands() reads the programs run from this log. SetUp deletes it so each test sees only its
    // own runs.
    setenv("APPCORE_COMMAND_LOG", (root_ + "/commands.log").c_str(), 1);
    // Messages mp_ctrl sends to these three peers are what fuzz_drain hands to its callback,
    // tagged with the peer as row.
    fuzz_become(IPC_MP_CTRL, {IPC_TRACE_CTRL, IPC_EVENT, IPC_TIMER});
    init_mp_ctrl();
  }

  void SetUp() override {
    // Drops the slots, pending inotify events and queued messages of the previous test.
    mp_reset();
    read_inotify_events();
    fuzz_drain(nullptr);
    g_sent.clear();
    unlink((root_ + "/commands.log").c_str());
    // The language cases show that value 1 gives english_en and en for both converted forms.
    ptMp->tConf.tGeneral[0] = 1;
    // The lines are copied without their terminators into 30-byte fields.
    for (unsigned i = 0; i < 4; ++i) memcpy(&ptMp->tConf.tInstaller[30 * i], kHeaders[i], strlen(kHeaders[i]));
  }
  void TearDown() override {
    for (const char *d : {"/home/www/zmp", "/home/www/csv", "/home/www/pdf", "/tmp/usb_storage"}) {
      // umount2 is repeated until it fails, so mounts stacked on the same path are all removed.
      while (umount2((root_ + d).c_str(), MNT_DETACH) == 0) {
      }
    }
    // Detaches the loop devices stick() attached, so each test starts without them.
    for (const std::string &l : loops_) run("losetup -d " + l);
    loops_.clear();
    run("rm -rf " + root_ + "/data/* " + root_ + "/tmp/* " + root_ + "/var/run/*.exit " + root_ + "/mnt/zmp " +
        root_ + "/dev/sda " + root_ + "/dev/sda1");
  }

  static void feed(uint16_t type, const Bytes &body) {
    // The body length is given to create_msg, and the sender is set to IPC_MAIN_CTRL before
    // dispatch.
    LX_MSG_TYPE *m = create_msg(type, static_cast<uint16_t>(body.size()));
    if (!body.empty()) memcpy(m->abBody, body.data(), body.size());
    m->tCtrl.eSender = IPC_MAIN_CTRL;
    mp_message_evaluation(&m);
    release_msg(&m);
  }
  static std::vector<Sent> sent() {
    fuzz_drain(keep);
    std::vector<Sent> v;
    v.swap(g_sent);
    return v;
  }
  // What went to the menu, each with n bytes after the event.
  static std::vector<std::string> menu(unsigned n = 1) {
    std::vector<std::string> v;
    for (const Sent &s : sent()) {
      if (s.row != IPC_TRACE_CTRL) continue;
      EXPECT_EQ(s.cls, 10) << "header byte 4";
      EXPECT_EQ(s.body.size(), s.type == MSG_MC_MP_IND ? 282u : 52u);
      v.push_back(to_menu(s, n));
    }
    return v;
  }

  static void full_configuration() { feed(MSG_CC_FULL_CONFIGURATION_SENT, {}); }
  static void slot_list(std::initializer_list<uint32_t> ids) {
    // Byte 0 stays zero. Id i goes little-endian at 1 + 4*i for slot i, and slots not named keep
    // id 0.
    Bytes b(201, 0);
    unsigned i = 0;
    for (uint32_t id : ids) put_le32(&b[1 + 4 * i++], id);
    feed(MSG_CC_MP_IND, b);
  }
  // The report's data in chunks of 277 bytes; returns the acknowledged bytes 16..19 of each chunk.
  static std::vector<std::string> send_report(uint8_t slot, const Bytes &data) {
    std::vector<std::string> acks;
    // Chunks are rounded up: a 600-byte report with 277 bytes per chunk needs 3 chunks, the last
    // carrying 46 bytes.
    const unsigned chunks = static_cast<unsigned>((data.size() + MP_CHUNK_DATA - 1) / MP_CHUNK_DATA);
    for (unsigned c = 0; c < chunks; ++c) {
      Bytes b(282, 0);
      b[0] = MP_IND_CHUNK;
      put_le16(&b[1], static_cast<uint16_t>(c));
      // Bytes 1 and 2 hold the chunk number, byte 3 marks the last chunk and byte 4 the slot. Data
      // starts at byte 5.
      b[3] = c + 1 == chunks ? 1 : 0;
      b[4] = slot;
      const size_t n = std::min<size_t>(MP_CHUNK_DATA, data.size() - c * MP_CHUNK_DATA);
      memcpy(&b[5], &data[c * MP_CHUNK_DATA], n);
      feed(MSG_CC_MP_IND, b);
      for (const Sent &s : sent()) {
        if (s.type == MSG_MC_MP_IND && s.body[0] == MP_IND_CHUNK_ACK) {
          // The acknowledgement must echo bytes 1 to 4: chunk number, last flag and slot.
          EXPECT_TRUE(std::equal(&s.body[1], &s.body[5], &b[1])) << "chunk " << c;
          acks.push_back("ack " + std::to_string(c));
        } else {
          // Other messages are put back so that a later menu() or sent() still sees them.
          g_sent.push_back(s);
        }
      }
    }
    return acks;
  }
  // The first full configuration and two stored reports in slots 0 and 1.
  void two_reports(const Report &a, const Report &b) {
    // The reports are fetched one at a time. After the list, slot 0 is asked for; after it is
    // stored, slot 1; after that, nothing.
    full_configuration();
    slot_list({0x11111111, 0x22222222});
    EXPECT_EQ(menu(), (std::vector<std::string>{"IND 1 0", "REQ 0 0"}));
    // +276 rounds up to whole chunks of 277 bytes.
    EXPECT_EQ(send_report(0, mp_data(a)).size(), (mp_data(a).size() + 276) / 277);
    EXPECT_EQ(menu(), (std::vector<std::string>{"REQ 0 1"}));
    send_report(1, mp_data(b));
    EXPECT_EQ(menu(), (std::vector<std::string>{}));
  }

  // The first word must match exactly, so zmp2flavour is named by its full path while the other
  // programs are logged by their plain names.
  std::vector<std::vector<std::string>> commands(const std::string &program) {
    std::vector<std::vector<std::string>> v;
    for (auto &c : testsupport::read_command_log(root_ + "/commands.log")) {
      if (!c.empty() && c[0] == program) v.push_back(c);
    }
    return v;
  }
  std::string golden(const Report &r) {
    const Bytes d = mp_data(r);
    write_file(root_ + "/mp.bin", std::string(d.begin(), d.end()));
    // The header lines are passed in single quotes; none of them contains one.
    std::string cmd = "python3 " + kWriter + " " + root_ + "/mp.bin " + root_ + "/golden.zmp";
    for (const char *h : kHeaders) cmd += " '" + std::string(h) + "'";
    run(cmd);
    return testsupport::read_file(root_ + "/golden.zmp");
  }
  std::string file(const std::string &device_path) { return testsupport::read_file(root_ + device_path); }

  // A loop device with an ext2 image as the given device node; "" when none can be had.
  std::string stick(const char *node, unsigned kib) {
    const std::string image = root_ + "/stick.img";
    std::string dev = run("truncate -s " + std::to_string(kib) + "K " + image + " && mkfs.ext2 -q -F -b 1024 " +
                          image + " >/dev/null 2>&1 && losetup -f --show " + image + " 2>/dev/null");
    if (dev.empty()) return dev;
    loops_.push_back(dev);
    EXPECT_EQ(symlink(dev.c_str(), (root_ + node).c_str()), 0);
    return dev;
  }

  static std::string root_;
  static std::string no_mounts_;
  std::vector<std::string> loops_;
};
std::string MpCtrl::root_;
std::string MpCtrl::no_mounts_;

// The string is split after \xFC because "\xFC1" would be read as one hex escape.
const Report kA{5, "Messung \xFC" "1", {}};
// 0xE8, 0x07 is the little-endian year 0x07E8, which is 2024.
const Report kB{6, "Leitung B", {5, 4, 3, 2, 1, 0xE8, 0x07}};  // 2024-01-02 03:04:05

TEST_F(MpCtrl, StoresTheReportsOfASlotList) {
  two_reports(kA, kB);
  // Names come in ISO-8859-1 and become UTF-8 file names.
  EXPECT_EQ(file("/data/zmp/Messung \xC3\xBC" "1.zmp"), golden(kA));
  EXPECT_EQ(file("/data/zmp/Leitung B.zmp"), golden(kB));
  // Bytes 6 to 40 of a version 6 reference file hold the protocol text.
  EXPECT_EQ(golden(kB).substr(6, 35), "Morva GmbH Vosk.- Meas. Protocol V6");
  // Each line holds the slot as two digits, the id as eight hex digits, and the name.
  EXPECT_EQ(file("/data/mp_list"), "00,11111111,Messung \xC3\xBC" "1\n01,22222222,Leitung B\n");
  const std::string size = std::to_string(golden(kB).size());
  // The converted files hold the format, the language arguments and the size of the zmp file that
  // zmp2flavour read.
  EXPECT_EQ(file("/data/csv/Leitung B.csv"), "CSV english_en en " + size + "\n");
  EXPECT_EQ(file("/data/pdf/Leitung B.pdf"), "PDF english_en en " + size + "\n");
  // The copy in /home/www only exists where the web folders could be mounted.
  if (no_mounts_.empty()) {
    EXPECT_EQ(file("/home/www/pdf/Leitung B.pdf"), file("/data/pdf/Leitung B.pdf"));
  }
  // The temporary zmp file was private and is gone.
  const auto runs = commands("/usr/appl/zmp2flavour");
  ASSERT_EQ(runs.size(), 2u);
  // zmp2flavour reads a private copy under /tmp/mp_ctrl and writes both forms, each followed by
  // its flavour, language and format.
  EXPECT_EQ(runs[1], (std::vector<std::string>{"/usr/appl/zmp2flavour", root_ + "/tmp/mp_ctrl/Leitung B.zmp",
                                               root_ + "/data/csv/Leitung B.csv", "english_en", "en", "CSV",
                                               root_ + "/data/pdf/Leitung B.pdf", "english_en", "en", "PDF"}));
  EXPECT_FALSE(exists(root_ + "/tmp/mp_ctrl/Leitung B.zmp"));
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/tmp/mp_ctrl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root_ + "/data/zmp").c_str(), &st), 0);
  // The owner can only be changed with root rights, so uid 1 is checked only when the test runs as
  // root.
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 1u) << "owned by daemon";
  }
}

TEST_F(MpCtrl, LanguageOfTheConvertedFiles) {
  struct Case {
    uint8_t language, variant;
    std::vector<std::string> csv, pdf;
  };
  // Each case gives the language in tGeneral[0] and a variant index, with the two arguments
  // expected for CSV and for PDF.
  const Case cases[] = {
      {0, 0, {"english_en", "de"}, {"german_de", "de"}},
      {1, 0, {"english_en", "en"}, {"english_en", "en"}},
      {3, 0, {"english_en", "de"}, {"english_en", "de"}},
      {1, 8, {"english_en", "de"}, {"english_en", "de"}},
  };
  full_configuration();
  for (const Case &c : cases) {
    ptMp->tConf.tGeneral[0] = c.language;
    ptMp->tConf.tDeviceConfig.bVariantIndex = c.variant;
    unlink((root_ + "/commands.log").c_str());
    // A different id in each case makes slot 0 change, so it is fetched and converted again.
    slot_list({0x100u + c.language + c.variant});
    send_report(0, mp_data(kB));
    const auto runs = commands("/usr/appl/zmp2flavour");
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].size(), 10u);
    // Arguments 3 and 4 belong to the CSV form, 7 and 8 to the PDF form.
    EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 3, runs[0].begin() + 5), c.csv) << int(c.language);
    EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 7, runs[0].begin() + 9), c.pdf) << int(c.language);
    // Drops this case's messages so they do not reach the next one.
    sent();
  }
}

TEST_F(MpCtrl, ListFileAtTheFirstFullConfiguration) {
  mkdir((root_ + "/data/zmp").c_str(), 0755);
  mkdir((root_ + "/data/csv").c_str(), 0755);
  mkdir((root_ + "/data/csv/old").c_str(), 0755);
  write_file(root_ + "/data/zmp/Kept.zmp", "z");
  write_file(root_ + "/data/csv/Kept.csv", "c");
  write_file(root_ + "/data/csv/Stray.csv", "s");
  write_file(root_ + "/data/csv/old/x", "x");
  write_file(root_ + "/data/mp_list",
             "00,0000abcd,Kept\n99,1,x\n03,zz,y\n04,00000001,\n05\n06,\n"
             "07,00000077,Missing\n08,00000088,../../etc/passwd\n");
  full_configuration();
  EXPECT_TRUE(exists(root_ + "/data/zmp/Kept.zmp"));
  EXPECT_TRUE(exists(root_ + "/data/csv/Kept.csv"));
  // Files in the data folders that no list line names are removed, and so is the subfolder.
  EXPECT_FALSE(exists(root_ + "/data/csv/Stray.csv"));
  EXPECT_FALSE(exists(root_ + "/data/csv/old"));
  // The line with a non-hex id leaves slot 3 without an id.
  EXPECT_EQ(ptMp->a1tSlot[3].dwId, 0u);
  // The leading dot and each "/" become "~", so "../../etc/passwd" turns into "~.~..~etc~passwd".
  EXPECT_EQ(ptMp->a1tSlot[8].name, "~.~..~etc~passwd");
  // The same ids again: only the reports without a zmp file are fetched.
  Bytes ids(201, 0);
  put_le32(&ids[1], 0xabcd);
  put_le32(&ids[1 + 4 * 7], 0x77);
  put_le32(&ids[1 + 4 * 8], 0x88);
  feed(MSG_CC_MP_IND, ids);
  // Only slot 7, which has no zmp file, is asked for here; requests go one at a time, as in
  // two_reports.
  EXPECT_EQ(menu(), (std::vector<std::string>{"IND 1 0", "REQ 0 7"}));
  // The list is rewritten with only the lines whose ids are in the new slot list.
  EXPECT_EQ(file("/data/mp_list"), "00,0000abcd,Kept\n07,00000077,Missing\n08,00000088,~.~..~etc~passwd\n");
}

TEST_F(MpCtrl, SlotListChangesRemoveTheOldFiles) {
  two_reports(kA, kB);
  // Swapped ids: both fetched again; an id of 0 loses its files and is not fetched.
  slot_list({0x22222222, 0x11111111});
  // Both slots changed ids, so their old files are removed and slot 0 is asked for first.
  EXPECT_EQ(menu(), (std::vector<std::string>{"IND 1 0", "REQ 0 0"}));
  EXPECT_FALSE(exists(root_ + "/data/zmp/Leitung B.zmp"));
  EXPECT_FALSE(exists(root_ + "/data/csv/Messung \xC3\xBC" "1.csv"));
  send_report(0, mp_data(kB));
  EXPECT_EQ(menu(), (std::vector<std::string>{"REQ 0 1"}));
  // Id 0 for slot 1 removes its files without a request; only the list indication goes out.
  slot_list({0x22222222, 0});
  EXPECT_EQ(menu(), (std::vector<std::string>{"IND 1 0"}));
  EXPECT_EQ(file("/data/mp_list"), "00,22222222,Leitung B\n");
}

TEST_F(MpCtrl, NamesFromTheMenuStayInsideTheDataFolders) {
  full_configuration();
  slot_list({0x1234});
  sent();
  send_report(0, mp_data({6, "../../etc/x\x01y", {}}));
  // The control character becomes "~" like the slashes and the leading dot.
  EXPECT_TRUE(exists(root_ + "/data/zmp/~.~..~etc~x~y.zmp"));
  EXPECT_FALSE(exists(root_ + "/etc/x\x01y.zmp"));
  EXPECT_EQ(file("/data/mp_list"), "00,00001234,~.~..~etc~x~y\n");
}

TEST_F(MpCtrl, BadDataIsLoggedAndDropped) {
  full_configuration();
  slot_list({0x1, 0x2});
  sent();
  Bytes v7 = mp_data(kB);
  // Version 7 is neither of the two versions mp_data builds.
  v7[0] = 7;
  send_report(0, v7);
  // Nothing written for the unknown version; the next report is fetched and stored.
  EXPECT_EQ(menu(), (std::vector<std::string>{"REQ 0 1"}));
  Bytes past = mp_data(kB);
  // The first record begins at byte 4, so this is its length field.
  put_le16(&past[4], 0x7000);  // the first record runs past the data
  send_report(1, past);
  EXPECT_EQ(file("/data/mp_list"), "");
  // Chunks and answers for slots that do not exist, short messages, unknown events.
  Bytes chunk(282, 0);
  chunk[0] = MP_IND_CHUNK;
  // Slot 60 is outside the list.
  chunk[4] = 60;
  feed(MSG_CC_MP_IND, chunk);
  feed(MSG_CC_MP_IND, {MP_IND_CHUNK, 0, 0});
  feed(MSG_CC_MP_IND, {MP_IND_SLOT_LIST});
  feed(MSG_CC_MP_IND, {MP_IND_REMOVAL_ANSWER, 200, 1});
  feed(MSG_CC_MP_IND, {9});
  feed(MSG_CC_MP_REQ, {MP_REQ_CONVERT, 55});
  feed(MSG_CC_MP_REQ, {EVENT_MC_MP_REQ_EXPORT, 1});
  // The expiry does not match a timer of mp_ctrl.
  feed(MSG_EXPIRY, Bytes(13, 7));
  feed(MSG_CC_MP_IND, {});
  EXPECT_EQ(menu(), (std::vector<std::string>{}));
  // A report larger than 1 MiB is dropped whole.
  slot_list({0x3});
  sent();
  Bytes big = mp_data(kB);
  big.resize(MP_DATA_MAX + 1000, 0);
  send_report(0, big);
  EXPECT_FALSE(exists(root_ + "/data/zmp/Leitung B.zmp"));
  // The slot's buffer is cleared as well as no file being written.
  EXPECT_TRUE(ptMp->a1tSlot[0].data.empty());
}

TEST_F(MpCtrl, RenameThroughTheWebFolderIsProposedToTheMenu) {
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  two_reports(kA, kB);
  // The rename is made in the web folder and seen through inotify in the data folder.
  ASSERT_EQ(rename((root_ + "/home/www/csv/Leitung B.csv").c_str(), (root_ + "/home/www/csv/Mess:ung?1.csv").c_str()), 0);
  read_inotify_events();
  const auto req = menu(12);
  ASSERT_EQ(req.size(), 1u);
  // The proposal carries the event, slot 1 and the name with ":" and "?" replaced, ending with a
  // zero byte.
  EXPECT_EQ(req[0], "REQ 2 1 77 101 115 115 126 117 110 103 126 49 0");
  // The other forms follow the user's name until the menu answers.
  EXPECT_TRUE(exists(root_ + "/data/pdf/Mess:ung?1.pdf"));
  EXPECT_TRUE(exists(root_ + "/data/zmp/Mess:ung?1.zmp"));
  read_inotify_events();  // the renames of mp_ctrl itself propose nothing
  EXPECT_EQ(menu(), (std::vector<std::string>{}));
  // Answer 0 for slot 1 accepts, and all three forms take the replaced name.
  feed(MSG_CC_MP_IND, {MP_IND_RENAME_ANSWER, 1, 0});
  read_inotify_events();
  for (const char *f : {"/data/zmp/Mess~ung~1.zmp", "/data/csv/Mess~ung~1.csv", "/data/pdf/Mess~ung~1.pdf"}) {
    EXPECT_TRUE(exists(root_ + f)) << f;
  }
  EXPECT_EQ(file("/data/mp_list"), "00,11111111,Messung \xC3\xBC" "1\n01,22222222,Mess~ung~1\n");
  EXPECT_EQ(menu(), (std::vector<std::string>{}));

  // A refused name: the files get the report's name back.
  ASSERT_EQ(rename((root_ + "/home/www/pdf/Mess~ung~1.pdf").c_str(), (root_ + "/home/www/pdf/Neu.pdf").c_str()), 0);
  read_inotify_events();
  EXPECT_EQ(menu(), (std::vector<std::string>{"REQ 2 1"}));
  // Answer 2 refuses, and the files get the report's name back.
  feed(MSG_CC_MP_IND, {MP_IND_RENAME_ANSWER, 1, 2});
  read_inotify_events();
  EXPECT_TRUE(exists(root_ + "/data/pdf/Mess~ung~1.pdf"));
  EXPECT_TRUE(exists(root_ + "/data/csv/Mess~ung~1.csv"));
  EXPECT_FALSE(exists(root_ + "/data/csv/Neu.csv"));

  // A name that another report has: the file is renamed back and the other report fetched again.
  ASSERT_EQ(rename((root_ + "/home/www/zmp/Mess~ung~1.zmp").c_str(),
                   (root_ + "/home/www/zmp/Messung \xC3\xBC" "1.zmp").c_str()), 0);
  read_inotify_events();
  EXPECT_EQ(menu(), (std::vector<std::string>{"REQ 0 0"}));
  EXPECT_TRUE(exists(root_ + "/data/zmp/Mess~ung~1.zmp"));
  EXPECT_EQ(ptMp->a1tSlot[0].name, "");
}

TEST_F(MpCtrl, RemovalThroughTheWebFolderIsReportedOneNoticeAtATime) {
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  two_reports(kA, kB);
  ASSERT_EQ(unlink((root_ + "/home/www/csv/Leitung B.csv").c_str()), 0);
  ASSERT_EQ(unlink((root_ + "/home/www/zmp/Messung \xC3\xBC" "1.zmp").c_str()), 0);
  read_inotify_events();
  // Two files were removed, but one notice is sent at a time; the first names slot 1.
  EXPECT_EQ(menu(), (std::vector<std::string>{"REQ 1 1"}));
  EXPECT_FALSE(exists(root_ + "/data/pdf/Leitung B.pdf"));
  EXPECT_FALSE(exists(root_ + "/data/csv/Messung \xC3\xBC" "1.csv"));
  // Dropped: the list loses the line; the queued notice follows. Kept: fetched again.
  feed(MSG_CC_MP_IND, {MP_IND_REMOVAL_ANSWER, 1, 1});
  EXPECT_EQ(menu(), (std::vector<std::string>{"REQ 1 0"}));
  EXPECT_EQ(file("/data/mp_list"), "");
  feed(MSG_CC_MP_IND, {MP_IND_REMOVAL_ANSWER, 0, 0});
  EXPECT_EQ(menu(), (std::vector<std::string>{"REQ 0 0"}));
}

TEST_F(MpCtrl, ConverterRunsItsProgramsWithoutAShell) {
  struct Case {
    const char *failing;  // stand-in that exits 1, or NULL
    std::vector<std::string> progress;
    uint8_t origin;
  };
  const Case cases[] = {
      {nullptr, {"IND 6 3 0 0 0", "IND 6 3 1 2 0", "IND 6 3 2 2 1"}, 0},
      {"zmp2xml", {"IND 6 3 0 0 0", "IND 6 3 0 2 1"}, 133},
      {"build_protocol", {"IND 6 3 0 0 0", "IND 6 3 1 2 0", "IND 6 3 1 2 1"}, 134},
  };
  // The name holds shell command substitution. Neither check at the end finds a created file, so
  // the name reached every program as a plain argument.
  const std::string name = "$(touch pwned)`touch pwned`";
  ptMp->a1tSlot[3].dwId = 3;
  ptMp->a1tSlot[3].name = name;
  for (const Case &c : cases) {
    run("rm -rf " + root_ + "/mnt/zmp " + root_ + "/var/run/*.exit");
    mkdir((root_ + "/mnt/zmp").c_str(), 0755);
    write_file(root_ + "/mnt/zmp/" + name + ".zmp", "zmp");
    // The program named here exits with 1.
    if (c.failing != nullptr) write_file(root_ + "/var/run/" + c.failing + ".exit", "1");
    unlink((root_ + "/commands.log").c_str());
    feed(MSG_CC_MP_REQ, {MP_REQ_CONVERT, 3});
    // The converter is a child of its own that mp_ctrl collects.
    ASSERT_EQ(ptMp->converters.size(), 1u);
    // Polls every 10 ms for up to 20 s, collecting the finished child.
    const int64_t until = testsupport::now_ms() + 20000;
    while (!ptMp->converters.empty() && testsupport::now_ms() < until) {
      usleep(10000);
      mp_converters_collect();
    }
    ASSERT_TRUE(ptMp->converters.empty());
    std::vector<std::string> progress, errors;
    for (const Sent &s : sent()) {
      if (s.type == MSG_MC_MP_IND) progress.push_back(to_menu(s, 4));
      if (s.type == MSG_MC_SYSTEM_ERROR) errors.push_back(std::to_string(s.body[0]));
    }
    EXPECT_EQ(progress, c.progress) << (c.failing ? c.failing : "");
    // Byte 0 of a system error message must match the origin of the failing program's case.
    EXPECT_EQ(errors, c.origin ? std::vector<std::string>{std::to_string(c.origin)} : std::vector<std::string>{});
    if (c.failing == nullptr) {
      const std::string dir = root_ + "/tmp/mp_convert/";
      EXPECT_EQ(commands("zmp2xml"), (std::vector<std::vector<std::string>>{
                                          {"zmp2xml", root_ + "/mnt/zmp/" + name + ".zmp", dir + name + ".xml", "english_en"}}));
      EXPECT_EQ(commands("build_protocol"), (std::vector<std::vector<std::string>>{
                                                 {"build_protocol", dir + name + ".xml", dir + name + ".html"}}));
      EXPECT_EQ(commands("mv"), (std::vector<std::vector<std::string>>{
                                     {"mv", dir + name + ".html", root_ + "/mnt/zmp/" + name + ".html"}}));
      EXPECT_TRUE(exists(root_ + "/mnt/zmp/" + name + ".html"));
    }
  }
  EXPECT_FALSE(exists("pwned"));
  EXPECT_FALSE(exists(root_ + "/pwned"));
}

TEST_F(MpCtrl, ExportCopiesTheReportsToAStick) {
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  two_reports(kA, kB);
  if (stick("/dev/sda", 4096).empty()) GTEST_SKIP() << "no loop device with an ext2 image";
  Bytes request(52, 0);
  request[0] = EVENT_MC_MP_REQ_EXPORT;
  request[1] = 1;
  request[2] = 0;
  // request[3] names a slot that holds no report.
  request[3] = 7;  // no report there
  request[51] = 3;
  feed(MSG_CC_MP_REQ, request);
  std::vector<std::string> other;
  for (const Sent &s : sent()) {
    if (s.row == IPC_EVENT) other.push_back("reg " + std::to_string(s.body[0]) + "/" + std::to_string(get_be32(&s.body[2])));
    if (s.row == IPC_TIMER) other.push_back("timer " + std::to_string(get_be32(&s.body[22])));
  }
  // Sending the request registers with the event peer and starts a timer of 30000.
  EXPECT_EQ(other, (std::vector<std::string>{"reg 1/9", "timer 30000"}));
  Bytes attached{0, 1, 0, 0, 0, 9};
  attached.resize(42, 0);
  feed(MSG_CC_EVENT_INFO, attached);
  // Steps: device, mounted, six copies, eject; total 3 + 6.
  EXPECT_EQ(menu(4), (std::vector<std::string>{"IND 7 1 9 0 0", "IND 7 2 9 0 0", "IND 7 3 9 0 0", "IND 7 4 9 0 0",
                                              "IND 7 5 9 0 0", "IND 7 6 9 0 0", "IND 7 7 9 0 0", "IND 7 8 9 0 0",
                                              "IND 7 9 9 1 0"}));
  // The mount point is removed once the export is done.
  EXPECT_FALSE(exists(root_ + "/tmp/usb_storage"));
  EXPECT_EQ(commands("eject"), (std::vector<std::vector<std::string>>{{"eject", root_ + "/dev/sda"}}));
  // The stick holds the files with the report's creation time.
  run("mkdir -p " + root_ + "/check && mount -o ro " + loops_[0] + " " + root_ + "/check");
  EXPECT_EQ(testsupport::read_file(root_ + "/check/Zelvo/Leitung B.pdf"), file("/data/pdf/Leitung B.pdf"));
  EXPECT_EQ(testsupport::read_file(root_ + "/check/Zelvo/Messung \xC3\xBC" "1.zmp"), golden(kA));
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/check/Zelvo/Leitung B.csv").c_str(), &st), 0);
  tm local{};
  const time_t t = st.st_mtime;
  localtime_r(&t, &local);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  // The copy's modification time is kB's time record, 2024-01-02 03:04:05.
  EXPECT_STREQ(when, "2024-01-02 03:04:05");
  umount2((root_ + "/check").c_str(), MNT_DETACH);
}

TEST_F(MpCtrl, ExportWithoutAStick) {
  two_reports(kA, kB);
  Bytes request(52, 0);
  request[0] = EVENT_MC_MP_REQ_EXPORT;
  request[1] = 1;
  request[51] = 1;
  feed(MSG_CC_MP_REQ, request);
  Bytes expiry;
  for (const Sent &s : sent()) {
    // The first 13 bytes of the timer message are fed back as its expiry.
    if (s.row == IPC_TIMER) expiry.assign(s.body.begin(), s.body.begin() + 13);
  }
  ASSERT_EQ(expiry.size(), 13u);
  // A second request while one is running adds nothing to the menu messages below.
  feed(MSG_CC_MP_REQ, request);  // one export at a time
  feed(MSG_EXPIRY, expiry);
  EXPECT_EQ(menu(4), (std::vector<std::string>{"IND 7 0 6 1 1"}));
  // A device that is announced but has no node.
  feed(MSG_CC_MP_REQ, request);
  Bytes attached{0, 1, 0, 0, 0, 9};
  feed(MSG_CC_EVENT_INFO, attached);
  EXPECT_EQ(menu(4), (std::vector<std::string>{"IND 7 1 6 0 0", "IND 7 1 6 1 2"}));
}

TEST_F(MpCtrl, ExportToTheStickOfALongTermTrace) {
  if (!no_mounts_.empty()) GTEST_SKIP() << no_mounts_;
  two_reports(kA, kB);
  const std::string dev = stick("/dev/sda1", 4096);
  if (dev.empty()) GTEST_SKIP() << "no loop device with an ext2 image";
  mkdir((root_ + "/tmp/usb_storage").c_str(), 0755);
  ASSERT_EQ(mount(dev.c_str(), (root_ + "/tmp/usb_storage").c_str(), "ext2", 0, nullptr), 0);
  Bytes request(52, 0);
  request[0] = EVENT_MC_MP_REQ_EXPORT;
  request[1] = 1;
  request[51] = 1;
  feed(MSG_CC_MP_REQ, request);
  feed(MSG_CC_EVENT_INFO, {0, 1, 0, 0, 0, 9});
  // The stick is already mounted for the trace; the export writes into that mount and ends without
  // eject.
  EXPECT_EQ(menu(4).back(), "IND 7 6 6 1 0");
  // Still mounted for the trace, not ejected.
  EXPECT_TRUE(exists(root_ + "/tmp/usb_storage/Zelvo/Leitung B.zmp"));
  EXPECT_EQ(commands("eject").size(), 0u);
}

TEST(MpCopy, CopiesInBlocksAndRefusesLinksOnTheStick) {
  testsupport::TempRoot root;
  std::string big(10000, 'x');
  // A repeating a to z pattern over 10000 bytes makes a block written at the wrong place show up
  // in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  write_file(root / "src", big);
  EXPECT_EQ(mp_export_copy_file((root / "src").c_str(), (root / "dst").c_str()), 0);
  EXPECT_EQ(testsupport::read_file(root / "dst"), big);
  struct stat st {};
  ASSERT_EQ(stat((root / "dst").c_str(), &st), 0);
  ASSERT_EQ(symlink((root / "victim").c_str(), (root / "link").c_str()), 0);
  // A link as the destination gives -ELOOP, and its target is not created.
  EXPECT_EQ(mp_export_copy_file((root / "src").c_str(), (root / "link").c_str()), -ELOOP);
  EXPECT_FALSE(exists(root / "victim"));
  // A missing source gives -ENOENT.
  EXPECT_EQ(mp_export_copy_file((root / "none").c_str(), (root / "dst").c_str()), -ENOENT);
}

}  // namespace
