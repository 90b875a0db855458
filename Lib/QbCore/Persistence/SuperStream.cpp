/*
 * Turns typed values, object graphs and variants into a little-endian byte stream and back, and
 * limits what a stream being read can make the program allocate. TStreamAdapter passes raw I/O to
 * a wrapped TStream. TObjStream adds reads that fail on short data, counted texts, and transfer
 * methods driven by a direction flag, so one call list can either write or read. An object goes
 * out as a class name found in a global registry, then, for each registered class from its own up
 * through its parents, a version number and whatever that class's transfer procedure writes. With
 * osObjectList, an object already seen goes out as an index into a shared list. Counts read from
 * the stream are checked against the bytes left and a fixed maximum, decoded sizes are charged
 * against FDecodeBudget, and TNesting and a depth argument limit nesting.
 */
#include "SuperStream.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ByteOrder.h"
#include "DateTime.h"
#include "Filer.h"
#include "Format.h"
#include "SysUtils.h"

namespace {

// These texts become the messages of TObjStreamException or EAssertionFailed. Those that contain %
// are filled in by Format.
const char* const SFixedReadFailed = "Fixed read failed -- incorrect number of bytes read.";
const char* const SWriteUnregistered = "Trying to write unregistered class (%s).";
const char* const SReadUnregistered = "Cannot read - unregistered class (%s).";
const char* const SRawPointers = "Can't stream raw pointers.";
const char* const SClassObjects = "Can't write class objects.";
const char* const SPWideChar = "Pointers to wide char not supported yet.";
const char* const SInterface = "Interface not supported yet.";
const char* const SVariantArray = "Variant not supported yet.";
const char* const SWideStringArray = "Wide string not supported yet.";
const char* const SReadPointers = "Can't read in pointers.";
const char* const SReadClasses = "Can't read in class objects.";
const char* const SReadPWideChar = "Can't read in pointers to wide char.";
const char* const SReadInterfaces = "Can't read in interfaces.";
const char* const SReadWideStrings = "Can't read in wide strings.";
const char* const SCountDiffers = "object count differs from expected.";
const char* const SMultiDimVariant = "Multi dimensional variant array not supported yet.";
const char* const SVariantKind = "This kind of variant not supported yet.";
const char* const SItemsAssert =
    "The number of addresses must match the number of items (Lib\\QbCore\\SuperStream, line 1309)";
const char* const SItemsExAssert = "Number of addresses must match number of items (Lib\\QbCore\\SuperStream, line 1774)";
// The item types that neither an item nor an array is ever written as.
[[noreturn]] void RefuseToWrite(int32_t type) {
  switch (type) {
    case ttPointer: throw TObjStreamException(SRawPointers);
    case ttClass: throw TObjStreamException(SClassObjects);
    case ttPWideChar: throw TObjStreamException(SPWideChar);
    default: throw TObjStreamException(SInterface);
  }
}

// Bounds of our own: what the stream may ask for, and programming errors
// that would otherwise touch memory that is not there.
const char* const SNegativeCount = "Negative %s count %d at byte %d of the object stream.";
const char* const SOverBudget = "Decoding the object stream would take more than its budget of %d bytes.";
const char* const SCountTooLarge = "The %s count %d at byte %d exceeds the %d bytes left in the object stream.";
const char* const SBadBounds = "Invalid variant array bounds %d..%d at byte %d of the object stream.";
const char* const SNestedTooDeep = "Objects or variant arrays nested deeper than %d levels in the object stream.";
const char* const SNotCreatable = "Cannot create an instance of class %s.";
const char* const SNameTooLong = "Class name %s is longer than 255 characters.";
const char* const SListsTooShort = "Fewer addresses, counts or sizes than items in an object stream transfer.";
const char* const SNoValue = "No value or address given for an item of type %d.";
const char* const STextTooLong = "A text of %d characters is too long for the object stream.";
const char* const SVariantValue = "Invalid variant value in the object stream: %s";
const char* const SInvalidDate = "'%s' is not a valid date in the object stream.";

// The date's text: fixed fields down to milliseconds, the same under every
// regional setting.
const char* const kDatePicture = "yyyy-mm-dd hh:nn:ss.zzz";

// Created by the first registration and deleted by UnRegisterAllObjStreamClasses. While it is
// null, every lookup finds nothing. Lookups scan in registration order, so with duplicates the
// first entry wins.
std::vector<TObjStreamRegistration>* gRegistry = nullptr;

// Needs an exact class match. An object of an unregistered subclass is therefore not found, even
// when a parent class is registered.
const TObjStreamRegistration* RegistrationOfObject(const TObject& object) {
  if (gRegistry)
    for (const TObjStreamRegistration& r : *gRegistry)
      if (IsExactly(object, r.Class)) return &r;
  return nullptr;
}

// Compares names with std::string ==, so the name read from a stream must match the registered
// class name exactly, case included.
const TObjStreamRegistration* RegistrationByName(const std::string& name) {
  if (gRegistry)
    for (const TObjStreamRegistration& r : *gRegistry)
      if (name == r.Class->ClassName) return &r;
  return nullptr;
}

// Used wherever the caller's address is written through or copied from. A null address raises
// SNoValue with the type number in place of a null access.
template <class T>
T* Target(void* address, int32_t type) {
  if (!address) throw TObjStreamException(Format(SNoValue, {type}));
  return static_cast<T*>(address);
}

// The write side's check for values the item refers to by pointer: extended, short string,
// currency, variant and wide string.
template <class T>
const T& Value(const T* reference, int32_t type) {
  if (!reference) throw TObjStreamException(Format(SNoValue, {type}));
  return *reference;
}

// %n stores how many characters were used, and requiring it to equal the text's length rejects any
// trailing characters. The field widths cap each number's digits.
bool ParseInvariantDate(const std::string& text, TDateTime& value) {
  int year, month, day, hour, minute, second, msec, end = -1;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d%n", &year, &month, &day, &hour, &minute, &second,
                  &msec, &end) != 7 ||
      end != static_cast<int>(text.size()))
    return false;
  TDateTime date, time;
  // Negative fields are refused before the casts to uint16_t, which would otherwise turn them into
  // large values. TryEncodeDate and TryEncodeTime then reject fields out of range, such as month
  // 13 or minute 60.
  if (year < 1 || month < 1 || day < 1 || hour < 0 || minute < 0 || second < 0 || msec < 0) return false;
  if (!TryEncodeDate(static_cast<uint16_t>(year), static_cast<uint16_t>(month), static_cast<uint16_t>(day), date) ||
      !TryEncodeTime(static_cast<uint16_t>(hour), static_cast<uint16_t>(minute), static_cast<uint16_t>(second),
                     static_cast<uint16_t>(msec), time))
    return false;
  // Before the epoch the time of day counts away from zero, as the
  // platform's dates do.
  value = date < 0 ? date - time : date + time;
  return true;
}

