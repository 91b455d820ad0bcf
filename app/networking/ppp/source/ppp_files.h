// The files pppd runs with: the options file, the chat script of a USB modem, and how they are
// written (owner only, never through a link). The texts are pure functions of their inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct PPP_OPTIONS_INPUT_TYPE {
  bool boPppCtrl;          // ppp_ctrl (PPPoE/PPPoA plugin); else pptp_ctrl
  uint8_t bOwnId;          // 8 or 6
  uint8_t bVlId;
  bool boUsbModem;
  const char *pcChatPath;
  bool boBridgeMode;
  bool boPppoa;
  uint8_t bVpi;
  uint16_t wVci;
  bool boVcEncaps;
  uint16_t wPppoeTimeout;
  const char *pcLowerIfName;  // "if_no_name" or empty: no line
  const char *pcUser;
  const char *pcPassword;
  uint16_t wMtu;
  const char *pcLogPath;
  bool boIpv4;
  bool boIpv6;
  uint8_t bIpMode;            // the VL's IP version; 3 (DS-Lite) runs without IPv4 on PPP
};

// An APN or number goes into a quoted string of the chat script: quotes, backslashes and control
// characters would end the string and add chat commands of their own.
bool ppp_text_quotable(const char *text);

// A user name or password is one word of the options file, written in double quotes with pppd's
// escapes (\" and \\), so that quotes and backslashes stay part of it. Control characters cannot
// be given to pppd that way and are refused.
bool ppp_option_word_ok(const char *text);
std::string ppp_option_word(const char *text);

// The options file's text; false (nothing written to out) when the user name or password holds a
// control character or the lower interface name is not a plain interface name.
bool ppp_options_text(const PPP_OPTIONS_INPUT_TYPE &in, std::string *out);

// The chat script's text; false when the APN or the number is not quotable.
bool ppp_chat_text(const char *apn, const char *number, std::string *out);

// Writes the text as a new file of mode 0600: whatever stands at the path is removed first and the
// file is created exclusively, so a link planted there is never followed. False (errno set) when
// it could not be written.
bool ppp_write_private_file(const char *path, const std::string &text);

// Moves the log to its last-log name. Only a regular file is moved (rename never follows a link);
// anything else at the path is removed. False when nothing was moved.
bool ppp_move_log(const char *log, const char *log_last);

// The provisioning account of the device: the carrier's account a line with the provisioning
// account mode dials first with. It is a device setting kept in a root-only file of "user=" and
// "password=" lines, read at each dial and never logged.
inline constexpr const char *PPP_PROVISIONING_ACCOUNT_FILE = "/etc/ppp/provisioning_account";
inline constexpr size_t PPP_ACCOUNT_TEXT_SIZE = 101;
struct PPP_ACCOUNT_TYPE {
  char acUser[PPP_ACCOUNT_TEXT_SIZE];
  char acPassword[PPP_ACCOUNT_TEXT_SIZE];
};
// True with both texts when the file at the device path is a regular file (not a link) of root's
// with no access for group or others and holds a user name and a password; else false, and a file
// that is there but refused is logged (without its content).
bool ppp_provisioning_account_read(const char *device_path, PPP_ACCOUNT_TYPE *out);

// The device's PPP setting "mtu_setting", a number in the settings file of the device's PPP
// settings; with the value 4 every PPP line runs with MTU and MRU 1500. 0 when the file or the key
// is missing or the value is no number (logged).
inline constexpr const char *PPP_DEVICE_SETTINGS_FILE = "/etc/ppp/device_settings";
inline constexpr unsigned PPP_MTU_SETTING_1500 = 4;
inline constexpr uint16_t PPP_MTU_FIXED = 1500;
unsigned ppp_mtu_setting_read();
