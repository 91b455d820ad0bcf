// Settings files of key=value lines (common_lib/settings_file.h).
#include "common_lib/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/error_report.h"
#include "base/root_path.h"

// Each message goes to the system log and to standard error, prefixed with "SETTINGS ".
#define SETTINGS_LOG(...) error_report(ERR_SYSLOG | ERR_STDERR, SEV_PRINT, "SETTINGS " __VA_ARGS__)

namespace {

// Upper bound on a settings file: read_all fails once the text passes it, so a larger file counts
// as unreadable.
constexpr std::size_t SETTINGS_MAX_BYTES = 65536;

// Drops spaces, tabs and carriage returns at both ends; a line of only those becomes empty.
std::string trim(const std::string &s) {
  const std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Checked on the whole trimmed line, so a tab or non-ASCII byte inside the key or value rejects
// the line.
bool printable(const std::string &s) {
  for (const unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Appends until end of file; any read error, an interrupted read included, fails, and so does
// passing SETTINGS_MAX_BYTES.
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

}  // namespace

int settings_file_read(const char *pcDevicePath, SETTINGS_FILE_FN fn, void *pvUser, bool boSecret) {
  const std::string path = root_path(pcDevicePath);
  // O_NOFOLLOW makes a symbolic link at the path fail to open; the S_ISREG test below rejects
  // directories and FIFOs.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  std::string text;
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_all(fd, &text);
  // A readable-by-others secret file is only warned about; its settings are still handed out.
  if (ok && boSecret && (st.st_mode & 077) != 0) {
    SETTINGS_LOG("%s has mode %03o; it holds secrets and is to be 0600", pcDevicePath,
                 static_cast<unsigned>(st.st_mode & 0777));
  }
  close(fd);
  if (!ok) {
    SETTINGS_LOG("%s is not a readable settings file", pcDevicePath);
    return -1;
  }
  // The whole file is read and closed before parsing, so fn runs with no descriptor open.
  std::size_t start = 0;
  unsigned line_no = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(start, end - start));
    // A last line without a newline is still parsed; line_no also counts blank and comment lines,
    // so logged numbers match the file.
    start = end + 1;
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    const std::string key = eq == std::string::npos ? "" : trim(line.substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
    // "a = b " gives key "a" and value "b"; "x=" passes an empty value; "=v" and a line without
    // '=' are skipped, as is a value of 257 or more characters.
    if (key.empty() || !printable(line) || value.size() >= SETTINGS_VALUE_SIZE) {
      SETTINGS_LOG("%s line %u is not a setting, skipped", pcDevicePath, line_no);
      continue;
    }
    fn(key.c_str(), value.c_str(), pvUser);
  }
  return 0;
}