// The fewest bytes one element of a variant array of this type takes.
int64_t VariantElementBytes(TVarType type) {
  switch (type) {
    case varByte:
    case varBoolean:
      return 1;
    case varSingle:
    case varDouble:
      return 10;
    case varCurrency:
      return 8;
    case varSmallint:
    case varInteger:
    case varError:
    case varDate:
    case varOleStr:
    case varVariant:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

// Counts the levels of objects and variant arrays, and refuses one too many.
class TObjStream::TNesting {
public:
  // The check comes before the increment. A constructor that throws never runs the destructor, so
  // the depth count stays balanced.
  explicit TNesting(TObjStream& stream) : FStream(stream) {
    if (FStream.FDepth >= ObjStreamMaxNesting)
      throw TObjStreamException(Format(SNestedTooDeep, {ObjStreamMaxNesting}));
    ++FStream.FDepth;
  }
  // Runs during unwinding too, so a failed nested read or write still restores the depth.
  ~TNesting() { --FStream.FDepth; }
  TNesting(const TNesting&) = delete;
  TNesting& operator=(const TNesting&) = delete;

private:
  TObjStream& FStream;
};

// --- Class registry ---------------------------------------------------------

void RegisterObjStreamClass(TClass cls, TObjTransferProc transferProc, int32_t version) {
  // Appends without checking for duplicates, and lookups take the first match.
  if (!gRegistry) gRegistry = new std::vector<TObjStreamRegistration>;
  gRegistry->push_back({cls, transferProc, version});
}

// Deletes every registration at once. Streams then can neither write nor read any object until
// classes are registered again.
void UnRegisterAllObjStreamClasses() {
  delete gRegistry;
  gRegistry = nullptr;
}

void SuperStream_Finalization() { UnRegisterAllObjStreamClasses(); }

// --- TStreamAdapter -----------------------------------------------------------

TStreamAdapter::TStreamAdapter(TStream* stream, bool ownsStream) : FStream(stream), FOwnsStream(ownsStream) {}

// The wrapped stream is deleted only when ownership was passed in.
TStreamAdapter::~TStreamAdapter() {
  if (FOwnsStream) delete FStream;
}

// This and the following methods forward straight to the wrapped stream and return its results
// unchanged.
void TStreamAdapter::SetSize(int64_t newSize) { FStream->SetSize(newSize); }

void TStreamAdapter::Reserve(int64_t bytes) { FStream->Reserve(bytes); }

int32_t TStreamAdapter::Read(void* buffer, int32_t count) { return FStream->Read(buffer, count); }

int32_t TStreamAdapter::Write(const void* buffer, int32_t count) { return FStream->Write(buffer, count); }

int64_t TStreamAdapter::Seek(int64_t offset, TSeekOrigin origin) { return FStream->Seek(offset, origin); }

// --- TObjStream: basics -----------------------------------------------------------

TObjStream::TObjStream(TStream* stream, bool ownsStream, TObjStreamOptions options)
    : TStreamAdapter(stream, ownsStream), FOptions(options) {
  // Whether the list exists decides how objects are encoded: as a 4-byte index plus the object, or
  // as a name-length byte. Writer and reader must therefore be built with the same options.
  if (FOptions & osObjectList) FObjectList = std::make_unique<std::vector<TObject*>>();
}

TObjStream::~TObjStream() = default;

// Needs exact TClass equality. The ancestor walks use it to decide which levels of a hierarchy
// have data in the stream.
const TObjStreamRegistration* TObjStream::GetRegistrationFor(TClass cls) {
  if (gRegistry)
    for (const TObjStreamRegistration& r : *gRegistry)
      if (r.Class == cls) return &r;
  return nullptr;
}

// Only sets FHeaderTransferred. Each transfer entry point calls it before touching data.
void TObjStream::DoHeaderTransfer() { FHeaderTransferred = true; }

// After a flush, indices start again at 0. Reader and writer must flush at matching points, or the
// indices will refer to different objects.
void TObjStream::FlushObjectList() {
  if (FObjectList) FObjectList->clear();
}

// Loops because Read may return fewer bytes than asked. A result of zero or less is taken as the
// end of data. Any shortfall raises, so callers never see a partly filled buffer. A count of 0
// does nothing.
void TObjStream::ReadFixed(void* buffer, int32_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const int32_t n = Read(p + done, count - done);
    if (n <= 0) break;
    done += n;
  }
  if (done != count) throw TObjStreamException(SFixedReadFailed);
}

// Stored little-endian through StoreLE32, so the bytes are the same on any host.
void TObjStream::WriteInt32(int32_t value) {
  uint8_t bytes[4];
  StoreLE32(bytes, static_cast<uint32_t>(value));
  WriteBuffer(bytes, 4);
}

int32_t TObjStream::ReadInt32() {
  uint8_t bytes[4];
  ReadFixed(bytes, 4);
  return static_cast<int32_t>(LoadLE32(bytes));
}

// The length goes in one byte, so 255 characters is the limit. A length of 0 is what ReadObject
// reads as a null object.
void TObjStream::WriteName(const std::string& name) {
  if (name.size() > 255) throw TObjStreamException(Format(SNameTooLong, {name}));
  const auto length = static_cast<uint8_t>(name.size());
  WriteBuffer(&length, 1);
  WriteBuffer(name.data(), length);
}

// The format is a 4-byte count followed by that many bytes. The check keeps the count within the
// signed 32-bit field.
void TObjStream::WriteCounted(const char* text, int64_t count) {
  if (count > INT32_MAX) throw TObjStreamException(Format(STextTooLong, {count}));
  WriteInt32(static_cast<int32_t>(count));
  WriteBuffer(text, count);
}

// Bounds a count before anything is allocated. The count field's own 4 bytes are taken off what is
// left. For example, with size 100 and the count at 10, 86 bytes are left, so a string count of 90
// raises. count times unitBytes is computed in int64_t and cannot overflow.
int32_t TObjStream::ReadCount(int64_t unitBytes, const char* what) {
  const int64_t at = Position();
  const int32_t count = ReadInt32();
  if (count < 0) throw TObjStreamException(Format(SNegativeCount, {what, count, at}));
  // A stream that cannot tell its size is held to the fixed bound alone.
  const int64_t size = Size();
  const int64_t left = size >= 0 && at >= 0 ? std::max<int64_t>(size - at - 4, 0) : ObjStreamMaxCount;
  const int64_t limit = std::min(left, ObjStreamMaxCount);
  if (count * unitBytes > limit) throw TObjStreamException(Format(SCountTooLarge, {what, count, at, limit}));
  return count;
}

// Compares with what remains instead of adding first, so FDecoded + bytes cannot overflow. The
// charge builds up over every read on this stream, and nothing here resets it.
void TObjStream::Charge(int64_t bytes) {
  if (bytes > FDecodeBudget - FDecoded) throw EObjStreamBudgetExceeded(Format(SOverBudget, {FDecodeBudget}));
  FDecoded += bytes;
}

// The order is bound, then charge, then allocate, so a hostile count is refused before any memory
// is taken.
std::string TObjStream::ReadCountedText() {
  const int32_t count = ReadCount(1, "string");
  Charge(count);
  std::string text(static_cast<std::size_t>(count), '\0');
  ReadFixed(text.data(), count);
  return text;
}

// One extra byte is charged and allocated for the terminator. The result comes from new[], so
// whoever takes it must free it with delete[].
char* TObjStream::ReadPChar() {
  const int32_t count = ReadCount(1, "string");
  Charge(int64_t{count} + 1);
  std::unique_ptr<char[]> text(new char[static_cast<std::size_t>(count) + 1]);
  ReadFixed(text.get(), count);
  text[static_cast<std::size_t>(count)] = '\0';
  return text.release();
}

// --- Items --------------------------------------------------------------------------

void TObjStream::TransferItems(const std::vector<TTaggedValue>& items, const std::vector<void*>& addresses,
                               uint8_t direction) {
  // The same item and address lists serve both directions, so a class's transfer procedure can be
  // one call used for writing and for reading.
  DoHeaderTransfer();
  InternalTransferItems(items, addresses, direction);
}

void TObjStream::InternalTransferItems(const std::vector<TTaggedValue>& items, const std::vector<void*>& addresses,
                                       uint8_t direction) {
  // Every item needs an address, even when writing, where most types ignore it.
  if (items.size() != addresses.size()) throw EAssertionFailed(SItemsAssert);
  for (std::size_t i = 0; i < items.size(); ++i) TransferItem(items[i], addresses[i], direction);
}

void TObjStream::TransferItemsEx(const std::vector<TTaggedValue>& items, const std::vector<void*>& addresses,
                                 const std::vector<int32_t>& types, uint8_t direction) {
  DoHeaderTransfer();
  if (items.size() != addresses.size()) throw EAssertionFailed(SItemsExAssert);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A type of ttNone, or a missing entry, falls back to the item's own VType.
    const int32_t type = i < types.size() && types[i] != ttNone ? types[i] : items[i].VType;
    TransferItemEx(items[i], addresses[i], direction, type);
  }
}

