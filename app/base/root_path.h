// Device paths under a sandbox root.
//
// Every absolute path of the device (FIFOs under /home, /data, files under /tmp and /etc written for
// outside programs, /usr/appl scripts, programs started by absolute path, /dev and /proc/driver
// device files, /proc/device-tree, /proc/cmdline) goes through root_path(), which puts the value of
// the environment variable APPCORE_ROOT in front. On the device the variable is unset and paths are
// unchanged. The host kernel's own interfaces (/sys/class/net, /proc/net, /proc/self) are not
// prefixed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The sandbox root ("" on the device). Never ends with '/'.
const char *appcore_root();

// root + device path, into a caller buffer; returns 0, or -1 (buffer left holding "") when the
// result does not fit.
int root_path(char *out, std::size_t size, const char *device_path);

std::string root_path(std::string_view device_path);
