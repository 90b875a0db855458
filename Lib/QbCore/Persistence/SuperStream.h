// The object stream: typed values as bytes over any stream. One call writes
// a list of tagged items, whole arrays, raw blocks, variants or objects of
// registered classes, and the same call with the direction switched reads
// them back into a parallel list of addresses. Objects are stored as their
// class name and one versioned record per registered class of their
// ancestry, written by per-class transfer procedures; with the object-list
// option an object met again is stored as its index.
//
// Bytes (little-endian, nothing aligned):
//   integer 4, Boolean and character 1, extended 10, currency 8, wide
//   character 2; short string: length byte and characters; zero-terminated
//   and long strings: 32-bit count and characters; wide string: 32-bit byte
//   count and UTF-16 characters; array: 32-bit element count and elements;
//   variant: 32-bit type word ($2000 marks an array), for an array its low
//   and high bound, then the value or elements; object: [32-bit list index]
//   class name as a short string, then per registered class, own class
//   first, a 32-bit version and what its procedure writes. A missing object
//   is $7FFFFFFF with the object list and an empty class name without it.
//
// An object stream is used by one thread at a time; classes are registered
// at start-up and only read afterwards.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Exception.h"
#include "Object.h"
#include "Streams.h"
#include "TaggedValue.h"
#include "Variant.h"

QUORB_BEGIN_API

QUORB_DECLARE_EXCEPTION(TObjStreamException, Exception);
// A read that would allocate more than the stream's decoding budget.
QUORB_DECLARE_EXCEPTION(EObjStreamBudgetExceeded, TObjStreamException);

// A stream that forwards to another one, which it may own.
class TStreamAdapter : public TStream {
public:
  TStreamAdapter(TStream* stream, bool ownsStream);
  ~TStreamAdapter() override;

  void SetSize(int64_t newSize) override;
  void Reserve(int64_t bytes) override;
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

  TStream* Stream() const { return FStream; }

private:
  TStream* FStream;
  bool FOwnsStream;
};

// The direction of a transfer: 1 writes, anything else reads.
inline constexpr uint8_t QbTransferRead = 0;
inline constexpr uint8_t QbTransferWrite = 1;

// Options (a set of bits).
using TObjStreamOptions = uint8_t;
inline constexpr TObjStreamOptions osObjectList = 0x01;

class TObjStream;

// Writes or reads the fields that one class itself declares. Setting
// continueWalk to false stops the walk to the ancestors.
using TObjTransferProc = void (*)(TObject* object, TObjStream& stream, uint8_t direction, int32_t version,
                                  bool& continueWalk);

struct TObjStreamRegistration {
  TClass Class;
  TObjTransferProc TransferProc;
  int32_t Version;
};

// Appends a registration; the first one of a class is the one used. A class
// that ReadObject is to create needs a NewInstance.
void RegisterObjStreamClass(TClass cls, TObjTransferProc transferProc, int32_t version);
// Drops every registration (unit end).
void UnRegisterAllObjStreamClasses();

using TObjCreatedEvent = std::function<void(TObject* object, TObjStream& stream, int32_t version)>;

// Counts and lengths read are checked against the bytes left in the stream
// (when it can tell) and against ObjStreamMaxCount; objects and variant
// arrays nest at most ObjStreamMaxNesting deep, in writing and in reading.
inline constexpr int32_t ObjStreamMaxNesting = 64;
inline constexpr int64_t ObjStreamMaxCount = 256 * 1024 * 1024;
// The most bytes one value may take in its stored form (its variant bytes)
// when it is written: the storages refuse a longer one, and a frame carries
// one value of this size with room for its call. Values stored by builds
// before this limit may be longer, up to ObjStreamMaxCount, and still read.
inline constexpr int32_t QbMaxValueBytes = 16 * 1024 * 1024;

class TObjStream : public TStreamAdapter {
public:
  TObjStream(TStream* stream, bool ownsStream, TObjStreamOptions options);
  // Destroys the object list, not the objects in it.
  ~TObjStream() override;

