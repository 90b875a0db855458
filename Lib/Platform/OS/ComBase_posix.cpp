/*
 * Fills a GUID from getrandom, looping until all 16 bytes have arrived, and returns E_FAIL when a
 * call returns nothing or fails.
 */
#include "ComBase.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "Posix.h"

namespace platform {

int32_t CoCreateGuid(GUID& guid) {
  uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = RetryOnEintr([&] { return ::getrandom(bytes + got, sizeof bytes - got, 0); });
    if (n <= 0) return E_FAIL;
    got += static_cast<std::size_t>(n);
  }
  std::memcpy(&guid, bytes, sizeof guid);
  // Sets the version nibble of D3 to 4 and the top two bits of D4[0] to binary 10.
  guid.D3 = static_cast<uint16_t>((guid.D3 & 0x0FFF) | 0x4000);
  guid.D4[0] = static_cast<uint8_t>((guid.D4[0] & 0x3F) | 0x80);
  return S_OK;
}

}  // namespace platform
