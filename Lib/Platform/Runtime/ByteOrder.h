// Integers and floats in byte buffers, independent of the host's byte order.
// The system's files and window-message blocks store numbers little-endian;
// the TCP frames count big-endian.
#pragma once

#include "QuorbExport.h"

#include <bit>
#include <cstdint>

QUORB_BEGIN_API
namespace platform {

inline uint16_t LoadLE16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  // Bytes 0x34 0x12 give 0x1234; the int result of the OR is narrowed back.
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

inline uint32_t LoadLE32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

inline uint64_t LoadLE64(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  // The lower-addressed four bytes form the low half.
  return uint64_t{LoadLE32(b)} | uint64_t{LoadLE32(b + 4)} << 32;
}

inline void StoreLE16(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}

inline void StoreLE32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  // Byte i takes bits 8i to 8i+7, lowest first.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void StoreLE64(void* p, uint64_t v) {
  auto* b = static_cast<uint8_t*>(p);
  // The low word goes to the lower address.
  StoreLE32(b, static_cast<uint32_t>(v));
  StoreLE32(b + 4, static_cast<uint32_t>(v >> 32));
}

// The bits are moved unchanged, so byte order is settled by the integer load and store alone.
inline double LoadLEDouble(const void* p) { return std::bit_cast<double>(LoadLE64(p)); }
inline void StoreLEDouble(void* p, double v) { StoreLE64(p, std::bit_cast<uint64_t>(v)); }

inline uint32_t LoadBE32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  // Bytes 00 00 01 02 give 258.
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

inline void StoreBE32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  // The shift falls from 24 to 0, so the most significant byte goes first.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace platform
QUORB_END_API