  // Checks that the lists match, then transfers item i with address i.
  virtual void InternalTransferItems(const std::vector<TTaggedValue>& items, const std::vector<void*>& addresses,
                                     uint8_t direction);
  virtual void TransferItems(const std::vector<TTaggedValue>& items, const std::vector<void*>& addresses,
                             uint8_t direction);
  // Item i is transferred as types[i] when that entry exists and is not -1.
  virtual void TransferItemsEx(const std::vector<TTaggedValue>& items, const std::vector<void*>& addresses,
                               const std::vector<int32_t>& types, uint8_t direction);
  // Array i: element type from item i, first element at address i, counts[i]
  // elements; a stored count that differs from counts[i] is refused.
  virtual void TransferArrays(const std::vector<TTaggedValue>& items, const std::vector<void*>& addresses,
                              const std::vector<int32_t>& counts, uint8_t direction);
  virtual void TransferArraysEx(const std::vector<TTaggedValue>& items, const std::vector<void*>& addresses,
                                const std::vector<int32_t>& types, const std::vector<int32_t>& counts,
                                uint8_t direction);
  // sizes[i] raw bytes at blocks[i], without count or tag.
  virtual void TransferBlocks(const std::vector<void*>& blocks, const std::vector<int32_t>& sizes, uint8_t direction);
  virtual void WriteObject(TObject* object);
  // A new object (the caller's), one read before (with the object list), or
  // null for a missing object.
  virtual TObject* ReadObject();
  // The object with the caller's procedure for its own class: its class
  // name, then what proc writes, then the registered ancestors. The class
  // must be registered, as its registration is where its name and
  // ancestry come from.
  virtual void WriteObjectWith(TObject* object, TObjTransferProc transferProc, int32_t version);
  // Into an existing object, after the caller has read the class name.
  virtual void ReadObjectWith(TObject* object, TObjTransferProc transferProc, int32_t& version);
  // Writer and reader must flush at the same points of the stream.
  virtual void FlushObjectList();
  // The hook for a stream header; the base transfers nothing.
  virtual void DoHeaderTransfer();

  // What the reads of this stream may allocate in all, in bytes: each text
  // and each variant array is charged what its elements take in memory
  // before it is made, and one beyond the budget raises
  // EObjStreamBudgetExceeded. ObjStreamMaxCount unless set.
  void SetDecodeBudget(int64_t bytes) { FDecodeBudget = bytes; }
  int64_t DecodeBudget() const { return FDecodeBudget; }
  int64_t DecodedBytes() const { return FDecoded; }

  // Exactly count bytes, else TObjStreamException.
  void ReadFixed(void* buffer, int32_t count);
  void TransferItem(const TTaggedValue& item, void* address, uint8_t direction);
  void TransferItemEx(const TTaggedValue& item, void* address, uint8_t direction, int32_t type);
  void WriteVariant(const Variant& value);
  void ReadVariant(Variant& value);

  static const TObjStreamRegistration* GetRegistrationFor(TClass cls);

  bool HeaderTransferred() const { return FHeaderTransferred; }
  TObjStreamOptions Options() const { return FOptions; }
  // The objects written or read in full so far; null without the option.
  const std::vector<TObject*>* ObjectList() const { return FObjectList.get(); }

  TObjCreatedEvent OnObjectCreated;

private:
  class TNesting;

  void WriteInt32(int32_t value);
  int32_t ReadInt32();
  void WriteName(const std::string& name);
  void WriteCounted(const char* text, int64_t count);
  // A 32-bit count read and checked: not negative and at least
  // count * unitBytes bytes left; what names it in the message.
  int32_t ReadCount(int64_t unitBytes, const char* what);
  // Takes bytes from the decoding budget, or raises.
  void Charge(int64_t bytes);
  std::string ReadCountedText();
  char* ReadPChar();
  void WriteAncestors(TObject* object, TClass cls, bool continueWalk);
  void ReadAncestors(TObject* object, TClass cls, bool continueWalk, int32_t& version);
  void WriteVariantValue(const Variant& value, int32_t depth);
  Variant ReadVariantValue(int32_t depth);
  void WriteScalar(const Variant& value, TVarType type);
  Variant ReadScalar(TVarType type);

  bool FHeaderTransferred = false;
  TObjStreamOptions FOptions;
  std::unique_ptr<std::vector<TObject*>> FObjectList;
  int32_t FDepth = 0;
  int64_t FDecodeBudget = ObjStreamMaxCount;
  int64_t FDecoded = 0;
};

// Unit end: drops the class registry.
void SuperStream_Finalization();

QUORB_END_API
