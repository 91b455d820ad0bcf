/*
 * Wraps POSIX file calls for whole-file write, read and copy, for writing through a stdio stream,
 * for naming per-line working directories and capture files, and for unmounting and removing
 * trees. Each function logs its own failure through FF_LOG, or RR_LOG in remove_recursive, and
 * returns 0 or 1 instead of passing errno on. No state is kept between calls. Descriptor writes go
 * through file_func_write_all and reads through read_some, so EINTR and partial transfers are
 * handled in one place. The make_vl_* name builders run make_vl_dir first and append the file name
 * to the directory path it wrote.
 */
#include "common_lib/file_func.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "base/error_report.h"
#include "base/root_path.h"

// Prefixes each message with the source line and function name; LOG_COL(45) makes the text start
// at a fixed column.
#define FF_LOG(fmt, ...)                                                                                        \
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "FF %d %s:" LOG_COL(45) fmt, __LINE__, __func__, \
               ##__VA_ARGS__)
// remove_recursive logs without the "FF" head.
#define RR_LOG(fmt, ...) error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, fmt, ##__VA_ARGS__)

namespace {

// O_TRUNC means a shorter new content never leaves old bytes at the end; O_CLOEXEC keeps the
// descriptor out of programs started later.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr mode_t kFileMode = 0644;
constexpr unsigned kUnmountAttempts = 3;
constexpr std::size_t kRemovePathMax = 255;

// Only an interrupted read is repeated; 0 at end of file and -1 with errno go back to the caller
// as they are.
ssize_t read_some(int fd, void *buffer, std::size_t length) {
  for (;;) {
    const ssize_t r = read(fd, buffer, length);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

// Writes all bytes, repeating after partial writes and EINTR. A write that writes nothing is a
// failure (errno then says why, if anything).
bool file_func_write_all(int fd, const void *data, std::size_t length) {
  const auto *p = static_cast<const uint8_t *>(data);
  while (length > 0) {
    const ssize_t w = write(fd, p, length);
    if (w < 0 && errno == EINTR) continue;
    // Without counting 0 as a failure, a write that keeps returning 0 would make this loop run
    // forever.
    if (w <= 0) return false;
    p += w;
    length -= static_cast<std::size_t>(w);
  }
  return true;
}

int file_func_write(const char *path, const void *data, uint32_t length) {
  const int fd = open(path, kCreateFlags, kFileMode);
  if (fd < 0) {
    FF_LOG("open() failed, file<%s>, errno<%s>", path, strerror(errno));
    return 1;
  }
  // Cleared so that a write returning 0, which sets no errno, is not logged with a stale error
  // from an earlier call.
  errno = 0;
  if (!file_func_write_all(fd, data, length)) {
    FF_LOG("write() failed, file<%s>, errno<%s>", path, strerror(errno));
    close(fd);
    return 1;
  }
  close(fd);
  return 0;
}

int file_func_read(const char *path, void *buffer, uint32_t length) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    FF_LOG("open() failed");
    return 1;
  }
  auto *p = static_cast<uint8_t *>(buffer);
  uint32_t done = 0;
  while (done < length) {
    errno = 0;
    const ssize_t r = read_some(fd, p + done, length - done);
    if (r < 0) {
      FF_LOG("read() failed, file<%s>, errno<%s>", path, strerror(errno));
      close(fd);
      return 1;
    }
    // Example: a 10-byte file with length 16 gives a read of 10 and then 0, so the call fails
    // although 10 bytes are already in buffer.
    if (r == 0) {
      FF_LOG("read() unexpected end of file<%s>, errno<%s>", path, strerror(errno));
      close(fd);
      return 1;
    }
    done += static_cast<uint32_t>(r);
  }
  close(fd);
  return 0;
}

// The target is truncated before anything is read, so a failure part way leaves a partial copy,
// and an empty source gives an empty target with result 0.
int file_func_copy(const char *source, const char *target) {
  const int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    FF_LOG("open() failed, file<%s>, errno<%s>", source, strerror(errno));
    return 1;
  }
  const int out = open(target, kCreateFlags, kFileMode);
  if (out < 0) {
    FF_LOG("open() failed, file<%s>, errno<%s>", target, strerror(errno));
    close(in);
    return 1;
  }
  char chunk[FILE_FUNC_COPY_CHUNK];
  int result = 0;
  for (;;) {
    const ssize_t r = read_some(in, chunk, sizeof chunk);
    if (r < 0) {
      FF_LOG("read() failed, file<%s>, errno<%s>", source, strerror(errno));
      result = 1;
      break;
    }
    if (r == 0) break;
    errno = 0;
    if (!file_func_write_all(out, chunk, static_cast<std::size_t>(r))) {
      FF_LOG("write() failed, file<%s>, errno<%s>", target, strerror(errno));
      result = 1;
      break;
    }
  }
  close(in);
  close(out);
  return result;
}

int file_func_open_write(const char *path, FILE **out) {
  *out = nullptr;
  // open + fdopen: fopen would create with 0666 less the umask.
  const int fd = open(path, kCreateFlags, kFileMode);
  // fdopen runs only on a valid descriptor; if it fails, the descriptor is still owned here and is
  // closed below, after errno is saved from close.
  FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    const int e = errno;
    if (fd >= 0) close(fd);
    FF_LOG("fopen() failed, file<%s>, errno<%s>", path, strerror(e));
    return 1;
  }
  *out = f;
  return 0;
}

int file_func_close(FILE *file) {
  if (file == nullptr) {
    FF_LOG("Bad pFile");
    return 1;
  }
  // Only the pointer's value is logged, and it is put into words before the stream is gone.
  char stream[32];
  snprintf(stream, sizeof stream, "%p", static_cast<void *>(file));
  if (fclose(file) != 0) {
    FF_LOG("fclose() failed, pFile<%s>, errno<%s>", stream, strerror(errno));
    return 1;
  }
  return 0;
}