void TObjStream::TransferItem(const TTaggedValue& item, void* address, uint8_t direction) {
  TransferItemEx(item, address, direction, item.VType);
}

// Writing takes the value from the item itself, or, for the raw types, from address. Reading
// writes through address, except for variants, which are read into item.VVariant. Unknown types
// neither write nor read anything, so they add no bytes to the stream.
void TObjStream::TransferItemEx(const TTaggedValue& item, void* address, uint8_t direction, int32_t type) {
  uint8_t bytes[10];
  if (direction == QbTransferWrite) {
    switch (type) {
      case ttInteger:
        WriteInt32(item.VInteger);
        break;
      case ttBoolean:
        // A boolean is one byte, 0 or 1. Reading treats any nonzero byte as true.
        bytes[0] = item.VBoolean ? 1 : 0;
        WriteBuffer(bytes, 1);
        break;
      case ttChar:
        WriteBuffer(&item.VChar, 1);
        break;
      case ttExtended:
        ExtendedToBytes(Value(item.VExtended, type), bytes);
        WriteBuffer(bytes, 10);
        break;
      // A length byte, then that many characters.
      case ttString: {
        const ShortString& s = Value(item.VString, type);
        WriteBuffer(&s.Length, 1);
        WriteBuffer(s.Chars, s.Length);
        break;
      }
      // A null PChar is written as an empty counted text, and it reads back as an empty allocated
      // string, not as null.
      case ttPChar:
        WriteCounted(item.VPChar, item.VPChar ? static_cast<int64_t>(std::strlen(item.VPChar)) : 0);
        break;
      case ttObject:
        WriteObject(item.VObject);
        break;
      case ttWideChar:
        StoreLE16(bytes, item.VWideChar);
        WriteBuffer(bytes, 2);
        break;
      // A null string pointer is written as a zero count, the same bytes an empty string gives.
      case ttAnsiString:
        if (item.VAnsiString) WriteCounted(item.VAnsiString->data(), static_cast<int64_t>(item.VAnsiString->size()));
        else WriteInt32(0);
        break;
      case ttCurrency:
        StoreLE64(bytes, static_cast<uint64_t>(Value(item.VCurrency, type)));
        WriteBuffer(bytes, 8);
        break;
      case ttVariant:
        WriteVariant(Value(item.VVariant, type));
        break;
      // Each UTF-16 unit becomes two little-endian bytes, and the count is in bytes. The INT32_MAX
      // / 2 check keeps the doubled size within the count field. The reading side refuses wide
      // strings.
      case ttWideString: {
        const std::u16string& w = Value(item.VWideString, type);
        if (w.size() > INT32_MAX / 2) throw TObjStreamException(Format(STextTooLong, {w.size()}));
        std::string data(w.size() * 2, '\0');
        for (std::size_t i = 0; i < w.size(); ++i) StoreLE16(&data[2 * i], w[i]);
        WriteCounted(data.data(), static_cast<int64_t>(data.size()));
        break;
      }
      case ttPointer:
      case ttClass:
      case ttPWideChar:
      case ttInterface:
        RefuseToWrite(type);
      // The 4 bytes at address are copied as they are, then stored little-endian, so the value
      // must be meaningful as a 32-bit integer.
      case ttRaw4: {
        uint32_t v;
        std::memcpy(&v, Target<const void>(address, type), 4);
        StoreLE32(bytes, v);
        WriteBuffer(bytes, 4);
        break;
      }
      case ttRaw8: {
        uint64_t v;
        std::memcpy(&v, Target<const void>(address, type), 8);
        StoreLE64(bytes, v);
        WriteBuffer(bytes, 8);
        break;
      }
      default:
        break;
    }
    return;
  }
  switch (type) {
    case ttInteger:
      *Target<int32_t>(address, type) = ReadInt32();
      break;
    case ttBoolean:
      ReadFixed(bytes, 1);
      *Target<bool>(address, type) = bytes[0] != 0;
      break;
    case ttChar:
      ReadFixed(Target<char>(address, type), 1);
      break;
    case ttExtended:
      ReadFixed(bytes, 10);
      *Target<long double>(address, type) = BytesToExtended(bytes);
      break;
    case ttString: {
      ShortString* s = Target<ShortString>(address, type);
      ReadFixed(&s->Length, 1);
      // Reads exactly as many characters as the length byte says, at most 255.
      ReadFixed(s->Chars, s->Length);
      break;
    }
    case ttPChar: {
      char** target = Target<char*>(address, type);
      *target = ReadPChar();
      break;
    }
    case ttObject: {
      TObject** target = Target<TObject*>(address, type);
      *target = ReadObject();
      break;
    }
    case ttWideChar:
      ReadFixed(bytes, 2);
      *Target<char16_t>(address, type) = LoadLE16(bytes);
      break;
    case ttAnsiString: {
      std::string* target = Target<std::string>(address, type);
      *target = ReadCountedText();
      break;
    }
    case ttCurrency:
      ReadFixed(bytes, 8);
      *Target<Currency>(address, type) = static_cast<Currency>(LoadLE64(bytes));
      break;
    // The target is the variant the item points to; address is not used.
    case ttVariant:
      if (!item.VVariant) throw TObjStreamException(Format(SNoValue, {type}));
      ReadVariant(*item.VVariant);
      break;
    case ttPointer:
      throw TObjStreamException(SReadPointers);
    case ttClass:
      throw TObjStreamException(SReadClasses);
    case ttPWideChar:
      throw TObjStreamException(SReadPWideChar);
    case ttInterface:
      throw TObjStreamException(SReadInterfaces);
    case ttWideString:
      throw TObjStreamException(SReadWideStrings);
    case ttRaw4: {
      void* target = Target<void>(address, type);
      ReadFixed(bytes, 4);
      const uint32_t v = LoadLE32(bytes);
      std::memcpy(target, &v, 4);
      break;
    }
    case ttRaw8: {
      void* target = Target<void>(address, type);
      ReadFixed(bytes, 8);
      const uint64_t v = LoadLE64(bytes);
      std::memcpy(target, &v, 8);
      break;
    }
    default:
      break;
  }
}

