// The report data as the menu sends it (a version byte, then records), the zmp file written from it
// and read back, report names as file names, and the list file "/data/mp_list".
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/byteorder.h"
#include "base/root_path.h"
#include "common_lib/str_func.h"
#include "trace/mp/mp_ctrl.h"
#include "trace/mp/mp_log.h"

namespace {

// One line per slot with a known report: two-digit slot, eight hex digits of id, then the name.
constexpr const char *MP_LIST_FILE = "/data/mp_list";
// Records begin at byte 4; byte 0 holds the version.
constexpr uint32_t MP_RECORDS_AT = 4;

// Record header bytes before the payload: 4 for version 5, 6 otherwise. mp_walk_records admits
// only versions 5 and 6.
uint32_t record_header(uint8_t version) { return version == 5 ? 4 : 6; }

// zmp file layout.
constexpr uint16_t ZMP_HEADER = 42;
constexpr uint8_t ZMP_STRUCT_VERSION[4] = {0x00, 0x00, 0x03, 0x00};
constexpr unsigned ZMP_SIGNATURE_AT = 6;
constexpr unsigned ZMP_SIGNATURE_SIZE = 36;
// Bytes 0..41 hold the header length, struct version and signature. The block at 42..58 holds the
// size at 42 and, at 55, the offset of the rubric count counted from byte 46. 46 + 13 = 59 is
// where the count sits, so rubrics start at 61.
constexpr unsigned ZMP_BLOCK = 17;           // bytes 42..58
constexpr uint32_t ZMP_BLOCK_FIXED = 15;     // bytes 46..60 after the size field
constexpr uint32_t ZMP_COUNT_OFFSET = 13;    // of the rubric count, from byte 46
constexpr unsigned ZMP_SIZE_AT = 42;
constexpr unsigned ZMP_COUNT_OFFSET_AT = 55;
constexpr unsigned ZMP_BASE = 46;
constexpr unsigned ZMP_RUBRICS_AT = 61;
// Each rubric starts with its length, which includes this header, and its id, both little-endian
// 16-bit.
constexpr uint16_t RUBRIC_HEADER = 4;
// When a zmp file is read back, rubrics copied from records are taken to have a 6-byte header; the
// three fixed rubrics 0x0108..0x010A have 4.
constexpr uint16_t RUBRIC_MP_HEADER = 6;     // rubrics copied from the report's records
constexpr uint16_t RUBRIC_0108 = 0x0108, RUBRIC_0109 = 0x0109, RUBRIC_010A = 0x010A;
constexpr uint16_t RUBRIC_0108_SIZE = 5126, RUBRIC_0109_SIZE = 262, RUBRIC_010A_SIZE = 262;
constexpr unsigned HEADER_TEXTS = 4;
constexpr unsigned HEADER_TEXT_SIZE = 30;
// Offsets from the start of rubric 0x010A where the four 30-byte header texts go.
constexpr unsigned HEADER_TEXT_AT[HEADER_TEXTS] = {6, 70, 134, 198};

// Appends a zero-filled rubric whose length field counts the whole rubric, header included.
void add_rubric(std::vector<uint8_t> &out, uint16_t id, uint16_t length) {
  const std::size_t at = out.size();
  out.resize(at + length, 0);
  put_le16(&out[at], length);
  put_le16(&out[at + 2], id);
}

struct NAME_SEARCH {
  const uint8_t *text = nullptr;
  uint32_t length = 0;
  bool found = false;
};

// Stops the walk at the first name record. The name is the payload up to its first zero byte, at
// most 25 bytes: a 30-byte payload "ABC" followed by zeros gives length 3. mp_walk_records ensures
// length >= header.
bool find_name(void *user, uint16_t id, const uint8_t *record, uint32_t length, uint32_t header) {
  if (id != MP_RECORD_NAME) return true;
  auto *s = static_cast<NAME_SEARCH *>(user);
  s->found = true;
  s->text = record + header;
  const uint32_t payload = length - header;
  s->length = static_cast<uint32_t>(strnlen(reinterpret_cast<const char *>(s->text), payload < MP_NAME_MAX ? payload : MP_NAME_MAX));
  return false;
}

struct RUBRICS {
  std::vector<uint8_t> *out;
  uint16_t count;
};

// Copies a record whole, header included, as one rubric and counts it; record 15 is left out.
bool copy_record(void *user, uint16_t id, const uint8_t *record, uint32_t length, uint32_t) {
  auto *r = static_cast<RUBRICS *>(user);
  if (id == MP_RECORD_DROPPED) return true;
  r->out->insert(r->out->end(), record, record + length);
  ++r->count;
  return true;
}

// An empty range counts as false, so an empty field fails its check.
bool all_of(const char *from, const char *to, int (*is)(int)) {
  if (from == to) return false;
  for (const char *c = from; c < to; ++c) {
    if (is(static_cast<unsigned char>(*c)) == 0) return false;
  }
  return true;
}

}  // namespace

