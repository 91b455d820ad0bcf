// The main loop of the QR-code process, the text chunks, and the run of the encoder.
#include "main_ctrl/qrcode_ctrl/qrcode_ctrl.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "common_lib/configuration/source/conf_chain.h"
#include "base/root_path.h"
#include "common_lib/outside_program.h"
#include "main_ctrl/qrcode_ctrl/qrcode_log.h"

// Shared by this file and the bitmap code: the text buffer and its fill, the availability flag,
// the file count and the bitmap slots.
QRCODE_STATE_TYPE tQrCode;

namespace {

constexpr uint16_t QR_ANSWER_BODY = 255;
constexpr uint8_t QR_ANSWER_INSTANCE = 255;
constexpr uint8_t MSG_TYPE_ID_CONTROL = 4;
// A chunk's text runs from body byte 1 up to the length field at 251, so it holds at most 250
// bytes.
constexpr uint32_t QR_CHUNK_MAX = 250;

// `MSG_MC_QR_CODE` from the menu, body offsets.
constexpr unsigned QR_TYPE = 0;
constexpr unsigned QR_CHUNK = 1;
constexpr unsigned QR_FILE = 2;
constexpr unsigned QR_ROW = 3;
// Both lengths are u16 little-endian, so a chunk body needs 255 bytes and a row request needs
// bytes 0 to 3.
constexpr unsigned QR_CHUNK_LENGTH = 251;
constexpr unsigned QR_TOTAL_LENGTH = 253;
constexpr uint16_t QR_CHUNK_BODY = QR_TOTAL_LENGTH + 2;
constexpr uint16_t QR_REQUEST_BODY = QR_ROW + 1;

// QR_TEXT_STATE appears only in answers; when the menu sends it, it is logged as unknown.
enum QR_TYPE_KIND : uint8_t { QR_TEXT_CHUNK = 0, QR_TEXT_STATE = 1, QR_BLOCK = 2, QR_DISCARD = 3 };

const char *const QR_TEXT_FILE = "/home/qr_code.txt";
const char *const QR_COUNTER_FILE = "/home/qr_counter";
const char *const QR_OUTPUT_PREFIX = "/home/qrcode";

// The text goes to the encoder through a file of its own: an earlier file or a link planted under
// the name is removed, and the new one is created exclusively.
bool write_text_file(const char *path, const uint8_t *text, uint32_t length) {
  unlink(path);
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  uint32_t done = 0;
  while (done < length) {
    const ssize_t w = write(fd, text + done, length - done);
    if (w <= 0) break;
    done += static_cast<uint32_t>(w);
  }
  close(fd);
  // A write that fails or stops early gives false and the text is not encoded.
  return done == length;
}

bool run_encoder(const char *text_path) {
  char prefix[PATH_MAX];
  root_path(prefix, sizeof prefix, QR_OUTPUT_PREFIX);
  // Symbol version 13, 3 pixels per module, the device's bitmap output, split into linked symbols.
  const char *argv[] = {"qrencode", "-t", "morva", "-o", prefix, "-v13", "-s3", "-S", nullptr};
  const int status = outside_program_run_io(argv, {text_path, false, false});
  // status is a wait status: -1, a signal or a non-zero exit code all count as a failed run.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    QR_LOG("qrencode failed (status %d)", status);
    return false;
  }
  return true;
}

// The encoder's count of bitmap files: a u32 in the processor's (big-endian) order, of which the
// low byte counts.
bool read_file_count(const char *path, uint8_t *count) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t b[4];
  const bool ok = read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
  close(fd);
  // Only the low byte counts: the bytes 00 00 00 03 give 3 files.
  if (ok) *count = b[3];
  return ok;
}

void text_chunk(const LX_MSG_TYPE *m) {
  if (msg_body_length(m) < QR_CHUNK_BODY) {
    QR_LOG("text chunk with %u body bytes dropped", msg_body_length(m));
    return;
  }
  const uint8_t *b = m->abBody;
  const uint32_t length = get_le16(&b[QR_CHUNK_LENGTH]);
  const uint32_t total = get_le16(&b[QR_TOTAL_LENGTH]);
  if (length > QR_CHUNK_MAX) {
    QR_LOG("chunk of %u bytes is longer than %u, text dropped", length, QR_CHUNK_MAX);
    tQrCode.dwFill = 0;
    return;
  }
  // Text beyond the buffer is counted, not stored: the complete text is then refused.
  if (tQrCode.dwFill < QR_TEXT_MAX) {
    const uint32_t room = QR_TEXT_MAX - tQrCode.dwFill;
    // The copy is clipped to the room left. With 800 bytes stored and an announced total of 1050,
    // a 250-byte chunk stores 50 bytes and brings the fill to 1050, the total.
    // qrcode_ctrl_create_qrcode then refuses the text because it is over 850.
    memcpy(&tQrCode.abText[tQrCode.dwFill], &b[QR_CHUNK], length < room ? length : room);
  }
  tQrCode.dwFill += length;
  if (tQrCode.dwFill > total) {
    QR_LOG("chunks of %u bytes exceed the announced %u bytes, text dropped", tQrCode.dwFill, total);
    // A reset fill makes the next chunk the start of a new text.
    tQrCode.dwFill = 0;
    return;
  }
  if (tQrCode.dwFill != total) {
    // An incomplete text is answered with value 0 and the file count of the last code.
    qrcode_ctrl_answer(QR_TEXT_STATE, 0, tQrCode.bFiles, 0, nullptr, 0);
    return;
  }
  // If encoding fails no answer is sent; the fill is reset on either path.
  if (qrcode_ctrl_create_qrcode(tQrCode.dwFill)) {
    qrcode_ctrl_read_code_to_memory();
    qrcode_ctrl_answer(QR_TEXT_STATE, 1, tQrCode.bFiles, QR_READY_ROWS, nullptr, 0);
  }
  tQrCode.dwFill = 0;
}

