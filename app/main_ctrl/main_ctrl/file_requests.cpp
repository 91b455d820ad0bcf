// Text and binary files read for the menu: lines of a text file, and blocks of a binary file taken
// from a copy made when block 0 is asked for.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "main_ctrl/main_ctrl/main_ctrl.h"
#include "main_ctrl/main_ctrl/main_ctrl_log.h"
#include "main_ctrl/main_ctrl/menu_files.h"

namespace {

constexpr size_t REQUEST_PATH_SIZE = 100;

// MSG_MC_TEXTFILE_REQ, body offsets.
constexpr unsigned TF_PATH = 0;
constexpr unsigned TF_FIRST_LINE = 100;
constexpr unsigned TF_COUNT = 102;
constexpr unsigned TF_REQUEST_BODY = 104;

// MSG_MC_TEXT_LINE record, body offsets; the length is cut after the text's zero byte.
constexpr uint16_t TEXT_LINE_BODY = 204;
constexpr unsigned TL_OPENED = 0;
constexpr unsigned TL_EOF = 1;
constexpr unsigned TL_LINE = 2;
constexpr unsigned TL_TEXT = 4;
constexpr int TEXT_LINE_BUFFER = 200;

// MSG_MC_BINFILE_REQ, body offsets.
constexpr unsigned BF_PATH = 0;
constexpr unsigned BF_BLOCK = 100;
constexpr unsigned BF_BLOCK_SIZE = 104;
constexpr unsigned BF_REQUEST_BODY = 105;

// MSG_MC_BIN_BUFFER record, body offsets.
constexpr uint16_t BIN_BUFFER_BODY = 266;
constexpr unsigned BB_STATUS = 0;
constexpr unsigned BB_FILE_SIZE = 1;
constexpr unsigned BB_BLOCK = 5;
constexpr unsigned BB_BLOCK_SIZE = 9;
constexpr unsigned BB_COUNT = 10;
constexpr unsigned BB_DATA = 11;

const char *const UPLOAD_COPY = "/home/upload.pcap";

void send_text_line(uint8_t opened, uint8_t eof, uint16_t line, const char *text) {
  LX_MSG_TYPE *rec = create_msg(MSG_MC_TEXT_LINE, TEXT_LINE_BODY);
  if (rec == nullptr) return;
  const size_t len = strnlen(text, TEXT_LINE_BUFFER - 1);
  rec->abBody[TL_OPENED] = opened;
  rec->abBody[TL_EOF] = eof;
  put_le16(&rec->abBody[TL_LINE], line);
  memcpy(&rec->abBody[TL_TEXT], text, len);
  rec->abBody[TL_TEXT + len] = '\0';
  rec->wLength = static_cast<uint16_t>(LX_MSG_HEADER_SIZE + 1 + len);  // body ends with the zero byte
  main_ctrl_send_new(IPC_TRACE_CTRL, rec);
}

// Copies the requested file to the upload copy, which every block is read from. The old copy goes
// first, so a request for a file that cannot be read leaves no copy behind.
bool refresh_upload_copy(const char *field) {
  const std::string copy = root_path(UPLOAD_COPY);
  if (unlink(copy.c_str()) != 0 && errno != ENOENT) {
    MC_PLAIN("MSG_MC_BINFILE_REQ: cannot remove %s: %s", UPLOAD_COPY, strerror(errno));
    return false;
  }
  const int src = menu_file_open(field, REQUEST_PATH_SIZE, "MSG_MC_BINFILE_REQ");
  if (src < 0) return false;
  const int dst = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = dst >= 0;
  char buf[4096];
  while (ok) {
    const ssize_t r = read(src, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    ssize_t done = 0;
    while (ok && done < r) {
      const ssize_t w = write(dst, buf + done, static_cast<size_t>(r - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
  }
  if (!ok) MC_PLAIN("MSG_MC_BINFILE_REQ: copy of <%s> to %s failed: %s", field, UPLOAD_COPY, strerror(errno));
  close(src);
  if (dst >= 0) close(dst);
  if (!ok) unlink(copy.c_str());
  return ok;
}

// Fills the record from the upload copy; false leaves status 0.
bool read_block(LX_MSG_TYPE *rec, const uint8_t *request) {
  const int fd = open(root_path(UPLOAD_COPY).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const uint32_t block = get_le32(&request[BF_BLOCK]);
  const uint8_t size = request[BF_BLOCK_SIZE];
  rec->abBody[BB_BLOCK_SIZE] = size;
  bool ok = lseek(fd, static_cast<off_t>(block) * size, SEEK_SET) >= 0;
  ssize_t n = 0;
  if (ok) {
    do {
      n = read(fd, &rec->abBody[BB_DATA], size);
    } while (n < 0 && errno == EINTR);
    ok = n > 0;
  }
  if (ok) {
    rec->abBody[BB_COUNT] = static_cast<uint8_t>(n);
    memcpy(&rec->abBody[BB_BLOCK], &request[BF_BLOCK], 4);  // as received, little-endian
    if (block == 0) {
      const off_t end = lseek(fd, 0, SEEK_END);
      put_le32(&rec->abBody[BB_FILE_SIZE], end < 0 ? 0 : static_cast<uint32_t>(end));
    }
    rec->abBody[BB_STATUS] = 1;
  }
  close(fd);
  return ok;
}

}  // namespace

void main_ctrl_text_file_request(MC_CTX_TYPE &ctx) {
  const LX_MSG_TYPE *req = ctx.ptRecMsg;
  if (!main_ctrl_body_has(req, TF_REQUEST_BODY)) {
    MC_PLAIN("MSG_MC_TEXTFILE_REQ of %u body bytes dropped: too short", msg_body_length(req));
    send_text_line(0, 0, 0, "");
    return;
  }
  const int fd = menu_file_open(reinterpret_cast<const char *>(&req->abBody[TF_PATH]), REQUEST_PATH_SIZE,
                                "MSG_MC_TEXTFILE_REQ");
  FILE *f = fd < 0 ? nullptr : fdopen(fd, "re");
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    send_text_line(0, 0, 0, "");
    return;
  }
  const uint16_t first = get_le16(&req->abBody[TF_FIRST_LINE]);
  const uint16_t end = static_cast<uint16_t>(first + get_le16(&req->abBody[TF_COUNT]));
  char text[TEXT_LINE_BUFFER] = "";
  // A line longer than the buffer is read in pieces, and each piece counts as a line.
  for (uint16_t n = 0; n < end; ++n) {
    if (fgets(text, sizeof text, f) == nullptr) {
      send_text_line(1, 1, n, text);  // still the last line read
      break;
    }
    if (n >= first) send_text_line(1, 0, n, text);
  }
  fclose(f);
}

void main_ctrl_bin_file_request(MC_CTX_TYPE &ctx) {
  const LX_MSG_TYPE *req = ctx.ptRecMsg;
  LX_MSG_TYPE *rec = create_msg(MSG_MC_BIN_BUFFER, BIN_BUFFER_BODY);
  if (rec == nullptr) return;
  if (!main_ctrl_body_has(req, BF_REQUEST_BODY)) {
    MC_PLAIN("MSG_MC_BINFILE_REQ of %u body bytes dropped: too short", msg_body_length(req));
  } else {
    const bool first_block = get_le32(&req->abBody[BF_BLOCK]) == 0;
    if (!first_block || refresh_upload_copy(reinterpret_cast<const char *>(&req->abBody[BF_PATH]))) {
      read_block(rec, req->abBody);
    }
  }
  main_ctrl_send_new(IPC_TRACE_CTRL, rec);
}
