// The firmware container (BI2 in the reader's texts, BI5 for the updater): a fixed little-endian
// header with 16 part entries, an optional extension with further entries, a comment, and the
// data of every part. Opening checks the header and the extension by their CRCs; part data is
// checked and read in blocks, so a part never has to fit in memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"

inline constexpr const char *BI2_VENDOR_TEXT = "Zelvo Firmware file. Morva GmbH Vosk.";
inline constexpr uint32_t BI2_HEADER_LENGTH = 2422;
inline constexpr uint32_t BI2_FORMAT_VERSION = 5;
inline constexpr unsigned BI2_BASE_PARTS = 16;
inline constexpr unsigned BI2_ID_STRING_SIZE = 112;
inline constexpr unsigned BI2_COMMENT_SIZE = 260;
inline constexpr unsigned BI2_CRC_BLOCK = 2048;
inline constexpr unsigned BI2_ENTRY_PASSED_ON = 137;  // id through description mask, handed to the peer
inline constexpr uint8_t BI2_OPT_HEADER_EXT_V1 = 0x01;
inline constexpr uint16_t BI2_CRC_START_HEADER = 0xFFFF;  // CRC-16/CCITT-FALSE
inline constexpr uint16_t BI2_CRC_START_PART = 0x0000;    // CRC-16/XMODEM

// Description mask bits.
inline constexpr uint16_t BI2_DESC_UPDATE_TO_NEWER = 0x01;
inline constexpr uint16_t BI2_DESC_CRITICAL_UPDATE = 0x02;
inline constexpr uint16_t BI2_DESC_UPLOAD_NOT_REQ = 0x04;
inline constexpr uint16_t BI2_DESC_PRE_COMPLETE_WAIT_5S = 0x08;
inline constexpr uint16_t BI2_DESC_PRE_COMPLETE_WAIT_ZELVO = 0x10;

struct BI2_PART_ENTRY_TYPE {
  uint8_t bId;                            // 0   BI2_PART_ID
  uint8_t bSignals1;                      // 1
  uint8_t bSignals2;                      // 2
  char acIdString[BI2_ID_STRING_SIZE];    // 3   "-v:1.2.3-d:K710M-0:"
  le32 dwLength;                          // 115 as shown by the dump
  uint8_t abReserved1[12];                // 119
  le32 dwCrc;                             // 131 low 16 bits: CRC-16/XMODEM of the data blocks
  le16 wDescMask;                         // 135
  uint8_t abReserved2[3];                 // 137
  le32 dwDataOffset;                      // 140
  le32 dwDataSize;                        // 144
};
static_assert(sizeof(BI2_PART_ENTRY_TYPE) == 148);
RECORD_OFFSET(BI2_PART_ENTRY_TYPE, acIdString, 3);
RECORD_OFFSET(BI2_PART_ENTRY_TYPE, dwLength, 115);
RECORD_OFFSET(BI2_PART_ENTRY_TYPE, dwCrc, 131);
RECORD_OFFSET(BI2_PART_ENTRY_TYPE, wDescMask, 135);
RECORD_OFFSET(BI2_PART_ENTRY_TYPE, dwDataOffset, 140);
RECORD_OFFSET(BI2_PART_ENTRY_TYPE, dwDataSize, 144);

struct BI2_HEADER_TYPE {
  char acVendor[64];                      // 0
  le16 wHeaderLength;                     // 64  2422
  uint8_t abReserved66[2];                // 66
  le32 dwHeaderCrc;                       // 68  low 16 bits: CRC-16/CCITT-FALSE of bytes 72..2487
  le32 dwFormatVersion;                   // 72  5
  le32 dwDeviceType;                      // 76
  uint8_t bOptions;                       // 80  bit 0: extension V1
  uint8_t bTotalParts;                    // 81  entries including the extension's
  uint8_t abReserved82[2];                // 82
  le32 dwBfVersion;                       // 84
  char acLanguage[8];                     // 88
  le16 awCreated[5];                      // 96
  uint8_t abReserved106[2];               // 106
  le32 dwCommentOffset;                   // 108
  le32 dwCommentLength;                   // 112
  le32 dwPartsCount;                      // 116
  BI2_PART_ENTRY_TYPE atParts[BI2_BASE_PARTS];  // 120
};
static_assert(sizeof(BI2_HEADER_TYPE) == 2488);
RECORD_OFFSET(BI2_HEADER_TYPE, wHeaderLength, 64);
RECORD_OFFSET(BI2_HEADER_TYPE, dwHeaderCrc, 68);
RECORD_OFFSET(BI2_HEADER_TYPE, dwFormatVersion, 72);
RECORD_OFFSET(BI2_HEADER_TYPE, dwDeviceType, 76);
RECORD_OFFSET(BI2_HEADER_TYPE, bOptions, 80);
RECORD_OFFSET(BI2_HEADER_TYPE, bTotalParts, 81);
RECORD_OFFSET(BI2_HEADER_TYPE, dwBfVersion, 84);
RECORD_OFFSET(BI2_HEADER_TYPE, acLanguage, 88);
RECORD_OFFSET(BI2_HEADER_TYPE, awCreated, 96);
RECORD_OFFSET(BI2_HEADER_TYPE, dwCommentOffset, 108);
RECORD_OFFSET(BI2_HEADER_TYPE, dwCommentLength, 112);
RECORD_OFFSET(BI2_HEADER_TYPE, dwPartsCount, 116);
RECORD_OFFSET(BI2_HEADER_TYPE, atParts, 120);

