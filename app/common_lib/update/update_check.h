// What the update checks of the virtual lines and the update tests share: the model and letter
// tables that name a device's files on the maintenance server, the splitting of a server address
// into the programs' URL, host and folder, the listing patterns and client texts, the readers of
// what the listing program reports (firmware and configuration file names), the two version
// checks, the reader of a downloaded information file, and the FTP accounts (the derived account,
// the login file that keeps a password off the command line, the private download folder).
//
// Pure functions on their arguments, so that every rule can be checked on its own; the files and
// settings they touch are named by device paths (root_path).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------- tables

// By model id: the firmware file prefix ("K0713"), the model name ("ZELVO713") and the short model
// name of the configuration and information files ("K713"); "" for a model not in the table.
const char *update_check_file_prefix(uint8_t model);
const char *update_check_model_name(uint8_t model);
const char *update_check_short_name(uint8_t model);
// The firmware-name letter of a letter index (0 "d" .. 20 "q"); "" outside the table.
const char *update_check_letter(uint8_t index);

// ---------------------------------------------------------------- server addresses

inline constexpr std::size_t UPDATE_CHECK_ADDRESS_SIZE = 80;

// The listing program's view of an address "host[/dir/...]" (at most 80 characters are read): the
// URL "ftp://host" and the folder path with single "/" between its pieces, no "/" at either end.
struct UPDATE_CHECK_LISTING_TARGET {
  std::string url;
  std::string path;
};
UPDATE_CHECK_LISTING_TARGET update_check_listing_target(const char *address);

// The download program's view: the host and the remote folder, "" or "/p1/p2/".
struct UPDATE_CHECK_DOWNLOAD_TARGET {
  std::string host;
  std::string dir;
};
UPDATE_CHECK_DOWNLOAD_TARGET update_check_download_target(const char *address);

// ---------------------------------------------------------------- patterns and texts

// What the device record gives the names.
struct UPDATE_CHECK_DEVICE {
  uint8_t bModel;
  int32_t iSerial;
  uint8_t abVersion[3];
  uint8_t bLetter;     // letter index
  char cVariant;
  char cEdition;
};

// Firmware files: "F*LV.BI5" (edition "P": "F*.BI5"), under the path when there is one.
std::string update_check_fw_pattern(const std::string &path, const UPDATE_CHECK_DEVICE &d);
// Configuration files of the running version: "*S*-M.mm.bb_*.zcn", under the path when there is one.
std::string update_check_config_pattern(const std::string &path, const UPDATE_CHECK_DEVICE &d);
// The client text "<kind> <model name> <serial> <major>.<minor>.<build><letter><variant>".
std::string update_check_client_text(const char *kind, const UPDATE_CHECK_DEVICE &d);
// Information files: "<S>_<serial>_info.txt" and the copper box's "WKB_<number>_info.txt".
std::string update_check_info_file(const UPDATE_CHECK_DEVICE &d);
std::string update_check_wkb_file(int32_t box);

// ---------------------------------------------------------------- listing entries

// The text of a listing entry as the listing program sends it: at most this many characters.
inline constexpr std::size_t UPDATE_CHECK_ENTRY_MAX = 179;

// FW_UPDATE_STATUS_TYPE: {state, major, minor, build}.
inline constexpr std::size_t FW_UPDATE_STATUS_SIZE = 4;
enum UPDATE_CHECK_STATE_TYPE : uint8_t {
  UPDATE_CHECK_NOTHING_NEW = 0,
  UPDATE_CHECK_FOUND = 1,
  UPDATE_CHECK_UNDETERMINED = 2,
};

// One firmware entry (text of at most `size` bytes, NUL or not): the state becomes 0, and 1 with
// the version of the name "F...-Vaabbcc..." when the entry names a matching file.
void update_check_fw_entry(uint8_t status[FW_UPDATE_STATUS_SIZE], bool matched, const char *text, std::size_t size,
                           const char *prefix);

// CONFIG_UPDATE_STATUS_TYPE (69 bytes; u16 fields in the holder's order, big-endian here).
inline constexpr std::size_t CONFIG_UPDATE_STATUS_SIZE = 69;
inline constexpr std::size_t CFG_FLAG_AT = 1, CFG_CURRENT_AT = 2, CFG_VERSION_AT = 4, CFG_NUMBER_AT = 7,
                             CFG_NAME_AT = 9, CFG_NAME_SIZE = 60;
// One configuration entry: the state becomes 0, and 1 with the number, the version and the file
// name when the entry names a file "...S...-version_<number>.zcn" whose number fits 16 bits.
void update_check_config_entry(uint8_t status[CONFIG_UPDATE_STATUS_SIZE], bool matched, const char *text,
                               std::size_t size, const char *short_name, const uint8_t version[3]);

// ---------------------------------------------------------------- version checks