// --- Arrays and blocks ---------------------------------------------------------------

void TObjStream::TransferArrays(const std::vector<TTaggedValue>& items, const std::vector<void*>& addresses,
                                const std::vector<int32_t>& counts, uint8_t direction) {
  // The single ttNone means every array falls back to its item's VType.
  TransferArraysEx(items, addresses, {ttNone}, counts, direction);
}

void TObjStream::TransferArraysEx(const std::vector<TTaggedValue>& items, const std::vector<void*>& addresses,
                                  const std::vector<int32_t>& types, const std::vector<int32_t>& counts,
                                  uint8_t direction) {
  DoHeaderTransfer();
  // Short lists are refused before any bytes are written or read.
  if (addresses.size() < items.size() || counts.size() < items.size()) throw TObjStreamException(SListsTooShort);
  const bool writing = direction == QbTransferWrite;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const int32_t type = i < types.size() && types[i] != ttNone ? types[i] : items[i].VType;
    const int32_t count = counts[i];
    // When reading, the stored count must equal the caller's count. The caller decides every
    // array's length, and the stream can only confirm it.
    if (writing) WriteInt32(count);
    else if (ReadInt32() != count) throw TObjStreamException(SCountDiffers);
    // A negative count moves no elements, though it is still written and compared.
    const auto n = static_cast<std::size_t>(std::max(count, 0));
    // The address is needed only when there are elements to move.
    void* base = n > 0 ? Target<void>(addresses[i], type) : nullptr;

    // Fixed-size elements go as one block of little-endian values.
    std::size_t width = 0;
    switch (type) {
      case ttInteger:
      case ttRaw4:
        width = 4;
        break;
      case ttBoolean:
      case ttChar:
        width = 1;
        break;
      case ttExtended:
        width = 10;
        break;
      case ttWideChar:
        width = 2;
        break;
      case ttCurrency:
      case ttRaw8:
        width = 8;
        break;
      default:
        break;
    }
    if (width > 0) {
      // All elements move as one buffer and one write or read. For example, 3 integers take 12
      // bytes. Writing fills the buffer from memory, and reading fills memory from the buffer.
      std::vector<uint8_t> block(n * width);
      if (!writing) ReadFixed(block.data(), static_cast<int32_t>(block.size()));
      for (std::size_t k = 0; k < n; ++k) {
        uint8_t* b = &block[k * width];
        switch (type) {
          case ttInteger:
          case ttRaw4:
            if (writing) StoreLE32(b, static_cast<uint32_t*>(base)[k]);
            else static_cast<uint32_t*>(base)[k] = LoadLE32(b);
            break;
          case ttBoolean:
            if (writing) b[0] = static_cast<bool*>(base)[k] ? 1 : 0;
            else static_cast<bool*>(base)[k] = b[0] != 0;
            break;
          case ttChar:
            if (writing) b[0] = static_cast<uint8_t>(static_cast<char*>(base)[k]);
            else static_cast<char*>(base)[k] = static_cast<char>(b[0]);
            break;
          case ttExtended:
            if (writing) ExtendedToBytes(static_cast<long double*>(base)[k], b);
            else static_cast<long double*>(base)[k] = BytesToExtended(b);
            break;
          case ttWideChar:
            if (writing) StoreLE16(b, static_cast<char16_t*>(base)[k]);
            else static_cast<char16_t*>(base)[k] = LoadLE16(b);
            break;
          // Reached only by ttCurrency and ttRaw8, the two 8-byte types.
          default:
            if (writing) StoreLE64(b, static_cast<uint64_t*>(base)[k]);
            else static_cast<uint64_t*>(base)[k] = LoadLE64(b);
            break;
        }
      }
      if (writing) WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
      continue;
    }

    // Variable-size elements move one at a time, each in the same form TransferItemEx gives it.
    switch (type) {
      case ttString:
        for (std::size_t k = 0; k < n; ++k) {
          ShortString& s = static_cast<ShortString*>(base)[k];
          if (writing) {
            WriteBuffer(&s.Length, 1);
            WriteBuffer(s.Chars, s.Length);
          } else {
            ReadFixed(&s.Length, 1);
            ReadFixed(s.Chars, s.Length);
          }
        }
        break;
      case ttPChar:
        for (std::size_t k = 0; k < n; ++k) {
          char*& s = static_cast<char**>(base)[k];
          if (writing) WriteCounted(s, s ? static_cast<int64_t>(std::strlen(s)) : 0);
          else s = ReadPChar();
        }
        break;
      case ttObject:
        for (std::size_t k = 0; k < n; ++k) {
          TObject*& o = static_cast<TObject**>(base)[k];
          if (writing) WriteObject(o);
          else o = ReadObject();
        }
        break;
      case ttAnsiString:
        for (std::size_t k = 0; k < n; ++k) {
          std::string& s = static_cast<std::string*>(base)[k];
          if (writing) WriteCounted(s.data(), static_cast<int64_t>(s.size()));
          else s = ReadCountedText();
        }
        break;
      case ttPointer:
      case ttClass:
      case ttPWideChar:
      case ttInterface:
        // Also raises on reading, because these element types are never moved either way.
        RefuseToWrite(type);
      case ttVariant:
        throw TObjStreamException(SVariantArray);
      case ttWideString:
        throw TObjStreamException(SWideStringArray);
      default:
        break;
    }
  }
}

