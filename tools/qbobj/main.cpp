// qbobj: shows what a stored persistent object holds, and builds one from
// its JSON form.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ComBase.h"
#include "Format.h"
#include "QbErrors.h"
#include "QbUnits.h"
#include "Streams.h"
#include "SysUtils.h"
#include "ToolSupport.h"
#include "uBaseObjects.h"
#include "uError.h"
#include "uFunc.h"
#include "uMixFunc.h"
#include "uObjects.h"
#include "uParams.h"
#include "uRepObj.h"
#include "uVers.h"

namespace {

using namespace tool;


// JSON objects nest deeper than members may only in damaged input.
constexpr int kMaxJsonDepth = 2 * QbMaxMemberNesting + 8;

const char* const kUsage =
    "Usage: qbobj COMMAND FILE|-\n"
    "\n"
    "Commands:\n"
    "  decode FILE|-\n"
    "      Read one object image (as the framework stores parameter trees and\n"
    "      repository descriptors, also the bytes of a variant image) and print it\n"
    "      as JSON:\n"
    "      {\"class\": ..., \"name\": ..., \"kind\": N, \"value\": ..., \"members\": [...]}\n"
    "      \"value\" is the locale-independent text of the value (hex for raw\n"
    "      data) and is left out for TQbParameter and TQbParameters. A descriptor\n"
    "      has \"class\" and its fields as \"members\". A float or date without a\n"
    "      number text (NAN, INF) and a protected value (shown as ***) carry their\n"
    "      stored bytes in hex in \"stored\".\n"
    "  encode FILE|-\n"
    "      Read that JSON and write the object image to standard output.\n"
    "\n"
    "'-' reads standard input. Texts are UTF-8 in JSON; bytes that are not UTF-8\n"
    "appear as \\u00XX, and encode turns every \\u0000-\\u00ff back into that one\n"
    "byte. Options may stand anywhere; '--' ends them.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  damaged or refused input, or an input/output failure\n"
    "  2  wrong usage\n";

// An image or its JSON larger than this is refused rather than read into memory.
constexpr std::size_t kMaxInput = std::size_t{256} << 20;

// --- the descriptors' streams ----------------------------------------------

// How a descriptor's field is stored, and so which member shows it.
enum class TField {
  Integer,     // integer value; TQbIntegerParameter
  String,      // string value (packed GUIDs too, kept as their text); TQbStringParameter
  Boolean,     // Boolean value; TQbBooleanParameter
  RawGuid,     // 16 raw bytes; TQbGuidParameter
  RawByte,     // 1 raw byte; TQbIntegerParameter of 0..255
  StringList,  // list start, string values, list end; TQbParameters of TQbStringParameter members
  Protected,   // string value scrambled under the installation's key; shown as "***"
  Parameters,  // the object image of a TQbParameters list, as it is stored
};

struct TFieldSpec {
  const char* Name;
  TField Type;
};

struct TDescriptorLayout {
  TQbPersistentClass Class;
  std::vector<TFieldSpec> Fields;
};

// The stored fields of the descriptor classes, in stream order.
const std::vector<TDescriptorLayout>& DescriptorLayouts() {
  static const std::vector<TDescriptorLayout> layouts = {
      {&TQbAppModulDescriptor::ClassRec,
       {{"Bitmaps", TField::StringList},
        {"Caption", TField::String},
        {"Description", TField::String},
        {"Hint", TField::String},
        {"ModuleID", TField::RawGuid},
        {"FileName", TField::String},
        {"Visible", TField::Boolean},
        {"ModuleType", TField::RawByte},
        {"Arguments", TField::String},
        {"Shared", TField::Boolean},
        {"Group", TField::String},
        {"Order", TField::Integer}}},
      {&TQbSiteDescriptor::ClassRec,
       {{"Bitmaps", TField::StringList},
        {"Caption", TField::String},
        {"Description", TField::String},
        {"Hint", TField::String},
        {"IsDefault", TField::Boolean},
        {"ServerName", TField::String},
        {"DataPath", TField::String},
        {"Port", TField::Integer}}},
      {&TQbPersistClassDescriptor::ClassRec,
       {{"Version", TField::Integer}, {"PersistClassName", TField::String}, {"EngineID", TField::String}}},
      {&TQbPersistConnectionDescriptor::ClassRec,
       {{"Version", TField::Integer},
        {"ConnectionName", TField::String},
        {"EngineID", TField::String},
        {"Password", TField::Protected},
        {"LoginPrompt", TField::Boolean},
        {"Pooled", TField::Boolean},
        {"DatabaseName", TField::String}}},
      {&TQbPersistSQLClassDescriptor::ClassRec,
       {{"Version", TField::Integer},
        {"PersistClassName", TField::String},
        {"TableName", TField::String},
        {"SelectSQL", TField::String},
        {"UpdateSQL", TField::String},
        {"DeleteSQL", TField::String},
        {"Fields", TField::Parameters},
        {"KeyFields", TField::Parameters}}},
  };
  return layouts;
}

const TDescriptorLayout* FindLayout(TQbPersistentClass cls) {
  for (const TDescriptorLayout& layout : DescriptorLayouts())
    if (layout.Class == cls) return &layout;
  return nullptr;
}

// The class of the member that shows a field.
TQbPersistentClass FieldClass(TField type) {
  switch (type) {
    case TField::Integer:
    case TField::RawByte:
      return &TQbIntegerParameter::ClassRec;
    case TField::String:
    case TField::Protected:
      return &TQbStringParameter::ClassRec;
    case TField::Boolean:
      return &TQbBooleanParameter::ClassRec;
    case TField::RawGuid:
      return &TQbGuidParameter::ClassRec;
    case TField::StringList:
    case TField::Parameters:
      return &TQbParameters::ClassRec;
  }
  return nullptr;
}

// What a protected value shows instead of itself.
constexpr const char* kProtectedText = "***";

// A float or date whose text ("NAN", "INF") cannot give its value back.
bool HasNoNumberText(const TQbParameter& p) {
  if (dynamic_cast<const TQbFloatParameter*>(&p) || dynamic_cast<const TQbDateTimeParameter*>(&p))
    return !std::isfinite(p.GetAsFloat());
  return false;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    hex += kDigits[static_cast<uint8_t>(c) >> 4];
    hex += kDigits[static_cast<uint8_t>(c) & 15];
  }
  return hex;
}

