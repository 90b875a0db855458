/*
 * Reads and writes the requests and replies exchanged between a proxy and a provider on an object
 * stream. Integers travel as typed integer items, and a value list is a count followed by variant
 * items, bounded by QbDOMaxValues on both the writing and the reading side. The provider decodes a
 * whole request with QbReadDORequest, which also rejects bytes left unread. The client writes call
 * and release requests and decodes replies with QbReadCallReply. QbDOCallFailure classifies the
 * exception currently being handled, so it belongs inside a catch block.
 */
#include "DOCall.h"

#include "DOWire.h"
#include "Format.h"
#include "QbErrors.h"
#include "uError.h"

namespace {

constexpr int32_t kGuidBytes = 16;

int32_t ReadInteger(TObjStream& stream) {
  int32_t value = 0;
  stream.TransferItems({TTaggedValue::Typed(ttInteger)}, {&value}, QbTransferRead);
  return value;
}

void WriteIntegers(TObjStream& stream, std::initializer_list<int32_t> values) {
  std::vector<TTaggedValue> items;
  for (int32_t v : values) items.push_back(TTaggedValue::Integer(v));
  // On writing, the values ride inside the tagged items themselves, so no target pointers are
  // needed.
  stream.TransferItems(items, std::vector<void*>(items.size(), nullptr), QbTransferWrite);
}

void WriteValues(TObjStream& stream, const std::vector<Variant>& values) {
  // The check comes before the count is written, so an oversized list adds nothing of itself to
  // the stream.
  if (values.size() > static_cast<std::size_t>(QbDOMaxValues)) throw EDOError("Too many values for one call");
  WriteIntegers(stream, {static_cast<int32_t>(values.size())});
  for (const Variant& v : values) stream.WriteVariant(v);
}

std::vector<Variant> ReadValues(TObjStream& stream) {
  const int32_t count = ReadInteger(stream);
  // The count comes from the wire and is checked before it sizes the vector, so a negative or huge
  // number never allocates.
  if (count < 0 || count > QbDOMaxValues) throw EDOError(Format("Invalid value count %d", {count}));
  std::vector<Variant> values(static_cast<std::size_t>(count));
  // Each variant is read straight into its slot through a reference item.
  for (Variant& v : values) stream.TransferItems({TTaggedValue::VariantRef(&v)}, {nullptr}, QbTransferRead);
  return values;
}

}  // namespace

TQbDORequest QbReadDORequest(TObjStream& stream) {
  TQbDORequest request;
  request.Code = ReadInteger(stream);
  switch (request.Code) {
    case QbDORequestCreate: {
      uint8_t cls[kGuidBytes];
      uint8_t iid[kGuidBytes];
      // A create request carries the two GUIDs as raw 16-byte blocks rather than as items.
      stream.TransferBlocks({cls, iid}, {kGuidBytes, kGuidBytes}, QbTransferRead);
      request.ClassID = GuidFromBytes(cls);
      request.InterfaceID = GuidFromBytes(iid);
      break;
    }
    case QbDORequestCall:
      request.ObjectID = ReadInteger(stream);
      request.Method = ReadInteger(stream);
      request.Args = ReadValues(stream);
      break;
    case QbDORequestRelease: request.ObjectID = ReadInteger(stream); break;
    default: throw EDOError(Format("Unknown request code %d", {request.Code}));
  }
  // A request must use up the stream exactly; trailing bytes mean the frame and the request
  // disagree.
  if (stream.GetPosition() != stream.GetSize()) throw EDOError("Bytes left over after the request");
  return request;
}

void QbWriteCallRequest(TObjStream& stream, int32_t objectID, int32_t method, const std::vector<Variant>& args) {
  WriteIntegers(stream, {QbDORequestCall, objectID, method});
  WriteValues(stream, args);
}

void QbWriteReleaseRequest(TObjStream& stream, int32_t objectID) {
  WriteIntegers(stream, {QbDORequestRelease, objectID});
}

void QbWriteCallReply(TObjStream& stream, HRESULT result, const std::vector<Variant>& values) {
  // For S_OK with one value the reply is 0, QbDOResultOK, 0, 1, then the value.
  WriteIntegers(stream, {0, QbDOResultOK, static_cast<int32_t>(result)});
  WriteValues(stream, values);
}

TQbCallReply QbReadCallReply(TObjStream& stream) {
  ReadInteger(stream);
  const int32_t code = ReadInteger(stream);
  if (code != QbDOResultOK) {
    // This is reached only if QbUnmarshallError returns without raising, and the code is then
    // reported as unknown.
    QbUnmarshallError(code, stream);
    throw EDOError(Format("Unknown result code %d in the provider's reply", {code}));
  }
  TQbCallReply reply;
  reply.Result = static_cast<HRESULT>(ReadInteger(stream));
  reply.Values = ReadValues(stream);
  return reply;
}

HRESULT QbDOCallFailure(std::string& text) noexcept {
  try {
    // This rethrows the active exception. With none active, the rethrow together with noexcept
    // ends in std::terminate.
    throw;
  } catch (const EDOError& e) {
    text = e.Message();
    return e.HelpContext() == QbDOVersionRefusedContext ? DO_E_VERSIONREFUSED : DO_E_REMOTEERROR;
  } catch (const QbError& e) {
    text = e.Message();
    // A request too large to send changed nothing, and the session goes on.
    if (e.ErrorCode() == QbErrFrameTooLargeToSend) return E_INVALIDARG;
  } catch (const Exception& e) {
    text = e.Message();
  } catch (...) {
    text = "Unknown failure of a remote call";
  }
  return DO_E_DISCONNECTED;
}
