// The block that carries one debug message from a program's debugger channel
// to the viewer in a WM_COPYDATA message. The framework writes it and the
// viewer reads it; both use this layout only. Integers are little-endian:
// 0 zero, 4 debugger index (-1: the channel itself), 8 message type, 12 text
// length L, 16 time of sending (days since 30 December 1899 as a double), 24
// data kind GUID, 40 data size D, 44 the text, 44+L the data, then five zero
// bytes.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <string>

#include "ByteOrder.h"
#include "ComBase.h"

QUORB_BEGIN_API

namespace DbgWire {

inline constexpr std::size_t kIndex = 4;
inline constexpr std::size_t kType = 8;
inline constexpr std::size_t kTextLength = 12;
inline constexpr std::size_t kTime = 16;
inline constexpr std::size_t kDataKind = 24;
inline constexpr std::size_t kDataSize = 40;
inline constexpr std::size_t kText = 44;
// The fixed part: the header and the five closing zero bytes.
inline constexpr uint32_t kOverhead = 49;

struct TBlock {
  int32_t DebuggerIndex = -1;
  int32_t MessageType = 0;
  double Time = 0;
  GUID DataKind = GUID_NULL;
  std::string Text;
  // Only its size travels on to the viewer's output; the bytes stay in the block.
  int32_t DataSize = 0;
};

inline std::string Encode(int32_t debuggerIndex, int32_t messageType, double time, const GUID& dataKind,
                          const std::string& text, const void* data, int32_t dataSize) {
  std::string block(text.size() + static_cast<std::size_t>(dataSize) + kOverhead, '\0');
  auto* p = reinterpret_cast<uint8_t*>(block.data());
  StoreLE32(p + kIndex, static_cast<uint32_t>(debuggerIndex));
  StoreLE32(p + kType, static_cast<uint32_t>(messageType));
  StoreLE32(p + kTextLength, static_cast<uint32_t>(text.size()));
  StoreLEDouble(p + kTime, time);
  GuidToBytes(dataKind, p + kDataKind);
  StoreLE32(p + kDataSize, static_cast<uint32_t>(dataSize));
  block.replace(kText, text.size(), text);
  if (dataSize > 0) block.replace(kText + text.size(), static_cast<std::size_t>(dataSize),
                                  static_cast<const char*>(data), static_cast<std::size_t>(dataSize));
  return block;
}

// False when the block's lengths do not add up to its size.
inline bool Decode(const void* data, std::size_t size, TBlock& block) {
  if (!data || size < kOverhead) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  const auto textLength = static_cast<int32_t>(LoadLE32(p + kTextLength));
  const auto dataSize = static_cast<int32_t>(LoadLE32(p + kDataSize));
  if (textLength < 0 || dataSize < 0 ||
      static_cast<uint64_t>(textLength) + static_cast<uint64_t>(dataSize) + kOverhead != size)
    return false;
  block.DebuggerIndex = static_cast<int32_t>(LoadLE32(p + kIndex));
  block.MessageType = static_cast<int32_t>(LoadLE32(p + kType));
  block.Time = LoadLEDouble(p + kTime);
  block.DataKind = GuidFromBytes(p + kDataKind);
  block.Text.assign(reinterpret_cast<const char*>(p + kText), static_cast<std::size_t>(textLength));
  block.DataSize = dataSize;
  return true;
}

}  // namespace DbgWire

QUORB_END_API
