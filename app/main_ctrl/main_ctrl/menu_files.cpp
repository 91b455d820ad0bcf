/*
 * Opens a file the menu asked for only after a chain of checks, cheapest first. The name must end
 * inside its field, be absolute with plain components, and lie under an allowed folder. Then the
 * real path of the rooted name must equal the expected one, and the opened descriptor must be a
 * regular file. Every refusal logs its reason and gives -1.
 */
#include "main_ctrl/main_ctrl/menu_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "common_lib/virtual_lines.h"
#include "main_ctrl/main_ctrl/main_ctrl_log.h"

namespace {

constexpr unsigned MAX_VL_ID = NOF_VIRTUAL_LINES - 1;

struct READABLE_FOLDER_TYPE {
  const char *pcPrefix;
  bool boVlNumber;  // the prefix is followed by a two-digit virtual-line number and '/'
};

const READABLE_FOLDER_TYPE a1tReadableFolders[] = {
    {"/data/", false},
    {"/home/www/", false},
    {"/home/vl_id__", true},
};

bool under_readable_folder(const char *path) {
  for (const auto &f : a1tReadableFolders) {
    const size_t n = strlen(f.pcPrefix);
    if (strncmp(path, f.pcPrefix, n) != 0) continue;
    const char *rest = path + n;
    // The folder alone is refused: "/data/" fails and "/data/t.log" passes.
    if (!f.boVlNumber) return rest[0] != '\0';
    // For example, "/home/vl_id__07/a" passes and "/home/vl_id__7/a" fails at rest[1];
    // short-circuiting reads each byte only after the one before it proved not to be the NUL.
    if (rest[0] < '0' || rest[0] > '9' || rest[1] < '0' || rest[1] > '9' || rest[2] != '/' || rest[3] == '\0') {
      return false;
    }
    return static_cast<unsigned>((rest[0] - '0') * 10 + (rest[1] - '0')) <= MAX_VL_ID;
  }
  return false;
}

// No empty, "." or ".." component.
bool plain_components(const char *path) {
  const char *p = path;
  while (*p == '/') {
    const char *start = p + 1;
    const char *end = strchr(start, '/');
    const size_t len = end ? static_cast<size_t>(end - start) : strlen(start);
    // Catches a doubled or trailing slash, as in "/data//x" or "/data/".
    if (len == 0) return false;
    if ((len == 1 && start[0] == '.') || (len == 2 && start[0] == '.' && start[1] == '.')) return false;
    if (end == nullptr) return true;
    p = end;
  }
  // Reached only when the path does not start with '/'.
  return false;
}

// The resolved file must lie exactly where the path names it: no link on the way.
bool no_links(const std::string &full, const char *path) {
  char resolved[PATH_MAX];
  char root[PATH_MAX];
  const char *r = appcore_root();
  // realpath fails on a missing file, so such a path is refused here.
  if (realpath(full.c_str(), resolved) == nullptr) return false;
  if (realpath(r[0] != '\0' ? r : "/", root) == nullptr) return false;
  // For example, root "/opt/r" and "/data/t.log" expect "/opt/r/data/t.log"; a link anywhere on
  // the way resolves elsewhere and the strings differ.
  const std::string expected = strcmp(root, "/") == 0 ? std::string(path) : std::string(root) + path;
  return expected == resolved;
}

}  // namespace

int menu_file_open(const char *field, size_t field_size, const char *request_name) {
  const size_t len = strnlen(field, field_size);
  // With no NUL within the field, the string checks below would read past it.
  if (len == field_size) {
    MC_PLAIN("%s: file name without its end in the message refused", request_name);
    return -1;
  }
  if (field[0] != '/' || !plain_components(field) || !under_readable_folder(field)) {
    MC_PLAIN("%s: <%s> is not a file of the data folders, refused", request_name, field);
    return -1;
  }
  const std::string full = root_path(field);
  if (!no_links(full, field)) {
    MC_PLAIN("%s: <%s> does not exist or is reached through a link, refused", request_name, field);
    return -1;
  }
  // O_NOFOLLOW still refuses a final link made after the check; O_NONBLOCK keeps a FIFO from
  // blocking the open before fstat refuses it.
  const int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    MC_PLAIN("%s: <%s> cannot be opened: %s", request_name, field, strerror(errno));
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    MC_PLAIN("%s: <%s> is not a regular file, refused", request_name, field);
    close(fd);
    return -1;
  }
  // Reads must block like those of any regular file.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The caller owns the descriptor and must close it.
  return fd;
}