// The value's bytes as the image holds them.
std::string ValueBytes(const TQbParameter& p) {
  std::string bytes(static_cast<std::size_t>(std::max(p.GetDataSize(), 0)), '\0');
  p.GetData(bytes.data(), static_cast<int32_t>(bytes.size()));
  return bytes;
}

// --- decode ----------------------------------------------------------------

// A read-only stream over bytes that another object keeps.
class TViewStream : public TStream {
public:
  explicit TViewStream(const std::string& data) : FData(data) {}
  int32_t Read(void* buffer, int32_t count) override {
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, GetSize() - FPosition));
    if (n > 0) std::memcpy(buffer, FData.data() + FPosition, static_cast<std::size_t>(n));
    FPosition += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : GetSize();
    FPosition = std::max<int64_t>(0, base + offset);
    return FPosition;
  }
  int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }

private:
  const std::string& FData;
  int64_t FPosition = 0;
};

// Prints an image as JSON without building its tree, so that the memory it
// takes stays near the image's size: a first pass reads the whole image the
// way the framework does, without keeping the objects, and notes where each
// parameter's value lies (it follows the members in the image, while JSON
// shows it before them); a second pass prints, reading each value through
// a second reader at the noted place.
class TImageDecoder {
public:
  explicit TImageDecoder(std::string image) : FStream(std::move(image)) {}

  // Reads the whole image; an error names the byte where reading stopped.
  void Check(const std::string& file) {
    TQbReader reader(&FStream, kBufferSize);
    try {
      Object(reader, 0, TRole::Root, 0);
    } catch (const Exception& e) {
      throw TInputError{file + ": " + TrimRight(e.Message()) + " (at byte " + std::to_string(reader.Position()) + ")"};
    }
    const int64_t end = reader.Position();
    if (end != FStream.Size())
      throw TInputError{file + ": " + std::to_string(FStream.Size() - end) + " bytes after the object, from byte " +
                        std::to_string(end)};
  }