// Bytes from 0x80 up are kept, so UTF-8 names pass unchanged. Only the first character is checked
// for '.': "../x" becomes "~.~x".
std::string mp_safe_name(const std::string &name) {
  std::string safe = name;
  for (char &c : safe) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7F) c = '~';
  }
  if (!safe.empty() && safe[0] == '.') safe[0] = '~';
  return safe;
}

// A zero length, a visitor returning false, or fewer than 4 bytes left each end the walk with
// true. A record shorter than its header or running past the end returns false, after the earlier
// records were visited. Data of 1 to 3 bytes with a known version gives true and no visit.
bool mp_walk_records(const uint8_t *data, std::size_t size, MP_RECORD_VISIT visit, void *user) {
  if (size == 0) return false;
  const uint8_t version = data[0];
  if (version != 5 && version != 6) {
    MP_LOG("Unknown MP version %u", version);
    return false;
  }
  const uint32_t header = record_header(version);
  std::size_t at = MP_RECORDS_AT;
  while (at + RUBRIC_HEADER <= size) {
    const uint16_t length = get_le16(&data[at]);
    const uint16_t id = get_le16(&data[at + 2]);
    if (length == 0) break;
    if (length < header || at + length > size) {
      MP_LOG("MP data structure exceeds end of received data: Id=0x%04x, Length=%u", id, length);
      return false;
    }
    if (!visit(user, id, &data[at], length, header)) break;
    at += length;
  }
  return true;
}

std::string get_mp_name(const uint8_t *data, std::size_t size, unsigned slot) {
  NAME_SEARCH s;
  // A failed walk has already been logged; a missing or empty name is logged here.
  if (!mp_walk_records(data, size, find_name, &s) && !s.found) return "";
  if (!s.found || s.length == 0) {
    MP_LOG("Could not find name in data for MP at index %u", slot);
    return "";
  }
  // The menu's name is ISO-8859-1; the converted copy is freed here once it has been copied into a
  // string.
  char *utf8 = convert_character_encoding("ISO-8859-1", "UTF-8", reinterpret_cast<const char *>(s.text), s.length);
  if (utf8 == nullptr) return "";
  const std::string name(utf8);
  free(utf8);
  const std::string safe = mp_safe_name(name);
  if (safe != name) MP_LOG("Name of MP at index %u changed to \"%s\" for its files", slot, safe.c_str());
  return safe;
}

