/*
 * Converts text between character sets with iconv, replaces characters outside an allowed set,
 * searches a text file for a pattern, encodes bytes as printable text and back, and derives a
 * short spaced code from a line id. The encoder and decoder build their result in OutText, a
 * malloc'ed buffer that doubles as it fills and is handed to the caller by release; the caller
 * frees it. In the encoding a printable byte stands for itself with '*' and '#' doubled, a lone
 * non-printable byte is '*' and two hex digits, and a run of four or more is '#', a two-digit hex
 * count and the bytes in hex.
 */
#include "common_lib/str_func.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error_report.h"

#define STR_LOG(sev, fmt, ...) \
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, (sev), "STR_FUNC %s: " LOG_COL(40) fmt, __func__, ##__VA_ARGS__)

namespace {

// A malloc'ed text that grows as needed; running out of memory ends the process, as everywhere in
// the library.
class OutText {
 public:
  // A zero capacity becomes 1 so that doubling in reserve always grows the buffer.
  OutText(std::size_t capacity, const char *owner) : cap_(capacity > 0 ? capacity : 1), owner_(owner) {
    buf_ = static_cast<char *>(malloc(cap_));
    if (buf_ == nullptr) fail("malloc()");
  }
  ~OutText() { free(buf_); }
  OutText(const OutText &) = delete;
  OutText &operator=(const OutText &) = delete;

  void append(const char *s, std::size_t n) {
    // One byte more than the text is kept free, so release usually needs no further realloc.
    reserve(len_ + n + 1);
    memcpy(buf_ + len_, s, n);
    len_ += n;
  }
  void append(char c) { append(&c, 1); }
  std::size_t length() const { return len_; }
  void append_hex(uint8_t b) {
    char h[3];
    snprintf(h, sizeof h, "%.2hhX", b);
    append(h, 2);
  }
  // Hands the zero-terminated text to the caller.
  char *release() {
    reserve(len_ + 1);
    buf_[len_] = '\0';
    char *r = buf_;
    // Clearing buf_ keeps the destructor from freeing the text now owned by the caller.
    buf_ = nullptr;
    return r;
  }

 private:
  void reserve(std::size_t need) {
    if (need <= cap_) return;
    std::size_t cap = cap_;
    while (cap < need) cap *= 2;
    char *b = static_cast<char *>(realloc(buf_, cap));
    if (b == nullptr) fail("realloc()");
    buf_ = b;
    cap_ = cap;
  }

  void fail(const char *what) {
    error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_ERRNO_EXIT, "STR_FUNC %s: " LOG_COL(40) "%s", owner_, what);
  }

  char *buf_ = nullptr;
  std::size_t cap_;
  const char *owner_;
  std::size_t len_ = 0;
};

bool printable(uint8_t b) { return b >= 0x20 && b <= 0x7E; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two hexadecimal digits at p, or -1.
int hex_byte(const char *p) {
  const int hi = hex_value(p[0]);
  // p[1] is read only when p[0] is a hex digit, so a terminator at p[0] stops the read; "4f" gives
  // 79.
  const int lo = hi < 0 ? -1 : hex_value(p[1]);
  return lo < 0 ? -1 : hi * 16 + lo;
}

// The longest run the two-digit length field of a "#" run can carry.
constexpr uint32_t kMaxHexRun = 255;
// Three bytes cost nine characters either way ("*xx" three times or "#03" and six digits); at four
// the run form is shorter, 11 against 12.
constexpr uint32_t kMinHexRun = 4;

}  // namespace

