// The calls a proxy makes on its remote object, in the style of the creation
// request (DOWire): object-stream items, integers 4 bytes little-endian.
//   call     integer 2, the remote object's identifier, the method number,
//            the argument count, then each argument as a variant item
//   release  integer 3, the remote object's identifier
//   reply    an integer the client does not use, the result code, then for
//            0 the method's HRESULT, the count of values and each value as a
//            variant item; for 4 an error as in the creation reply.
// The methods, their numbers and their arguments are DOProtocol's table.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <string>
#include <vector>

#include "ComBase.h"
#include "SuperStream.h"
#include "Variant.h"

QUORB_BEGIN_API

inline constexpr int32_t QbDORequestCall = 2;
inline constexpr int32_t QbDORequestRelease = 3;
// No method of the served interfaces takes or answers more.
inline constexpr int32_t QbDOMaxValues = 16;
// The help context of the error reply by which the provider refuses a client
// of another version, and the result a proxy gives for it.
inline constexpr int32_t QbDOVersionRefusedContext = 1;
inline constexpr HRESULT DO_E_VERSIONREFUSED = MakeHResult(0x8004D001);
// The provider could not be reached or the connection broke.
inline constexpr HRESULT DO_E_DISCONNECTED = MakeHResult(0x80010108);
// The provider answered with an error reply.
inline constexpr HRESULT DO_E_REMOTEERROR = MakeHResult(0x8004D002);

// The provider manager: the one object a client creates directly. Logon
// must come first; CreateObject makes an object of the provider's classes.
inline constexpr GUID IID_IQbProviderManager = {0x1934DA81, 0x59B2, 0x11D1, {0x98, 0xCE, 0x00, 0xA0, 0x24, 0x9F, 0xD2, 0x61}};
inline constexpr GUID CLSID_QbProviderManager = {0x1934DA82, 0x59B2, 0x11D1, {0x98, 0xCE, 0x00, 0xA0, 0x24, 0x9F, 0xD2, 0x61}};
class IQbProviderManager : public IUnknown {
public:
  static constexpr GUID Iid = IID_IQbProviderManager;
  virtual HRESULT CreateObject(const GUID& classID, IUnknown** obj) = 0;
  // DO_E_VERSIONREFUSED when the provider serves clients of another version.
  virtual HRESULT Logon(const std::string& userName, const std::string& computerName, const std::string& version) = 0;
};

// Every request a provider accepts. Code is QbDORequestCreate,
// QbDORequestCall or QbDORequestRelease.
struct TQbDORequest {
  int32_t Code = 0;
  GUID ClassID = GUID_NULL;
  GUID InterfaceID = GUID_NULL;
  int32_t ObjectID = 0;
  int32_t Method = 0;
  std::vector<Variant> Args;
};
// Decodes one whole request from the stream's position. Anything else (an
// unknown code, a count out of range, a damaged item, bytes left over)
// raises EDOError or the object stream's error; nothing read is trusted
// before it is checked.
TQbDORequest QbReadDORequest(TObjStream& stream);

void QbWriteCallRequest(TObjStream& stream, int32_t objectID, int32_t method, const std::vector<Variant>& args);
void QbWriteReleaseRequest(TObjStream& stream, int32_t objectID);
void QbWriteCallReply(TObjStream& stream, HRESULT result, const std::vector<Variant>& values);

struct TQbCallReply {
  HRESULT Result = S_OK;
  std::vector<Variant> Values;
};
// An error reply raises EDOError as QbUnmarshallError does.
TQbCallReply QbReadCallReply(TObjStream& stream);

// What a proxy answers for a failed call: DO_E_VERSIONREFUSED for the
// version refusal, DO_E_REMOTEERROR for another error reply, E_INVALIDARG
// for a request too large to send (QbError 9803), DO_E_DISCONNECTED for
// anything else; text gets the error's message.
HRESULT QbDOCallFailure(std::string& text) noexcept;

QUORB_END_API
