// qrencode stand-in: the device's QR encoder with its bitmap output type, built on libqrencode.
//
//   qrencode -t morva -o PREFIX [-v VERSION] [-s SIZE] [-m MARGIN] [-l L|M|Q|H] [-S] [STRING]
//
// Reads the data from STRING or standard input. With -S (structured append, needs -v) the data is
// split over linked symbols of the given version, written as PREFIX-00.morvaqr, PREFIX-01.morvaqr
// ...; the number of files goes to "qr_counter" beside PREFIX. Without -S one symbol is written to
// PREFIX. A bitmap file is u32 width in pixels, u32 height in rows (both big-endian, the device's
// processor order), then the rows, one bit per pixel from the most significant bit, 1 = dark
// module, each row padded to whole bytes. The counter file is one big-endian u32. The usage text
// below is what --help prints.
#include <qrencode.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct OPTIONS {
  std::string type;
  std::string prefix;
  int version = 0;
  int size = 3;
  int margin = 4;
  QRecLevel level = QR_ECLEVEL_L;
  bool structured = false;
  std::string data;
  bool have_data = false;
};

void put_be32(std::vector<uint8_t> *out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(v >> s));
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = fopen(path.c_str(), "wbe");
  if (f == nullptr) {
    perror(path.c_str());
    return false;
  }
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

std::vector<uint8_t> bitmap_of(const QRcode *code, int size, int margin) {
  const int modules = code->width + 2 * margin;
  const uint32_t width = static_cast<uint32_t>(modules * size);
  const uint32_t row_bytes = (width + 7) / 8;
  std::vector<uint8_t> out;
  put_be32(&out, width);
  put_be32(&out, width);
  for (uint32_t y = 0; y < width; ++y) {
    std::vector<uint8_t> row(row_bytes, 0);
    const int my = static_cast<int>(y) / size - margin;
    for (uint32_t x = 0; x < width; ++x) {
      const int mx = static_cast<int>(x) / size - margin;
      if (mx < 0 || my < 0 || mx >= code->width || my >= code->width) continue;
      if ((code->data[my * code->width + mx] & 1) != 0) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

std::string dir_of(const std::string &path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

const char *const USAGE =
    "usage: qrencode -t morva -o PREFIX [-v VERSION] [-s SIZE] [-m MARGIN] [-l L|M|Q|H] [-S] [STRING]\n"
    "  The device's QR encoder with its bitmap output type \"morva\": STRING (or standard input) as\n"
    "  one symbol in the file PREFIX, or with -S (structured append, needs -v) split over linked\n"
    "  symbols PREFIX-00.morvaqr, PREFIX-01.morvaqr, ..., their number in qr_counter beside PREFIX.\n"
    "  -s pixels per module, -m margin in modules, -l error correction level.\n"
    "Examples:\n"
    "  qrencode -t morva -o /tmp/qr -s 3 -m 1 'hello'\n"
    "  qrencode -t morva -o /tmp/qr -v 5 -S -s 3 -m 1 'a text long enough for several symbols'\n";

bool parse(int argc, char **argv, OPTIONS *o) {
  int c = 0;
  while ((c = getopt(argc, argv, "t:o:v:s:m:l:S")) != -1) {
    switch (c) {
      case 't': o->type = optarg; break;
      case 'o': o->prefix = optarg; break;
      case 'v': o->version = atoi(optarg); break;
      case 's': o->size = atoi(optarg); break;
      case 'm': o->margin = atoi(optarg); break;
      case 'S': o->structured = true; break;
      case 'l':
        switch (optarg[0]) {
          case 'L': case 'l': o->level = QR_ECLEVEL_L; break;
          case 'M': case 'm': o->level = QR_ECLEVEL_M; break;
          case 'Q': case 'q': o->level = QR_ECLEVEL_Q; break;
          case 'H': case 'h': o->level = QR_ECLEVEL_H; break;
          default: return false;
        }
        break;
      default:
        return false;
    }
  }
  if (optind < argc) {
    o->data = argv[optind];
    o->have_data = true;
  }
  return o->type == "morva" && !o->prefix.empty() && o->size > 0 && o->margin >= 0 &&
         (!o->structured || o->version > 0);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fputs(USAGE, stdout);
    return 0;
  }
  OPTIONS o;
  if (!parse(argc, argv, &o)) {
    fputs(USAGE, stderr);
    return 2;
  }
  if (!o.have_data) {
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) o.data.append(buf, n);
  }
  if (o.data.empty()) {
    fprintf(stderr, "qrencode: no input data\n");
    return 1;
  }
  const auto *bytes = reinterpret_cast<const unsigned char *>(o.data.data());
  const int len = static_cast<int>(o.data.size());
  if (!o.structured) {
    QRcode *code = QRcode_encodeData(len, bytes, o.version, o.level);
    if (code == nullptr) {
      perror("qrencode: encoding failed");
      return 1;
    }
    const bool ok = write_file(o.prefix, bitmap_of(code, o.size, o.margin));
    QRcode_free(code);
    return ok ? 0 : 1;
  }
  QRcode_List *list = QRcode_encodeDataStructured(len, bytes, o.version, o.level);
  if (list == nullptr) {
    perror("qrencode: encoding failed");
    return 1;
  }
  uint32_t count = 0;
  bool ok = true;
  for (QRcode_List *e = list; e != nullptr && ok; e = e->next, ++count) {
    char name[16];
    snprintf(name, sizeof name, "-%02u.morvaqr", count);
    ok = write_file(o.prefix + name, bitmap_of(e->code, o.size, o.margin));
  }
  QRcode_List_free(list);
  std::vector<uint8_t> counter;
  put_be32(&counter, count);
  return ok && write_file(dir_of(o.prefix) + "/qr_counter", counter) ? 0 : 1;
}
