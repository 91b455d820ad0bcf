// The settings and credentials files.
#include "tr069/tr069_settings.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "common_lib/settings_file.h"
#include "tr069/tr069_log.h"

namespace {

// Owner read and write only. The temporary credentials file is created with this mode, and the
// rename keeps it on the final file.
constexpr mode_t SECRET_MODE = 0600;

const char *const USER_KEY = "username";
const char *const PASSWORD_KEY = "password";
const char *const USER_PREFIX = "cpe-";
constexpr std::size_t USER_RANDOM_BYTES = 6;
constexpr std::size_t PASSWORD_RANDOM_BYTES = 16;

// Appends two lowercase hex digits per random byte to *out without clearing it, so 6 bytes add 12
// digits and 16 add 32. More than 32 bytes, or a short read from getrandom, gives false with *out
// unchanged.
bool random_hex(std::size_t bytes, std::string *out) {
  unsigned char raw[32];
  if (bytes > sizeof raw || getrandom(raw, bytes, 0) != static_cast<ssize_t>(bytes)) return false;
  char hex[3];
  for (std::size_t i = 0; i < bytes; ++i) {
    snprintf(hex, sizeof hex, "%02x", raw[i]);
    out->append(hex);
  }
  return true;
}

struct CREDENTIALS {
  std::string user;
  std::string password;
};

// Keys other than the user and password are ignored, and a repeated key replaces the value read
// before it.
void take_credential(const char *pcKey, const char *pcValue, void *pvUser) {
  auto *c = static_cast<CREDENTIALS *>(pvUser);
  if (strcmp(pcKey, USER_KEY) == 0) c->user = pcValue;
  if (strcmp(pcKey, PASSWORD_KEY) == 0) c->password = pcValue;
}

// Written beside the file and renamed over it, so that a reader never meets half a file.
bool store_credentials(const std::string &path, const CREDENTIALS &c) {
  const std::string tmp = path + ".new";
  // A leftover temporary file from an interrupted run would make the O_EXCL open fail, so it is
  // removed first. O_NOFOLLOW refuses a symbolic link at that name.
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, SECRET_MODE);
  if (fd < 0) return false;
  const std::string text = std::string(USER_KEY) + "=" + c.user + "\n" + PASSWORD_KEY + "=" + c.password + "\n";
  // The fsync comes before the rename so that the final name never points at contents not yet on
  // disk. A short write also counts as failure, and the temporary file is then removed.
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int tr069_settings_read(const char *pcDevicePath, TR069_SETTING_FN fn, void *pvUser) {
  return settings_file_read(pcDevicePath, fn, pvUser, true);
}

int tr069_connection_request_credentials(char *pcUser, char *pcPassword) {
  CREDENTIALS c;
  // Both values are made anew when the file is missing, unreadable or lacks either one, so a
  // stored value is never paired with a new one.
  if (tr069_settings_read(TR069_CREDENTIALS_FILE, take_credential, &c) != 0 || c.user.empty() || c.password.empty()) {
    // random_hex appends, so the user name grows from the prefix to "cpe-" and 12 digits, and the
    // password from empty to 32 digits.
    c.user = USER_PREFIX;
    c.password.clear();
    if (!random_hex(USER_RANDOM_BYTES, &c.user) || !random_hex(PASSWORD_RANDOM_BYTES, &c.password)) {
      TR069_LOG("no random source for the connection-request credentials");
      pcUser[0] = pcPassword[0] = '\0';
      return -1;
    }
    if (!store_credentials(root_path(TR069_CREDENTIALS_FILE), c)) {
      TR069_LOG("cannot store the connection-request credentials in %s", TR069_CREDENTIALS_FILE);
    }
  }
  // snprintf cuts a longer stored value to TR069_SETTING_SIZE - 1 characters.
  snprintf(pcUser, TR069_SETTING_SIZE, "%s", c.user.c_str());
  snprintf(pcPassword, TR069_SETTING_SIZE, "%s", c.password.c_str());
  return 0;
}
