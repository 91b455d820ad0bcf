// Log lines of the QR-code process. Some texts carry the fixed line numbers the menu's developers
// look them up by.
#pragma once

#include "base/error_report.h"

#define QR_LOG_AT(line, fmt, ...) \
  error_report(7, 0, LOG_RED "QRCODE_CTRL %4d %s:" LOG_COL(60) fmt LOG_RESET, (line), __func__, ##__VA_ARGS__)
#define QR_LOG(fmt, ...) QR_LOG_AT(__LINE__, fmt, ##__VA_ARGS__)

// Answers to the menu (through trace_ctrl): type 1 text state, type 2 row.
void qrcode_ctrl_answer(uint8_t type, uint8_t b16, uint8_t b17, uint8_t b18, const uint8_t *row, unsigned row_len);
