// The shared rules of the update checks and update tests (update_check.h).
#include "common_lib/update/update_check.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/settings_file.h"
#include "common_lib/str_func.h"

namespace {

// One row per model id: the firmware file prefix, the model name and the short name used in
// configuration and information file names.
struct ModelRow {
  uint8_t bModel;
  const char *pcPrefix, *pcName, *pcShort;
};
// Searched linearly by model_row; a model id not listed gives nullptr there, and the three public
// getters turn that into "".
constexpr ModelRow kModels[] = {
    {57, "K0713", "ZELVO713", "K713"},
    {58, "K0716", "ZELVO716", "K716"},
    {54, "K0723", "ZELVO723", "K723"},
    {59, "K0726", "ZELVO726", "K726"},
};
// Indexed directly by the letter index, so the 21 entries cover indexes 0 to 20;
// update_check_letter returns "" for any larger index.
constexpr const char *kLetters[] = {"d", "u", "e", "f", "h", "g", "m", "c", "o", "p", "l",
                                    "n", "i", "r", "s", "a", "b", "t", "k", "y", "q"};

const ModelRow *model_row(uint8_t model) {
  for (const ModelRow &r : kModels) {
    if (r.bModel == model) return &r;
  }
  return nullptr;
}

// Every line gets the "VL[UPD_CHK]" tag and the function name, and the text is set at column 60.
// The detail is appended with no separator, so callers end the text with ": " when they pass one.
void log_line(const char *function, const char *text, const char *detail = "") {
  error_report(ERR_SYSLOG | ERR_STDERR, SEV_PRINT, "VL[UPD_CHK] %s: " LOG_COL(60) "%s%s", function, text, detail);
}

// The non-empty pieces of the address after its first "/" (the address read up to 80 characters).
std::vector<std::string> address_pieces(const char *address, std::string *host) {
  // strnlen caps the read at 80 characters, so an address field that fills its 80 bytes without a
  // terminator is still read safely.
  const std::string a(address, strnlen(address, UPDATE_CHECK_ADDRESS_SIZE));
  std::vector<std::string> pieces;
  // The host is everything before the first '/', or the whole address when there is none; in that
  // case there are no pieces.
  const std::size_t slash = a.find('/');
  *host = a.substr(0, slash);
  if (slash == std::string::npos) return pieces;
  std::size_t at = slash + 1;
  // Using <= lets the last piece, and a trailing '/', be handled. Empty pieces from "//" or a
  // trailing '/' are skipped. For example, "srv//a/b/" gives host "srv" and pieces {"a", "b"}.
  while (at <= a.size()) {
    std::size_t end = a.find('/', at);
    if (end == std::string::npos) end = a.size();
    if (end > at) pieces.push_back(a.substr(at, end - at));
    at = end + 1;
  }
  return pieces;
}

std::string text_of(const char *text, std::size_t size) {
  // At most min(size, 179) characters are read, and the text stops at an earlier NUL, so an entry
  // without a terminator is still bounded.
  return std::string(text, strnlen(text, std::min(size, UPDATE_CHECK_ENTRY_MAX)));
}

std::string version_text(const uint8_t v[3]) {
  char b[16];
  // The minor and build parts are padded to two digits: {3, 5, 12} becomes "3.05.12".
  snprintf(b, sizeof b, "%d.%02d.%02d", v[0], v[1], v[2]);
  return b;
}

std::string with_path(const std::string &path, const std::string &name) { return path.empty() ? name : path + "/" + name; }

// The characters an information text may hold; others become '?'.
constexpr char kInfoAllowed[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 /-.*?%=&$,;!'()_:~+#{}[]<>\\|^@\""
    "\xA7\xB0\xC2\xE4\xF6\xFC\xC4\xD6\xDC";

}  // namespace

const char *update_check_file_prefix(uint8_t model) {
  const ModelRow *r = model_row(model);
  return r != nullptr ? r->pcPrefix : "";
}
const char *update_check_model_name(uint8_t model) {
  const ModelRow *r = model_row(model);
  return r != nullptr ? r->pcName : "";
}
const char *update_check_short_name(uint8_t model) {
  const ModelRow *r = model_row(model);
  return r != nullptr ? r->pcShort : "";
}
const char *update_check_letter(uint8_t index) {
  return index < sizeof kLetters / sizeof kLetters[0] ? kLetters[index] : "";
}

UPDATE_CHECK_LISTING_TARGET update_check_listing_target(const char *address) {
  std::string host;
  const std::vector<std::string> pieces = address_pieces(address, &host);
  UPDATE_CHECK_LISTING_TARGET t{"ftp://" + host, ""};
  for (const std::string &p : pieces) t.path += (t.path.empty() ? "" : "/") + p;
  return t;
}

UPDATE_CHECK_DOWNLOAD_TARGET update_check_download_target(const char *address) {
  UPDATE_CHECK_DOWNLOAD_TARGET t;
  const std::vector<std::string> pieces = address_pieces(address, &t.host);
  // The first piece gets a leading '/' and every piece a trailing one, so "srv/a/b" gives dir
  // "/a/b/"; with no pieces dir stays "".
  for (const std::string &p : pieces) t.dir += (t.dir.empty() ? "/" : "") + p + "/";
  return t;
}

std::string update_check_fw_pattern(const std::string &path, const UPDATE_CHECK_DEVICE &d) {
  const std::string f = update_check_file_prefix(d.bModel);
  // Edition 'P' ignores the letter and the variant. For an unknown model the prefix is "", so the
  // pattern starts with "*".
  if (d.cEdition == 'P') return with_path(path, f + "*.BI5");
  std::string v(1, d.cVariant);
  // A variant of 0 means no variant character. For example, model 57 with letter index 1 and
  // variant 'x' gives "K0713*ux.BI5".
  if (d.cVariant == 0) v.clear();
  return with_path(path, f + "*" + update_check_letter(d.bLetter) + v + ".BI5");
}

std::string update_check_config_pattern(const std::string &path, const UPDATE_CHECK_DEVICE &d) {
  // Model 58 running {3, 5, 12} gives "*K716*-3.05.12_*.zcn".
  return with_path(path, std::string("*") + update_check_short_name(d.bModel) + "*-" + version_text(d.abVersion) +
                             "_*.zcn");
}

std::string update_check_client_text(const char *kind, const UPDATE_CHECK_DEVICE &d) {
  char b[128];
  const char v[2] = {d.cVariant, 0};
  // Unlike version_text, the version is written unpadded (3.5.12). A variant of 0 leaves v as an
  // empty string, so nothing follows the letter. Output longer than 128 bytes is cut by snprintf.
  snprintf(b, sizeof b, "%s %s %d %d.%d.%d%s%s", kind, update_check_model_name(d.bModel), d.iSerial, d.abVersion[0],
           d.abVersion[1], d.abVersion[2], update_check_letter(d.bLetter), v);
  return b;
}

std::string update_check_info_file(const UPDATE_CHECK_DEVICE &d) {
  return std::string(update_check_short_name(d.bModel)) + "_" + std::to_string(d.iSerial) + "_info.txt";
}

std::string update_check_wkb_file(int32_t box) { return "WKB_" + std::to_string(box) + "_info.txt"; }

void update_check_fw_entry(uint8_t status[FW_UPDATE_STATUS_SIZE], bool matched, const char *text, std::size_t size,
                           const char *prefix) {
  // The state is cleared first, so an unmatched or unparsable entry reports NOTHING_NEW and leaves
  // bytes 1 to 3 as they were.
  status[0] = UPDATE_CHECK_NOTHING_NEW;
  if (!matched) return;
  const std::string t = text_of(text, size);
  const std::size_t at = t.find(prefix);
  // The name starts at the first occurrence of the prefix. Without one it is empty and yields no
  // pieces, so the function returns.
  const std::string name = at == std::string::npos ? std::string() : t.substr(at);
  // The pieces between "-" (empty ones do not count); the second holds the version.
  std::vector<std::string> pieces;
  std::size_t from = 0;
  // Only two pieces are collected, because the version is in the second.
  while (from <= name.size() && pieces.size() < 2) {
    std::size_t end = name.find('-', from);
    if (end == std::string::npos) end = name.size();
    if (end > from) pieces.push_back(name.substr(from, end - from));
    from = end + 1;
  }
  if (pieces.size() < 2) return;
  const std::string &v = pieces[1];
  for (int i = 0; i < 3; ++i) {
    // Two-digit groups are read at offsets 1, 3 and 5, skipping the first character. For
    // "K0713_a-V030512-u.BI5" the second piece is "V030512", giving 3, 5 and 12. A missing group
    // becomes atoi("") = 0.
    const std::size_t at2 = 1 + 2 * static_cast<std::size_t>(i);
    const std::string two = at2 < v.size() ? v.substr(at2, 2) : std::string();
    status[1 + i] = static_cast<uint8_t>(atoi(two.c_str()));
  }
  status[0] = UPDATE_CHECK_FOUND;
}

void update_check_config_entry(uint8_t status[CONFIG_UPDATE_STATUS_SIZE], bool matched, const char *text,
                               std::size_t size, const char *short_name, const uint8_t version[3]) {
  status[0] = UPDATE_CHECK_NOTHING_NEW;
  if (!matched) return;
  std::string t = text_of(text, size);
  // The short name may appear anywhere in the entry, not only in the file name.
  if (t.find(short_name) == std::string::npos) return;
  const std::size_t space = t.rfind(' ');
  // Only the text from the last space on is kept, leading space included. The loop below skips
  // that empty first piece.
  if (space != std::string::npos) t = t.substr(space);
  // The first piece between spaces that holds ".zcn".
  std::string name;
  std::size_t from = 0;
  while (from < t.size()) {
    std::size_t end = t.find(' ', from);
    if (end == std::string::npos) end = t.size();
    const std::string piece = t.substr(from, end - from);
    if (piece.find(".zcn") != std::string::npos) {
      name = piece;
      break;
    }
    from = end + 1;
  }
  // The name must be shorter than the 60-byte field, so the zero fill below always leaves a
  // terminator.
  if (name.empty() || name.size() >= CFG_NAME_SIZE) return;
  // For a path, only its last non-empty piece is kept as the file name.
  if (name.find('/') != std::string::npos) {
    std::string last;
    std::size_t a = 0;
    while (a <= name.size()) {
      std::size_t end = name.find('/', a);
      if (end == std::string::npos) end = name.size();
      if (end > a) last = name.substr(a, end - a);
      a = end + 1;
    }
    name = last;
  }
  // The last four characters (".zcn") are dropped. For "K716_a-3.05.12_42.zcn" the stem is
  // "K716_a-3.05.12_42" and the digits are "42".
  std::string stem = name.size() >= 4 ? name.substr(0, name.size() - 4) : name;
  const std::size_t us = stem.rfind('_');
  if (us == std::string::npos) return;
  const std::string digits = stem.substr(us + 1);
  // Only the first ten characters after the last '_' are checked and converted; an empty digit
  // string counts as 0.
  for (std::size_t i = 0; i < digits.size() && i < 10; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return;
  }
  // A number that does not fit the 16-bit field would be stored wrapped and compare wrongly.
  const unsigned long number = digits.empty() ? 0 : strtoul(digits.substr(0, 10).c_str(), nullptr, 10);
  if (number > 0xFFFF) {
    log_line("update_check_config_entry", "configuration number beyond 65535, file not taken: ", name.c_str());
    return;
  }
  // The number is stored big-endian in two bytes: 42 becomes 0x00 0x2A.
  status[CFG_NUMBER_AT] = static_cast<uint8_t>(number >> 8);
  status[CFG_NUMBER_AT + 1] = static_cast<uint8_t>(number);
  // The version is the caller's, not one parsed from the name. The pattern already restricted the
  // listing to the running version.
  memcpy(&status[CFG_VERSION_AT], version, 3);
  // The field is zeroed first so that a shorter name leaves no bytes of an older one.
  memset(&status[CFG_NAME_AT], 0, CFG_NAME_SIZE);
  memcpy(&status[CFG_NAME_AT], name.data(), name.size());
  status[0] = UPDATE_CHECK_FOUND;
}

UPDATE_CHECK_OUTCOME_TYPE update_check_fw_version_check(uint8_t found[FW_UPDATE_STATUS_SIZE],
                                                        const uint8_t stored[FW_UPDATE_STATUS_SIZE],
                                                        const uint8_t running[3]) {
  switch (found[0]) {
    case UPDATE_CHECK_NOTHING_NEW:
      // With nothing found, the check is unchanged only when all four bytes equal the stored
      // status.
      return memcmp(found, stored, FW_UPDATE_STATUS_SIZE) == 0 ? UPDATE_CHECK_UNCHANGED : UPDATE_CHECK_STORE_AND_SEND;
    case UPDATE_CHECK_FOUND: {
      const bool is_running = memcmp(&found[1], running, 3) == 0;
      if (stored[0] == UPDATE_CHECK_FOUND) {
        // If the found firmware is already running, it was installed. It is reported as nothing
        // new: for running 3.05.12 and found {1,3,5,12}, found becomes {0,3,5,12} and is sent.
        if (is_running) {
          found[0] = UPDATE_CHECK_NOTHING_NEW;
          return UPDATE_CHECK_STORE_AND_SEND;
        }
        return memcmp(&found[1], &stored[1], 3) == 0 ? UPDATE_CHECK_UNCHANGED : UPDATE_CHECK_STORE_AND_SEND;
      }
      // A previous state of NOTHING_NEW with the running version found stays unchanged. After
      // UNDETERMINED, it is downgraded to nothing new and sent.
      if (!is_running) return UPDATE_CHECK_STORE_AND_SEND;
      if (stored[0] == UPDATE_CHECK_UNDETERMINED) {
        found[0] = UPDATE_CHECK_NOTHING_NEW;
        return UPDATE_CHECK_STORE_AND_SEND;
      }
      return UPDATE_CHECK_UNCHANGED;
    }
    default:
      return UPDATE_CHECK_STORE_AND_SEND;
  }
}

UPDATE_CHECK_OUTCOME_TYPE update_check_config_version_check(uint8_t found[CONFIG_UPDATE_STATUS_SIZE],
                                                            const uint8_t stored[CONFIG_UPDATE_STATUS_SIZE]) {
  // Bytes 1 to 3 (flag and current number) always come from the stored status, so a run never
  // changes them.
  memcpy(&found[CFG_FLAG_AT], &stored[CFG_FLAG_AT], 3);
  switch (found[0]) {
    case UPDATE_CHECK_NOTHING_NEW:
      // Nothing found: the stored file name is kept and sent along with the new state.
      memcpy(&found[CFG_NAME_AT], &stored[CFG_NAME_AT], CFG_NAME_SIZE);
      return UPDATE_CHECK_STORE_AND_SEND;
    case UPDATE_CHECK_FOUND: {
      // Compares version, number and name (bytes 4 to 68) as one block.
      const bool same = memcmp(&found[CFG_VERSION_AT], &stored[CFG_VERSION_AT],
                               CONFIG_UPDATE_STATUS_SIZE - CFG_VERSION_AT) == 0;
      // With the flag 0 no current number is known. The result is unchanged only when the same
      // file was already stored as found.
      if (stored[CFG_FLAG_AT] == 0) {
        return same && stored[0] == UPDATE_CHECK_FOUND ? UPDATE_CHECK_UNCHANGED : UPDATE_CHECK_STORE_AND_SEND;
      }
      const unsigned current = stored[CFG_CURRENT_AT] << 8 | stored[CFG_CURRENT_AT + 1];
      const unsigned number = found[CFG_NUMBER_AT] << 8 | found[CFG_NUMBER_AT + 1];
      // A found number above the current one is an update, and it is sent only when it differs
      // from the stored one. For example, current 40 and found 42 is an update.
      if (current < number) return same ? UPDATE_CHECK_UNCHANGED : UPDATE_CHECK_STORE_AND_SEND;
      // A number equal to or below the current one is nothing new. For a lower number the stored
      // name is kept instead of the older file's.
      found[0] = UPDATE_CHECK_NOTHING_NEW;
      if (current > number) memcpy(&found[CFG_NAME_AT], &stored[CFG_NAME_AT], CFG_NAME_SIZE);
      return UPDATE_CHECK_STORE_AND_SEND;
    }
    default:
      // Any other state keeps the stored version, number and name.
      memcpy(&found[CFG_VERSION_AT], &stored[CFG_VERSION_AT], CONFIG_UPDATE_STATUS_SIZE - CFG_VERSION_AT);
      return UPDATE_CHECK_STORE_AND_SEND;
  }
}

bool update_check_judge_info(const char *data, std::size_t size, const uint8_t stored[UPDATE_CHECK_INFO_SIZE],
                             uint8_t text[UPDATE_CHECK_INFO_SIZE], uint8_t *import_status) {
  // At most 255 bytes are looked at. The line ends at the first '\n' or at a NUL, and trailing
  // '\r' is stripped.
  std::string line(data, std::min<std::size_t>(size, 255));
  line = line.substr(0, line.find('\n'));
  line = line.substr(0, strlen(line.c_str()));  // a NUL ends the line too
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // The length is checked on the unconverted bytes: more than 50 bytes is too long, even when the
  // converted text would fit.
  if (line.size() >= UPDATE_CHECK_INFO_SIZE) {
    *import_status = UPDATE_CHECK_IMPORT_TOO_LONG;
    return false;
  }
  // //TRANSLIT asks iconv to approximate characters that ISO-8859-1 lacks.
  char *converted = convert_character_encoding("UTF-8", "ISO-8859-1//TRANSLIT", line.c_str(),
                                               static_cast<uint32_t>(line.size()));
  if (converted == nullptr) {
    log_line("update_check_judge_info", "text cannot be converted, nothing sent");
    return false;
  }
  char cut[UPDATE_CHECK_INFO_SIZE] = {};
  // The copy is capped at 50 characters, and the rest of the array stays zero.
  strncpy(cut, converted, UPDATE_CHECK_INFO_SIZE - 1);
  free(converted);
  replace_not_allowed_characters(cut, kInfoAllowed, '?', false);
  // The stored text is read up to its NUL or 50 characters. Only equal length and equal bytes
  // count as unchanged.
  const std::size_t stored_len = strnlen(reinterpret_cast<const char *>(stored), UPDATE_CHECK_INFO_SIZE - 1);
  if (strlen(cut) == stored_len && memcmp(cut, stored, stored_len) == 0) {
    *import_status = UPDATE_CHECK_IMPORT_UNCHANGED;
    return false;
  }
  // All 51 bytes are copied, zero fill included, so no old characters remain after the text.
  memcpy(text, cut, UPDATE_CHECK_INFO_SIZE);
  *import_status = UPDATE_CHECK_IMPORT_NEW;
  return true;
}

bool update_check_read_info_file(const std::string &folder, const std::string &name,
                                 const uint8_t stored[UPDATE_CHECK_INFO_SIZE], uint8_t text[UPDATE_CHECK_INFO_SIZE],
                                 uint8_t *import_status) {
  const std::string path = folder + "/" + name;
  char buf[256] = {};
  ssize_t n = 0;
  // O_NOFOLLOW makes the open fail on a link. O_NONBLOCK keeps the open of a FIFO from blocking,
  // and fstat then rejects it as not a regular file.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      // A single read of up to 255 bytes; buf stays zero-terminated. A read error counts as an
      // empty file.
      n = read(fd, buf, sizeof buf - 1);
      if (n < 0) n = 0;
    } else {
      log_line("update_check_read_info_file", "not a plain file: ", path.c_str());
    }
    close(fd);
  }
  // The file is removed whether or not it could be read, so each download is judged once. A
  // missing file gives an empty line, which is then compared with the stored text.
  unlink(path.c_str());
  return update_check_judge_info(buf, static_cast<std::size_t>(n), stored, text, import_status);
}

