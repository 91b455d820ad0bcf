// The settings and credentials files.
#include "tr069/tr069_settings.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common_lib/root_path.h"
#include "tr069/tr069_log.h"

namespace {

constexpr std::size_t SETTINGS_MAX_BYTES = 65536;
constexpr mode_t SECRET_MODE = 0600;

const char *const USER_KEY = "username";
const char *const PASSWORD_KEY = "password";
const char *const USER_PREFIX = "cpe-";
constexpr std::size_t USER_RANDOM_BYTES = 6;
constexpr std::size_t PASSWORD_RANDOM_BYTES = 16;

std::string trim(const std::string &s) {
  const std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool printable(const std::string &s) {
  for (const unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool read_all(int fd, std::string *out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<std::size_t>(n));
    if (out->size() > SETTINGS_MAX_BYTES) return false;
  }
}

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

void take_credential(const char *pcKey, const char *pcValue, void *pvUser) {
  auto *c = static_cast<CREDENTIALS *>(pvUser);
  if (strcmp(pcKey, USER_KEY) == 0) c->user = pcValue;
  if (strcmp(pcKey, PASSWORD_KEY) == 0) c->password = pcValue;
}

// Written beside the file and renamed over it, so that a reader never meets half a file.
bool store_credentials(const std::string &path, const CREDENTIALS &c) {
  const std::string tmp = path + ".new";
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, SECRET_MODE);
  if (fd < 0) return false;
  const std::string text = std::string(USER_KEY) + "=" + c.user + "\n" + PASSWORD_KEY + "=" + c.password + "\n";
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
  const std::string path = root_path(pcDevicePath);
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  std::string text;
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_all(fd, &text);
  if (ok && (st.st_mode & 077) != 0) {
    TR069_LOG("%s has mode %03o; it holds secrets and is to be 0600", pcDevicePath,
              static_cast<unsigned>(st.st_mode & 0777));
  }
  close(fd);
  if (!ok) {
    TR069_LOG("%s is not a readable settings file", pcDevicePath);
    return -1;
  }
  std::size_t start = 0;
  unsigned line_no = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(start, end - start));
    start = end + 1;
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    const std::string key = eq == std::string::npos ? "" : trim(line.substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
    if (key.empty() || !printable(line) || value.size() >= TR069_SETTING_SIZE) {
      TR069_LOG("%s line %u is not a setting, skipped", pcDevicePath, line_no);
      continue;
    }
    fn(key.c_str(), value.c_str(), pvUser);
  }
  return 0;
}

int tr069_connection_request_credentials(char *pcUser, char *pcPassword) {
  CREDENTIALS c;
  if (tr069_settings_read(TR069_CREDENTIALS_FILE, take_credential, &c) != 0 || c.user.empty() || c.password.empty()) {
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
  snprintf(pcUser, TR069_SETTING_SIZE, "%s", c.user.c_str());
  snprintf(pcPassword, TR069_SETTING_SIZE, "%s", c.password.c_str());
  return 0;
}
