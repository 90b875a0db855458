/*
 * Converts GUIDs between their braced text form and their 16-byte stored record, and gives
 * TInterfacedObject its reference counting. QueryInterface asks the virtual GetInterface for a
 * bare pointer and then adds the caller's reference. Release deletes the object once the count
 * reaches zero.
 */
#include "ComBase.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ByteOrder.h"
#include "Exception.h"

namespace platform {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads digits hex digits at text[pos]; false on anything else.
bool ReadHex(const std::string& text, std::size_t pos, int digits, uint32_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = HexDigit(text[pos + static_cast<std::size_t>(i)]);
    if (d < 0) return false;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

}  // namespace

std::string GUIDToString(const GUID& guid) {
  // Forty bytes hold the 38 characters and the terminating NUL.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.D1, guid.D2, guid.D3,
                guid.D4[0], guid.D4[1], guid.D4[2], guid.D4[3], guid.D4[4], guid.D4[5], guid.D4[6], guid.D4[7]);
  return buf;
}

GUID StringToGUID(const std::string& text) {
  GUID guid{};
  // Because of the && chain, ReadHex runs only once the length is 38. For
  // "{6F6DC082-1FF4-11D1-8D57-B4B12E3D801B}", D1 is at 1..8, D2 at 10..13, D3 at 15..18, and the
  // dashes are at 9, 14, 19 and 24.
  bool ok = text.size() == 38 && text[0] == '{' && text[37] == '}' && text[9] == '-' && text[14] == '-' &&
            text[19] == '-' && text[24] == '-';
  uint32_t v = 0;
  ok = ok && ReadHex(text, 1, 8, v);
  guid.D1 = v;
  ok = ok && ReadHex(text, 10, 4, v);
  guid.D2 = static_cast<uint16_t>(v);
  ok = ok && ReadHex(text, 15, 4, v);
  guid.D3 = static_cast<uint16_t>(v);
  // Two bytes start at 20 and 22 ("8D", "57"). The remaining six start at 25, the pairs of
  // "B4B12E3D801B", skipping the dash at 24.
  static constexpr std::size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; ok && i < 8; ++i) {
    ok = ReadHex(text, kBytePos[i], 2, v);
    guid.D4[i] = static_cast<uint8_t>(v);
  }
  // Fields already filled from a partly valid text are dropped with the throw.
  if (!ok) throw EConvertError("'" + text + "' is not a valid GUID value");
  return guid;
}

void GuidToBytes(const GUID& guid, uint8_t bytes[16]) {
  StoreLE32(bytes, guid.D1);
  StoreLE16(bytes + 4, guid.D2);
  StoreLE16(bytes + 6, guid.D3);
  for (int i = 0; i < 8; ++i) bytes[8 + i] = guid.D4[i];
}

GUID GuidFromBytes(const uint8_t bytes[16]) {
  GUID guid{LoadLE32(bytes), LoadLE16(bytes + 4), LoadLE16(bytes + 6), {}};
  for (int i = 0; i < 8; ++i) guid.D4[i] = bytes[8 + i];
  return guid;
}

HRESULT TInterfacedObject::QueryInterface(const GUID& iid, void** obj) {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  // *obj is cleared again, so a GetInterface that returned true with a null pointer still leaves
  // the out parameter null.
  if (!GetInterface(iid, obj) || !*obj) {
    *obj = nullptr;
    return E_NOINTERFACE;
  }
  // GetInterface stores the pointer without a reference; this AddRef is the one the caller owns
  // and later releases.
  AddRef();
  return S_OK;
}

uint32_t TInterfacedObject::AddRef() { return static_cast<uint32_t>(++FRefCount); }

uint32_t TInterfacedObject::Release() {
  // The decremented value is kept in a local, because after delete this the member can no longer
  // be read.
  const int32_t count = --FRefCount;
  if (count == 0) delete this;
  return static_cast<uint32_t>(count);
}

bool TInterfacedObject::GetInterface(const GUID& iid, void** obj) {
  if (!(iid == IID_IUnknown)) return false;
  *obj = static_cast<IUnknown*>(this);
  return true;
}

}  // namespace platform
