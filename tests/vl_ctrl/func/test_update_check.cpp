// The shared rules of the update checks: names and patterns, the listing-entry readers, the two
// version checks, the information-file judge and the FTP accounts.
#include "common_lib/update/update_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

// Builds the device every test here starts from; the expected texts show what it yields, such as
// the serial 1234 in "K713_1234_info.txt" and the version 1.1.0 written as "1.01.00" in
// configuration patterns. With the edition 'P' the firmware pattern loses its "d1" part.
UPDATE_CHECK_DEVICE device(char edition = 0) { return {57, 1234, {1, 1, 0}, 0, '1', edition}; }

TEST(UpdateCheckNames, AddressesSplitForBothPrograms) {
  struct Case {
    std::string address, url, path, host, dir;
  };
  const Case cases[] = {
      {"host/dir1//dir2/", "ftp://host", "dir1/dir2", "host", "/dir1/dir2/"},
      {"192.0.2.1", "ftp://192.0.2.1", "", "192.0.2.1", ""},
      {"h/a/b", "ftp://h", "a/b", "h", "/a/b/"},
      {"h//", "ftp://h", "", "h", ""},
      {"/only/dir", "ftp://", "only/dir", "", "/only/dir/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    // One byte longer than the field and zero-filled, so strncpy leaves a terminator even when the
    // address fills the whole field.
    char field[UPDATE_CHECK_ADDRESS_SIZE + 1] = {};
    strncpy(field, c.address.c_str(), UPDATE_CHECK_ADDRESS_SIZE);
    const UPDATE_CHECK_LISTING_TARGET l = update_check_listing_target(field);
    EXPECT_EQ(l.url, c.url);
    EXPECT_EQ(l.path, c.path);
    const UPDATE_CHECK_DOWNLOAD_TARGET d = update_check_download_target(field);
    EXPECT_EQ(d.host, c.host);
    EXPECT_EQ(d.dir, c.dir);
  }
  // A full 80-character field without its zero is read to its end and no further.
  char full[UPDATE_CHECK_ADDRESS_SIZE + 8];
  // The buffer is longer than the field and holds no zero, so any read past the field would show
  // up as extra 'a's in the URL.
  memset(full, 'a', sizeof full);
  EXPECT_EQ(update_check_listing_target(full).url, "ftp://" + std::string(UPDATE_CHECK_ADDRESS_SIZE, 'a'));
}

// A path is joined to the file pattern with "/" only when it is not empty. Configuration patterns
// wrap the short model name in wildcards and append the running version as "-1.01.00_*.zcn".
TEST(UpdateCheckNames, PatternsClientTextsAndFiles) {
  EXPECT_EQ(update_check_fw_pattern("dir1/dir2", device()), "dir1/dir2/K0713*d1.BI5");
  EXPECT_EQ(update_check_fw_pattern("", device()), "K0713*d1.BI5");
  EXPECT_EQ(update_check_fw_pattern("d", device('P')), "d/K0713*.BI5");
  EXPECT_EQ(update_check_config_pattern("", device()), "*K713*-1.01.00_*.zcn");
  EXPECT_EQ(update_check_config_pattern("fw/k713", device()), "fw/k713/*K713*-1.01.00_*.zcn");
  EXPECT_EQ(update_check_client_text("CHK", device()), "CHK ZELVO713 1234 1.1.0d1");
  EXPECT_EQ(update_check_info_file(device()), "K713_1234_info.txt");
  EXPECT_EQ(update_check_wkb_file(0), "WKB_0_info.txt");
  // Unknown models and letters give no text, the names are built with it.
  UPDATE_CHECK_DEVICE other = device();
  // Model 1 and letter 21 have no text, so the pattern shrinks to "*", the edition digit and the
  // extension instead of failing; letter 20 is known and gives "q".
  other.bModel = 1;
  other.bLetter = 21;
  EXPECT_EQ(update_check_fw_pattern("", other), "*1.BI5");
  EXPECT_STREQ(update_check_letter(20), "q");
  EXPECT_STREQ(update_check_short_name(59), "K726");
  EXPECT_STREQ(update_check_model_name(54), "ZELVO723");
}

// A version is taken only from a matched entry that holds the model prefix, "-" and "V" followed
// by two-digit fields. A doubled "-" is passed over, and fields missing at the end read as 0
// ("V0102" gives 1.2.0). Unmatched or foreign entries set state 0 and leave the three version
// bytes at 9.
TEST(UpdateCheckEntries, FirmwareNamesGiveTheVersion) {
  struct Case {
    bool matched;
    std::string text;
    std::vector<uint8_t> status;  // from {2, 9, 9, 9}
  };
  const Case cases[] = {
      {true, "K0713-V010203d1.BI5", {1, 1, 2, 3}},
      {true, "-rw-r--r--   1 ftp ftp  120 Dec 15 12:00 K0713-V991000d1.BI5", {1, 99, 10, 0}},
      {true, "fw/K0713-V0102", {1, 1, 2, 0}},
      {true, "K0713--V030405", {1, 3, 4, 5}},
      {true, "K0713_V010203.BI5", {0, 9, 9, 9}},   // no "-" after the prefix
      {true, "K0716-V010203.BI5", {0, 9, 9, 9}},   // another model's file
      {false, "K0713-V010203d1.BI5", {0, 9, 9, 9}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t status[FW_UPDATE_STATUS_SIZE] = {2, 9, 9, 9};
    update_check_fw_entry(status, c.matched, c.text.c_str(), c.text.size() + 1, "K0713");
    EXPECT_EQ(std::vector<uint8_t>(status, status + 4), c.status);
  }
  // The text ends at 179 characters even when the sender put no zero: "K0713-V01" is what is left.
  std::string raw(400, 'x');
  // Places the name at 170 so that only its first 9 characters come before the 179-character cut.
  raw.replace(170, 14, "K0713-V010203d");
  uint8_t status[FW_UPDATE_STATUS_SIZE] = {2, 9, 9, 9};
  // The full 400-byte size is passed, so the cut comes from the reader's own limit and not from
  // the length it is given.
  update_check_fw_entry(status, true, raw.data(), raw.size(), "K0713");
  EXPECT_EQ(std::vector<uint8_t>(status, status + 4), (std::vector<uint8_t>{1, 1, 0, 0}));
}

// The number after the version's "_" and before ".zcn" is read as 16 bits, and an empty number
// counts as 0. An entry is refused (state 0) for a number above 65535, a non-digit, a missing
// number part, another model, another extension or a 63-character name. Listing columns or a
// folder in front are stripped from the stored name.
TEST(UpdateCheckEntries, ConfigurationNamesGiveTheNumber) {
  const uint8_t version[3] = {1, 1, 0};
  struct Case {
    std::string text;
    int state, number;
    std::string name;
  };
  const std::string long_name = "cfg_K713-1.01.00_" + std::string(40, 'y') + "_5.zcn";  // 63 characters
  const Case cases[] = {
      {"-rw-r--r--   1 ftp ftp   33 Dec 15 12:00 cfg_K713-1.01.00_17.zcn", 1, 17, "cfg_K713-1.01.00_17.zcn"},
      {"fw/k713/cfg_K713-1.01.00_65535.zcn", 1, 65535, "cfg_K713-1.01.00_65535.zcn"},
      {"cfg_K713-1.01.00_.zcn", 1, 0, "cfg_K713-1.01.00_.zcn"},
      {"cfg_K713-1.01.00_99999.zcn", 0, -1, ""},  // beyond 16 bits: not taken, never wrapped
      {"cfg_K713-1.01.00_1a.zcn", 0, -1, ""},
      {"cfg_K713-1.01.00.zcn", 0, -1, ""},
      {"cfg_K716-1.01.00_3.zcn", 0, -1, ""},
      {"cfg_K713-1.01.00_3.txt", 0, -1, ""},
      {long_name, 0, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t status[CONFIG_UPDATE_STATUS_SIZE] = {};
    // State 2 goes in, so a taken entry must come back as 1 and a refused one as 0.
    status[0] = 2;
    update_check_config_entry(status, true, c.text.c_str(), c.text.size() + 1, "K713", version);
    EXPECT_EQ(status[0], c.state);
    if (c.state != 1) continue;
    // The number is stored big-endian: 65535 is bytes 0xFF 0xFF, and 17 is bytes 0 and 17.
    EXPECT_EQ(status[CFG_NUMBER_AT] << 8 | status[CFG_NUMBER_AT + 1], c.number);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&status[CFG_NAME_AT])), c.name);
    // The version bytes come from the version argument, not from the entry text.
    EXPECT_EQ(std::vector<uint8_t>(&status[CFG_VERSION_AT], &status[CFG_VERSION_AT + 3]),
              (std::vector<uint8_t>{1, 1, 0}));
  }
}