bool update_check_derived_account(int32_t serial, const char *model_name, const std::string &salt, std::string *user,
                                  std::string *password) {
  // Only the first two salt characters are passed to crypt_r; a shorter salt cannot be used.
  if (salt.size() < 2) return false;
  char u[80];
  // The user is cut at 79 characters by snprintf.
  snprintf(u, sizeof u, "S%d_%s", serial, model_name);
  // crypt_r needs its crypt_data zeroed before its first use, which the value initialization does.
  struct crypt_data data{};
  const std::string two = salt.substr(0, 2);
  const char *hashed = crypt_r(u, two.c_str(), &data);
  // A result starting with '*' is how crypt signals a refused salt, so it is treated as a failure.
  if (hashed == nullptr || hashed[0] == '*') return false;
  *user = u;
  *password = hashed;
  return true;
}

std::string update_check_account_salt() {
  const std::string path = root_path(UPDATE_ACCOUNT_SETTINGS);
  struct stat st{};
  // Without the file, the default salt is used.
  if (lstat(path.c_str(), &st) != 0) return UPDATE_ACCOUNT_DEFAULT_SALT;
  // An existing file must be a regular file owned by the effective user with no group or other
  // permission bits. Otherwise "" is returned and the derived account is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    log_line("update_check_account_salt", "salt setting file not private to its owner, not used: ",
             UPDATE_ACCOUNT_SETTINGS);
    return "";
  }
  std::string salt = UPDATE_ACCOUNT_DEFAULT_SALT;
  settings_file_read(
      UPDATE_ACCOUNT_SETTINGS,
      [](const char *key, const char *value, void *user) {
        // Each "salt" line overwrites the value, so the last one in the file wins.
        if (strcmp(key, "salt") == 0) *static_cast<std::string *>(user) = value;
      },
      &salt, true);
  // A salt that is too short is logged here. It is still returned, and
  // update_check_derived_account then refuses it.
  if (salt.size() < 2) log_line("update_check_account_salt", "no salt of the derived account set: ", UPDATE_ACCOUNT_SETTINGS);
  return salt;
}