// Plain bytes with no count and no byte-order conversion, so both sides must agree on every size.
// Sizes of zero or less are skipped. ttRaw4 only supplies the type number for the null-address
// message.
void TObjStream::TransferBlocks(const std::vector<void*>& blocks, const std::vector<int32_t>& sizes,
                                uint8_t direction) {
  DoHeaderTransfer();
  if (sizes.size() < blocks.size()) throw TObjStreamException(SListsTooShort);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (sizes[i] <= 0) continue;
    if (direction == QbTransferWrite) WriteBuffer(Target<void>(blocks[i], ttRaw4), sizes[i]);
    else ReadFixed(Target<void>(blocks[i], ttRaw4), sizes[i]);
  }
}

// --- Objects ------------------------------------------------------------------------------

void TObjStream::WriteAncestors(TObject* object, TClass cls, bool continueWalk) {
  // Walks from cls up through its parents. Unregistered levels write nothing. Each registered
  // level writes its version, then its procedure's data. A procedure can set continueWalk to false
  // to stop the walk at its own level, and the flag is set back to true before each call.
  for (; cls && continueWalk; cls = cls->ClassParent) {
    const TObjStreamRegistration* r = GetRegistrationFor(cls);
    if (!r) continue;
    WriteInt32(r->Version);
    continueWalk = true;
    if (r->TransferProc) r->TransferProc(object, *this, QbTransferWrite, r->Version, continueWalk);
  }
}

