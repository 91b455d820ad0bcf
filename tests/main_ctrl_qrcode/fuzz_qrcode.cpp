// Fuzz target: the QR-code process under arbitrary menu messages (text chunks, row requests,
// discards) and arbitrary bitmap files from the encoder. No text is kept past its buffer, no row
// is served past its bitmap, and every answer is a whole QR-code message.
//
// The encoder only runs in record mode here, so the harness writes its output itself: input byte 0
// is the number of bitmap files it announces (bit 7: the code is available), then one file per
// announced number up to 16, each a u16 little-endian length and its bytes; then the menu's
// messages, each a u16 little-endian body length and the body.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "fuzz/fuzz_support.h"
#include "kerdosem/source/msg_type_id.h"
#include "main_ctrl/qrcode_ctrl/qrcode_ctrl.h"

namespace {

constexpr uint16_t QR_ANSWER_BODY = 255;

std::string bitmap_file(unsigned i) {
  char name[40];
  snprintf(name, sizeof name, "/home/qrcode-%02u.morvaqr", i);
  return name;
}

void check_answer(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_QR_CODE || msg_body_length(m) != QR_ANSWER_BODY) abort();
  if (m->abBody[0] != 1 && m->abBody[0] != 2) abort();
}

// Takes size bytes from the input at *at (fewer when it ends); their count.
size_t take(const uint8_t *data, size_t size, size_t *at, size_t want) {
  const size_t n = want < size - *at ? want : size - *at;
  *at += n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("qrcode");
    fuzz_become(IPC_QRCODE_CTRL, {IPC_TRACE_CTRL});
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  qrcode_ctrl_discard();
  tQrCode.dwFill = 0;
  tQrCode.bFiles = data[0] & 0x1F;
  tQrCode.bAvailable = (data[0] & 0x80) != 0;
  size_t at = 1;
  for (unsigned i = 0; i < tQrCode.bFiles && i < QR_MAX_FILES && at + 2 <= size; ++i) {
    const size_t from = at + 2;
    at = from;
    const size_t n = take(data, size, &at, get_le16(&data[from - 2]));
    if (!fuzz_write_file(bitmap_file(i), &data[from], n)) abort();
  }
  qrcode_ctrl_read_code_to_memory();
  for (unsigned i = 0; i < QR_MAX_FILES; ++i) unlink(root_path(bitmap_file(i)).c_str());

  QR_CTX_TYPE ctx;  // kept across the messages, as the process main keeps it
  while (at + 2 <= size) {
    const size_t from = at + 2;
    at = from;
    const size_t n = take(data, size, &at, get_le16(&data[from - 2]) % (LX_MSG_MAX_BODY + 1));
    LX_MSG_TYPE *m = create_msg(MSG_MC_QR_CODE, static_cast<uint16_t>(n));
    m->tCtrl.bMsgTypeId = CONTROL_ID;
    memcpy(m->abBody, &data[from], n);
    ctx.ptMsg = m;
    qrcode_ctrl_handle_message(ctx);
    release_msg(&ctx.ptMsg);
    fuzz_drain(check_answer);
  }
  for (const QR_BITMAP_SLOT_TYPE &s : tQrCode.a1tBitmaps) {
    if ((s.pbBitmap == nullptr) != (s.dwRows == 0) || (s.pbBitmap != nullptr && s.wDelivered >= s.dwRows)) abort();
  }
  return 0;
}
