// Remote configuration files (.zcn): a complete configuration made elsewhere, placed on the device
// and handed to the menu record by record, one chunk per request. main_ctrl checks the file (one
// file only, its header, format and type, made for this firmware version) and never applies it.
//
// A .zcn file holds every password of a configuration, and whatever it holds the menu applies. So
// it is taken only from a folder of the application's own user that nobody else may enter (mode
// 0700), only when the file is a regular file of that user that nobody else may write, opened
// without following a link; and it is removed once the menu has all of it. The menu's two source
// choices stay: the web server's folder "/home/www/zcn/" (which must be such a private folder), and
// in place of the shared-memory folder itself, which everybody may write, its private sub-folder
// "/dev/shm/zcn/".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error_report.h"
#include "base/root_path.h"
#include "main_ctrl/main_ctrl/main_ctrl.h"

#define ZCN_LOG(fn, fmt, ...)                                                                                  \
  error_report(7, 0, "\033[0;31mZCN %4u %s:\r\033[60C" fmt "\033[0m", static_cast<unsigned>(__LINE__), fn, \
               ##__VA_ARGS__)

namespace {

constexpr const char *ZCN_WEB_FOLDER = "/home/www/zcn/";
constexpr const char *ZCN_SHM_FOLDER = "/dev/shm/zcn/";
constexpr const char *ZCN_EXTENSION = ".zcn";
constexpr std::size_t ZCN_PATH_MAX = 255;

// The file.
constexpr unsigned ZCN_HEADER_SIZE = 42;
constexpr unsigned ZCN_MAGIC_AT = 2;
constexpr uint32_t ZCN_MAGIC = 0x300;
constexpr unsigned ZCN_SIGNATURE_AT = 6;
constexpr char ZCN_SIGNATURE[] = "-Morva,Vosk.: Zelvo Configuration -";
static_assert(sizeof ZCN_SIGNATURE == 36);
constexpr unsigned ZCN_TABLE_LENGTH_AT = 42;
constexpr unsigned ZCN_TABLE_AT = 46;
constexpr unsigned ZCN_TABLE_READ = 25;
constexpr unsigned ZCN_TABLE_INFO_AT = 1;     // A: u32 little-endian
constexpr unsigned ZCN_TABLE_RECORDS_AT = 9;  // B: u32 little-endian
constexpr unsigned ZCN_TABLE_NEEDED = ZCN_TABLE_RECORDS_AT + 4;
constexpr unsigned ZCN_INFO_BASE = 48;     // the info block at 48 + A
constexpr unsigned ZCN_INFO_SIZE = 76;
constexpr unsigned ZCN_INFO_FORMAT_AT = 0;
constexpr uint16_t ZCN_FORMAT = 3;
constexpr unsigned ZCN_INFO_VERSION_AT = 12;  // three u16 little-endian
constexpr unsigned ZCN_INFO_TYPE_AT = 29;
constexpr unsigned ZCN_COUNT_BASE = 46;    // N at 46 + B, records from 48 + B
constexpr unsigned ZCN_RECORD_HEADER = 4;  // u16 length (of the whole record), u16 type
const uint16_t a1wAcceptedFileTypes[] = {45, 46, 47, 48, 50, 54, 57, 58, 59};

// MSG_MC_REMOTE_CONFIG_REQ and _IND.
enum ZCN_REQUEST : uint8_t { ZCN_OPEN = 0, ZCN_NEXT_CHUNK = 1 };
enum ZCN_STATUS : uint8_t {
  ZCN_NO_FILE = 0,
  ZCN_WRONG_VERSION = 1,
  ZCN_SEVERAL_FILES = 2,
  ZCN_BAD_FILE = 3,
  ZCN_TYPE_REFUSED = 4,
};
constexpr uint16_t ZCN_IND_BODY = 276;
constexpr unsigned ZCN_CHUNK_AT = 4;
constexpr unsigned ZCN_CHUNK_ROOM = 268;
constexpr unsigned ZCN_PIECE_HEADER = 5;
constexpr unsigned ZCN_PIECE_BYTES = 267;
constexpr uint16_t ZCN_PIECE_TYPE = 215;
static_assert(ZCN_CHUNK_AT + ZCN_PIECE_HEADER + ZCN_PIECE_BYTES == ZCN_IND_BODY);

struct ZCN_TRANSFER_TYPE {
  int iDirFd = -1;
  int iFileFd = -1;
  char acName[ZCN_PATH_MAX + 1] = {};
  std::string sPath;     // for the logs
  bool boActive = false;
  uint16_t wRemaining = 0;  // records not yet sent completely
  uint64_t qwOffset = 0;    // next byte to send
  bool boLongRecord = false;
  uint8_t bPiece = 0;
  uint16_t wLongLeft = 0;
};
ZCN_TRANSFER_TYPE tZcn;

void send_ind(const uint8_t (&body)[ZCN_IND_BODY]) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_REMOTE_CONFIG_IND, ZCN_IND_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = CONFIG_ID;
  memcpy(m->abBody, body, ZCN_IND_BODY);
  main_ctrl_send_new(IPC_TRACE_CTRL, m);
}

void send_status(ZCN_STATUS status) {
  uint8_t body[ZCN_IND_BODY] = {};
  body[1] = status;
  send_ind(body);
}

void close_transfer(bool remove_file) {
  if (remove_file && tZcn.iDirFd >= 0 && unlinkat(tZcn.iDirFd, tZcn.acName, 0) != 0) {
    ZCN_LOG("zcn_send_next_chunk", "Can't remove %s: %s", tZcn.sPath.c_str(), strerror(errno));
  }
  if (tZcn.iFileFd >= 0) close(tZcn.iFileFd);
  if (tZcn.iDirFd >= 0) close(tZcn.iDirFd);
  tZcn = ZCN_TRANSFER_TYPE{};
}

bool read_at(uint64_t offset, void *out, std::size_t n) {
  return pread(tZcn.iFileFd, out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
}

bool private_to_us(const struct stat &st, mode_t forbidden) {
  return st.st_uid == geteuid() && (st.st_mode & forbidden) == 0;
}

// The folder, opened; -1 when it cannot be opened (logged, answered) or is not private.
int open_folder(const std::string &folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ZCN_LOG("open_first_valid_zcn_file", "Can't open directory \"%s\": %s", folder.c_str(), strerror(errno));
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !private_to_us(st, S_IRWXG | S_IRWXO)) {
    ZCN_LOG("open_first_valid_zcn_file", "directory \"%s\" refused: not private to the application (owner %u, mode %04o)",
            folder.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    close(fd);
    return -1;
  }
  return fd;
}

bool is_zcn_name(const char *name) {
  const std::size_t n = strlen(name);
  return n >= 4 && strcmp(name + n - 4, ZCN_EXTENSION) == 0;
}

// Counts the .zcn names of the folder, keeping the first; -1 when the folder cannot be read.
int count_zcn_files(int dir_fd, char (&first)[ZCN_PATH_MAX + 1]) {
  const int walk_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR *dir = walk_fd >= 0 ? fdopendir(walk_fd) : nullptr;
  if (dir == nullptr) {
    if (walk_fd >= 0) close(walk_fd);
    return -1;
  }
  int count = 0;
  while (const dirent *e = readdir(dir)) {
    if (!is_zcn_name(e->d_name)) continue;
    if (count++ == 0) snprintf(first, sizeof first, "%s", e->d_name);
  }
  closedir(dir);
  return count;
}

bool accepted_type(uint16_t type) {
  for (uint16_t t : a1wAcceptedFileTypes) {
    if (t == type) return true;
  }
  return false;
}

// The checks of the file's header and info block, in the order the status codes rank them; on
// success the record count is read and the transfer starts at the first record.
ZCN_STATUS check_file(const ALL_CONF_TYPE *copy, bool *ok) {
  *ok = false;
  uint8_t header[ZCN_HEADER_SIZE + 4];
  if (!read_at(0, header, sizeof header)) return ZCN_BAD_FILE;
  const uint32_t table_length = get_be32(&header[ZCN_TABLE_LENGTH_AT]);
  uint8_t table[ZCN_TABLE_READ] = {};
  const unsigned table_read = table_length < ZCN_TABLE_READ ? table_length : ZCN_TABLE_READ;
  // Without both offsets nothing after the table can be found.
  if (table_read < ZCN_TABLE_NEEDED || !read_at(ZCN_TABLE_AT, table, table_read)) return ZCN_BAD_FILE;
  const uint64_t info_at = ZCN_INFO_BASE + uint64_t{get_le32(&table[ZCN_TABLE_INFO_AT])};
  const uint64_t records_base = uint64_t{get_le32(&table[ZCN_TABLE_RECORDS_AT])};
  uint8_t info[ZCN_INFO_SIZE];
  if (get_be32(&header[ZCN_MAGIC_AT]) != ZCN_MAGIC ||
      memcmp(&header[ZCN_SIGNATURE_AT], ZCN_SIGNATURE, sizeof ZCN_SIGNATURE) != 0 ||
      !read_at(info_at, info, sizeof info) || get_le16(&info[ZCN_INFO_FORMAT_AT]) != ZCN_FORMAT) {
    return ZCN_BAD_FILE;
  }
  if (!accepted_type(get_le16(&info[ZCN_INFO_TYPE_AT]))) return ZCN_TYPE_REFUSED;
  for (unsigned i = 0; i < 3; ++i) {
    if (get_le16(&info[ZCN_INFO_VERSION_AT + 2 * i]) != copy->tDeviceConfig.abFwVersion[i]) return ZCN_WRONG_VERSION;
  }
  uint8_t count[2];
  if (!read_at(ZCN_COUNT_BASE + records_base, count, sizeof count)) return ZCN_BAD_FILE;
  tZcn.wRemaining = get_le16(count);
  tZcn.qwOffset = ZCN_COUNT_BASE + records_base + sizeof count;
  *ok = true;
  return ZCN_NO_FILE;
}

void open_zcn(uint8_t source, const ALL_CONF_TYPE *copy) {
  if (tZcn.boActive) return;  // the transfer under way goes on
  close_transfer(false);
  const std::string folder = root_path(source != 0 ? ZCN_SHM_FOLDER : ZCN_WEB_FOLDER);
  const int dir_fd = open_folder(folder);
  if (dir_fd < 0) {
    send_status(ZCN_NO_FILE);
    return;
  }
  char name[ZCN_PATH_MAX + 1] = {};
  const int found = count_zcn_files(dir_fd, name);
  if (found != 1) {
    if (found < 0) ZCN_LOG("open_first_valid_zcn_file", "Can't open directory \"%s\": %s", folder.c_str(), strerror(errno));
    close(dir_fd);
    send_status(found > 1 ? ZCN_SEVERAL_FILES : ZCN_NO_FILE);
    return;
  }
  const std::string path = folder + name;
  const int fd = path.size() <= ZCN_PATH_MAX ? openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0) {
    ZCN_LOG("open_zcn_file", "Error opening %s", path.c_str());
    close(dir_fd);
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !private_to_us(st, S_IWGRP | S_IWOTH)) {
    ZCN_LOG("open_zcn_file", "Error opening %s: refused, not a regular file of the application that only it may write",
            path.c_str());
    close(fd);
    close(dir_fd);
    return;
  }
  tZcn.iDirFd = dir_fd;
  tZcn.iFileFd = fd;
  memcpy(tZcn.acName, name, sizeof tZcn.acName);
  tZcn.sPath = path;
  bool ok = false;
  const ZCN_STATUS status = check_file(copy, &ok);
  if (!ok) {
    close_transfer(false);
    send_status(status);
    return;
  }
  tZcn.boActive = true;
  zcn_send_next_chunk();
}

// A record that cannot be there as the file says: the transfer ends with the bad-file status.
void damaged(const char *what) {
  ZCN_LOG("zcn_send_next_chunk", "%s: %s at byte %llu, transfer ended", tZcn.sPath.c_str(), what,
          static_cast<unsigned long long>(tZcn.qwOffset));
  close_transfer(false);
  send_status(ZCN_BAD_FILE);
}

void send_data(uint8_t (&body)[ZCN_IND_BODY]) {
  body[0] = 1;
  body[1] = tZcn.wRemaining == 0 ? 1 : 0;
  put_le16(&body[2], tZcn.wRemaining);
  send_ind(body);
  if (tZcn.wRemaining == 0) close_transfer(true);
}

void send_piece() {
  uint8_t body[ZCN_IND_BODY] = {};
  const uint16_t n = tZcn.wLongLeft < ZCN_PIECE_BYTES ? tZcn.wLongLeft : ZCN_PIECE_BYTES;
  uint8_t *piece = &body[ZCN_CHUNK_AT];
  put_le16(&piece[0], static_cast<uint16_t>(ZCN_PIECE_HEADER + n));
  put_le16(&piece[2], ZCN_PIECE_TYPE);
  piece[4] = tZcn.bPiece;
  if (!read_at(tZcn.qwOffset, &piece[ZCN_PIECE_HEADER], n)) return damaged("record runs past the end of the file");
  tZcn.qwOffset += n;
  ++tZcn.bPiece;
  tZcn.wLongLeft = static_cast<uint16_t>(tZcn.wLongLeft - n);
  if (tZcn.wLongLeft == 0) {
    tZcn.boLongRecord = false;
    --tZcn.wRemaining;
  }
  send_data(body);
}

}  // namespace