bool update_check_account(const uint8_t *record, const UPDATE_CHECK_DEVICE &d, bool derived, std::string *user,
                          std::string *password) {
  // Field offsets in the 197-byte server record; each field is read up to its NUL or its full
  // size.
  constexpr std::size_t USER_AT = 81, USER_SIZE = 50, PASSWORD_AT = 131, PASSWORD_SIZE = 66;
  const char *u = reinterpret_cast<const char *>(&record[USER_AT]);
  const char *p = reinterpret_cast<const char *>(&record[PASSWORD_AT]);
  const std::string own_user(u, strnlen(u, USER_SIZE));
  // A record's own account is used unless derived accounts are enabled and the user is exactly the
  // marker.
  if (!derived || own_user != UPDATE_CHECK_DERIVED_MARKER) {
    *user = own_user;
    *password = std::string(p, strnlen(p, PASSWORD_SIZE));
    return true;
  }
  const std::string salt = update_check_account_salt();
  // An empty salt has already been logged by update_check_account_salt.
  if (salt.empty()) return false;
  if (!update_check_derived_account(d.iSerial, update_check_model_name(d.bModel), salt, user, password)) {
    log_line("update_check_account", "the derived account cannot be made with the salt set");
    return false;
  }
  return true;
}

bool update_check_maintenance_account(std::string *host, std::string *user, std::string *password) {
  const std::string path = root_path(UPDATE_ACCOUNT_SETTINGS);
  struct stat st{};
  // Unlike the salt, there is no built-in fallback: a missing file means no maintenance account.
  if (lstat(path.c_str(), &st) != 0) {
    log_line("update_check_maintenance_account", "no maintenance account set: ", UPDATE_ACCOUNT_SETTINGS);
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    log_line("update_check_maintenance_account", "account setting file not private to its owner, not used: ",
             UPDATE_ACCOUNT_SETTINGS);
    return false;
  }
  struct Account {
    std::string host, user = UPDATE_MAINTENANCE_DEFAULT_USER, password;
  } a;
  settings_file_read(
      UPDATE_ACCOUNT_SETTINGS,
      [](const char *key, const char *value, void *p) {
        auto *acc = static_cast<Account *>(p);
        if (strcmp(key, "maintenance_host") == 0) acc->host = value;
        // A "maintenance_user" line that sets an empty value replaces the default and makes the
        // check below fail.
        if (strcmp(key, "maintenance_user") == 0) acc->user = value;
        if (strcmp(key, "maintenance_password") == 0) acc->password = value;
      },
      &a, true);
  if (a.host.empty() || a.user.empty() || a.password.empty()) {
    log_line("update_check_maintenance_account", "maintenance host, user or password not set: ",
             UPDATE_ACCOUNT_SETTINGS);
    return false;
  }
  *host = a.host;
  *user = a.user;
  *password = a.password;
  return true;
}

