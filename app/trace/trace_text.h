// What the text forms of the data file (CSV and XML) share: the preallocated text blocks of the
// trace block, the not-available rules of the line values, the per-tone value texts, and the one
// buffered writer that puts the blocks of a file out.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "trace/trace_line_data.h"

// ---- text blocks: formatting never reaches past a block, a block that is full stays cut ----
template <std::size_t N>
void trace_text_reset(TRACE_CSV_BLOCK<N> &b) {
  b.dwLength = 0;
  b.acText[0] = '\0';
}

template <std::size_t N>
void trace_text_add(TRACE_CSV_BLOCK<N> &b, const char *format, ...) __attribute__((format(printf, 2, 3)));
template <std::size_t N>
void trace_text_add(TRACE_CSV_BLOCK<N> &b, const char *format, ...) {
  if (b.dwLength >= N - 1) return;
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(&b.acText[b.dwLength], N - b.dwLength, format, ap);
  va_end(ap);
  if (n < 0) return;
  b.dwLength = static_cast<uint32_t>(b.dwLength + static_cast<std::size_t>(n) < N - 1 ? b.dwLength + n : N - 1);
}

// ---- not-available values ----
inline bool trace_na32(uint32_t v) { return v >= 0xFFFFFFFBu; }
inline bool trace_na16(uint16_t v) { return v > 65530; }
inline bool trace_na8(uint8_t v) { return v > 250; }
inline bool trace_na_s8(int8_t v) { return v < -123; }

// The value text of one tone of a per-tone record (kind TRACE_TONE_*): bits "%u", SNR in whole
// decibels "%.2f", QLN and Hlog in tenths "%i.%1i"; "-" for an SNR or QLN tone without a value.
// out holds at least 16 bytes.
void trace_tone_value_text(uint8_t kind, const TRACE_TONES_TYPE &tones, unsigned tone, char *out);

// ---- the writer of a data file ----
// Creates or truncates path (a device path) for writing, never through a link placed under the
// name, readable by all; false when it cannot be opened.
bool trace_out_open(const char *path);
void trace_out_bytes(const char *p, std::size_t n);
inline void trace_out(const char *s) { trace_out_bytes(s, strlen(s)); }
template <std::size_t N>
void trace_out(const TRACE_CSV_BLOCK<N> &b) {
  trace_out_bytes(b.acText, b.dwLength);
}
void trace_outf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes what is buffered, sets the mode 0644 and closes; false when anything failed.
bool trace_out_close();
