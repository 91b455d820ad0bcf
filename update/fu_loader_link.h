// The signal protocol with the loader on the peer processor, over the mailbox device. Every
// transfer is one segment {marker, index, count, payload}; a signal is {u16 length, command,
// payload}, its length big-endian from the loader and little-endian from update. The loader speaks
// first (its device record); after that every signal update writes is answered by one
// acknowledgement before the next is written.
#pragma once

#include <cstdint>

#include "update/update.h"

inline constexpr uint8_t PPCEXP_CMD_PART_DATA = 0x84;
inline constexpr uint8_t PPCEXP_CMD_REBOOT = 0x87;
inline constexpr uint8_t PPCEXP_CMD_PART_HEADER = 0x8D;
inline constexpr uint8_t PPCEXP_CMD_ACK = 0x91;
inline constexpr uint8_t PPCEXP_CMD_DISPLAY = 0x92;
inline constexpr uint8_t PPCEXP_CMD_DEVICE_VERSION_INFO = 0x95;
inline constexpr uint8_t PPCEXP_CMD_ANY = 0xFF;

inline constexpr uint8_t FU_SEG_MARKER_SPLIT = 0x8E;
inline constexpr unsigned FU_SEG_HEADER = 3;
inline constexpr unsigned FU_SEG_MAX = 382;
inline constexpr unsigned FU_RX_SIZE = 2048;
inline constexpr unsigned FU_PART_DATA_SIZE = 256;

enum STUPA_STATE : uint8_t { STUPA_STARTUP = 0, STUPA_READY = 1 };
enum FU_DISPLAY_KIND : uint8_t { FU_DISPLAY_PROGRESS = 2, FU_DISPLAY_ERASE = 8, FU_DISPLAY_PROGRAM = 9 };

// A signal as update builds it: the segment header, then the signal with its length big-endian
// (write_one_seg turns it little-endian on the wire).
struct FU_LOADER_SEGMENT_TYPE {
  uint8_t bMarker;   // 0
  uint8_t bIndex;    // 1
  uint8_t bCount;    // 2
  be16 wLength;      // 3  command + payload
  uint8_t bCommand;  // 5
  uint8_t abPayload[FU_SEG_MAX - 6];
};
static_assert(sizeof(FU_LOADER_SEGMENT_TYPE) == FU_SEG_MAX);
RECORD_OFFSET(FU_LOADER_SEGMENT_TYPE, wLength, 3);
RECORD_OFFSET(FU_LOADER_SEGMENT_TYPE, abPayload, 6);

// Zeroes the buffer and fills segment header, length (command + payload_length) and command.
void fu_build_signal(FU_LOADER_SEGMENT_TYPE *sig, uint8_t command, uint16_t payload_length);

// The next complete signal with the expected command (PPCEXP_CMD_ANY: any), in the receive buffer
// until the next read; nullptr when none arrived within the context's loader time-out.
const uint8_t *read_one_seg(UPDATE_CTX_TYPE *ctx, uint8_t expected);
// Writes the signal and waits for its acknowledgement; the acknowledgement, or nullptr.
const uint8_t *write_one_seg(UPDATE_CTX_TYPE *ctx, FU_LOADER_SEGMENT_TYPE *sig);

// These return 0, or -1 when the loader did not acknowledge in time.
int fu_send_part_header(UPDATE_CTX_TYPE *ctx, uint32_t size, const BI2_PART_ENTRY_TYPE *entry, uint8_t state);
int fu_send_display(UPDATE_CTX_TYPE *ctx, uint8_t kind);
int fu_wait_device_version_info(UPDATE_CTX_TYPE *ctx);
int fu_request_reboot(UPDATE_CTX_TYPE *ctx);
// Chunk callback of part uploads to the loader: the chunk lies in the data field of the transfer's
// prepared PPCEXP_CMD_PART_DATA signal. A lost loader stops the transfer (-1).
int fu_send_block(BI2_FILE_TYPE *file, uint8_t *chunk, uint32_t length);