char *convert_character_encoding(const char *pcFromCharset, const char *pcToCharset, const char *pcText,
                                 uint32_t dwLength) {
  iconv_t cd = iconv_open(pcToCharset, pcFromCharset);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    STR_LOG(SEV_PRINT, "iconv_open() failed: %s", strerror(errno));
    return nullptr;
  }
  // The output grows in steps of the input length (at least one byte, so that it always grows).
  const std::size_t step = dwLength > 0 ? dwLength : 1;
  std::size_t cap = step;
  char *out = static_cast<char *>(malloc(cap));
  if (out == nullptr) STR_LOG(SEV_ERRNO_EXIT, "malloc()");
  // A null text is converted as empty input, which still gets a flush round and yields "".
  char *in = const_cast<char *>(pcText != nullptr ? pcText : "");
  std::size_t in_left = pcText != nullptr ? dwLength : 0;
  std::size_t used = 0;
  bool flushing = false;
  for (;;) {
    char *o = out + used;
    std::size_t o_left = cap - used;
    // The last round flushes the shift state of stateful character sets.
    const std::size_t r = flushing ? iconv(cd, nullptr, nullptr, &o, &o_left) : iconv(cd, &in, &in_left, &o, &o_left);
    used = static_cast<std::size_t>(o - out);
    if (r != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    // iconv has already advanced the input and output pointers, so after growing the buffer the
    // loop resumes where it stopped; used is recomputed from o each round.
    if (errno == E2BIG) {
      cap += step;
      char *n = static_cast<char *>(realloc(out, cap));
      if (n == nullptr) STR_LOG(SEV_ERRNO_EXIT, "realloc()");
      out = n;
      continue;
    }
    // Invalid or incomplete input ends the loop; the text converted up to that point is returned.
    STR_LOG(SEV_PRINT, "iconv() failed: %s", strerror(errno));
    break;
  }
  // Room for the terminator when the output filled the buffer exactly.
  if (used == cap) {
    char *n = static_cast<char *>(realloc(out, cap + 1));
    if (n == nullptr) STR_LOG(SEV_ERRNO_EXIT, "realloc()");
    out = n;
  }
  out[used] = '\0';
  iconv_close(cd);
  return out;
}

// With a null allowed set every character is replaced, newlines excepted when boKeepNewlines is
// set.
void replace_not_allowed_characters(char *pcText, const char *pcAllowed, char cReplacement, bool boKeepNewlines) {
  if (pcText == nullptr) return;
  if (pcAllowed == nullptr) pcAllowed = "";
  for (char *p = pcText; *p != '\0'; ++p) {
    if (boKeepNewlines && *p == '\n') continue;
    if (strchr(pcAllowed, *p) == nullptr) *p = cReplacement;
  }
}

// Returns 1 when found, 0 otherwise, also for a file that cannot be opened or a null pattern; a
// line longer than 199 characters is read in pieces, each searched on its own.
int string_in_text_file(const char *pcPath, const char *pcPattern) {
  FILE *f = fopen(pcPath, "re");
  if (f == nullptr) return 0;
  char chunk[200];
  int found = 0;
  while (found == 0 && fgets(chunk, sizeof chunk, f) != nullptr) {
    if (pcPattern != nullptr && strstr(chunk, pcPattern) != nullptr) found = 1;
  }
  fclose(f);
  return found;
}

char *shell_encode_sequence(const uint8_t *pbData, uint32_t dwLength) {
  OutText out(static_cast<std::size_t>(dwLength) * 2 + 1, __func__);
  uint32_t i = 0;
  while (pbData != nullptr && i < dwLength) {
    const uint8_t b = pbData[i];
    if (printable(b)) {
      out.append(static_cast<char>(b));
      // Doubling the literal markers lets the decoder tell them from an escape.
      if (b == '*' || b == '#') out.append(static_cast<char>(b));
      ++i;
      continue;
    }
    uint32_t run = 0;
    while (i + run < dwLength && !printable(pbData[i + run])) ++run;
    if (run < kMinHexRun) {
      for (uint32_t k = 0; k < run; ++k) {
        out.append('*');
        out.append_hex(pbData[i + k]);
      }
      i += run;
      continue;
    }
    // A longer run than the length field can carry goes out as several runs; a short rest of it
    // is encoded byte by byte on the next round.
    const uint32_t n = run > kMaxHexRun ? kMaxHexRun : run;
    out.append('#');
    out.append_hex(static_cast<uint8_t>(n));
    // Bytes 00 01 02 03 04 give "#050001020304"; a run of 300 gives "#FF" with 255 bytes, then
    // "#2D" with the other 45.
    for (uint32_t k = 0; k < n; ++k) out.append_hex(pbData[i + k]);
    i += n;
  }
  return out.release();
}