// The check compares the found status with the stored one and the running version 1.1.0. It
// returns whether to store and send, and may rewrite the found state byte. For example, with
// stored state 1 a found version equal to the running one becomes state 0 and is sent. A found
// state 2 is always sent and stays 2.
TEST(UpdateCheckVersions, FirmwareTable) {
  const uint8_t running[3] = {1, 1, 0};
  struct Case {
    const char *row;
    std::vector<uint8_t> found, stored;
    UPDATE_CHECK_OUTCOME_TYPE outcome;
    uint8_t state_after;
  };
  const Case cases[] = {
      {"nothing reported", {2, 0, 0, 0}, {2, 0, 0, 0}, UPDATE_CHECK_STORE_AND_SEND, 2},
      {"none, as stored", {0, 0, 0, 0}, {0, 0, 0, 0}, UPDATE_CHECK_UNCHANGED, 0},
      {"none, stored differs", {0, 1, 2, 3}, {1, 1, 2, 3}, UPDATE_CHECK_STORE_AND_SEND, 0},
      {"stored 1, found running", {1, 1, 1, 0}, {1, 1, 2, 3}, UPDATE_CHECK_STORE_AND_SEND, 0},
      {"stored 1, found the stored one", {1, 1, 2, 3}, {1, 1, 2, 3}, UPDATE_CHECK_UNCHANGED, 1},
      {"stored 1, found another", {1, 1, 2, 4}, {1, 1, 2, 3}, UPDATE_CHECK_STORE_AND_SEND, 1},
      {"stored 0, found another", {1, 1, 2, 3}, {0, 0, 0, 0}, UPDATE_CHECK_STORE_AND_SEND, 1},
      {"stored 2, found running", {1, 1, 1, 0}, {2, 0, 0, 0}, UPDATE_CHECK_STORE_AND_SEND, 0},
      {"stored 0, found running", {1, 1, 1, 0}, {0, 0, 0, 0}, UPDATE_CHECK_UNCHANGED, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.row);
    std::vector<uint8_t> found = c.found;
    EXPECT_EQ(update_check_fw_version_check(found.data(), c.stored.data(), running), c.outcome);
    EXPECT_EQ(found[0], c.state_after);
    // Only the state byte may change; the version bytes after it must come back as they were
    // given.
    EXPECT_TRUE(std::equal(found.begin() + 1, found.end(), c.found.begin() + 1)) << "the version is kept";
  }
}