int file_func_printf(FILE *file, const char *format, ...) {
  if (file == nullptr) {
    FF_LOG("Bad pFile");
    return 1;
  }
  va_list ap;
  va_start(ap, format);
  const int r = vfprintf(file, format, ap);
  va_end(ap);
  if (r < 0) {
    FF_LOG("vfprintf() failed, pFile<%p>, errno<%s>", static_cast<void *>(file), strerror(errno));
    return 1;
  }
  return 0;
}

int file_func_puts(FILE *file, const char *text) {
  if (file == nullptr) {
    FF_LOG("Bad pFile");
    return 1;
  }
  if (fputs(text, file) < 0) {
    FF_LOG("puts() failed, pFile<%p>, errno<%s>", static_cast<void *>(file), strerror(errno));
    return 1;
  }
  return 0;
}

int file_func_write_bytes(FILE *file, const void *data, uint32_t size, uint32_t count) {
  if (file == nullptr) {
    FF_LOG("Bad pFile");
    return 1;
  }
  errno = 0;
  // fwrite counts whole items: size 4 and count 3 must return 3, and fewer items is a failure even
  // if some bytes went out.
  if (fwrite(data, size, count, file) != count) {
    FF_LOG("write() failed, pFile<%p>, errno<%s>", static_cast<void *>(file), strerror(errno));
    return 1;
  }
  return 0;
}

int make_vl_dir(char *path, uint8_t line) {
  snprintf(path, VL_FILE_PATH_SIZE, "/home/vl_id__%02d", line);
  const std::string dir = root_path(path);
  struct stat st {};
  // A file that exists but is not a directory falls through: mkdir fails with EEXIST, the second
  // stat rejects it too, and it is logged.
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  // Not world-writable: root writes configuration and capture files by name in here.
  if (mkdir(dir.c_str(), VL_DIR_MODE) == 0) return 0;
  const int e = errno;
  // Another process may have made it meanwhile.
  if (e == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  FF_LOG("mkdir() failed, dir<%s>, errno<%s>", path, strerror(e));
  return 1;
}

namespace {
int make_vl_file_name(char *path, uint8_t line, const char *format) {
  const int r = make_vl_dir(path, line);
  const std::size_t n = strnlen(path, VL_FILE_PATH_SIZE);
  snprintf(path + n, VL_FILE_PATH_SIZE - n, format, line);
  return r;
}
}  // namespace

int make_vl_pcap_file_name(char *path, uint8_t line) { return make_vl_file_name(path, line, "/VL_%02u.pcap"); }

int make_vl_copy_pcap_file_name(char *path, uint8_t line) {
  return make_vl_file_name(path, line, "/VL_%02u_copy.pcap");
}

void unmount_filesystem(const char *mount_point) {
  if (access(mount_point, F_OK) != 0) return;
  for (unsigned attempt = 1;; ++attempt) {
    if (umount(mount_point) == 0) return;
    if (errno != EBUSY) {
      FF_LOG("Cannot unmount %s: %s", mount_point, strerror(errno));
      return;
    }
    // Still busy after the last attempt: leave it mounted without a message.
    if (attempt >= kUnmountAttempts) return;
    // Example: busy on attempts 1 and 2 gives a one-second wait after each; busy on attempt 3
    // returns at once.
    sleep(1);
  }
}

void unmount_nand_filesystem() {
  static const char *const kDataFileSystems[] = {"/home/www/pdf", "/home/www/csv", "/home/www/zmp", "/data"};
  for (const char *mp : kDataFileSystems) unmount_filesystem(root_path(mp).c_str());
}

// Depth first: every entry of a directory is handled before rmdir of the directory itself. A wrong
// is_directory flag makes unlink or opendir fail and log.
void remove_recursive(const char *path, bool is_directory) {
  if (!is_directory) {
    if (unlink(path) != 0) RR_LOG("Can't remove %s \"%s\": %s", "file", path, strerror(errno));
    return;
  }
  DIR *dir = opendir(path);
  if (dir == nullptr) {
    RR_LOG("Cannot open directory \"%s\": %s", path, strerror(errno));
    return;
  }
  for (;;) {
    // Cleared before each readdir because a null result means both end of directory and error;
    // only errno tells them apart.
    errno = 0;
    const dirent *ent = readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) RR_LOG("Could not read directory entries in %s: %s", path, strerror(errno));
      break;
    }
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    char child[kRemovePathMax + 1];
    const int n = snprintf(child, sizeof child, "%s/%s", path, ent->d_name);
    // A symbolic link to a directory reports DT_LNK, so it is unlinked, not descended into.
    bool child_is_dir = ent->d_type == DT_DIR;
    if (n < 0 || static_cast<std::size_t>(n) > kRemovePathMax) {
      // A cut path could name another existing file; leave this entry (and so its parent) alone.
      RR_LOG("Can't remove %s \"%s/%s\": %s", child_is_dir ? "directory" : "file", path, ent->d_name,
             strerror(ENAMETOOLONG));
      continue;
    }
    if (ent->d_type == DT_UNKNOWN) {
      // Some file systems do not report the type; ask without following a link.
      struct stat st {};
      child_is_dir = lstat(child, &st) == 0 && S_ISDIR(st.st_mode);
    }
    remove_recursive(child, child_is_dir);
  }
  // An entry left behind, such as one with an overlong path, makes rmdir fail and log here, and so
  // does each parent above it.
  closedir(dir);
  if (rmdir(path) != 0) RR_LOG("Can't remove %s \"%s\": %s", "directory", path, strerror(errno));
}