// Layout: header and block, then rubric 0x0109, 0x010A with the header texts, 0x0108, then the
// report's records. Without records the rubrics take 262 + 262 + 5126 = 5650 bytes. The size field
// then holds 15 + 5650 = 5665, the bytes from 46 to the end, and the count is 3.
std::vector<uint8_t> get_zmp_file(const uint8_t *data, std::size_t size, const uint8_t *headers) {
  std::vector<uint8_t> out(ZMP_RUBRICS_AT, 0);
  put_le16(&out[0], ZMP_HEADER);
  memcpy(&out[2], ZMP_STRUCT_VERSION, sizeof ZMP_STRUCT_VERSION);
  // The signature names V6 for data of version 6 or more and V5 otherwise; snprintf keeps it
  // within 36 bytes, terminating zero included.
  const bool v6 = size > 0 && data[0] >= 6;
  snprintf(reinterpret_cast<char *>(&out[ZMP_SIGNATURE_AT]), ZMP_SIGNATURE_SIZE, "%s",
           v6 ? "Morva GmbH Vosk.- Meas. Protocol V6" : "Morva GmbH Vosk.- Meas. Protocol V5");
  put_le32(&out[ZMP_COUNT_OFFSET_AT], ZMP_COUNT_OFFSET);

  add_rubric(out, RUBRIC_0109, RUBRIC_0109_SIZE);
  const std::size_t texts = out.size();
  add_rubric(out, RUBRIC_010A, RUBRIC_010A_SIZE);
  if (headers != nullptr) {
    for (unsigned i = 0; i < HEADER_TEXTS; ++i) {
      memcpy(&out[texts + HEADER_TEXT_AT[i]], headers + i * HEADER_TEXT_SIZE, HEADER_TEXT_SIZE);
    }
  }
  add_rubric(out, RUBRIC_0108, RUBRIC_0108_SIZE);
  RUBRICS r{&out, 3};
  // If the walk fails, only the records before the failing one are copied, and the file is still
  // returned.
  mp_walk_records(data, size, copy_record, &r);
  put_le32(&out[ZMP_SIZE_AT], static_cast<uint32_t>(ZMP_BLOCK_FIXED + out.size() - ZMP_RUBRICS_AT));
  put_le16(&out[ZMP_RUBRICS_AT - 2], r.count);
  return out;
}

// Reads the 59 head bytes and checks the struct version. It then follows the count offset and
// walks the rubrics by their lengths to the first one with the id. Returns 1 only when that
// rubric's data size equals size: rubric 0x0109 of length 262 gives 258 data bytes.
int mp_get_data_from_zmp(const char *path, uint16_t id, void *buffer, uint16_t size) {
  const int fd = open(root_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    MP_LOG("Could not open \"%s\" for reading: %s", path, strerror(errno));
    return 0;
  }
  int result = 0;
  uint8_t head[ZMP_HEADER + ZMP_BLOCK];
  uint8_t count_bytes[2];
  if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
    MP_LOG("Couldn't read stf headers from \"%s\": %s", path, strerror(errno));
  } else if (memcmp(&head[2], ZMP_STRUCT_VERSION, sizeof ZMP_STRUCT_VERSION) != 0) {
    MP_LOG("Unsupported struct file version in \"%s\": 0x%08x", path, get_be32(&head[2]));
  } else {
    const uint64_t rubrics = ZMP_BASE + static_cast<uint64_t>(get_le32(&head[ZMP_COUNT_OFFSET_AT]));
    if (pread(fd, count_bytes, 2, static_cast<off_t>(rubrics)) != 2) {
      MP_LOG("Couldn't read rubrics count from \"%s\": %s", path, strerror(errno));
    } else {
      const uint16_t count = get_le16(count_bytes);
      uint64_t at = rubrics + 2;
      for (uint16_t i = 0; i < count; ++i) {
        uint8_t rubric[RUBRIC_HEADER];
        if (pread(fd, rubric, sizeof rubric, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof rubric)) {
          MP_LOG("Couldn't read rubric header from \"%s\": %s", path, strerror(errno));
          break;
        }
        const uint16_t length = get_le16(&rubric[0]);
        const uint16_t rubric_id = get_le16(&rubric[2]);
        // A length below the header would not move the walk forward, so the search ends here.
        if (length < RUBRIC_HEADER) {
          MP_LOG("Can't seek to mp structure %u in \"%s\": length %u", rubric_id, path, length);
          break;
        }
        if (rubric_id == id) {
          const uint16_t header = id >= RUBRIC_0108 && id <= RUBRIC_010A ? RUBRIC_HEADER : RUBRIC_MP_HEADER;
          const unsigned data_size = length >= header ? length - header : 0;
          if (data_size != size) {
            MP_LOG("Unexpected buffer size: file<%s> wMpId<%u> wRubDataSize<%u> wSize<%u>", path, id, data_size, size);
          } else if (pread(fd, buffer, size, static_cast<off_t>(at + header)) != static_cast<ssize_t>(size)) {
            MP_LOG("Couldn't read mp structure data from \"%s\": %s", path, strerror(errno));
          } else {
            result = 1;
          }
          break;
        }
        at += length;
      }
    }
  }
  close(fd);
  return result;
}