// A configuration status: state, flag, current number, the version, number and name.
std::vector<uint8_t> cfg(uint8_t state, uint8_t flag, uint16_t current, uint16_t number, const char *name) {
  std::vector<uint8_t> s(CONFIG_UPDATE_STATUS_SIZE, 0);
  s[0] = state;
  s[CFG_FLAG_AT] = flag;
  // Numbers are written big-endian, as the reader stores them: a current number of 17 gives the
  // bytes 0 and 17.
  s[CFG_CURRENT_AT] = static_cast<uint8_t>(current >> 8);
  s[CFG_CURRENT_AT + 1] = static_cast<uint8_t>(current);
  s[CFG_VERSION_AT] = 1;
  s[CFG_VERSION_AT + 1] = 1;
  s[CFG_NUMBER_AT] = static_cast<uint8_t>(number >> 8);
  s[CFG_NUMBER_AT + 1] = static_cast<uint8_t>(number);
  // CFG_NAME_SIZE - 1 leaves the last name byte at the vector's zero, so every name built here
  // ends inside its field.
  strncpy(reinterpret_cast<char *>(&s[CFG_NAME_AT]), name, CFG_NAME_SIZE - 1);
  return s;
}

// The found number is compared with the stored current number. When they are equal ("the one
// held": 17 against 17) or the found one is older (3 against 17), the state drops to 0, but the
// older file keeps the stored name. A newer or first file stays at state 1, and it is sent only if
// its name and number differ from what was stored. Nothing reported (state 2) copies the stored
// flag, current number, number and name.
TEST(UpdateCheckVersions, ConfigurationTable) {
  struct Case {
    const char *row;
    std::vector<uint8_t> found, stored;
    UPDATE_CHECK_OUTCOME_TYPE outcome;
    std::vector<uint8_t> after;
  };
  const Case cases[] = {
      {"nothing reported: the stored rest kept", cfg(2, 0, 0, 0, ""), cfg(1, 1, 7, 9, "a_9.zcn"),
       UPDATE_CHECK_STORE_AND_SEND, cfg(2, 1, 7, 9, "a_9.zcn")},
      {"no file: the stored name kept", cfg(0, 0, 0, 5, ""), cfg(1, 0, 0, 9, "a_9.zcn"), UPDATE_CHECK_STORE_AND_SEND,
       cfg(0, 0, 0, 5, "a_9.zcn")},
      {"no number held, new file", cfg(1, 0, 0, 17, "b_17.zcn"), cfg(0, 0, 0, 0, ""), UPDATE_CHECK_STORE_AND_SEND,
       cfg(1, 0, 0, 17, "b_17.zcn")},
      {"no number held, as reported before", cfg(1, 0, 0, 17, "b_17.zcn"), cfg(1, 0, 0, 17, "b_17.zcn"),
       UPDATE_CHECK_UNCHANGED, cfg(1, 0, 0, 17, "b_17.zcn")},
      {"no number held, same file, stored state 0", cfg(1, 0, 0, 17, "b_17.zcn"), cfg(0, 0, 0, 17, "b_17.zcn"),
       UPDATE_CHECK_STORE_AND_SEND, cfg(1, 0, 0, 17, "b_17.zcn")},
      {"newer than held, new", cfg(1, 0, 0, 17, "b_17.zcn"), cfg(0, 1, 5, 0, ""), UPDATE_CHECK_STORE_AND_SEND,
       cfg(1, 1, 5, 17, "b_17.zcn")},
      {"newer than held, reported before", cfg(1, 0, 0, 17, "b_17.zcn"), cfg(1, 1, 5, 17, "b_17.zcn"),
       UPDATE_CHECK_UNCHANGED, cfg(1, 1, 5, 17, "b_17.zcn")},
      {"the one held", cfg(1, 0, 0, 17, "b_17.zcn"), cfg(1, 1, 17, 0, "old_3.zcn"), UPDATE_CHECK_STORE_AND_SEND,
       cfg(0, 1, 17, 17, "b_17.zcn")},
      {"older than held", cfg(1, 0, 0, 3, "c_3.zcn"), cfg(1, 1, 17, 0, "old_3.zcn"), UPDATE_CHECK_STORE_AND_SEND,
       cfg(0, 1, 17, 3, "old_3.zcn")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.row);
    std::vector<uint8_t> found = c.found;
    EXPECT_EQ(update_check_config_version_check(found.data(), c.stored.data()), c.outcome);
    // The whole status is compared, so every byte the check copies from the stored status must
    // match the expected row.
    EXPECT_EQ(found, c.after);
  }
}