void zcn_send_next_chunk() {
  if (!tZcn.boLongRecord) {
    uint8_t body[ZCN_IND_BODY] = {};
    unsigned used = 0;
    while (tZcn.wRemaining > 0) {
      uint8_t length_bytes[2];
      if (!read_at(tZcn.qwOffset, length_bytes, sizeof length_bytes)) return damaged("record runs past the end of the file");
      const uint16_t length = get_le16(length_bytes);
      // A record shorter than its own length and type would never move the transfer on.
      if (length < ZCN_RECORD_HEADER) return damaged("record shorter than its header");
      if (length <= ZCN_CHUNK_ROOM - used) {
        if (!read_at(tZcn.qwOffset, &body[ZCN_CHUNK_AT + used], length)) {
          return damaged("record runs past the end of the file");
        }
        used += length;
        tZcn.qwOffset += length;
        --tZcn.wRemaining;
        continue;
      }
      if (used > 0) break;
      tZcn.boLongRecord = true;
      tZcn.bPiece = 1;
      tZcn.wLongLeft = length;
      break;
    }
    if (!tZcn.boLongRecord) {
      send_data(body);
      return;
    }
  }
  send_piece();
}

void mc_remote_req_rcvd(const LX_MSG_TYPE *request, const ALL_CONF_TYPE *copy) {
  if (!main_ctrl_body_has(request, 1)) {
    ZCN_LOG("mc_remote_req_rcvd", "request without its sub-command ignored");
    return;
  }
  switch (request->abBody[0]) {
    case ZCN_OPEN:
      open_zcn(main_ctrl_body_has(request, 2) ? request->abBody[1] : 0, copy);
      break;
    case ZCN_NEXT_CHUNK:
      if (tZcn.boActive) {
        zcn_send_next_chunk();
      } else {
        ZCN_LOG("mc_remote_req_rcvd", "next chunk requested without an open .zcn file - ignored");
      }
      break;
    default:
      break;
  }
}