// Mirrors WriteAncestors. version ends as the last version read, and a procedure that sets
// continueWalk to false stops the reading.
void TObjStream::ReadAncestors(TObject* object, TClass cls, bool continueWalk, int32_t& version) {
  for (; cls && continueWalk; cls = cls->ClassParent) {
    const TObjStreamRegistration* r = GetRegistrationFor(cls);
    if (!r) continue;
    version = ReadInt32();
    continueWalk = true;
    if (r->TransferProc) r->TransferProc(object, *this, QbTransferRead, version, continueWalk);
  }
}

// A null object is written as INT32_MAX with a list, or as a zero length byte without one. With a
// list, an object seen before goes out as its index alone. A new object goes out as -1 and is
// listed before its data, so a reference back to it from inside its own data is written as an
// index.
void TObjStream::WriteObject(TObject* object) {
  if (!object) {
    if (FObjectList) {
      WriteInt32(INT32_MAX);
    } else {
      const uint8_t empty = 0;
      WriteBuffer(&empty, 1);
    }
    return;
  }
  // Counts every non-null object, back-references included, against the nesting limit.
  TNesting nesting(*this);
  if (FObjectList) {
    const auto it = std::find(FObjectList->begin(), FObjectList->end(), object);
    const int32_t index = it == FObjectList->end() ? -1 : static_cast<int32_t>(it - FObjectList->begin());
    WriteInt32(index);
    if (index >= 0) return;
    FObjectList->push_back(object);
  }
  const TObjStreamRegistration* own = RegistrationOfObject(*object);
  if (!own) throw TObjStreamException(Format(SWriteUnregistered, {ClassNameOf(*object)}));
  WriteName(own->Class->ClassName);
  WriteAncestors(object, own->Class, true);
}

// With a list, INT32_MAX means null and an index within the list returns the object already read.
// Any other index, such as the writer's -1, means a full object follows.
TObject* TObjStream::ReadObject() {
  DoHeaderTransfer();
  if (FObjectList) {
    const int32_t index = ReadInt32();
    if (index == INT32_MAX) return nullptr;
    if (index >= 0 && index < static_cast<int32_t>(FObjectList->size()))
      return (*FObjectList)[static_cast<std::size_t>(index)];
  }
  uint8_t length;
  ReadFixed(&length, 1);
  if (length == 0) return nullptr;
  std::string name(length, '\0');
  ReadFixed(name.data(), length);
  const TObjStreamRegistration* r = RegistrationByName(name);
  // A descendant of the general exception, so that hostile input always
  // reads as the object stream's own error.
  if (!r) throw TObjStreamException(Format(SReadUnregistered, {name}));
  // A class registered without a way to create instances cannot be read.
  if (!r->Class->NewInstance) throw TObjStreamException(Format(SNotCreatable, {name}));
  TNesting nesting(*this);
  // Deletes the half-read object if anything below throws.
  std::unique_ptr<TObject> object(r->Class->NewInstance());
  // A failed read takes back what it added to the list, so that no index
  // refers to an object that the failure destroyed.
  const std::size_t listed = FObjectList ? FObjectList->size() : 0;
  // Listed before its data, so references back to it from inside its own data resolve.
  if (FObjectList) FObjectList->push_back(object.get());
  try {
    // The own class's version is read first, so OnObjectCreated receives it before any data is
    // transferred.
    int32_t version = ReadInt32();
    bool continueWalk = true;
    if (OnObjectCreated) OnObjectCreated(object.get(), *this, version);
    // The own class's procedure runs first, then the walk starts at the parent. This is the same
    // order WriteAncestors uses, starting at the object's own class.
    if (r->TransferProc) r->TransferProc(object.get(), *this, QbTransferRead, version, continueWalk);
    ReadAncestors(object.get(), r->Class->ClassParent, continueWalk, version);
  } catch (...) {
    if (FObjectList) FObjectList->resize(listed);
    throw;
  }
  return object.release();
}