// Only the first line counts, and CR LF ends it. UTF-8 becomes ISO-8859-1, characters it lacks are
// transliterated ("EUR"), and characters not allowed become "?". More than 50 bytes in the raw
// line is refused with import 2. After conversion the text is cut to 50. A line equal to the held
// text gives import 0 and no send, while an empty file against a held text is sent as an empty
// text.
TEST(UpdateCheckInfo, FirstLineIsJudgedConvertedAndLimited) {
  struct Case {
    const char *row;
    std::string file, stored;
    bool send;
    uint8_t import;
    std::string text;
  };
  const std::string fifty(50, 'a');
  std::string umlauts26, trademarks16, cut50;
  for (int i = 0; i < 26; ++i) umlauts26 += "\xc3\xbc";
  for (int i = 0; i < 16; ++i) trademarks16 += "\xe2\x84\xa2";
  for (int i = 0; i < 12; ++i) cut50 += "(TM)";
  cut50 += "(T";
  const Case cases[] = {
      {"umlauts converted", "Pr\xc3\xbc" "fger\xc3\xa4t S\xc3\xbc" "d 7\r\nsecond line\n", "", true, 1,
       "Pr\xfc" "fger\xe4t S\xfc" "d 7"},
      {"50 characters taken", fifty + "\n", "", true, 1, fifty},
      {"51 characters refused", fifty + "b\n", "", false, 2, ""},
      {"the same text", "Box Nord\n", "Box Nord", false, 0, ""},
      {"only the first line counts", "Box Nord\nBox S\xc3\xbc" "d\n", "Box Nord", false, 0, ""},
      {"characters not allowed", "a\tb`c\x7f" "d\n", "", true, 1, "a?b?c?d"},
      {"no text for one held", "", "Box Nord", true, 1, ""},
      // The limit is on the bytes as read: 26 umlauts are 52 bytes of UTF-8.
      {"long in UTF-8", umlauts26, "", false, 2, ""},
      // 16 trade marks are 48 bytes; converted to "(TM)" each they are cut to 50.
      {"cut after the conversion", trademarks16, "", true, 1, cut50},
      {"translit of what ISO-8859-1 lacks", "\xe2\x82\xac 5\n", "", true, 1, "EUR 5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.row);
    uint8_t stored[UPDATE_CHECK_INFO_SIZE] = {};
    memcpy(stored, c.stored.data(), c.stored.size());
    uint8_t text[UPDATE_CHECK_INFO_SIZE];
    // The 0x55 fill exposes any byte the judge does not write; after a send the text must be zero
    // from its end to the last byte.
    memset(text, 0x55, sizeof text);
    uint8_t import = 9;
    EXPECT_EQ(update_check_judge_info(c.file.data(), c.file.size(), stored, text, &import), c.send);
    EXPECT_EQ(import, c.import);
    if (!c.send) continue;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(text)), c.text);
    EXPECT_EQ(text[UPDATE_CHECK_INFO_SIZE - 1], 0);
    for (std::size_t i = c.text.size(); i < UPDATE_CHECK_INFO_SIZE; ++i) ASSERT_EQ(text[i], 0) << "zero-filled at " << i;
  }
}