// Slot: 1 to 3 digits, below 50. Id: 1 to 8 hex digits, not 0. Name: the rest of the line, not
// empty, and it may contain commas. "07,0000abcd,Test" gives slot 7, id 0xabcd and name "Test"; an
// accepted line returns NULL.
const char *mp_parse_list_line(const char *line, uint8_t *slot, uint32_t *id, std::string *name) {
  const char *first = strchr(line, ',');
  if (first == nullptr) return "can't find next separator";
  if (!all_of(line, first, [](int c) { return isdigit(c); }) || first - line > 3 || atoi(line) >= static_cast<int>(MP_NOF_SLOTS)) {
    return "index invalid";
  }
  if (first[1] == '\0') return "ends after separator";
  const char *second = strchr(first + 1, ',');
  if (second == nullptr) return "can't find next separator";
  if (!all_of(first + 1, second, [](int c) { return isxdigit(c); }) || second - first - 1 > 8) return "CRC invalid";
  const uint32_t value = static_cast<uint32_t>(strtoul(first + 1, nullptr, 16));
  if (value == 0) return "CRC invalid";
  if (second[1] == '\0') return "empty name field";
  *slot = static_cast<uint8_t>(atoi(line));
  *id = value;
  *name = second + 1;
  return nullptr;
}

// A missing file is not logged. Bad lines are logged and skipped, and names are made safe. A later
// line for the same slot overrides an earlier one, and loaded slots are not marked wanted.
void load_mp_list_file() {
  FILE *f = fopen(root_path(MP_LIST_FILE).c_str(), "re");
  if (f == nullptr) {
    if (errno != ENOENT) MP_LOG("Error reading MP list file: %s", strerror(errno));
    return;
  }
  char *line = nullptr;
  size_t room = 0;
  ssize_t n;
  // errno is cleared so the message after ferror reports an error from the reading.
  errno = 0;
  while ((n = getline(&line, &room, f)) > 0) {
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    uint8_t slot = 0;
    uint32_t id = 0;
    std::string name;
    const char *bad = mp_parse_list_line(line, &slot, &id, &name);
    if (bad != nullptr) {
      MP_LOG("Invalid line in MP list file (%s): %s", bad, line);
      continue;
    }
    const std::string safe = mp_safe_name(name);
    if (safe != name) MP_LOG("Name in MP list file changed to \"%s\" for its files: %s", safe.c_str(), line);
    ptMp->a1tSlot[slot].dwId = id;
    ptMp->a1tSlot[slot].name = safe;
  }
  if (ferror(f) != 0) MP_LOG("Error reading MP list file: %s", strerror(errno));
  free(line);
  fclose(f);
}

// Rewrites the file whole; slots without an id or a known name are left out.
void save_mp_list_file() {
  FILE *f = fopen(root_path(MP_LIST_FILE).c_str(), "wbe");
  if (f == nullptr) {
    MP_LOG("Could not open \"%s\" for writing: %s", MP_LIST_FILE, strerror(errno));
    return;
  }
  for (unsigned i = 0; i < MP_NOF_SLOTS; ++i) {
    const MP_SLOT_TYPE &s = ptMp->a1tSlot[i];
    if (s.dwId == 0 || s.name.empty()) continue;
    if (fprintf(f, "%02u,%08x,%s\n", i, s.dwId, s.name.c_str()) < 0) {
      MP_LOG("Could not write MP list file \"%s\": %s", MP_LIST_FILE, strerror(errno));
      break;
    }
  }
  if (fclose(f) != 0) MP_LOG("Could not write MP list file \"%s\": %s", MP_LIST_FILE, strerror(errno));
}
