/*
 * Encodes the remote creation exchange using two helpers that wrap TObjStream::TransferItems for
 * integers, and block transfers for the identifiers. Writers and readers must walk the same items
 * in the same order. QbReadCreateReply hands any non-zero result code to QbUnmarshallError, which
 * throws for an error reply; every other code reaches a second throw, so the reader returns only
 * on success.
 */
#include "DOWire.h"

#include "Format.h"
#include "uError.h"

namespace {

constexpr int32_t kGuidBytes = 16;

void WriteIntegers(TObjStream& stream, std::initializer_list<int32_t> values) {
  std::vector<TTaggedValue> items;
  for (int32_t v : values) items.push_back(TTaggedValue::Integer(v));
  // Write items carry their own values, so the target list is all null pointers, one per item.
  stream.TransferItems(items, std::vector<void*>(items.size(), nullptr), QbTransferWrite);
}

int32_t ReadInteger(TObjStream& stream) {
  int32_t value = 0;
  // The typed item names what to read, and the pointer beside it receives the value.
  stream.TransferItems({TTaggedValue::Typed(ttInteger)}, {&value}, QbTransferRead);
  return value;
}

}  // namespace

void QbWriteCreateRequest(TObjStream& stream, const GUID& classID, const GUID& interfaceID) {
  WriteIntegers(stream, {QbDORequestCreate});
  uint8_t cls[kGuidBytes];
  uint8_t iid[kGuidBytes];
  GuidToBytes(classID, cls);
  GuidToBytes(interfaceID, iid);
  stream.TransferBlocks({cls, iid}, {kGuidBytes, kGuidBytes}, QbTransferWrite);
}

TQbCreateRequest QbReadCreateRequest(TObjStream& stream) {
  TQbCreateRequest request;
  request.Code = ReadInteger(stream);
  // For any other code the identifiers stay GUID_NULL and nothing more is read; the caller decides
  // by Code.
  if (request.Code == QbDORequestCreate) {
    uint8_t cls[kGuidBytes];
    uint8_t iid[kGuidBytes];
    stream.TransferBlocks({cls, iid}, {kGuidBytes, kGuidBytes}, QbTransferRead);
    request.ClassID = GuidFromBytes(cls);
    request.InterfaceID = GuidFromBytes(iid);
  }
  return request;
}

// The leading 0 fills the slot that the reader keeps as Leading.
void QbWriteCreateReply(TObjStream& stream, int32_t objectID) { WriteIntegers(stream, {0, QbDOResultOK, objectID}); }

void QbWriteErrorReply(TObjStream& stream, const std::string& className, const std::string& message,
                       int32_t helpContext) {
  WriteIntegers(stream, {0, QbDOResultError});
  // The string items refer to a and b by address, and both live until the transfer has finished.
  std::string a = className;
  std::string b = message;
  stream.TransferItems(
      {TTaggedValue::AnsiString(&a), TTaggedValue::AnsiString(&b), TTaggedValue::Integer(helpContext)},
      {nullptr, nullptr, nullptr}, QbTransferWrite);
}

TQbCreateReply QbReadCreateReply(TObjStream& stream) {
  TQbCreateReply reply;
  reply.Leading = ReadInteger(stream);
  reply.ResultCode = ReadInteger(stream);
  if (reply.ResultCode == QbDOResultOK) {
    reply.ObjectID = ReadInteger(stream);
    return reply;
  }
  QbUnmarshallError(reply.ResultCode, stream);
  // Reached only for a code other than 0 and 4, since QbUnmarshallError throws for 4.
  throw EDOError(Format("Unknown result code %d in the provider's reply", {reply.ResultCode}));
}

void QbUnmarshallError(int32_t resultCode, TObjStream& stream) {
  if (resultCode != QbDOResultError) return;
  std::string className;
  std::string message;
  int32_t helpContext = 0;
  stream.TransferItems({TTaggedValue::Typed(ttAnsiString), TTaggedValue::Typed(ttAnsiString),
                        TTaggedValue::Typed(ttInteger)},
                       {&className, &message, &helpContext}, QbTransferRead);
  throw EDOError(Format("[%s] %s", {className, message}), helpContext);
}