TEST(UpdateCheckInfo, FileIsReadOnceAndNeverThroughALink) {
  testsupport::TempRoot root;
  const std::string dir = root / "dl";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::ofstream(dir + "/K713_1234_info.txt") << "Neu\n";
  std::ofstream(root / "secret") << "geheim\n";
  ASSERT_EQ(symlink((root / "secret").c_str(), (dir + "/WKB_1_info.txt").c_str()), 0);
  // The held text "A" differs from both reads, so each read is sent: "Neu" for the real file and
  // an empty text for the link.
  const uint8_t stored[UPDATE_CHECK_INFO_SIZE] = {'A'};
  uint8_t text[UPDATE_CHECK_INFO_SIZE] = {};
  uint8_t import = 9;
  EXPECT_TRUE(update_check_read_info_file(dir, "K713_1234_info.txt", stored, text, &import));
  EXPECT_STREQ(reinterpret_cast<const char *>(text), "Neu");
  struct stat st{};
  EXPECT_NE(stat((dir + "/K713_1234_info.txt").c_str(), &st), 0) << "the file is removed after reading";
  // The link counts as no file: an empty text, never the link's target.
  EXPECT_TRUE(update_check_read_info_file(dir, "WKB_1_info.txt", stored, text, &import));
  EXPECT_STREQ(reinterpret_cast<const char *>(text), "");
  // The link's target still exists, so nothing was removed through the link.
  EXPECT_EQ(stat((root / "secret").c_str(), &st), 0);
}