enum UPDATE_CHECK_OUTCOME_TYPE : uint8_t {
  UPDATE_CHECK_STORE_AND_SEND = 0,  // the found status (as adjusted) is stored and sent
  UPDATE_CHECK_UNCHANGED = 1,       // nothing to send: the module is activated
};
// found = what the run found (adjusted in place), stored = the status in the configuration,
// running = the running firmware version.
UPDATE_CHECK_OUTCOME_TYPE update_check_fw_version_check(uint8_t found[FW_UPDATE_STATUS_SIZE],
                                                        const uint8_t stored[FW_UPDATE_STATUS_SIZE],
                                                        const uint8_t running[3]);
UPDATE_CHECK_OUTCOME_TYPE update_check_config_version_check(uint8_t found[CONFIG_UPDATE_STATUS_SIZE],
                                                            const uint8_t stored[CONFIG_UPDATE_STATUS_SIZE]);

// ---------------------------------------------------------------- information files

inline constexpr std::size_t UPDATE_CHECK_INFO_SIZE = 51;  // 50 characters and a NUL
enum UPDATE_CHECK_IMPORT_TYPE : uint8_t {
  UPDATE_CHECK_IMPORT_UNCHANGED = 0,
  UPDATE_CHECK_IMPORT_NEW = 1,
  UPDATE_CHECK_IMPORT_TOO_LONG = 2,
};
// Judges the first line of an information file (the bytes as read, at most 255 of them are
// looked at) against the stored text: true with the new text (zero-filled) when it is to be sent.
// The import status is set for a too long line (2), an unchanged (0) or a new text (1); a text that
// cannot be converted to ISO-8859-1 leaves it alone and gives false.
bool update_check_judge_info(const char *data, std::size_t size, const uint8_t stored[UPDATE_CHECK_INFO_SIZE],
                             uint8_t text[UPDATE_CHECK_INFO_SIZE], uint8_t *import_status);
// Reads a downloaded file in the folder (opened without following a link), judges it as above and
// removes it. A missing or unreadable file counts as an empty one.
bool update_check_read_info_file(const std::string &folder, const std::string &name,
                                 const uint8_t stored[UPDATE_CHECK_INFO_SIZE], uint8_t text[UPDATE_CHECK_INFO_SIZE],
                                 uint8_t *import_status);

// ---------------------------------------------------------------- accounts

// The user name of a server record that asks for the derived account.
inline constexpr const char *UPDATE_CHECK_DERIVED_MARKER = "#KVNR-SP#";
// The settings file (root-only) holding the derived account's salt as "salt=...", and the salt
// without it.
inline constexpr const char *UPDATE_ACCOUNT_SETTINGS = "/etc/update_account.conf";
inline constexpr const char *UPDATE_ACCOUNT_DEFAULT_SALT = "Gm7_XpwLr-5QvN4k2h8_Zc1";

// The derived account of a device: user "S<serial>_<model name>", password crypt(user, salt) with
// the first two characters of the salt (a longer salt would make crypt use another scheme). False
// when the salt is shorter than two characters or crypt refuses it.
bool update_check_derived_account(int32_t serial, const char *model_name, const std::string &salt, std::string *user,
                                  std::string *password);
// The salt setting (the default without the file or its "salt" line); "" (logged) when the file is
// not root's own and private, or its salt is shorter than two characters.
std::string update_check_account_salt();

// The user and password of a server record (197 bytes: byte 0, address 80, user 50, password 66):
// the record's own, or (with `derived`) the derived account for the marker user. False (logged) when the derived
// account is asked for and cannot be made.
bool update_check_account(const uint8_t *record, const UPDATE_CHECK_DEVICE &d, bool derived, std::string *user,
                          std::string *password);

// The maintenance account of the maker's server, from the same settings file as the salt:
// "maintenance_host", "maintenance_user" (default "zelvo") and "maintenance_password". False
// (logged) when the file is not root's own and private, or host or password are not set: nothing
// of this account is built in.
inline constexpr const char *UPDATE_MAINTENANCE_DEFAULT_USER = "zelvo";
bool update_check_maintenance_account(std::string *host, std::string *user, std::string *password);

// The folder the configuration reader takes its files from ("/dev/shm/zcn", made 0700 when
// missing; refused when it is a link or not root's own private one), "" when it cannot be had.
std::string update_check_config_folder();
// Removes the entries of the folder whose names end in "." and the extension (links as links,
// folders never, nothing below the folder); the number removed.
int update_check_clear_folder(const std::string &folder, const char *extension);

// The private folder of the update transfers under /dev/shm (0700, made when missing; a folder that
// is a link or not root's own private one is refused). "" when it cannot be had. The device path is
// returned put through root_path.
std::string update_check_private_folder();
// Writes the ncftp login file (host, user, pass lines; 0600, never through a link) as a new file in
// the folder; returns its path, "" on failure. The caller removes it when the program has ended.
std::string update_check_write_login_file(const std::string &folder, const std::string &host, const std::string &user,
                                          const std::string &password);