// Always writes the full form, with no list index and no null marker. Instead of the registered
// procedure, the given procedure writes the object's own level, and no version number is written
// for that level. Registered parents then follow with their versions.
void TObjStream::WriteObjectWith(TObject* object, TObjTransferProc transferProc, int32_t version) {
  TNesting nesting(*this);
  const TObjStreamRegistration* own = object ? RegistrationOfObject(*object) : nullptr;
  if (!own) throw TObjStreamException(Format(SWriteUnregistered, {object ? ClassNameOf(*object) : "nil"}));
  WriteName(own->Class->ClassName);
  bool continueWalk = true;
  if (transferProc) transferProc(object, *this, QbTransferWrite, version, continueWalk);
  WriteAncestors(object, own->Class->ClassParent, continueWalk);
}

// Fills an object the caller already has. The given procedure reads the object's own level with
// the caller's version, then registered parents read theirs into version.
void TObjStream::ReadObjectWith(TObject* object, TObjTransferProc transferProc, int32_t& version) {
  TNesting nesting(*this);
  const TObjStreamRegistration* own = object ? RegistrationOfObject(*object) : nullptr;
  if (!own) throw TObjStreamException(Format(SReadUnregistered, {object ? ClassNameOf(*object) : "nil"}));
  bool continueWalk = true;
  if (transferProc) transferProc(object, *this, QbTransferRead, version, continueWalk);
  ReadAncestors(object, own->Class->ClassParent, continueWalk, version);
}

// --- Variants ------------------------------------------------------------------------------

void TObjStream::WriteVariant(const Variant& value) { WriteVariantValue(value, 0); }

// Errors from the variant library are turned into TObjStreamException, so callers handle a single
// exception type for bad stream data.
void TObjStream::ReadVariant(Variant& value) {
  try {
    value = ReadVariantValue(0);
  } catch (const EVariantError& e) {
    throw TObjStreamException(Format(SVariantValue, {e.Message()}));
  } catch (const EConvertError& e) {
    throw TObjStreamException(Format(SVariantValue, {e.Message()}));
  }
}

// Everything after the type word. Smallint and byte values widen to 4 bytes, and single and double
// both become 10-byte extended values. A date goes out as text in kDatePicture form, a boolean as
// one byte, and empty or null as nothing at all.
void TObjStream::WriteScalar(const Variant& value, TVarType type) {
  uint8_t bytes[10];
  switch (type) {
    case varEmpty:
    case varNull:
      break;
    case varSmallint:
    case varInteger:
    case varByte:
      WriteInt32(value.AsInteger());
      break;
    case varError:
      WriteInt32(value.ErrorCode());
      break;
    case varSingle:
    case varDouble:
      ExtendedToBytes(value.AsDouble(), bytes);
      WriteBuffer(bytes, 10);
      break;
    case varCurrency:
      StoreLE64(bytes, static_cast<uint64_t>(value.AsCurrency()));
      WriteBuffer(bytes, 8);
      break;
    case varDate: {
      const std::string text = FormatDateTime(kDatePicture, value.AsDate());
      WriteCounted(text.data(), static_cast<int64_t>(text.size()));
      break;
    }
    case varOleStr:
    case varString: {
      // A text of its own type goes out as it is: values may be megabytes.
      if (value.VarType() == type) {
        WriteCounted(value.Text().data(), static_cast<int64_t>(value.Text().size()));
        break;
      }
      const std::string text = value.AsString();
      WriteCounted(text.data(), static_cast<int64_t>(text.size()));
      break;
    }
    case varBoolean:
      bytes[0] = value.AsBoolean() ? 1 : 0;
      WriteBuffer(bytes, 1);
      break;
    default:
      throw TObjStreamException(SVariantKind);
  }
}

// Mirrors WriteScalar: each type reads exactly the bytes WriteScalar gives it, then converts back
// to its own variant type.
Variant TObjStream::ReadScalar(TVarType type) {
  uint8_t bytes[10];
  switch (type) {
    case varEmpty:
      return Variant();
    case varNull:
      return Variant::Null();
    case varSmallint:
      return Variant(ReadInt32()).AsType(varSmallint);
    case varInteger:
      return Variant(ReadInt32());
    case varError:
      return Variant::FromError(ReadInt32());
    case varByte:
      return Variant(ReadInt32()).AsType(varByte);
    case varSingle:
    case varDouble: {
      ReadFixed(bytes, 10);
      const long double v = BytesToExtended(bytes);
      // A finite extended value too large for a double is refused instead of turning into
      // infinity. Infinities and NaN pass through unchanged.
      if (std::isfinite(v) && std::fabs(v) > DBL_MAX)
        throw TObjStreamException(Format(SVariantValue, {FloatToStr(v)}));
      return Variant(static_cast<double>(v)).AsType(type);
    }
    case varCurrency:
      ReadFixed(bytes, 8);
      return Variant::FromCurrency(static_cast<Currency>(LoadLE64(bytes)));
    case varDate: {
      const std::string text = ReadCountedText();
      TDateTime date;
      // Texts in the regional form are still understood.
      if (!ParseInvariantDate(text, date) && !TryStrToDateTime(text, date))
        throw TObjStreamException(Format(SInvalidDate, {text}));
      return Variant::FromDate(date);
    }
    case varOleStr:
      return Variant::FromOleStr(ReadCountedText());
    case varString:
      return Variant(ReadCountedText());
    case varBoolean:
      ReadFixed(bytes, 1);
      return Variant(bytes[0] != 0);
    default:
      // The type number is added to the message.
      throw TObjStreamException(std::string(SVariantKind) + " " + IntToStr(type));
  }
}

