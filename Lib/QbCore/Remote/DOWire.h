// The remote client's creation request and its reply, as object-stream items
// (integers 4 bytes little-endian, texts a 32-bit count and the characters):
//   request  integer 1, class identifier and interface identifier as two raw
//            16-byte blocks (the GUID record as stored: 36 bytes in all)
//   reply    an integer the client does not use, the result code, then
//            for 0 the remote object's identifier (12 bytes in all),
//            for 4 the error's class name, its message and its help context.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <string>

#include "ComBase.h"
#include "SuperStream.h"

QUORB_BEGIN_API

inline constexpr int32_t QbDORequestCreate = 1;
inline constexpr int32_t QbDOResultOK = 0;
inline constexpr int32_t QbDOResultError = 4;

void QbWriteCreateRequest(TObjStream& stream, const GUID& classID, const GUID& interfaceID);

struct TQbCreateRequest {
  int32_t Code = 0;
  GUID ClassID = GUID_NULL;
  GUID InterfaceID = GUID_NULL;
};
// The request code, and for a creation request the two identifiers.
TQbCreateRequest QbReadCreateRequest(TObjStream& stream);

// A successful reply (its first integer 0) and an error reply.
void QbWriteCreateReply(TObjStream& stream, int32_t objectID);
void QbWriteErrorReply(TObjStream& stream, const std::string& className, const std::string& message,
                       int32_t helpContext);

struct TQbCreateReply {
  int32_t Leading = 0;
  int32_t ResultCode = QbDOResultOK;
  int32_t ObjectID = 0;
};
// Reads a reply from the stream's position. An error reply raises EDOError
// (QbUnmarshallError); a result code that is neither 0 nor 4 raises EDOError
// "Unknown result code %d in the provider's reply", since no object
// identifier comes with it.
TQbCreateReply QbReadCreateReply(TObjStream& stream);

// For result code 4 reads the error's class name A, message B and number N
// and raises EDOError "[A] B" with the help context N; any other code
// returns without reading.
void QbUnmarshallError(int32_t resultCode, TObjStream& stream);

QUORB_END_API