  // After Check: the JSON on standard output.
  void Print() {
    FStream.Seek(0, soBeginning);
    TQbReader reader(&FStream, kBufferSize);
    TViewStream view(FStream.DataString());
    // Values are read one at a time from places far apart.
    TQbReader values(&view, 64);
    FValues = &values;
    FPrinting = true;
    FNext = 0;
    Object(reader, 0, TRole::Root, 0);
    Out("\n");
    Flush();
  }

private:
  enum class TRole { Root, Member, List };
  static constexpr int32_t kBufferSize = 65536;

  void Out(const std::string& text) {
    if (FOut.size() + text.size() > kBufferSize) Flush();
    // A large text goes out as it is rather than through another copy.
    if (text.size() >= kBufferSize) Write(text);
    else FOut += text;
  }

  void Flush() {
    Write(FOut);
    FOut.clear();
  }

  static void Write(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
      throw EWriteError("Cannot write to standard output");
  }

  // The value's JSON text; raw data (hex, which needs no escapes) goes out
  // in pieces, so that a large value is not held as text too.
  void Value(const TQbParameter& value) {
    Out(", \"value\": ");
    if (!dynamic_cast<const TQbRawParameter*>(&value)) {
      Out(JsonString(value.GetAsNormalizedString()));
      if (HasNoNumberText(value)) Out(", \"stored\": \"" + Hex(ValueBytes(value)) + "\"");
      return;
    }
    const std::string bytes = value.GetAsString();
    Out("\"");
    for (std::size_t at = 0; at < bytes.size(); at += kBufferSize / 2) Out(Hex(bytes.substr(at, kBufferSize / 2)));
    Out("\"");
  }

  // An instance of a parameter class to read values into; null for others.
  TQbParameter* Scratch(TQbPersistentClass cls) {
    auto& slot = FScratch[cls];
    if (!slot) slot.reset(cls->Create());
    return dynamic_cast<TQbParameter*>(slot.get());
  }

  // One object image at the reader's position, as TQbReader::ReadObject
  // reads it: depth counts the member lists above it.
  void Object(TQbReader& reader, int32_t depth, TRole role, int32_t index) {
    const int64_t position = reader.Position();
    const TQbPersistentClass cls = QbGetPersistentClass(reader.ReadInteger());
    if (role == TRole::List && cls != &TQbParameters::ClassRec) throw QbError(QbErrPersistentClassMismatch, 2);
    if (depth > QbMaxMemberNesting)
      QbDamagedImage(Format("objekt na pozici %d je vnořen hlouběji než %d úrovní", {position, QbMaxMemberNesting}));
    const TDescriptorLayout* layout = FindLayout(cls);
    TQbParameter* scratch = layout ? nullptr : Scratch(cls);
    if (role == TRole::Member && !scratch)
      QbDamagedImage(Format("člen %d je třídy %s, která členem být nemůže", {index, cls->ClassName}));
    if (scratch) Parameter(reader, depth, cls, *scratch);
    else if (layout) Descriptor(reader, depth, *layout);
    else throw TInputError{std::string("objects of class ") + cls->ClassName + " cannot be shown"};
  }

  // Name, kind, members, value.
  void Parameter(TQbReader& reader, int32_t depth, TQbPersistentClass cls, TQbParameter& scratch) {
    const std::string name = reader.ReadString();
    uint8_t kind;
    reader.Read(&kind, 1);
    const int32_t count = reader.ReadInteger();
    // The smallest member image is a class ID of two bytes.
    reader.CheckCount(count, 2, "členů");
    const std::size_t slot = FNext++;
    if (FPrinting) {
      Out("{\"class\": " + JsonString(cls->ClassName) + ", \"name\": " + JsonString(name) +
          ", \"kind\": " + std::to_string(kind));
      if (cls != &TQbParameter::ClassRec && cls != &TQbParameters::ClassRec) {
        FValues->SetPosition(FValueAt[slot]);
        scratch.ReadDataOnly(*FValues);
        Value(scratch);
      }
      Out(", \"members\": [");
    } else {
      FValueAt.push_back(0);
    }
    for (int32_t i = 0; i < count; ++i) {
      if (FPrinting && i > 0) Out(", ");
      Object(reader, depth + 1, TRole::Member, i);
    }
    // Images are limited far below 4 GiB, so a position fits 32 bits.
    if (!FPrinting) FValueAt[slot] = static_cast<uint32_t>(reader.Position());
    scratch.ReadDataOnly(reader);
    if (FPrinting) Out("]}");
  }