std::string update_check_config_folder() {
  const std::string path = root_path("/dev/shm/zcn");
  // An existing entry (EEXIST) is accepted here and examined by lstat below.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    log_line("update_check_config_folder", "cannot make the configuration folder: ", strerror(errno));
    return "";
  }
  struct stat st{};
  // lstat rejects a link, another owner's folder, or one open to group or others, even if it
  // already existed.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    log_line("update_check_config_folder", "configuration folder not a private folder of its own, not used: ",
             path.c_str());
    return "";
  }
  return path;
}

int update_check_clear_folder(const std::string &folder, const char *extension) {
  // O_NOFOLLOW with O_DIRECTORY refuses a link or a non-folder. A missing folder returns 0 without
  // logging.
  const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    if (errno != ENOENT) log_line("update_check_clear_folder", "folder not cleared (a link or no folder): ", folder.c_str());
    return 0;
  }
  DIR *dir = fdopendir(dfd);
  if (dir == nullptr) {
    close(dfd);
    return 0;
  }
  const std::string tail = std::string(".") + extension;
  std::vector<std::string> names;
  // Names are collected first and removed afterward, so the folder is not changed while readdir
  // walks it.
  while (const dirent *e = readdir(dir)) {
    const std::size_t n = strlen(e->d_name);
    // The name must have at least one character before the dot, so an entry named just ".zcn" is
    // left in place.
    if (n > tail.size() && memcmp(e->d_name + n - tail.size(), tail.data(), tail.size()) == 0) {
      names.emplace_back(e->d_name);
    }
  }
  int removed = 0;
  for (const std::string &name : names) {
    // With flag 0, unlinkat removes files and links themselves and refuses folders.
    if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) {
      ++removed;
    } else {  // a folder is refused: EISDIR
      log_line("update_check_clear_folder", "old entry not removed: ", name.c_str());
    }
  }
  closedir(dir);
  return removed;
}

