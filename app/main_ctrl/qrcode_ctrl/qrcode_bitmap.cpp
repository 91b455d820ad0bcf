// The encoder's bitmap files and the rows served to the menu.
//
// A bitmap file holds u32 width in pixels and u32 height in rows (the processor's big-endian
// order), then the rows, one bit per pixel, each row padded to whole bytes.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/root_path.h"
#include "main_ctrl/qrcode_ctrl/qrcode_ctrl.h"
#include "main_ctrl/qrcode_ctrl/qrcode_log.h"

namespace {

// Bounds of what an encoder file may announce: far above any QR symbol, small enough to allocate.
constexpr uint32_t QR_MAX_WIDTH = 4096;
constexpr uint32_t QR_MAX_HEIGHT = 4096;
constexpr uint8_t QR_BLOCK = 2;

void free_slot(QR_BITMAP_SLOT_TYPE *s) {
  free(s->pbBitmap);
  *s = QR_BITMAP_SLOT_TYPE{};
}

bool read_all(int fd, uint8_t *buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = read(fd, buf + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Loads one file into the slot; false (logged) when its content is unusable.
bool load_bitmap(int fd, const char *path, QR_BITMAP_SLOT_TYPE *slot) {
  uint8_t head[8];
  if (!read_all(fd, head, sizeof head)) {
    QR_LOG("QR file %s has no header", path);
    return false;
  }
  const uint32_t width = get_be32(&head[0]);
  const uint32_t height = get_be32(&head[4]);
  if (width == 0 || height == 0 || width > QR_MAX_WIDTH || height > QR_MAX_HEIGHT) {
    QR_LOG("QR file %s: bitmap of %u x %u refused", path, width, height);
    return false;
  }
  const uint32_t bytes_per_row = (width + 7) / 8;
  auto *bitmap = static_cast<uint8_t *>(calloc(height, bytes_per_row));
  if (bitmap == nullptr) {
    QR_LOG("no memory for QR file %s", path);
    return false;
  }
  if (!read_all(fd, bitmap, static_cast<size_t>(height) * bytes_per_row)) {
    QR_LOG("QR file %s holds fewer than its %u rows", path, height);
    free(bitmap);
    return false;
  }
  *slot = QR_BITMAP_SLOT_TYPE{bitmap, height, 0, bytes_per_row};
  return true;
}

}  // namespace

void qrcode_ctrl_read_code_to_memory() {
  for (unsigned i = 0; i < tQrCode.bFiles && i < QR_MAX_FILES; ++i) {
    char name[40];
    char path[PATH_MAX];
    snprintf(name, sizeof name, "/home/qrcode-%02u.morvaqr", i);
    root_path(path, sizeof path, name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      QR_LOG_AT(472, "Could not read QR File!");
      continue;
    }
    free_slot(&tQrCode.a1tBitmaps[i]);
    load_bitmap(fd, path, &tQrCode.a1tBitmaps[i]);
    close(fd);
    unlink(path);
  }
}

void qrcode_ctrl_send_qrblock(uint8_t file, uint8_t row) {
  if (tQrCode.bAvailable == 0) {
    QR_LOG_AT(352, "No QR File Available!");
    return;
  }
  if (file >= QR_MAX_FILES) {
    QR_LOG("Wrong file number %d of max %d", file, QR_MAX_FILES);
    qrcode_ctrl_answer(QR_BLOCK, 0, file, row, nullptr, 0);
    return;
  }
  QR_BITMAP_SLOT_TYPE &s = tQrCode.a1tBitmaps[file];
  if (row >= s.dwRows) {
    qrcode_ctrl_answer(QR_BLOCK, 0, file, row, nullptr, 0);
    QR_LOG_AT(369, "Wrong Block-Request! %d of Max %d", row, static_cast<int>(s.dwRows));
    return;
  }
  // A row is served from its own place in the bitmap; rows narrower than the menu's 29 bytes are
  // padded with zero bytes, wider ones cut.
  qrcode_ctrl_answer(QR_BLOCK, 1, file, row, s.pbBitmap + static_cast<size_t>(row) * s.dwBytesPerRow,
                     s.dwBytesPerRow);
  if (++s.wDelivered >= s.dwRows) free_slot(&s);
}

void qrcode_ctrl_discard() {
  for (auto &s : tQrCode.a1tBitmaps) free_slot(&s);
}
