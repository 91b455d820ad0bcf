// Deployment settings of the TR-069 client and this device's connection-request credentials.
//
// Both files lie under "/etc" (through root_path) and are "key=value" lines; blanks around key and
// value are dropped, empty lines and lines starting with '#' are skipped. Values are printable
// ASCII of at most TR069_SETTING_SIZE - 1 characters. The settings file holds secrets (the PPP
// password) and is kept with mode 0600; the credentials file is made by the device itself.
#pragma once

#include <cstddef>

#include "common_lib/settings_file.h"

inline constexpr const char *TR069_SETTINGS_FILE = "/etc/tr069.conf";
inline constexpr const char *TR069_CREDENTIALS_FILE = "/etc/tr069_connreq";
inline constexpr std::size_t TR069_SETTING_SIZE = SETTINGS_VALUE_SIZE;

using TR069_SETTING_FN = SETTINGS_FILE_FN;

// Calls fn for every well-formed line of the file at the device path, in file order. A line that
// is not "key=value" or holds other than printable characters is logged and skipped. Returns 0, or
// -1 when the file cannot be read (not logged: callers say what a missing file means).
int tr069_settings_read(const char *pcDevicePath, TR069_SETTING_FN fn, void *pvUser);

// This device's connection-request user name ("cpe-" and 12 hex digits) and password (32 hex
// digits). Made from random bytes the first time and kept in TR069_CREDENTIALS_FILE with mode
// 0600; when the file cannot be written (logged) the values made hold for this call only.
// Each output holds at least TR069_SETTING_SIZE bytes. Returns 0, or -1 without a random source.
int tr069_connection_request_credentials(char *pcUser, char *pcPassword);