  void Field(const std::string& className, const std::string& name, const std::string& value,
             const std::string& stored = std::string()) {
    if (!FPrinting) return;
    Out("{\"class\": \"" + className + "\", \"name\": " + JsonString(name) + ", \"kind\": 0, \"value\": " +
        JsonString(value) + (stored.empty() ? "" : ", \"stored\": \"" + stored + "\"") + ", \"members\": []}");
  }

  // The fields in stream order, each as a member named after it.
  void Descriptor(TQbReader& reader, int32_t depth, const TDescriptorLayout& layout) {
    if (FPrinting) Out("{\"class\": " + JsonString(layout.Class->ClassName) + ", \"members\": [");
    bool first = true;
    for (const TFieldSpec& f : layout.Fields) {
      if (FPrinting && !first) Out(", ");
      first = false;
      const std::string className = FieldClass(f.Type)->ClassName;
      switch (f.Type) {
        case TField::Integer:
          Field(className, f.Name, std::to_string(reader.ReadInteger()));
          break;
        case TField::String:
          Field(className, f.Name, reader.ReadString());
          break;
        case TField::Boolean:
          Field(className, f.Name, QbBoolToStr(reader.ReadBoolean()));
          break;
        case TField::RawGuid: {
          uint8_t bytes[16];
          reader.Read(bytes, sizeof bytes);
          Field(className, f.Name, QbPackGUID(GuidFromBytes(bytes)));
          break;
        }
        case TField::RawByte: {
          uint8_t byte;
          reader.Read(&byte, 1);
          Field(className, f.Name, std::to_string(byte));
          break;
        }
        case TField::StringList: {
          if (FPrinting) Out("{\"class\": \"" + className + "\", \"name\": \"" + f.Name + "\", \"kind\": 0, \"members\": [");
          reader.ReadListBegin();
          for (bool firstEntry = true; !reader.EndOfList(); firstEntry = false) {
            if (FPrinting && !firstEntry) Out(", ");
            Field(TQbStringParameter::ClassRec.ClassName, "", reader.ReadString());
          }
          reader.ReadListEnd();
          if (FPrinting) Out("]}");
          break;
        }
        case TField::Protected:
          Field(className, f.Name, kProtectedText, Hex(reader.ReadString()));
          break;
        case TField::Parameters:
          Object(reader, depth + 1, TRole::List, 0);
          break;
      }
    }
    if (FPrinting) Out("]}");
  }

  TStringStream FStream;
  // Where each parameter's value starts, in the order the objects begin.
  std::vector<uint32_t> FValueAt;
  std::size_t FNext = 0;
  bool FPrinting = false;
  TQbReader* FValues = nullptr;
  std::map<TQbPersistentClass, std::unique_ptr<TQbPersistent>> FScratch;
  std::string FOut;
};

int Decode(const std::string& file) {
  TImageDecoder decoder(ReadInput(file, kMaxInput));
  decoder.Check(file);
  decoder.Print();
  return kExitOk;
}

// --- encode ----------------------------------------------------------------

// What encode makes of one JSON object: a parameter (tree), or the image
// of a descriptor, which is no parameter and is written field by field.
struct TEncoded {
  std::unique_ptr<TQbParameter> Param;
  std::string Image;
};

// A JSON reader for the decode form: objects, arrays, strings, integers and
// literals; positions are reported as line and column.
class TJsonReader {
public:
  TJsonReader(std::string text, std::string file) : FText(std::move(text)), FFile(std::move(file)) {}

  TEncoded ReadDocument() {
    TEncoded object = ReadObject(0, TContext::Root);
    SkipBlanks();
    if (FPos != FText.size()) Fail("text after the object");
    return object;
  }

private:
  // Where an object stands: the root may be a descriptor, a descriptor's
  // own members may carry the stored bytes of its protected value.
  enum class TContext { Root, Member, Field };