// The user is "S", the serial, "_" and the model name. The password begins with the first two salt
// characters, and salt characters after those two are ignored. A salt of one character gives
// false.
TEST(UpdateCheckAccounts, DerivedAccountUsesTwoSaltCharacters) {
  std::string user, password;
  ASSERT_TRUE(update_check_derived_account(1234, "ZELVO713", "ab", &user, &password));
  EXPECT_EQ(user, "S1234_ZELVO713");
  EXPECT_EQ(password, "abRkd67vLJb0U");
  ASSERT_TRUE(update_check_derived_account(1234, "ZELVO713", "abcdefghijklmnopqrstuvw", &user, &password));
  EXPECT_EQ(password, "abRkd67vLJb0U") << "a longer salt must not switch crypt to another scheme";
  EXPECT_FALSE(update_check_derived_account(1234, "ZELVO713", "a", &user, &password));
}

TEST(UpdateCheckAccounts, RecordAccountAndTheSaltSetting) {
  testsupport::TempRoot root;
  ASSERT_EQ(mkdir((root / "etc").c_str(), 0755), 0);
  // The record holds the address from byte 1, the user from byte 81 and the password from byte
  // 131, each ending in a zero. The derived marker in the user field asks for the derived account.
  uint8_t record[197] = {};
  strcpy(reinterpret_cast<char *>(&record[1]), "192.0.2.1/fw");
  strcpy(reinterpret_cast<char *>(&record[81]), UPDATE_CHECK_DERIVED_MARKER);
  strcpy(reinterpret_cast<char *>(&record[131]), "unused");
  std::string user, password;
  // Without the setting the derived account is made with the default salt.
  ASSERT_TRUE(update_check_account(record, device(), true, &user, &password));
  EXPECT_EQ(user, "S1234_ZELVO713");
  EXPECT_EQ(password, "GmZl6vNyQO/0A");
  // A setting others can read is not trusted.
  const std::string settings = root / "etc/update_account.conf";
  std::ofstream(settings) << "salt=ab\n";
  ASSERT_EQ(chmod(settings.c_str(), 0644), 0);
  EXPECT_FALSE(update_check_account(record, device(), true, &user, &password));
  ASSERT_EQ(chmod(settings.c_str(), 0600), 0);
  ASSERT_TRUE(update_check_account(record, device(), true, &user, &password));
  EXPECT_EQ(user, "S1234_ZELVO713");
  EXPECT_EQ(password, "abRkd67vLJb0U");
  // Where the derived account is not asked for, the record is taken as stored.
  ASSERT_TRUE(update_check_account(record, device(), false, &user, &password));
  EXPECT_EQ(user, UPDATE_CHECK_DERIVED_MARKER);
  EXPECT_EQ(password, "unused");
}