void qr_code_message(const LX_MSG_TYPE *m) {
  if (msg_body_length(m) < 1) {
    QR_LOG("QR code message without body dropped");
    return;
  }
  switch (m->abBody[QR_TYPE]) {
    case QR_TEXT_CHUNK:
      text_chunk(m);
      break;
    case QR_BLOCK:
      if (msg_body_length(m) < QR_REQUEST_BODY) {
        QR_LOG("block request with %u body bytes dropped", msg_body_length(m));
        break;
      }
      qrcode_ctrl_send_qrblock(m->abBody[QR_FILE], m->abBody[QR_ROW]);
      break;
    case QR_DISCARD:
      qrcode_ctrl_discard();
      break;
    default:
      QR_LOG_AT(231, "Unknown QRCode-Type: %d", m->abBody[QR_TYPE]);
      break;
  }
}

}  // namespace

// Body byte 0 holds the type and bytes 1 to 3 hold the three values; a row starts at byte 4 and is
// cut to QR_ROW_BYTES. A failed send releases the buffer here.
void qrcode_ctrl_answer(uint8_t type, uint8_t b16, uint8_t b17, uint8_t b18, const uint8_t *row, unsigned row_len) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_QR_CODE, QR_ANSWER_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = MSG_TYPE_ID_CONTROL;
  m->tCtrl.bInstId = QR_ANSWER_INSTANCE;
  m->tCtrl.eSender = IPC_QRCODE_CTRL;
  m->abBody[0] = type;
  m->abBody[1] = b16;
  m->abBody[2] = b17;
  m->abBody[3] = b18;
  if (row != nullptr) memcpy(&m->abBody[4], row, row_len < QR_ROW_BYTES ? row_len : QR_ROW_BYTES);
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

// The order is: write the text, run the encoder, read the count, cap it. bAvailable, which gates
// row requests, stays 1 only if every step succeeds up to the count.
bool qrcode_ctrl_create_qrcode(uint32_t length) {
  if (length == 0 || length > QR_TEXT_MAX) {
    tQrCode.bAvailable = 0;
    QR_LOG_AT(306, "%d Bytes from kerdos .. buffer is max %d", static_cast<int>(length), static_cast<int>(QR_TEXT_MAX));
    return false;
  }
  char text_path[PATH_MAX];
  char counter_path[PATH_MAX];
  root_path(text_path, sizeof text_path, QR_TEXT_FILE);
  root_path(counter_path, sizeof counter_path, QR_COUNTER_FILE);
  if (!write_text_file(text_path, tQrCode.abText, length)) {
    tQrCode.bAvailable = 0;
    QR_LOG_AT(313, "No QR resource file found..");
    return false;
  }
  tQrCode.bAvailable = 1;
  unlink(counter_path);  // a count left from an earlier code must not be taken for this one
  const bool encoded = run_encoder(text_path);
  // The text file is removed whether or not the encoder succeeded.
  unlink(text_path);
  if (!encoded) {
    tQrCode.bAvailable = 0;
    return false;
  }
  uint8_t files = 0;
  if (!read_file_count(counter_path, &files)) {
    tQrCode.bFiles = 0;
    tQrCode.bAvailable = 0;
    QR_LOG_AT(298, "No split counter file found..");
    return false;
  }
  if (files > QR_MAX_FILES) {
    QR_LOG("%u bitmap files announced, only %u are kept", files, QR_MAX_FILES);
    // A count above 16 is cut to QR_MAX_FILES, so the loader never indexes past the slot array.
    files = QR_MAX_FILES;
  }
  tQrCode.bFiles = files;
  return true;
}

void qrcode_ctrl_handle_message(QR_CTX_TYPE &ctx) {
  ctx.wType = msg_type(ctx.ptMsg);
  switch (ctx.wType) {
    case MSG_CC_DEVICE_CONFIG:
    case MSG_CC_CONFIGURATION:
    case MSG_CC_FULL_CONFIGURATION_SENT:
    case MSG_CC_STORAGE_PATH:
      conf_chain_take(IPC_QRCODE_CTRL, &ctx.ptMsg, &tQrCode.tConf);
      break;
    case MSG_MC_QR_CODE:
      qr_code_message(ctx.ptMsg);
      break;
    default:
      QR_LOG_AT(248, "Unknown MsgType: %d", ctx.wType);
      break;
  }
}

void qrcode_ctrl_message_evaluation() {
  QR_CTX_TYPE ctx;
  for (;;) {
    ctx.ptMsg = rcv_msg(IPC_QRCODE_CTRL, 0);
    qrcode_ctrl_handle_message(ctx);
    release_msg(&ctx.ptMsg);
  }
}
