// Opening, checking and reading a container.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bi2-tools/bi2_tools.h"
#include "dbg-tools/dbg_print.h"

namespace {

// The extension ends with a 32-bit little-endian word holding its CRC, which get_le32 reads below.
constexpr uint32_t EXT_CRC_SIZE = 4;

// Reads n bytes unless the file ends first; the count read, or -1.
ssize_t read_full(int fd, void *buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = read(fd, static_cast<uint8_t *>(buf) + done, n - done);
    // An interrupted read is retried. After a real error the bytes already read are reported, so
    // -1 means nothing was read at all.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// The number of entries bi2_entry can reach. Once an extension has been read, this equals
// bTotalParts.
uint32_t parts_count(const BI2_FILE_TYPE *file) { return file->tHeader.dwPartsCount.get(); }

// An iFd of -1 marks a record without an open file. The lookups check this before they read
// through iFd.
bool usable(const BI2_FILE_TYPE *file) { return file != nullptr && file->iFd != -1; }

// Releases a record during a failed open. The caller must not use file afterwards, and that
// includes a record read_extension has already reallocated.
void fail_open(BI2_FILE_TYPE *file) {
  if (file->iFd >= 0) close(file->iFd);
  free(file);
}

// Reads the extension: entries 16 to total-1 and the CRC word behind them. Returns the enlarged
// record, or nullptr after logging (the record is then freed).
BI2_FILE_TYPE *read_extension(BI2_FILE_TYPE *file, const char *path) {
  // Once an extension is present, bTotalParts gives the full number of entries, e.g. 20 means 4
  // extension entries.
  const uint32_t total = file->tHeader.bTotalParts;
  if (total < BI2_BASE_PARTS) {
    // Fewer entries than the header itself holds would make the extension's size negative.
    dbg_print(DBG_CRIT, "ERROR: %s(). Bad Header Extention V1 part count %u \"%s\"\n", "bi2_open_read", total, path);
    fail_open(file);
    return nullptr;
  }
  // With 20 total parts this is 4 × 148 = 592 bytes, which are read together with the 4 CRC bytes.
  const size_t ext_entries = size_t(total - BI2_BASE_PARTS) * sizeof(BI2_PART_ENTRY_TYPE);
  // The record grows so the extension entries sit directly behind the header's 16 entries (tHeader
  // ends the struct, as its static_assert requires), which lets bi2_entry index past atParts.
  // realloc may move the record, so only the returned pointer may be used.
  auto *grown = static_cast<BI2_FILE_TYPE *>(realloc(file, sizeof(BI2_FILE_TYPE) + ext_entries + EXT_CRC_SIZE));
  if (grown == nullptr) {
    dbg_print(DBG_CRIT, "ERROR: %s(). Out of memory \"%s\"\n", "bi2_open_read", path);
    fail_open(file);
    return nullptr;
  }
  file = grown;
  // Overwriting dwPartsCount in memory makes parts_count and bi2_entry cover the extension
  // entries. This happens after the header CRC has already been checked, so the change doesn't
  // disturb that check.
  file->tHeader.dwPartsCount = total;
  auto *ext = reinterpret_cast<uint8_t *>(file) + sizeof(BI2_FILE_TYPE);
  // The extension starts right after the 2488-byte header in the file, so the read position is set
  // there explicitly.
  if (lseek(file->iFd, sizeof(BI2_HEADER_TYPE), SEEK_SET) != static_cast<off_t>(sizeof(BI2_HEADER_TYPE))) {
    DBG_ASSERT_REPORT();
    fail_open(file);
    return nullptr;
  }
  if (read_full(file->iFd, ext, ext_entries + EXT_CRC_SIZE) != static_cast<ssize_t>(ext_entries + EXT_CRC_SIZE)) {
    DBG_ASSERT_REPORT();
    dbg_print(DBG_CRIT, "ERROR: %s(). Bad Header Extention V1 CRC \"%s\"\n", "bi2_open_read", path);
    fail_open(file);
    return nullptr;
  }
  // The CRC covers only the extension's entries, not the CRC word, and starts from the header
  // value 0xFFFF. The stored word is compared in full, so its upper 16 bits must be zero.
  if (get_le32(ext + ext_entries) != bi2_crc16(ext, ext_entries, BI2_CRC_START_HEADER, 0)) {
    dbg_print(DBG_CRIT, "ERROR: Bad checksumm of the header Extention V1\n");
    fail_open(file);
    return nullptr;
  }
  return file;
}

// Returns false when a failing read must fail the open.
bool read_comment(BI2_FILE_TYPE *file) {
  // An offset or length of 0 means there is no comment, and acComment then stays empty because
  // calloc zeroed it.
  const uint32_t offset = file->tHeader.dwCommentOffset.get();
  const uint32_t length = file->tHeader.dwCommentLength.get();
  if (offset == 0 || length == 0) return true;
  // A failed seek leaves the comment empty without failing the open; only a failing read below
  // fails it.
  if (lseek(file->iFd, offset, SEEK_SET) <= 0) return true;
  // A comment longer than the buffer is not read; a marker text is stored in its place.
  if (length > BI2_COMMENT_SIZE) {
    strcpy(file->acComment, "... to long");
    return true;
  }
  const ssize_t r = read_full(file->iFd, file->acComment, length);
  if (r < 0) return false;
  // The terminator goes right after the bytes read, e.g. at index 12 after 12 bytes. A full
  // 260-byte read is cut to 259 characters.
  file->acComment[r < static_cast<ssize_t>(BI2_COMMENT_SIZE) ? r : BI2_COMMENT_SIZE - 1] = '\0';
  file->acComment[BI2_COMMENT_SIZE - 1] = '\0';
  return true;
}

}  // namespace

// Reads the 2488-byte header and checks the vendor text, format version 5, header length 2422 and
// the CRC. It then handles the extension or the 16-entry limit and finally reads the comment. Any
// failure logs, closes the file and returns nullptr. On success the caller owns the record and
// releases it with bi2_close.
BI2_FILE_TYPE *bi2_open_read(const char *path) {
  // calloc zeroes the record, so acComment and pvUser start empty when nothing else sets them.
  auto *file = static_cast<BI2_FILE_TYPE *>(calloc(1, sizeof(BI2_FILE_TYPE)));
  if (file == nullptr) {
    dbg_print(DBG_CRIT, "ERROR: %s(). Can't access \"%s\"\n", "bi2_open_read", path);
    return nullptr;
  }
  file->iFd = open(path, O_RDONLY | O_CLOEXEC);
  if (file->iFd < 0) {
    dbg_print(DBG_CRIT, "ERROR: %s(). Can't access \"%s\"\n", "bi2_open_read", path);
    fail_open(file);
    return nullptr;
  }
  BI2_HEADER_TYPE *h = &file->tHeader;
  if (read_full(file->iFd, h, sizeof *h) != static_cast<ssize_t>(sizeof *h)) {
    dbg_print(DBG_CRIT, "ERROR: %s(). Can't read header \"%s\"\n", "bi2_open_read", path);
    fail_open(file);
    return nullptr;
  }
  // The fixed-size strings are terminated in place, so strcmp here and the dump's printf stop
  // within their arrays.
  h->acVendor[63] = '\0';
  h->acLanguage[7] = '\0';
  if (strcmp(h->acVendor, BI2_VENDOR_TEXT) != 0 || h->dwFormatVersion.get() != BI2_FORMAT_VERSION ||
      h->wHeaderLength.get() != BI2_HEADER_LENGTH) {
    dbg_print(DBG_CRIT, "ERROR: %s(). Bad header format \"%s\"\n", "bi2_open_read", path);
    fail_open(file);
    return nullptr;
  }
  const auto *raw = reinterpret_cast<const uint8_t *>(h);
  // The CRC starts at byte 72, just behind the CRC field itself, and runs through the 16 base
  // entries (2416 bytes). Only the low 16 bits of the stored value take part in the comparison.
  const uint16_t crc = bi2_crc16(raw + BI2_HEADER_CRC_FROM, sizeof *h - BI2_HEADER_CRC_FROM, BI2_CRC_START_HEADER, 0);
  if (crc != (h->dwHeaderCrc.get() & 0xFFFF)) {
    dbg_print(DBG_CRIT, "ERROR: %s(). Bad header CRC \"%s\"\n", "bi2_open_read", path);
    fail_open(file);
    return nullptr;
  }
  // When bit 0 is set, read_extension reallocates the record, so file is reassigned. On failure
  // that function has already freed the record.
  if (h->bOptions & BI2_OPT_HEADER_EXT_V1) {
    file = read_extension(file, path);
    if (file == nullptr) return nullptr;
  } else if (parts_count(file) > BI2_BASE_PARTS) {
    // Without an extension only the header's 16 entries exist.
    dbg_print(DBG_CRIT, "ERROR: %s(). Bad parts count %u \"%s\"\n", "bi2_open_read", parts_count(file), path);
    fail_open(file);
    return nullptr;
  }
  // Every id string ends at its last byte, as the part check would make it: lookups made before
  // that check stay within the entry.
  for (uint32_t i = 0; i < parts_count(file); ++i) bi2_entry(file, i)->acIdString[BI2_ID_STRING_SIZE - 1] = '\0';
  // The comment is read last, after the entries are in place. Only a failing read fails the open;
  // a missing or oversized comment does not.
  if (!read_comment(file)) {
    dbg_print(DBG_CRIT, "ERROR: %s(). Can't read comment \"%s\"\n", "bi2_open_read", path);
    fail_open(file);
    return nullptr;
  }
  return file;
}

// Takes the pointer's address so it can null the caller's pointer. A null pointer or an already
// closed record is ignored, so a second call does nothing.
void bi2_close(BI2_FILE_TYPE **file) {
  if (file == nullptr || *file == nullptr) return;
  if ((*file)->iFd >= 0) close((*file)->iFd);
  free(*file);
  *file = nullptr;
}

// Entries are indexed from atParts across the header's 16 and any extension entries as one block.
// An index at or past the parts count gives nullptr.
BI2_PART_ENTRY_TYPE *bi2_entry(BI2_FILE_TYPE *file, uint32_t index) {
  if (file == nullptr || index >= parts_count(file)) return nullptr;
  auto *first = reinterpret_cast<uint8_t *>(file->tHeader.atParts);
  return reinterpret_cast<BI2_PART_ENTRY_TYPE *>(first + size_t(index) * sizeof(BI2_PART_ENTRY_TYPE));
}

// Returns the first entry with the given id, so a repeated id hides later entries. The id is
// compared with the 8-bit bId, so ids outside 0 to 255 never match.
BI2_PART_ENTRY_TYPE *bi2_find_part(BI2_FILE_TYPE *file, int32_t id) {
  if (file == nullptr) return nullptr;
  for (uint32_t i = 0; i < parts_count(file); ++i) {
    BI2_PART_ENTRY_TYPE *e = bi2_entry(file, i);
    if (e->bId == id) return e;
  }
  return nullptr;
}

// Returns a pointer into the record that stays valid until bi2_close. The string ends within its
// 112 bytes because bi2_open_read terminated every entry.
const char *bi2_part_id_string(BI2_FILE_TYPE *file, int32_t id) {
  if (!usable(file)) return nullptr;
  const BI2_PART_ENTRY_TYPE *e = bi2_find_part(file, id);
  return e != nullptr ? e->acIdString : nullptr;
}

// The returned value lives in bi2_id_string_value's shared buffer and is overwritten by that
// function's next call.
const char *bi2_part_key_value(BI2_FILE_TYPE *file, int32_t id, char key) {
  const char *s = bi2_part_id_string(file, id);
  return s != nullptr ? bi2_id_string_value(s, key) : nullptr;
}

// Returns 1 once at least the major number parses from the 'v' value, and 0 otherwise. A missing
// part gives 0 without a log, while a value that yields no number is logged.
int bi2_read_version_num(BI2_FILE_TYPE *file, int32_t id, int32_t *major, int32_t *minor) {
  const char *v = bi2_part_key_value(file, id, 'v');
  if (v == nullptr) return 0;
  int32_t build = 0;
  if (bi2_atoi_version(v, major, minor, &build) >= 1) return 1;
  dbg_print(DBG_CRIT, "ERROR: %s(). Can't read software revision\n", "bi2_read_version_num");
  return 0;
}

// Streams a part's data through buffer in chunks of at most size bytes and calls callback after
// each one; e.g. 5000 bytes with a 2048-byte buffer give chunks of 2048, 2048 and 904. Returns 0
// once all data has been passed on. Returns -1 for a missing part, a bad argument, a short read or
// a negative callback result.
int bi2_read_part(BI2_FILE_TYPE *file, int32_t id, BI2_READ_CALLBACK callback, uint8_t *buffer, uint32_t size) {
  const BI2_PART_ENTRY_TYPE *e = usable(file) ? bi2_find_part(file, id) : nullptr;
  if (e == nullptr || buffer == nullptr || size == 0) return -1;
  if (lseek(file->iFd, e->dwDataOffset.get(), SEEK_SET) < 0) {
    dbg_print(DBG_CRIT, "ERROR: can't read part (%d)\n", static_cast<int>(size));
    return -1;
  }
  uint32_t left = e->dwDataSize.get();
  while (left > 0) {
    const uint32_t n = left < size ? left : size;
    if (read_full(file->iFd, buffer, n) != static_cast<ssize_t>(n)) {
      dbg_print(DBG_CRIT, "ERROR: can't read part (%d)\n", static_cast<int>(n));
      return -1;
    }
    if (callback(file, buffer, n) < 0) return -1;
    left -= n;
  }
  return 0;
}

// Reads whole 2048-byte blocks, so a part's last block must be present in full in the file and the
// CRC covers those extra bytes; e.g. a 5000-byte part reads 3 blocks, 6144 bytes. The CRC starts
// at 0 and chains across the blocks through *crc.
int bi2_part_data_crc(BI2_FILE_TYPE *file, const BI2_PART_ENTRY_TYPE *entry, uint16_t *crc, int *read_result) {
  uint8_t block[BI2_CRC_BLOCK];
  *crc = BI2_CRC_START_PART;
  *read_result = 0;
  const uint32_t size = entry->dwDataSize.get();
  // An empty part keeps the start value 0, so its stored CRC must also be 0 to pass.
  if (size == 0) return 0;
  if (lseek(file->iFd, entry->dwDataOffset.get(), SEEK_SET) < 0) {
    *read_result = -1;
    return -1;
  }
  const uint32_t blocks = size / BI2_CRC_BLOCK + (size % BI2_CRC_BLOCK ? 1 : 0);
  for (uint32_t b = 0; b < blocks; ++b) {
    // A short block counts as a failure, and *read_result then holds the bytes read or -1.
    const ssize_t r = read_full(file->iFd, block, sizeof block);
    if (r != static_cast<ssize_t>(sizeof block)) {
      *read_result = static_cast<int>(r);
      return -1;
    }
    *crc = bi2_crc16(block, sizeof block, *crc, 0);
  }
  return 0;
}

// Checks every entry's data CRC in order and stops at the first read failure or mismatch; 0 means
// every part matched.
int bi2_check_parts_crc(BI2_FILE_TYPE *file) {
  if (!usable(file)) return -1;
  for (uint32_t i = 0; i < parts_count(file); ++i) {
    BI2_PART_ENTRY_TYPE *e = bi2_entry(file, i);
    e->acIdString[BI2_ID_STRING_SIZE - 1] = '\0';
    uint16_t crc = 0;
    int r = 0;
    if (bi2_part_data_crc(file, e, &crc, &r) != 0) {
      dbg_print(DBG_CRIT, "ERROR: red of the part failed '%s'[%d], %d\n", bi2_part_name(e->bId), e->bId, r);
      return -1;
    }
    if (crc != (e->dwCrc.get() & 0xFFFF)) {
      dbg_print(DBG_CRIT, "ERROR: bad CRC in part '%s'[%d]\n", bi2_part_name(e->bId), e->bId);
      return -1;
    }
  }
  return 0;
}

// Returns 0 both for a missing part and for an empty one.
uint32_t bi2_part_size(BI2_FILE_TYPE *file, int32_t id) {
  const BI2_PART_ENTRY_TYPE *e = usable(file) ? bi2_find_part(file, id) : nullptr;
  return e != nullptr ? e->dwDataSize.get() : 0;
}

// Reads up to size bytes of a part, starting offset bytes into its data; e.g. offset 4000 of a
// 5000-byte part with size 2048 reads 1000 bytes. Returns the number of bytes read, which is fewer
// if the file ends, or -1. An offset at or past the data size gives -1.
int32_t bi2_read_part_window(BI2_FILE_TYPE *file, int32_t id, uint32_t offset, uint8_t *buffer, uint16_t size) {
  const BI2_PART_ENTRY_TYPE *e = usable(file) ? bi2_find_part(file, id) : nullptr;
  if (e == nullptr || size == 0 || buffer == nullptr || offset >= e->dwDataSize.get()) return -1;
  const uint32_t left = e->dwDataSize.get() - offset;
  const uint32_t n = left < size ? left : size;
  if (lseek(file->iFd, off_t(e->dwDataOffset.get()) + offset, SEEK_SET) < 0) return -1;
  return static_cast<int32_t>(read_full(file->iFd, buffer, n));
}

// Returns the id itself when the part is present and -1 otherwise. Unlike the other lookups, it
// doesn't need an open file descriptor.
int32_t bi2_part_exists(BI2_FILE_TYPE *file, int32_t id) { return bi2_find_part(file, id) != nullptr ? id : -1; }

// Returns -1 for a null record. A device type with its top bit set also comes out negative after
// the cast.
int32_t bi2_device_type(BI2_FILE_TYPE *file) {
  return file != nullptr ? static_cast<int32_t>(file->tHeader.dwDeviceType.get()) : -1;
}