uint8_t *shell_decode_sequence(const char *pcText, uint32_t *pdwLength) {
  // The length is zeroed first, so a caller sees 0 on every failure.
  if (pdwLength != nullptr) *pdwLength = 0;
  if (pcText == nullptr) return nullptr;
  const std::size_t len = strlen(pcText);
  OutText out(len + 1, __func__);
  std::size_t i = 0;
  while (i < len) {
    const char c = pcText[i];
    if (c != '*' && c != '#') {
      out.append(c);
      ++i;
      continue;
    }
    if (i + 1 < len && pcText[i + 1] == c) {  // "**" or "##"
      out.append(c);
      i += 2;
      continue;
    }
    // A marker needs two more characters after it, so "*4" at the end is rejected.
    const int first = i + 2 < len ? hex_byte(pcText + i + 1) : -1;
    if (first < 0) {
      STR_LOG(SEV_PRINT, "bad encoded sequence at %zu", i);
      return nullptr;
    }
    if (c == '*') {
      out.append(static_cast<char>(first));
      i += 3;
      continue;
    }
    // '#': a count, then that many pairs of digits.
    const std::size_t count = static_cast<std::size_t>(first);
    i += 3;
    // A zero count is rejected, and the remaining length must hold all count pairs before any is
    // read.
    if (count == 0 || len - i < count * 2) {
      STR_LOG(SEV_PRINT, "bad encoded sequence at %zu", i - 3);
      return nullptr;
    }
    for (std::size_t k = 0; k < count; ++k, i += 2) {
      const int b = hex_byte(pcText + i);
      if (b < 0) {
        STR_LOG(SEV_PRINT, "bad encoded sequence at %zu", i);
        return nullptr;
      }
      out.append(static_cast<char>(b));
    }
  }
  // The length excludes the terminator release adds; the decoded bytes may contain zeros, so
  // callers use this length rather than strlen.
  if (pdwLength != nullptr) *pdwLength = static_cast<uint32_t>(out.length());
  return reinterpret_cast<uint8_t *>(out.release());
}

// Hashes at most the first 19 characters, each step an xor and a 64-bit multiply, and writes a
// code of four two-character groups separated by spaces into pcOut.
void kvnr_hash_line_id(const char *pcLineId, char *pcOut) {
  uint64_t h = 0xcbf29ce484222325ull;
  const char *p = pcLineId != nullptr ? pcLineId : "";
  for (int i = 0; i < 19 && p[i] != '\0'; ++i) {
    // The character as a signed byte, extended to 64 bits.
    h ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(p[i])));
    h *= 0x100000001b3ull;
  }
  if (static_cast<int64_t>(h) < 0) h = 0 - h;  // unsigned negation: defined for every value
  char dec[24];
  snprintf(dec, sizeof dec, "%lld", static_cast<long long>(h));
  // "111" and the decimal digits at positions 4 to 8; a hash too short for them gives '0's.
  char code[8] = {'1', '1', '1', '0', '0', '0', '0', '0'};
  const std::size_t n = strlen(dec);
  // Decimal "1234567890" supplies "56789", so the code becomes "11 15 67 89".
  for (std::size_t k = 0; k < 5 && 4 + k < n; ++k) code[3 + k] = dec[4 + k];
  snprintf(pcOut, KVNR_HASH_SIZE, "%c%c %c%c %c%c %c%c", code[0], code[1], code[2], code[3], code[4], code[5], code[6],
           code[7]);
}