// Reads the whole file, and gives an empty text when the file is missing.
std::string read_text(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Clearing the old files out of the readers' folders (firmware in /dev/shm, configuration files in
// /dev/shm/zcn): a matching link goes as a link, its target (file or folder) stays; a matching
// folder is left and logged; other names stay. A link in the folder's place is not entered: nothing
// behind it is removed, and the refusal is logged.
TEST(UpdateCheckFolders, ClearingFollowsNoLink) {
  testsupport::TempRoot root;
  ASSERT_EQ(mkdir((root / "dev").c_str(), 0755), 0);
  // Mode 01777 makes the folder shared and sticky for the readers' folders under the test root.
  ASSERT_EQ(mkdir((root / "dev/shm").c_str(), 01777), 0);
  ASSERT_EQ(mkdir((root / "victim").c_str(), 0755), 0);
  std::ofstream(root / "victim/keep.zcn") << "victim";
  std::ofstream(root / "victim/keep.BI5") << "victim";
  // Only "other.txt" is a FILE_ case that must stay; every other name gets the reader's extension,
  // as built at 772.
  enum Kind { FILE_, LINK_TO_FILE, LINK_TO_FOLDER, FOLDER };
  struct Case {
    const char *name;
    Kind kind;
    bool removed;
  };
  for (const char *ext : {"zcn", "BI5"}) {
    // The configuration folder comes from update_check_config_folder, which yields dev/shm/zcn
    // under the root; the test never creates that folder itself.
    const std::string folder = std::string(ext) == "zcn" ? update_check_config_folder() : root / "dev/shm";
    ASSERT_FALSE(folder.empty());
    const std::string e = std::string(".") + ext;
    const std::vector<Case> cases = {
        {"old", FILE_, true},         {"to_file", LINK_TO_FILE, true}, {"to_folder", LINK_TO_FOLDER, true},
        {"folder", FOLDER, false},    {"other.txt", FILE_, false},
    };
    for (const Case &c : cases) {
      const std::string path = folder + "/" + c.name + (c.kind == FILE_ && !c.removed ? "" : e);
      if (c.kind == FILE_) std::ofstream(path) << "old";
      if (c.kind == LINK_TO_FILE) ASSERT_EQ(symlink((root / "victim/keep" + e).c_str(), path.c_str()), 0);
      if (c.kind == LINK_TO_FOLDER) ASSERT_EQ(symlink((root / "victim").c_str(), path.c_str()), 0);
      if (c.kind == FOLDER) ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    testing::internal::CaptureStderr();
    // Three entries go: the old file and both links. The matching folder stays, and its refusal is
    // logged.
    EXPECT_EQ(update_check_clear_folder(folder, ext), 3) << ext;
    const std::string log = testing::internal::GetCapturedStderr();
    for (const Case &c : cases) {
      const std::string path = folder + "/" + c.name + (c.kind == FILE_ && !c.removed ? "" : e);
      struct stat st{};
      EXPECT_EQ(lstat(path.c_str(), &st) != 0, c.removed) << path;
    }
    EXPECT_NE(log.find("old entry not removed: folder" + e), std::string::npos) << log;
    // Both links led into the victim folder, so its unchanged files show that no link was
    // followed.
    EXPECT_EQ(read_text(root / "victim/keep" + e), "victim") << "a link's target is never removed";
  }
  EXPECT_EQ(read_text(root / "victim/keep.zcn"), "victim");

  // The configuration folder replaced by a link to another folder.
  const std::string zcn = root / "dev/shm/zcn";
  // Empties the zcn folder so it can be removed and replaced by a link to the victim folder.
  ASSERT_EQ(rmdir((zcn + "/folder.zcn").c_str()), 0);
  ASSERT_EQ(unlink((zcn + "/other.txt").c_str()), 0);
  ASSERT_EQ(rmdir(zcn.c_str()), 0);
  ASSERT_EQ(symlink((root / "victim").c_str(), zcn.c_str()), 0);
  testing::internal::CaptureStderr();
  // With a link in its place, the configuration folder is refused (an empty name), clearing
  // removes nothing, and both refusals are logged.
  EXPECT_EQ(update_check_config_folder(), "");
  EXPECT_EQ(update_check_clear_folder(zcn, "zcn"), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("configuration folder not a private folder of its own, not used: " + zcn), std::string::npos) << log;
  EXPECT_NE(log.find("folder not cleared (a link or no folder): " + zcn), std::string::npos) << log;
  EXPECT_EQ(read_text(root / "victim/keep.zcn"), "victim");
}

// The private folder must be a real folder with mode 0700. The login file in it has mode 0600 and
// holds host, user and pass lines. A value with a line break is refused, so it cannot add lines.
TEST(UpdateCheckAccounts, LoginFileIsPrivateAndFolderChecked) {
  testsupport::TempRoot root;
  ASSERT_EQ(mkdir((root / "dev").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root / "dev/shm").c_str(), 01777), 0);
  const std::string folder = update_check_private_folder();
  ASSERT_EQ(folder, root / "dev/shm/appcore_update");
  struct stat st{};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string login = update_check_write_login_file(folder, "192.0.2.1", "u", "p w");
  ASSERT_FALSE(login.empty());
  ASSERT_EQ(stat(login.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(login);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "host 192.0.2.1\nuser u\npass p w\n");
  EXPECT_EQ(update_check_write_login_file(folder, "h", "u", "p\nhost evil"), "") << "a line break would add lines";
  // A folder others may enter, or a link in its place, is refused.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(update_check_private_folder(), "");
  // Removes the login file and the folder so a link can take the folder's place.
  unlink(login.c_str());
  ASSERT_EQ(rmdir(folder.c_str()), 0);
  ASSERT_EQ(symlink((root / "dev").c_str(), folder.c_str()), 0);
  EXPECT_EQ(update_check_private_folder(), "");
}

}  // namespace
