// The per-tone value texts and the data-file writer of the CSV and XML forms (trace_text.h).
#include "trace/trace_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/byteorder.h"
#include "base/root_path.h"

namespace {

// An SNR or QLN byte of 255 marks a tone that has no value; such a tone is written as "-".
constexpr uint8_t TONE_NO_VALUE = 255;

// One fixed buffer: writing a file allocates nothing.
struct WRITER {
  // The descriptor of the open data file; trace_out_close sets it to -1, and it is also negative
  // when the open failed.
  int fd;
  // Becomes false on the first failed open or write and stays false until the next open. After
  // that, trace_out_bytes drops all further bytes and trace_out_close reports the failure.
  bool ok;
  std::size_t used;
  char acBuf[65536];
};
WRITER g_out;

}  // namespace

// Each kind has its own encoding. Bits are nibbles, so tone 3 is the high nibble of byte HEAD+1.
// SNR is half-dB steps offset by 32: v=100 gives 50-32 = "18.00", and v=101 gives the same. QLN
// v=11 gives tenths -285, shown "-28.5". Hlog raw 100 gives 60-100 = -40, shown "-4.0".
void trace_tone_value_text(uint8_t kind, const TRACE_TONES_TYPE &t, unsigned tone, char *out) {
  constexpr std::size_t size = 16;
  switch (kind) {
    case TRACE_TONE_BITS: {
      // Two tones a byte, low nibble first.
      const uint8_t v = t.abBits[TRACE_TONE_HEAD + tone / 2];
      snprintf(out, size, "%u", tone % 2 == 0 ? v & 15u : v >> 4u);
      break;
    }
    case TRACE_TONE_SNR: {
      const uint8_t v = t.abSnr[TRACE_TONE_HEAD + tone];
      if (v == TONE_NO_VALUE) {
        snprintf(out, size, "-");
      } else {
        snprintf(out, size, "%.2f", static_cast<double>((v >> 1) - 32));
      }
      break;
    }
    case TRACE_TONE_QLN: {
      const uint8_t v = t.abQln[TRACE_TONE_HEAD + tone];
      if (v == TONE_NO_VALUE) {
        snprintf(out, size, "-");
      } else {
        const int tenths = -230 - 5 * v;
        snprintf(out, size, "%i.%1i", tenths / 10, -(tenths % 10));
      }
      break;
    }
    default: {
      // The sign is added by hand because tenths between -9 and -1 have 0 as their integer part:
      // raw 65 gives -5, and magnitude 5 prints "-0.5". QLN needs no such case, since its tenths
      // are never above -230.
      const int tenths = 60 - static_cast<int>(get_le16(&t.abHlog[TRACE_TONE_HEAD + 2 * tone]));
      const int magnitude = tenths < 0 ? -tenths : tenths;
      snprintf(out, size, "%s%i.%1i", tenths < 0 ? "-" : "", magnitude / 10, magnitude % 10);
      break;
    }
  }
}

bool trace_out_open(const char *path) {
  // O_TRUNC empties an existing file, and O_NOFOLLOW makes the open fail when the final name is a
  // symbolic link.
  g_out.fd = open(root_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  g_out.ok = g_out.fd >= 0;
  g_out.used = 0;
  return g_out.ok;
}

void trace_out_bytes(const char *p, std::size_t n) {
  // Copies into the buffer in slices. The buffer is written out each time it is exactly full, so
  // at most 65535 bytes wait for trace_out_close.
  while (n > 0 && g_out.ok) {
    const std::size_t room = sizeof g_out.acBuf - g_out.used;
    const std::size_t take = n < room ? n : room;
    memcpy(&g_out.acBuf[g_out.used], p, take);
    g_out.used += take;
    p += take;
    n -= take;
    if (g_out.used == sizeof g_out.acBuf) {
      // A short write counts as a failure, the same as an error.
      g_out.ok = write(g_out.fd, g_out.acBuf, g_out.used) == static_cast<ssize_t>(g_out.used);
      g_out.used = 0;
    }
  }
}

void trace_outf(const char *format, ...) {
  char cell[128];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(cell, sizeof cell, format, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, so a longer text is cut to the 127 bytes that the cell
  // holds. An empty result or an error writes nothing.
  if (n > 0) trace_out_bytes(cell, static_cast<std::size_t>(n) < sizeof cell ? n : sizeof cell - 1);
}

bool trace_out_close() {
  // Without a descriptor nothing is flushed or closed.
  if (g_out.fd < 0) return false;
  if (g_out.ok && g_out.used > 0) {
    g_out.ok = write(g_out.fd, g_out.acBuf, g_out.used) == static_cast<ssize_t>(g_out.used);
  }
  // Sets the mode again, because open applied the process umask to 0644.
  if (fchmod(g_out.fd, 0644) != 0) g_out.ok = false;
  if (close(g_out.fd) != 0) g_out.ok = false;
  g_out.fd = -1;
  return g_out.ok;
}