  [[noreturn]] void Fail(const std::string& what) const {
    int line = 1, column = 1;
    for (std::size_t i = 0; i < FPos && i < FText.size(); ++i) {
      if (FText[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw TInputError{FFile + ": line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                      what};
  }

  [[noreturn]] void FailAt(std::size_t position, const std::string& what) {
    FPos = position;
    Fail(what);
  }

  void SkipBlanks() {
    while (FPos < FText.size() && (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\n' ||
                                   FText[FPos] == '\r'))
      ++FPos;
  }

  char Peek() {
    SkipBlanks();
    return FPos < FText.size() ? FText[FPos] : '\0';
  }

  void Expect(char c) {
    if (Peek() != c) Fail(std::string("'") + c + "' expected");
    ++FPos;
  }

  std::string ReadString() {
    SkipBlanks();
    return ReadJsonString(FText, FPos, [this](std::size_t at, const std::string& what) {
      FPos = at;
      Fail(what);
    });
  }

  int64_t ReadInteger() {
    SkipBlanks();
    const std::size_t start = FPos;
    if (FPos < FText.size() && FText[FPos] == '-') ++FPos;
    while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9' && FPos - start < 12) ++FPos;
    int64_t value;
    if (!TryStrToInt64(FText.substr(start, FPos - start), value)) {
      FPos = start;
      Fail("integer expected");
    }
    return value;
  }

  // Hex digits, two per byte.
  std::string ReadHex() {
    const std::size_t at = (SkipBlanks(), FPos);
    const std::string text = ReadString();
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
      const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      };
      const int high = digit(text[i]), low = digit(text[i + 1]);
      if (high < 0 || low < 0) FailAt(at, "\"stored\" must be hex digits");
      bytes += static_cast<char>(high * 16 + low);
    }
    if (text.size() % 2 != 0) FailAt(at, "\"stored\" must be hex digits");
    return bytes;
  }

  TEncoded ReadObject(int depth, TContext context) {
    if (depth > kMaxJsonDepth) Fail("objects nested too deep");
    const std::size_t start = (SkipBlanks(), FPos);
    Expect('{');
    std::string className, name, value, stored;
    bool hasClass = false, hasName = false, hasKind = false, hasValue = false, hasStored = false;
    int64_t kind = 0;
    std::vector<std::unique_ptr<TQbParameter>> members;
    std::vector<std::size_t> memberAt;
    // Which members hold the stored bytes of a protected value.
    std::vector<bool> storedRaw;
    if (Peek() != '}') {
      for (;;) {
        const std::size_t keyPos = (SkipBlanks(), FPos);
        const std::string key = ReadString();
        Expect(':');
        if (key == "class") {
          className = ReadString();
          hasClass = true;
        } else if (key == "name") {
          name = ReadString();
          hasName = true;
        } else if (key == "kind") {
          const std::size_t at = (SkipBlanks(), FPos);
          kind = ReadInteger();
          hasKind = true;
          if (kind < 0 || kind > 255) {
            FPos = at;
            Fail("kind must lie in 0..255");
          }
        } else if (key == "value") {
          value = ReadString();
          hasValue = true;
        } else if (key == "stored") {
          stored = ReadHex();
          hasStored = true;
        } else if (key == "members") {
          Expect('[');
          if (Peek() != ']') {
            for (;;) {
              memberAt.push_back((SkipBlanks(), FPos));
              const std::size_t before = FStoredRaw.size();
              members.push_back(
                  ReadObject(depth + 1, context == TContext::Root ? TContext::Field : TContext::Member).Param);
              storedRaw.push_back(FStoredRaw.size() != before);
              if (Peek() != ',') break;
              ++FPos;
            }
          }
          Expect(']');
        } else {
          FPos = keyPos;
          Fail("unknown key \"" + key + "\"");
        }
        if (Peek() != ',') break;
        ++FPos;
      }
    }
    Expect('}');
    const std::size_t end = FPos;
    FPos = start;
    if (!hasClass) Fail("\"class\" missing");
    const TQbPersistentClass cls = QbFindPersistentClass(className);
    if (!cls) Fail("unknown class \"" + className + "\"");
    TEncoded encoded;
    if (const TDescriptorLayout* layout = FindLayout(cls)) {
      if (context != TContext::Root) Fail(className + " can only stand alone");
      if (hasName || hasKind || hasValue || hasStored) Fail(className + " has members only");
      encoded.Image = DescriptorImage(*layout, members, memberAt, storedRaw);
      FPos = end;
      return encoded;
    }
    for (std::size_t i = 0; i < storedRaw.size(); ++i)
      if (storedRaw[i]) FailAt(memberAt[i], "\"stored\" belongs to a protected field of a descriptor only");
    try {
      encoded.Param = TQbParameter::CreateParam(cls, name, static_cast<uint8_t>(kind));
    } catch (const Exception&) {
      Fail(className + " is no parameter class");
    }
    TQbParameter& param = *encoded.Param;
    if (hasValue || hasStored) {
      if (cls == &TQbParameter::ClassRec || cls == &TQbParameters::ClassRec) Fail(className + " holds no value");
      if (hasStored) SetStored(param, context, hasValue, value, stored);
      else SetValue(param, value);
    }
    for (auto& member : members) param.Add(member.release());
    FPos = end;
    return encoded;
  }

  // The value from its text, refusing a text that does not give a value
  // back rather than storing 0 for it.
  void SetValue(TQbParameter& param, const std::string& value) {
    long double number;
    Currency amount;
    if ((dynamic_cast<TQbFloatParameter*>(&param) || dynamic_cast<TQbDateTimeParameter*>(&param)) &&
        !TryStrToFloat(value, number, TFormatSettings::Invariant()))
      Fail("value \"" + value + "\" refused: no number" +
           (value == "NAN" || value == "INF" || value == "-INF" ? " (give its \"stored\" bytes)" : ""));
    if (dynamic_cast<TQbCurrencyParameter*>(&param) && !TryStrToCurr(value, amount, TFormatSettings::Invariant()))
      Fail("value \"" + value + "\" refused: no amount");
    try {
      param.SetAsNormalizedString(value);
    } catch (const Exception& e) {
      Fail("value \"" + value + "\" refused: " + e.Message());
    }
  }

  // The value from the bytes the image holds: a float or date that has no
  // number text, or the protected value of a descriptor.
  void SetStored(TQbParameter& param, TContext context, bool hasValue, const std::string& value,
                 const std::string& stored) {
    if (dynamic_cast<TQbFloatParameter*>(&param) || dynamic_cast<TQbDateTimeParameter*>(&param)) {
      if (static_cast<int32_t>(stored.size()) != param.GetDataSize())
        Fail("\"stored\" of " + param.ClassName() + " must be " + std::to_string(param.GetDataSize()) + " bytes");
      param.SetData(stored.data(), static_cast<int32_t>(stored.size()));
      if (hasValue && value != param.GetAsNormalizedString())
        Fail("value \"" + value + "\" and the \"stored\" bytes disagree");
      return;
    }
    if (context != TContext::Field || param.ClassType() != &TQbStringParameter::ClassRec)
      Fail("\"stored\" belongs to floats, dates and the protected field of a descriptor only");
    if (hasValue && value != kProtectedText) Fail("a protected value with \"stored\" bytes shows \"***\"");
    param.SetAsString(stored);
    FStoredRaw.insert(&param);
  }

  // Deepest member level below param (0 without members).
  static int32_t Nesting(const TQbHierarchicalPersistent& param) {
    int32_t deepest = 0;
    for (int32_t i = 0; i < param.GetMemberCount(); ++i) deepest = std::max(deepest, 1 + Nesting(*param.GetMember(i)));
    return deepest;
  }

  // The descriptor's image: its class ID, then each field from the member
  // of its name.
  std::string DescriptorImage(const TDescriptorLayout& layout, const std::vector<std::unique_ptr<TQbParameter>>& members,
                              const std::vector<std::size_t>& memberAt, const std::vector<bool>& storedRaw) {
    std::string names;
    for (const TFieldSpec& f : layout.Fields) names += std::string(names.empty() ? "" : ", ") + f.Name;
    if (members.size() != layout.Fields.size())
      Fail(std::string(layout.Class->ClassName) + " needs " + std::to_string(layout.Fields.size()) + " members: " + names);
    TStringStream stream;
    TQbWriter writer(&stream, 4096);
    writer.WriteInteger(QbGetPersistentID(layout.Class));
    for (std::size_t i = 0; i < members.size(); ++i) {
      const TFieldSpec& f = layout.Fields[i];
      TQbParameter& m = *members[i];
      FPos = memberAt[i];
      if (m.ClassType() != FieldClass(f.Type)) Fail(std::string(f.Name) + " must be a " + FieldClass(f.Type)->ClassName);
      // The stored lists keep their own names.
      if (f.Type != TField::Parameters && m.GetName() != f.Name)
        Fail("member " + std::to_string(i) + " must be named " + f.Name);
      if (f.Type != TField::StringList && f.Type != TField::Parameters && m.GetMemberCount() != 0)
        Fail(std::string(f.Name) + " has no members");
      if (storedRaw[i] && f.Type != TField::Protected) Fail(std::string(f.Name) + " is not protected");
      switch (f.Type) {
        case TField::Integer:
          writer.WriteInteger(m.GetAsInteger());
          break;
        case TField::String:
          writer.WriteString(m.GetAsString());
          break;
        case TField::Boolean:
          writer.WriteBoolean(m.GetAsBoolean());
          break;
        case TField::RawGuid: {
          uint8_t bytes[16];
          GuidToBytes(m.GetAsGuid(), bytes);
          writer.Write(bytes, sizeof bytes);
          break;
        }
        case TField::RawByte: {
          const int32_t v = m.GetAsInteger();
          if (v < 0 || v > 255) Fail(std::string(f.Name) + " must lie in 0..255");
          const auto byte = static_cast<uint8_t>(v);
          writer.Write(&byte, 1);
          break;
        }
        case TField::StringList:
          writer.WriteListBegin();
          for (int32_t k = 0; k < m.GetMemberCount(); ++k) {
            const TQbParameter* entry = m.GetParam(k);
            if (!entry || entry->ClassType() != &TQbStringParameter::ClassRec || entry->GetMemberCount() != 0)
              Fail(std::string(f.Name) + " holds TQbStringParameter members only");
            writer.WriteString(entry->GetAsString());
          }
          writer.WriteListEnd();
          break;
        case TField::Protected:
          if (storedRaw[i]) {
            writer.WriteString(m.GetAsString());
          } else {
            if (m.GetAsString() == kProtectedText) Fail(std::string(f.Name) + " shown as \"***\" needs its \"stored\" bytes");
            // A new value in plain text is scrambled as the framework stores it.
            writer.WriteString(QbEncrypt(m.GetAsString(), QbManagerSettings().Security.ScrambleKey));
          }
          break;
        case TField::Parameters:
          // The list is read back one level below the descriptor.
          if (Nesting(m) >= QbMaxMemberNesting) Fail(std::string(f.Name) + " nests too deep");
          writer.WriteObject(&m);
          break;
      }
    }
    writer.FlushBuffer();
    return stream.DataString();
  }

  std::string FText;
  std::string FFile;
  std::size_t FPos = 0;
  // String members whose value is the stored bytes of a protected field.
  std::set<const TQbParameter*> FStoredRaw;
};

int Encode(const std::string& file) {
  TJsonReader json(ReadInput(file, kMaxInput), file);
  const TEncoded object = json.ReadDocument();
  TStringStream stream;
  if (object.Param) {
    try {
      TQbWriter writer(&stream, 4096);
      writer.WriteObject(object.Param.get());
      writer.FlushBuffer();
    } catch (const QbError& e) {
      throw TInputError{file + ": " + TrimRight(e.Message())};
    }
  }
  const std::string& image = object.Param ? stream.DataString() : object.Image;
  if (std::fwrite(image.data(), 1, image.size(), stdout) != image.size() || std::fflush(stdout) != 0)
    throw EWriteError("Cannot write to standard output");
  return kExitOk;
}

int Run(int argc, char** argv) {
  const TCommandLine o = ParseCommandLine(argc, argv, [](const std::string&, const std::function<std::string()>&) {
    return false;
  });
  if (o.Help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (o.Version) {
    std::printf("qbobj %s\n", QbGetVersionString().c_str());
    return kExitOk;
  }
  if (o.Command != "decode" && o.Command != "encode")
    throw TUsageError{o.Command.empty() ? "no command given" : "unknown command " + o.Command};
  if (o.Args.size() != 1) throw TUsageError{o.Command + (o.Args.empty() ? ": missing FILE" : ": too many arguments")};
  return o.Command == "decode" ? Decode(o.Args[0]) : Encode(o.Args[0]);
}

}  // namespace

int main(int argc, char** argv) {
  TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
  return tool::Run("qbobj", [&] { return Run(argc, argv); });
}