std::string update_check_private_folder() {
  const std::string path = root_path("/dev/shm/appcore_update");
  // Same checks as the configuration folder, for the download folder.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    log_line("update_check_private_folder", "cannot make the download folder: ", strerror(errno));
    return "";
  }
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    log_line("update_check_private_folder", "download folder not a private folder of its own, not used: ",
             path.c_str());
    return "";
  }
  return path;
}

std::string update_check_write_login_file(const std::string &folder, const std::string &host, const std::string &user,
                                          const std::string &password) {
  for (const std::string *s : {&host, &user, &password}) {
    // A line break in any value would start another line of the login file, so the account is
    // refused.
    if (s->find_first_of("\r\n") != std::string::npos) {
      log_line("update_check_write_login_file", "line break in the account, not used");
      return "";
    }
  }
  std::string path = folder + "/login.XXXXXX";
  // mkostemp replaces the XXXXXX in path in place with a unique name and creates the file
  // exclusively.
  const int fd = mkostemp(path.data(), O_CLOEXEC);  // 0600, a new file
  if (fd < 0) {
    log_line("update_check_write_login_file", "cannot write the login file: ", strerror(errno));
    return "";
  }
  const std::string text = "host " + host + "\nuser " + user + "\npass " + password + "\n";
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  // On a short write the partial file is removed, so no incomplete login file remains.
  if (!ok) {
    unlink(path.c_str());
    return "";
  }
  return path;
}