inline constexpr unsigned BI2_HEADER_CRC_FROM = 72;

// An open container. Entries 16 to N-1 and the extension's CRC word follow the header copy in the
// same allocation, so entry i of either kind is reached by index (bi2_entry).
struct BI2_FILE_TYPE {
  int iFd;
  char acComment[BI2_COMMENT_SIZE];
  void *pvUser;  // the reading caller's transfer state; the reader never touches it
  BI2_HEADER_TYPE tHeader;
};
static_assert(offsetof(BI2_FILE_TYPE, tHeader) + sizeof(BI2_HEADER_TYPE) == sizeof(BI2_FILE_TYPE),
              "the extension entries must follow the header copy directly");

enum BI2_PART_ID : int32_t {
  BI2_PART_UNKNOWN = 0,
  BI2_PART_XMD_KERNEL = 1,
  BI2_PART_MAIN_ROOTFS = 2,
  BI2_PART_UBOOT = 3,
  BI2_PART_ZLD = 4,
  BI2_PART_KERDOS = 5,
  BI2_PART_FW_LOADER = 6,
  BI2_PART_USR_APPL = 7,
  BI2_PART_KEYBOARD = 8,
  BI2_PART_UBOOT_ENV = 9,
  BI2_PART_KERDOS2 = 10,
  BI2_PART_FU_LOADER = 11,
  BI2_PART_FU_UPDATE = 12,
  BI2_PART_BOOTCORE = 13,
  BI2_PART_XMD840_CU_WB = 14,
  BI2_PART_UBOOT_V1 = 15,
  BI2_PART_LAST_MAX = 38,
  BI2_PART_DUMMY = 99,
};

// Called after each chunk with (file, buffer, chunk length); a negative result stops the read.
using BI2_READ_CALLBACK = int (*)(BI2_FILE_TYPE *file, uint8_t *chunk, uint32_t length);

BI2_FILE_TYPE *bi2_open_read(const char *path);
void bi2_close(BI2_FILE_TYPE **file);
// Entry i (0 .. parts count - 1) of the header or the extension.
BI2_PART_ENTRY_TYPE *bi2_entry(BI2_FILE_TYPE *file, uint32_t index);
BI2_PART_ENTRY_TYPE *bi2_find_part(BI2_FILE_TYPE *file, int32_t id);
const char *bi2_part_id_string(BI2_FILE_TYPE *file, int32_t id);
int bi2_read_part(BI2_FILE_TYPE *file, int32_t id, BI2_READ_CALLBACK callback, uint8_t *buffer, uint32_t size);
int bi2_check_parts_crc(BI2_FILE_TYPE *file);
const char *bi2_part_name(int32_t id);
const char *bi2_id_string_value(const char *text, char key);
const char *bi2_part_key_value(BI2_FILE_TYPE *file, int32_t id, char key);
int bi2_atoi_version(const char *text, int32_t *major, int32_t *minor, int32_t *build);
int bi2_read_version_num(BI2_FILE_TYPE *file, int32_t id, int32_t *major, int32_t *minor);
uint16_t bi2_crc16(const void *data, size_t length, uint16_t start, uint16_t final_xor);

// Held for other users.
uint32_t bi2_part_size(BI2_FILE_TYPE *file, int32_t id);
int32_t bi2_read_part_window(BI2_FILE_TYPE *file, int32_t id, uint32_t offset, uint8_t *buffer, uint16_t size);
int32_t bi2_part_exists(BI2_FILE_TYPE *file, int32_t id);
int32_t bi2_device_type(BI2_FILE_TYPE *file);
int bi2_dump(const char *path);

// The XMODEM CRC of a part's data in whole 2048-byte blocks (shared by the check and the dump).
// 0 with the CRC in *crc; -1 on a short block read, with the read result in *read_result.
int bi2_part_data_crc(BI2_FILE_TYPE *file, const BI2_PART_ENTRY_TYPE *entry, uint16_t *crc, int *read_result);
