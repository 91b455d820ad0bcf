// Settings files: "key=value" lines in a file under "/etc" (through root_path); blanks around key
// and value are dropped, empty lines and lines starting with '#' are skipped. Values are printable
// ASCII of at most SETTINGS_VALUE_SIZE - 1 characters.
#pragma once

#include <cstddef>

inline constexpr std::size_t SETTINGS_VALUE_SIZE = 257;

using SETTINGS_FILE_FN = void (*)(const char *pcKey, const char *pcValue, void *pvUser);

// Calls fn for every well-formed line of the file at the device path, in file order. A line that
// is not "key=value" or holds other than printable characters is logged and skipped; a file that
// holds secrets (boSecret) and can be read by others than its owner is logged. Returns 0, or -1
// when the file cannot be read (not logged: callers say what a missing file means).
int settings_file_read(const char *pcDevicePath, SETTINGS_FILE_FN fn, void *pvUser, bool boSecret);