// The type word, array flag included, comes first. An array then writes its low and high bounds
// and its elements. A byte array goes as one raw block. Variant elements recurse with depth + 1,
// and other elements are written as scalars of the element type with no type word of their own.
void TObjStream::WriteVariantValue(const Variant& value, int32_t depth) {
  const TVarType type = value.VarType();
  WriteInt32(type);
  if (!value.IsArray()) {
    WriteScalar(value, type);
    return;
  }
  // Only arrays go deeper, so depth is checked for arrays alone.
  if (depth >= ObjStreamMaxNesting) throw TObjStreamException(Format(SNestedTooDeep, {ObjStreamMaxNesting}));
  if (value.DimCount() > 1) throw TObjStreamException(SMultiDimVariant);
  const int32_t low = value.LowBound(1);
  const int32_t high = value.HighBound(1);
  WriteInt32(low);
  WriteInt32(high);
  // Removes the array flag, leaving the element type.
  const TVarType elemType = type & varTypeMask;
  if (elemType == varByte) {
    // Unlocked on both the normal and the failing path, so a failed write does not leave the array
    // locked.
    const void* data = value.Lock();
    try {
      WriteBuffer(data, value.ElementCount());
    } catch (...) {
      value.Unlock();
      throw;
    }
    value.Unlock();
    return;
  }
  // The index is int64_t, so a high bound of INT32_MAX cannot overflow the loop.
  for (int64_t i = low; i <= high; ++i) {
    const Variant& element = value.Item(static_cast<int32_t>(i));
    if (elemType == varVariant) WriteVariantValue(element, depth + 1);
    else WriteScalar(element, elemType);
  }
}

// A word without the array flag must fit in 16 bits. An array word may carry only the array flag
// and element-type bits, and its element type must be one VariantElementBytes gives a size for.
Variant TObjStream::ReadVariantValue(int32_t depth) {
  const auto word = static_cast<uint32_t>(ReadInt32());
  if (!(word & varArray)) {
    if (word > 0xFFFF) throw TObjStreamException(std::string(SVariantKind) + " " + UIntToStr(word));
    return ReadScalar(static_cast<TVarType>(word));
  }
  const auto elemType = static_cast<TVarType>(word & varTypeMask);
  const int64_t elemBytes = VariantElementBytes(elemType);
  if ((word & ~uint32_t{varArray | varTypeMask}) != 0 || elemBytes == 0)
    throw TObjStreamException(std::string(SVariantKind) + " " + UIntToStr(word));
  if (depth >= ObjStreamMaxNesting) throw TObjStreamException(Format(SNestedTooDeep, {ObjStreamMaxNesting}));
  const int64_t at = Position();
  const int32_t low = ReadInt32();
  const int32_t high = ReadInt32();
  // Computed in int64_t. Bounds 1..0 give an empty array, and 5..3 give -1, which is refused.
  const int64_t count = static_cast<int64_t>(high) - low + 1;
  if (count < 0) throw TObjStreamException(Format(SBadBounds, {low, high, at}));
  const int64_t size = Size();
  // The two 4-byte bounds are taken off what is left. With size 1000 and the bounds at 100, 892
  // bytes are left, so 300 doubles at 10 bytes each (3000) are refused.
  const int64_t left = size >= 0 && at >= 0 ? std::max<int64_t>(size - at - 8, 0) : ObjStreamMaxCount;
  const int64_t limit = std::min(left, ObjStreamMaxCount);
  if (count * elemBytes > limit)
    throw TObjStreamException(Format(SCountTooLarge, {"variant array element", count, at, limit}));
  // One byte on the wire may stand for a whole variant in memory.
  Charge(count * (elemType == varByte ? 1 : static_cast<int64_t>(sizeof(Variant))));

  // Created only after the bounds, size and budget checks have all passed.
  Variant value = Variant::ArrayCreate(low, high, elemType);
  if (elemType == varByte) {
    void* data = value.Lock();
    try {
      // The count fits in int32_t here, because it passed the check against the bytes left in the
      // stream.
      ReadFixed(data, static_cast<int32_t>(count));
    } catch (...) {
      value.Unlock();
      throw;
    }
    value.Unlock();
    return value;
  }
  // Each element is read as a full variant with its own type word, or as a bare scalar, matching
  // how WriteVariantValue wrote it.
  for (int64_t i = low; i <= high; ++i)
    value.Put(static_cast<int32_t>(i), elemType == varVariant ? ReadVariantValue(depth + 1) : ReadScalar(elemType));
  return value;
}
