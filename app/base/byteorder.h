// Byte-order record types.
//
// Records that cross a FIFO, the mailbox, a file or a configuration copy have a fixed byte layout.
// Internal messages and records are big-endian (the device's processor order); the menu's wire
// format, its configuration data, firmware containers and some files are little-endian. The host
// is little-endian, so no record holds a native multi-byte integer: every such field is one of the
// wrapper types below, a byte array with get/set, and layouts are pinned with static_assert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace byteorder {

template <std::size_t N, bool Big>
struct uint_field {
  using value_type = std::conditional_t<N == 2, uint16_t, std::conditional_t<N == 4, uint32_t, uint64_t>>;
  uint8_t b[N];

  constexpr value_type get() const {
    value_type v = 0;
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t k = Big ? i : N - 1 - i;
      v = static_cast<value_type>((v << 8) | b[k]);
    }
    return v;
  }
  constexpr void set(value_type v) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t k = Big ? N - 1 - i : i;
      b[k] = static_cast<uint8_t>(v & 0xFF);
      v = static_cast<value_type>(v >> 8);
    }
  }
  constexpr operator value_type() const { return get(); }
  constexpr uint_field &operator=(value_type v) {
    set(v);
    return *this;
  }
};

}  // namespace byteorder

using be16 = byteorder::uint_field<2, true>;
using be32 = byteorder::uint_field<4, true>;
using be64 = byteorder::uint_field<8, true>;
using le16 = byteorder::uint_field<2, false>;
using le32 = byteorder::uint_field<4, false>;
using le64 = byteorder::uint_field<8, false>;

static_assert(sizeof(be16) == 2 && alignof(be16) == 1);
static_assert(sizeof(be32) == 4 && alignof(be32) == 1);
static_assert(sizeof(be64) == 8 && alignof(be64) == 1);
static_assert(sizeof(le32) == 4 && alignof(le32) == 1);

// Offset helpers for message bodies and raw buffers.
inline uint16_t get_be16(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t get_be32(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
inline uint64_t get_be64(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return (uint64_t(get_be32(b)) << 32) | get_be32(b + 4);
}
inline void put_be16(void *p, uint16_t v) {
  auto *b = static_cast<uint8_t *>(p);
  b[0] = uint8_t(v >> 8);
  b[1] = uint8_t(v);
}
inline void put_be32(void *p, uint32_t v) {
  auto *b = static_cast<uint8_t *>(p);
  b[0] = uint8_t(v >> 24);
  b[1] = uint8_t(v >> 16);
  b[2] = uint8_t(v >> 8);
  b[3] = uint8_t(v);
}
inline void put_be64(void *p, uint64_t v) {
  auto *b = static_cast<uint8_t *>(p);
  put_be32(b, uint32_t(v >> 32));
  put_be32(b + 4, uint32_t(v));
}
inline uint16_t get_le16(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t get_le32(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}
inline uint64_t get_le64(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return uint64_t(get_le32(b)) | (uint64_t(get_le32(b + 4)) << 32);
}
inline void put_le16(void *p, uint16_t v) {
  auto *b = static_cast<uint8_t *>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
}
inline void put_le32(void *p, uint32_t v) {
  auto *b = static_cast<uint8_t *>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
  b[2] = uint8_t(v >> 16);
  b[3] = uint8_t(v >> 24);
}
inline void put_le64(void *p, uint64_t v) {
  auto *b = static_cast<uint8_t *>(p);
  put_le32(b, uint32_t(v));
  put_le32(b + 4, uint32_t(v >> 32));
}

// Pin a record member's offset: RECORD_OFFSET(LX_MSG_TYPE, tCtrl, 4);
#define RECORD_OFFSET(type, member, off) static_assert(offsetof(type, member) == (off), #type "." #member)
