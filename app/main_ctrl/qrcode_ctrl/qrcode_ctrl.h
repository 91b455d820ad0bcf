// The QR-code process (row 26). The menu sends a text in chunks; once it is complete, the
// `qrencode` program turns it into one or more bitmap files (split into linked symbols when it is
// long), which the process loads and hands to the menu row by row on request. A bitmap is freed once
// every one of its rows has been delivered.
#pragma once

#include <cstdint>

#include "kerdosem/source/messages.h"
#include "common_lib/configuration/source/configuration.h"

inline constexpr uint32_t QR_TEXT_MAX = 850;
inline constexpr unsigned QR_MAX_FILES = 16;
inline constexpr unsigned QR_ROW_BYTES = 29;      // one row as the menu takes it
inline constexpr uint8_t QR_READY_ROWS = 231;     // rows of the bitmaps the encoder makes

struct QR_BITMAP_SLOT_TYPE {
  uint8_t *pbBitmap;        // rows x bytes per row
  uint32_t dwRows;
  uint16_t wDelivered;
  uint32_t dwBytesPerRow;
};

struct QRCODE_STATE_TYPE {
  ALL_CONF_TYPE tConf;
  uint8_t abText[QR_TEXT_MAX];
  uint32_t dwFill;
  uint8_t bAvailable;
  uint8_t bFiles;
  QR_BITMAP_SLOT_TYPE a1tBitmaps[QR_MAX_FILES];
};

extern QRCODE_STATE_TYPE tQrCode;

// What one message's handling runs on: the message in hand and its type as the dispatch read it.
// A handler that passes the buffer on leaves NULL here; the main function releases what is left.
struct QR_CTX_TYPE {
  LX_MSG_TYPE *ptMsg = nullptr;
  uint16_t wType = 0;
};

// Main function of the row; runs for the life of the application.
void qrcode_ctrl_message_evaluation();
// The message in hand of the context; neither receives nor releases it.
void qrcode_ctrl_handle_message(QR_CTX_TYPE &ctx);

// The steps of a complete text and of a row request.
bool qrcode_ctrl_create_qrcode(uint32_t length);
void qrcode_ctrl_read_code_to_memory();
void qrcode_ctrl_send_qrblock(uint8_t file, uint8_t row);
// Frees every bitmap.
void qrcode_ctrl_discard();
