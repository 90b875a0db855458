// qbrepo: looks into the configuration repository and changes it, through
// the framework alone (the object manager creates the storage), so that it
// works the same against any storage the manager is configured for.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DOCall.h"
#include "DateTime.h"
#include "Filer.h"
#include "Files.h"
#include "QbUnits.h"
#include "Streams.h"
#include "SuperStream.h"
#include "SysUtils.h"
#include "ToolSupport.h"
#include "iQuorbBase.h"
#include "uError.h"
#include "uFunc.h"
#include "uObjects.h"
#include "uRepObj.h"
#include "uRepos.h"
#include "uVers.h"

namespace {

using namespace tool;

const char* const kUsage =
    "Usage: qbrepo COMMAND [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  list ROOT [KEY]           the subkeys (ending in \\) and values of a key\n"
    "  get ROOT KEY NAME         one value as TYPE VALUE\n"
    "  set ROOT KEY NAME VALUE   store a value (--type, default string)\n"
    "  set ROOT KEY NAME --from-file FILE\n"
    "                            store the text of FILE, or its bytes (--type bytes)\n"
    "  delete ROOT KEY [NAME]    delete a value, or a key with all below it\n"
    "  register-class CLSID LIBRARY [--internal] [--remote]\n"
    "                            register the library that serves a class\n"
    "  classes                   the registered classes\n"
    "  new CLSID [IID]           create one instance through the object manager\n"
    "  export [ROOT [KEY]]       write a text dump of keys and values\n"
    "  import FILE|-             read such a dump back into the repository\n"
    "  batch [FILE|-]            run the commands of FILE (standard input when\n"
    "                            left out), one a line, in one process and session\n"
    "\n"
    "ROOT is a number 0-255; KEY a path of names separated by \\ (the root\n"
    "key when left out). CLSID and IID are {8-4-4-4-12} or packed GUIDs.\n"
    "Values show as TYPE VALUE: string \"text\", int N, double X, bool true,\n"
    "currency 12.5, date 2024-05-01T12:30:00.000, bytes 0AFF, empty, ...\n"
    "Protected values (a stored connection with its password) show as ***.\n"
    "\n"
    "Options (anywhere; '--' ends them):\n"
    "  --type TYPE   for set: string, int, double, bool, currency, date, bytes\n"
    "  --internal    for register-class: the class is internal\n"
    "  --remote      for register-class: the provider creates its instances\n"
    "  --from-file FILE\n"
    "                for set: the value comes from FILE (- standard input)\n"
    "  --json        list, get and classes answer in JSON; batch answers each\n"
    "                line with {\"command\", \"exit\", \"result\", \"error\"}\n"
    "  -h, --help    show this text\n"
    "  --version     show the version\n"
    "\n"
    "The storage is the object manager's (setting StorageDLL); the storage\n"
    "library's own settings (QUORB_STORAGE for QbStg10) choose its file.\n"
    "\n"
    "A batch line is a command line without 'qbrepo': words split at blanks,\n"
    "\"double quotes\" around blanks (inside them \\\" and \\\\ are escapes; outside\n"
    "them a backslash is an ordinary character); empty lines and lines\n"
    "beginning with # are skipped. The batch goes on after a failed line.\n"
    "\n"
    "Exit codes:\n"
    "  0  success (in a batch: every line)\n"
    "  1  refused or failed (missing key or value, storage error, bad input;\n"
    "     in a batch: any line)\n"
    "  2  wrong usage (a batch line of wrong usage answers 2, the batch 1)\n";

constexpr const char* kExportHeader = "qbrepo-export 1";
// A dump larger than this is refused rather than read into memory.
constexpr std::size_t kMaxInput = std::size_t{256} << 20;
// What one value may hold, locally and through a provider; the storage
// refuses a stored form longer than this with a message naming the limit.
constexpr std::size_t kMaxValueBytes = static_cast<std::size_t>(QbMaxValueBytes);
// Where an import through a provider keeps the marks that tell whether its
// commit went through (TImportMark); whole dumps leave the key out.
constexpr int32_t kImportMarkRoot = 0;
constexpr const char* kImportMarkKey = "\\QbrepoImports";
// Arrays inside values nest at most this deep in a dump.
constexpr int kMaxValueNesting = 64;

// The longest line a batch keeps; a longer one is read through and refused,
// so that input without line ends cannot fill the memory.
constexpr std::size_t kMaxBatchLine = std::size_t{1} << 20;

struct TOptions : TCommandLine {
  std::string Type = "string";
  bool Internal = false;
  bool Remote = false;
  bool Json = false;
  // --from-file FILE: set takes the value from the file.
  std::optional<std::string> FromFile;
  // The first option given that belongs to one command (a batch takes none).
  std::string CommandOption;
  // A batch line while the batch itself comes from standard input, which
  // then holds no dump and no value.
  bool InputTaken = false;
};

// What a command answers: the text for standard output, and the failures it
// reports while it goes on with the rest.
struct TAnswer {
  std::string Out;
  std::vector<std::string> Reports;
};

TOptions ParseArgs(int argc, char** argv) {
  TOptions o;
  const TCommandLine line = ParseCommandLine(argc, argv, [&](const std::string& a, const std::function<std::string()>& value) {
    if (a == "--json") {
      o.Json = true;
      return true;
    }
    if (a == "--internal") o.Internal = true;
    else if (a == "--remote") o.Remote = true;
    else if (a == "--type") o.Type = value();
    else if (a.rfind("--type=", 0) == 0) o.Type = a.substr(7);
    else if (a == "--from-file") o.FromFile = value();
    else if (a.rfind("--from-file=", 0) == 0) o.FromFile = a.substr(12);
    else return false;
    if (o.CommandOption.empty()) o.CommandOption = a.substr(0, a.find('='));
    return true;
  });
  static_cast<TCommandLine&>(o) = line;
  return o;
}

void NeedArgs(const TOptions& o, std::size_t least, std::size_t most) {
  if (o.Args.size() < least) throw TUsageError{o.Command + ": too few arguments"};
  if (o.Args.size() > most) throw TUsageError{o.Command + ": too many arguments"};
}

int32_t ParseRoot(const std::string& text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 255)
    throw TUsageError{"ROOT must be a number 0-255, not '" + text + "'"};
  return value;
}

// A key as the user gives it: absolute, checked.
std::string ParseKey(const std::string& text) {
  const std::string key = text.empty() || text[0] != '\\' ? "\\" + text : text;
  try {
    QbCheckKeyPath(key);
  } catch (const QbError& e) {
    throw TInputError{e.Message()};
  }
  return key;
}

std::string ParseValueName(const std::string& text) {
  try {
    QbCheckValueName(text);
  } catch (const QbError& e) {
    throw TInputError{e.Message()};
  }
  return text;
}

GUID ParseGuid(const std::string& text, const char* what) {
  if (text.size() == 26) {
    GUID guid;
    QbUnPackGUID(text, guid);
    if (SameText(QbPackGUID(guid), text)) return guid;
  } else {
    try {
      return StringToGUID(text);
    } catch (const Exception&) {
    }
  }
  throw TUsageError{std::string(what) + " must be a GUID, not '" + text + "'"};
}

// --- Value text ---------------------------------------------------------------

const struct {
  TVarType Type;
  const char* Name;
} kTypeNames[] = {
    {varEmpty, "empty"},       {varNull, "null"},     {varSmallint, "smallint"}, {varInteger, "int"},
    {varSingle, "single"},     {varDouble, "double"}, {varCurrency, "currency"}, {varDate, "date"},
    {varOleStr, "olestr"},     {varError, "error"},   {varBoolean, "bool"},      {varByte, "byte"},
    {varString, "string"},     {varVariant, "variant"},
};

const char* TypeName(TVarType type) {
  for (const auto& t : kTypeNames)
    if (t.Type == type) return t.Name;
  return nullptr;
}

bool TypeByName(const std::string& name, TVarType& type) {
  for (const auto& t : kTypeNames)
    if (name == t.Name) {
      type = t.Type;
      return true;
    }
  return false;
}

std::string DoubleText(double value) {
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

std::string CurrencyText(Currency value) {
  const bool negative = value < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string text = std::to_string(magnitude / 10000);
  if (const uint64_t fraction = magnitude % 10000) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%04u", static_cast<unsigned>(fraction));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  return negative ? "-" + text : text;
}

// Day, month, year, hour, minute, second and millisecond back to the value.
bool EncodeDateTime(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms,
                    TDateTime& value) {
  TDateTime date, time;
  if (!TryEncodeDate(y, mo, d, date) || !TryEncodeTime(h, mi, s, ms, time)) return false;
  // Before 1899-12-30 the day is negative and the time of day counts away
  // from zero.
  value = date < 0 ? date - time : date + time;
  return true;
}

// The date as yyyy-mm-ddThh:nn:ss.zzz when that reads back to the very same
// value, else the number itself.
std::string DateText(TDateTime value) {
  if (std::isfinite(value) && std::fabs(value) < 2958466) {
    uint16_t y, mo, d, h, mi, s, ms;
    DecodeDate(value, y, mo, d);
    DecodeTime(value, h, mi, s, ms);
    TDateTime back;
    if (y > 0 && EncodeDateTime(y, mo, d, h, mi, s, ms, back) && back == value) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", y, mo, d, h, mi, s, ms);
      return buf;
    }
  }
  return DoubleText(value);
}

std::string HexText(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string ByteArrayBytes(const Variant& value) {
  const int32_t count = value.ElementCount();
  const auto* data = static_cast<const char*>(value.Lock());
  std::string bytes(data, static_cast<std::size_t>(count));
  value.Unlock();
  return bytes;
}

// A byte array holding the image of a stored connection carries a password.
bool IsProtected(const std::string& bytes) {
  TStringStream stream(bytes);
  TReader reader(&stream, 16);
  try {
    return reader.ReadInteger() == QbGetPersistentID(&TQbPersistConnectionDescriptor::ClassRec);
  } catch (const Exception&) {
    return false;
  }
}

// TYPE VALUE, the form the dump and the listings share. Protected images
// show as *** unless the dump asks for them.
std::string ValueText(const Variant& value, bool revealProtected, int depth = 0) {
  if (depth > kMaxValueNesting) throw TInputError{"the storage holds arrays nested too deep"};
  if (value.IsArray()) {
    const TVarType elem = value.VarType() & varTypeMask;
    if (elem == varByte && value.LowBound(1) == 0) {
      const std::string bytes = ByteArrayBytes(value);
      if (!revealProtected && IsProtected(bytes)) return "bytes ***";
      return bytes.empty() ? "bytes" : "bytes " + HexText(bytes);
    }
    std::string text = "array " + std::to_string(value.LowBound(1)) + " " + TypeName(elem) + " [";
    for (int32_t i = value.LowBound(1); i <= value.HighBound(1); ++i)
      text += (i > value.LowBound(1) ? ", " : "") + ValueText(value.Get(i), revealProtected, depth + 1);
    return text + "]";
  }
  const TVarType type = value.VarType();
  const char* name = TypeName(type);
  if (!name || type == varVariant) throw TInputError{"the storage holds a value of type " + VarTypeAsText(type)};
  const std::string prefix = std::string(name) + " ";
  switch (type) {
    case varEmpty:
    case varNull:
      return name;
    case varSmallint:
    case varInteger:
    case varByte:
      return prefix + std::to_string(value.AsInteger());
    case varError:
      return prefix + std::to_string(value.ErrorCode());
    case varSingle:
    case varDouble:
      return prefix + DoubleText(value.AsDouble());
    case varCurrency:
      return prefix + CurrencyText(value.AsCurrency());
    case varDate:
      return prefix + DateText(value.AsDate());
    case varBoolean:
      return prefix + (value.AsBoolean() ? "true" : "false");
    default:
      return prefix + JsonString(value.AsString());
  }
}

// --- Reading values -------------------------------------------------------------

class TValueParser {
public:
  TValueParser(std::string text, std::string where) : FText(std::move(text)), FWhere(std::move(where)) {}

  bool AtEnd() {
    SkipBlanks();
    return FPos >= FText.size();
  }
  [[noreturn]] void Fail(const std::string& what) const {
    throw TInputError{FWhere + ": " + what + " (column " + std::to_string(FPos + 1) + ")"};
  }
  std::string Word() {
    SkipBlanks();
    const std::size_t start = FPos;
    while (FPos < FText.size() && FText[FPos] != ' ' && FText[FPos] != ',' && FText[FPos] != ']' &&
           FText[FPos] != '[')
      ++FPos;
    if (FPos == start) Fail("a word is missing");
    return FText.substr(start, FPos - start);
  }
  void Expect(char c) {
    SkipBlanks();
    if (FPos >= FText.size() || FText[FPos] != c) Fail(std::string("'") + c + "' expected");
    ++FPos;
  }
  bool Next(char c) {
    SkipBlanks();
    return FPos < FText.size() && FText[FPos] == c;
  }
  // A JSON string, as JsonString writes it.
  std::string Quoted() {
    SkipBlanks();
    return ReadJsonString(FText, FPos, [this](std::size_t at, const std::string& what) {
      FPos = at;
      Fail(what);
    });
  }

  Variant Value(int depth = 0) {
    if (depth > kMaxValueNesting) Fail("arrays nest too deep");
    const std::string type = Word();
    if (type == "array") return Array(depth);
    // An empty byte array is the word alone.
    if (type == "bytes") return Bytes(AtEnd() || Next(',') || Next(']') ? "" : Word());
    TVarType code;
    if (!TypeByName(type, code) || code == varVariant) Fail("unknown type " + type);
    if (code == varEmpty) return Variant();
    if (code == varNull) return Variant::Null();
    if (code == varString || code == varOleStr) {
      const std::string text = Quoted();
      return code == varString ? Variant(text) : Variant::FromOleStr(text);
    }
    return Scalar(code, Word());
  }

  // One value of a type from its text; Fail names what is wrong.
  Variant Scalar(TVarType code, const std::string& text) {
    switch (code) {
      case varSmallint:
      case varInteger:
      case varByte:
      case varError: {
        const int64_t n = Integer(text, code == varSmallint ? INT16_MIN : code == varByte ? 0 : INT32_MIN,
                                  code == varSmallint ? INT16_MAX : code == varByte ? 255 : INT32_MAX);
        if (code == varSmallint) return Variant::FromSmallint(static_cast<int16_t>(n));
        if (code == varByte) return Variant::FromByte(static_cast<uint8_t>(n));
        if (code == varError) return Variant::FromError(static_cast<int32_t>(n));
        return Variant(static_cast<int32_t>(n));
      }
      case varSingle:
        return Variant::FromSingle(static_cast<float>(Real(text)));
      case varDouble:
        return Variant(Real(text));
      case varCurrency:
        return Variant::FromCurrency(CurrencyValue(text));
      case varDate:
        return Variant::FromDate(DateValue(text));
      case varBoolean:
        return Variant(BoolValue(text));
      case varString:
        return Variant(text);
      default:
        Fail("no value of this type can be given");
    }
  }

  Variant Bytes(const std::string& hex) {
    if (hex.size() % 2) Fail("hex digits come in pairs");
    std::string bytes(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      unsigned b = 0;
      if (std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, b, 16).ptr != hex.data() + 2 * i + 2)
        Fail("'" + hex + "' is no hex text");
      bytes[i] = static_cast<char>(b);
    }
    return Variant::ByteArray(bytes.data(), static_cast<int32_t>(bytes.size()));
  }

private:
  void SkipBlanks() {
    while (FPos < FText.size() && FText[FPos] == ' ') ++FPos;
  }

  Variant Array(int depth) {
    const int64_t low = Integer(Word(), INT32_MIN, INT32_MAX);
    TVarType elem;
    const std::string elemName = Word();
    if (!TypeByName(elemName, elem) || elem == varString || elem == varEmpty || elem == varNull)
      Fail("no array of " + elemName);
    std::vector<Variant> items;
    Expect('[');
    while (!Next(']')) {
      if (!items.empty()) Expect(',');
      items.push_back(Value(depth + 1));
    }
    Expect(']');
    if (static_cast<int64_t>(items.size()) - 1 + low > INT32_MAX) Fail("the array's bounds do not fit");
    Variant array = Variant::ArrayCreate(static_cast<int32_t>(low),
                                         static_cast<int32_t>(low + static_cast<int64_t>(items.size()) - 1), elem);
    try {
      for (std::size_t i = 0; i < items.size(); ++i) array.Put(static_cast<int32_t>(low + static_cast<int64_t>(i)), items[i]);
    } catch (const EVariantError& e) {
      Fail(e.Message());
    }
    return array;
  }

  int64_t Integer(const std::string& text, int64_t least, int64_t most) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < least || n > most)
      Fail("'" + text + "' is no integer from " + std::to_string(least) + " to " + std::to_string(most));
    return n;
  }

  double Real(const std::string& text) {
    double d = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) Fail("'" + text + "' is no number");
    return d;
  }

  // An exact decimal amount with at most four decimals.
  Currency CurrencyValue(const std::string& text) {
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = negative ? text.substr(1) : text;
    const std::size_t dot = digits.find('.');
    const std::string whole = digits.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : digits.substr(dot + 1);
    if (whole.empty() || fraction.size() > 4 || whole.find_first_not_of("0123456789") != std::string::npos ||
        fraction.find_first_not_of("0123456789") != std::string::npos)
      Fail("'" + text + "' is no amount with at most four decimals");
    fraction.resize(4, '0');
    // The range of a signed 64-bit count of ten-thousandths.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t units = 0;
    const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), units);
    const uint64_t fractionValue = std::stoull(fraction);
    if (ec != std::errc() || end != whole.data() + whole.size() || units > limit / 10000 ||
        units * 10000 > limit - fractionValue)
      Fail("'" + text + "' is beyond the range of an amount");
    const uint64_t amount = units * 10000 + fractionValue;
    return negative ? static_cast<Currency>(0 - amount) : static_cast<Currency>(amount);
  }

  // yyyy-mm-dd, optionally with Thh:nn[:ss[.zzz]] (or a blank for the T),
  // or the day number itself.
  TDateTime DateValue(const std::string& text) {
    unsigned y, mo, d, h = 0, mi = 0, s = 0, ms = 0;
    char sep = 0;
    int used = 0;
    const int fields = std::sscanf(text.c_str(), "%4u-%2u-%2u%n%c%2u:%2u%n", &y, &mo, &d, &used, &sep, &h, &mi, &used);
    if (fields >= 3) {
      std::size_t pos = static_cast<std::size_t>(used);
      if (fields == 6 && (sep == 'T' || sep == ' ')) {
        int more = 0;
        if (pos < text.size() && std::sscanf(text.c_str() + pos, ":%2u%n", &s, &more) == 1) pos += more;
        // Milliseconds come as three digits, as they are written.
        if (pos < text.size() && std::sscanf(text.c_str() + pos, ".%3u%n", &ms, &more) == 1 && more == 4) pos += more;
      } else if (fields != 3) {
        pos = std::string::npos;
      }
      TDateTime value;
      if (pos == text.size() && EncodeDateTime(y, mo, d, h, mi, s, ms, value)) return value;
      Fail("'" + text + "' is no date yyyy-mm-dd[Thh:nn[:ss[.zzz]]]");
    }
    return Real(text);
  }

  bool BoolValue(const std::string& text) {
    const std::string t = LowerCase(text);
    if (t == "true" || t == "1" || t == "yes" || t == "a") return true;
    if (t == "false" || t == "0" || t == "no" || t == "n") return false;
    Fail("'" + text + "' is no Boolean (true or false)");
  }

  std::string FText;
  std::string FWhere;
  std::size_t FPos = 0;
};

// --- Storage access ----------------------------------------------------------

std::vector<std::string> Texts(const Variant& names) {
  std::vector<std::string> list;
  if (!names.IsArray()) return list;
  for (int32_t i = names.LowBound(1); i <= names.HighBound(1); ++i) list.push_back(names.Get(i).AsString());
  return list;
}

// The names below a key, each checked: what the storage hands out must be
// usable as a name again.
std::vector<std::string> SubkeyNames(TQbRepository& repository, const std::string& key) {
  Variant names;
  QbStorageCheck(repository.Storage(), repository.Storage()->GetKeyNames(key, &names), "GetKeyNames");
  std::vector<std::string> list = Texts(names);
  for (const auto& name : list) {
    if (name.empty() || name.find('\\') != std::string::npos)
      throw TInputError{"the storage lists a bad subkey name " + JsonString(name) + " below " + key};
    ParseKey(QbJoinKeyPath(key, name));
  }
  return list;
}

std::vector<std::string> ValueNames(TQbCustomRepository& repository, const std::string& key) {
  Variant names;
  QbStorageCheck(repository.Storage(), repository.Storage()->GetValueNames(key, &names), "GetValueNames");
  std::vector<std::string> list = Texts(names);
  for (const auto& name : list) ParseValueName(name);
  return list;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) joined += n + ";";
  return joined;
}

// The values of those names of a key, in order.
std::vector<Variant> ReadValues(TQbRepository& repository, const std::string& key,
                                const std::vector<std::string>& names) {
  std::vector<Variant> values;
  if (names.empty()) return values;
  Variant answer;
  if (!repository.ReadValuesEx(key, false, false, JoinNames(names), answer))
    throw TInputError{"no key " + key};
  if (answer.ElementCount() < static_cast<int32_t>(names.size()))
    throw TInputError{"the storage answered too few values for key " + key};
  for (std::size_t i = 0; i < names.size(); ++i) values.push_back(answer.Get(answer.LowBound(1) + static_cast<int32_t>(i)));
  return values;
}

bool KeyExists(TQbCustomRepository& repository, const std::string& key) { return repository.OpenKey(key, false); }

// Sets the root and refuses a key that does not exist.
void NeedKey(TQbRepository& repository, int32_t root, const std::string& key) {
  repository.SetRootKey(root);
  if (!KeyExists(repository, key)) throw TInputError{"no key " + key + " under root " + std::to_string(root)};
}

// The value as JSON: numbers as numbers, texts and dates as strings,
// Booleans as Booleans, bytes as a hex string, arrays as arrays of their
// elements' values; empty and null as null.
std::string JsonValue(const Variant& value, int depth = 0) {
  if (depth > kMaxValueNesting) throw TInputError{"the storage holds arrays nested too deep"};
  if (value.IsArray()) {
    const TVarType elem = value.VarType() & varTypeMask;
    if (elem == varByte && value.LowBound(1) == 0) {
      const std::string bytes = ByteArrayBytes(value);
      return JsonString(IsProtected(bytes) ? "***" : HexText(bytes));
    }
    std::string json = "[";
    for (int32_t i = value.LowBound(1); i <= value.HighBound(1); ++i)
      json += (i > value.LowBound(1) ? ", " : "") + JsonValue(value.Get(i), depth + 1);
    return json + "]";
  }
  switch (value.VarType()) {
    case varEmpty:
    case varNull:
      return "null";
    case varSmallint:
    case varInteger:
    case varByte:
      return std::to_string(value.AsInteger());
    case varError:
      return std::to_string(value.ErrorCode());
    case varSingle:
    case varDouble: {
      // JSON has no infinity and no NaN: those stay texts.
      const double d = value.AsDouble();
      return std::isfinite(d) ? DoubleText(d) : JsonString(DoubleText(d));
    }
    case varCurrency:
      return CurrencyText(value.AsCurrency());
    case varDate:
      return JsonString(DateText(value.AsDate()));
    case varBoolean:
      return value.AsBoolean() ? "true" : "false";
    default:
      return JsonString(value.AsString());
  }
}

// {"name": ..., "type": ..., "value": ...}: the type as the listings give
// it, the value as JSON.
std::string ValueJson(const std::string& name, const Variant& value) {
  const std::string text = ValueText(value, false);
  return "{\"name\": " + JsonString(name) + ", \"type\": " + JsonString(text.substr(0, text.find(' '))) +
         ", \"value\": " + JsonValue(value) + "}";
}

// Holds keys' locks, as a descriptor updating a key would, while the tool
// changes them. The lock service waits for a key that someone else is
// changing, up to its time-out, before it refuses it.
class TKeyLocks {
public:
  TKeyLocks() : FLocks(1) {}
  ~TKeyLocks() {
    for (const std::string& key : FKeys) {
      try {
        FLocks.Unlock(key);
      } catch (...) {
        // The lock ends with the lock service's connection.
      }
    }
  }
  TKeyLocks(const TKeyLocks&) = delete;
  TKeyLocks& operator=(const TKeyLocks&) = delete;

  void Lock(const std::string& key) {
    if (std::find(FKeys.begin(), FKeys.end(), key) != FKeys.end()) return;
    const auto start = std::chrono::steady_clock::now();
    if (!FLocks.Lock(key)) throw QbLockRefused(key, std::chrono::steady_clock::now() - start);
    FKeys.push_back(key);
  }

private:
  TQbLocks FLocks;
  std::vector<std::string> FKeys;
};

// The storage's transaction: rolled back unless committed.
class TTransaction {
public:
  explicit TTransaction(IQbComStorage* storage) : FStorage(storage) {
    QbStorageCheck(FStorage, FStorage->StartTransaction(), "StartTransaction");
  }
  ~TTransaction() {
    if (FStorage) FStorage->RollbackTransaction();
  }
  TTransaction(const TTransaction&) = delete;
  TTransaction& operator=(const TTransaction&) = delete;
  // True once committed. False when the session with the provider ended
  // while the commit was asked for: the provider may have committed before
  // the connection broke, or never have seen the commit, so only a new
  // session can tell. Any other failure raises.
  bool Commit() {
    IQbComStorage* storage = FStorage;
    FStorage = nullptr;
    const HRESULT hr = storage->CommitTransaction();
    if (hr == DO_E_DISCONNECTED) return false;
    QbStorageCheck(storage, hr, "CommitTransaction");
    return true;
  }

private:
  IQbComStorage* FStorage;
};

// A repository object on a storage of its own, never one from the pool,
// whose storages may belong to a provider session that has ended.
class TNewStorageRepository : public TQbCustomRepository {
public:
  TNewStorageRepository() { Connect(); }

protected:
  ComPtr<IQbComStorage> GetStorage() override {
    ComPtr<IQbComStorage> storage;
    QbNewObject(storage, CLSID_QbComStorage);
    return storage;
  }
};

// Writes the values under the key; the caller holds the key's lock.
void WriteValues(TQbCustomRepository& repository, const std::string& key, const std::vector<std::string>& names,
                 const std::vector<Variant>& values) {
  if (names.empty()) {
    if (!repository.OpenKey(key, true)) throw TInputError{"key " + key + " cannot be made"};
    return;
  }
  Variant array = Variant::ArrayCreate(0, static_cast<int32_t>(names.size()) - 1, varVariant);
  for (std::size_t i = 0; i < values.size(); ++i) array.Put(static_cast<int32_t>(i), values[i]);
  if (!repository.WriteValuesEx(key, true, false, JoinNames(names), array))
    throw TInputError{"the values of key " + key + " were not stored"};
}

// --- Commands ------------------------------------------------------------------

int List(const TOptions& o, TAnswer& a) {
  NeedArgs(o, 1, 2);
  const int32_t root = ParseRoot(o.Args[0]);
  const std::string key = ParseKey(o.Args.size() > 1 ? o.Args[1] : "\\");
  TQbRepository repository;
  NeedKey(repository, root, key);
  const std::vector<std::string> keys = SubkeyNames(repository, key);
  const std::vector<std::string> names = ValueNames(repository, key);
  const std::vector<Variant> values = ReadValues(repository, key, names);
  if (o.Json) {
    std::string out = "{\"root\": " + std::to_string(root) + ", \"key\": " + JsonString(key) + ", \"keys\": [";
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + JsonString(keys[i]);
    out += "], \"values\": [";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + ValueJson(names[i], values[i]);
    a.Out += out + "]}\n";
    return kExitOk;
  }
  for (const auto& k : keys) a.Out += k + "\\\n";
  for (std::size_t i = 0; i < names.size(); ++i)
    a.Out += JsonString(names[i]) + "\t" + ValueText(values[i], false) + "\n";
  return kExitOk;
}

int Get(const TOptions& o, TAnswer& a) {
  NeedArgs(o, 3, 3);
  const int32_t root = ParseRoot(o.Args[0]);
  const std::string key = ParseKey(o.Args[1]);
  const std::string name = ParseValueName(o.Args[2]);
  TQbRepository repository;
  NeedKey(repository, root, key);
  const std::vector<std::string> names = ValueNames(repository, key);
  if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return AnsiSameText(n, name); }))
    throw TInputError{"no value " + name + " in key " + key};
  const Variant value = ReadValues(repository, key, {name})[0];
  a.Out += (o.Json ? ValueJson(name, value) : ValueText(value, false)) + "\n";
  return kExitOk;
}

// The content of a value's file ("-" standard input), refused when it is
// more than a value may hold.
std::string ValueFile(const TOptions& o) {
  const std::string& file = *o.FromFile;
  if (file == "-" && o.InputTaken) throw TUsageError{"standard input holds the batch: --from-file needs a file here"};
  const TInputError tooLarge{file + ": larger than a value may hold (" + std::to_string(kMaxValueBytes >> 20) + " MiB)"};
  // A file's size tells before anything is read; standard input while it is.
  if (file != "-" && FileSize(file) > static_cast<int64_t>(kMaxValueBytes)) throw tooLarge;
  try {
    return ReadInput(file, kMaxValueBytes);
  } catch (const TInputError&) {
    throw tooLarge;
  }
}

int Set(const TOptions& o, TAnswer&) {
  if (o.FromFile && o.Args.size() > 3) throw TUsageError{"set: a VALUE and --from-file both given"};
  NeedArgs(o, o.FromFile ? 3 : 4, o.FromFile ? 3 : 4);
  const int32_t root = ParseRoot(o.Args[0]);
  const std::string key = ParseKey(o.Args[1]);
  const std::string name = ParseValueName(o.Args[2]);
  TVarType code = varEmpty;
  static const char* const kSettable[] = {"string", "int", "double", "bool", "currency", "date"};
  if (o.Type != "bytes" &&
      (std::find_if(std::begin(kSettable), std::end(kSettable), [&](const char* t) { return o.Type == t; }) ==
           std::end(kSettable) ||
       !TypeByName(o.Type, code)))
    throw TUsageError{"--type must be string, int, double, bool, currency, date or bytes"};
  Variant value;
  if (o.FromFile) {
    std::string data = ValueFile(o);
    if (o.Type == "bytes") {
      value = Variant::ByteArray(data.data(), static_cast<int32_t>(data.size()));
    } else if (code == varString) {
      value = Variant(std::move(data));
    } else {
      // A number or a date in a file usually ends its line.
      if (!data.empty() && data.back() == '\n') data.pop_back();
      if (!data.empty() && data.back() == '\r') data.pop_back();
      value = TValueParser(data, *o.FromFile).Scalar(code, data);
    }
  } else {
    TValueParser parser(o.Args[3], "VALUE");
    value = o.Type == "bytes" ? parser.Bytes(o.Args[3]) : parser.Scalar(code, o.Args[3]);
  }
  TQbRepository repository;
  repository.SetRootKey(root);
  TKeyLocks locks;
  locks.Lock(key);
  WriteValues(repository, key, {name}, {value});
  return kExitOk;
}

int Delete(const TOptions& o, TAnswer&) {
  NeedArgs(o, 2, 3);
  const int32_t root = ParseRoot(o.Args[0]);
  const std::string key = ParseKey(o.Args[1]);
  TQbRepository repository;
  // A missing store or key is refused before anything is locked.
  NeedKey(repository, root, key);
  IQbComStorage* storage = repository.Storage();
  bool deleted = false;
  TKeyLocks locks;
  locks.Lock(key);
  if (o.Args.size() == 3) {
    const std::string name = ParseValueName(o.Args[2]);
    QbStorageCheck(storage, storage->DeleteValue(key, name, &deleted), "DeleteValue");
    if (!deleted) throw TInputError{"no value " + name + " in key " + key};
  } else {
    QbStorageCheck(storage, storage->DeleteKey(key, &deleted), "DeleteKey");
    if (!deleted) throw TInputError{"no key " + key + " under root " + std::to_string(root)};
  }
  return kExitOk;
}

// The manager reads a class's registration at its first creation and keeps
// it while the process lives; a batch that registers the class anew has it
// forget that, so that a later creation reads the new registration, as a
// process of its own would.
void ForgetClass(const GUID& clsid) {
  TQbThreadCollection* cache = QbClassCache();
  if (!cache) return;
  TQbCollection* classes = cache->Lock();
  const std::unique_ptr<TQbThreadCollection, void (*)(TQbThreadCollection*)> unlock(
      cache, [](TQbThreadCollection* locked) { locked->Unlock(); });
  if (TQbBucket* bucket = classes->ItemByKey(QbPackGUID(clsid))) classes->Remove(bucket);
}

int RegisterClass(const TOptions& o, TAnswer&) {
  NeedArgs(o, 2, 2);
  const GUID clsid = ParseGuid(o.Args[0], "CLSID");
  const std::string& library = o.Args[1];
  if (library.empty()) throw TUsageError{"LIBRARY must not be empty"};
  // The manager creates neither: a registration would only mislead.
  if (QbIsNullGUID(clsid)) throw TInputError{"the null class identifier cannot be registered"};
  if (clsid == CLSID_QbComStorage || clsid == CLSID_QbComLocks)
    throw TInputError{"the class " + GUIDToString(clsid) + " is the storage's own; its library is the setting StorageDLL"};
  TQbClassDescriptor descriptor;
  descriptor.Open(clsid, omWriteOnly);
  descriptor.BeginUpdate();
  descriptor.AddParam("Internal", Variant(o.Internal), dtBoolean);
  descriptor.AddParam("Remote", Variant(o.Remote), dtBoolean);
  descriptor.AddParam("Path", Variant(library), dtString);
  descriptor.EndUpdate();
  ForgetClass(clsid);
  return kExitOk;
}

int Classes(const TOptions& o, TAnswer& a) {
  NeedArgs(o, 0, 0);
  std::vector<std::string> keys;
  {
    TQbRepository repository;
    repository.SetRootKey(QbClassRoot);
    keys = SubkeyNames(repository, "\\");
  }
  std::string json;
  bool failed = false;
  for (const auto& key : keys) {
    GUID clsid;
    QbUnPackGUID(key, clsid);
    if (key.size() != 26 || !SameText(QbPackGUID(clsid), key)) continue;
    TQbClassDescriptor descriptor;
    // A registration that cannot be read is reported; the others are listed.
    try {
      if (!descriptor.Open(clsid, omRead)) continue;
    } catch (const Exception& e) {
      a.Reports.push_back("class " + GUIDToString(clsid) + ": " + e.Message());
      failed = true;
      continue;
    }
    if (o.Json) {
      json += std::string(json.empty() ? "" : ", ") + "{\"clsid\": " + JsonString(GUIDToString(clsid)) +
              ", \"internal\": " + (descriptor.Internal() ? "true" : "false") +
              ", \"remote\": " + (descriptor.Remote() ? "true" : "false") +
              ", \"path\": " + JsonString(descriptor.Path()) + "}";
    } else {
      a.Out += GUIDToString(clsid) + "\t" + (descriptor.Internal() ? "internal" : "-") + "\t" +
               (descriptor.Remote() ? "remote" : "-") + "\t" + JsonString(descriptor.Path()) + "\n";
    }
  }
  if (o.Json) a.Out += "[" + json + "]\n";
  return failed ? kExitFailure : kExitOk;
}

int New(const TOptions& o, TAnswer& a) {
  NeedArgs(o, 1, 2);
  const GUID clsid = ParseGuid(o.Args[0], "CLSID");
  const GUID iid = o.Args.size() > 1 ? ParseGuid(o.Args[1], "IID") : IID_IUnknown;
  ComPtr<IUnknown> object;
  QbNewObject(object.ReleaseAndGetVoidAddress(), clsid, iid);
  a.Out += GUIDToString(clsid) + ": an object with the interface " + GUIDToString(iid) + "\n";
  const struct {
    const char* Name;
    GUID Iid;
  } known[] = {{"IQbComStorage", IID_IQbComStorage},
               {"IQbComLocks", IID_IQbComLocks},
               {"IQbClassFactory", IID_IQbClassFactory}};
  for (const auto& k : known) {
    void* p = nullptr;
    if (object && SUCCEEDED(object->QueryInterface(k.Iid, &p)) && p) {
      a.Out += std::string("  also ") + k.Name + "\n";
      static_cast<IUnknown*>(p)->Release();
    }
  }
  return kExitOk;
}

// The subkeys a dump walks into: all but the remote imports' marks, which
// belong to the repository they were written in (a dump of the key itself
// shows them).
std::vector<std::string> DumpedSubkeys(TQbRepository& repository, int32_t root, const std::string& key) {
  std::vector<std::string> names = SubkeyNames(repository, key);
  if (root == kImportMarkRoot)
    std::erase_if(names, [&](const std::string& name) { return AnsiSameText(QbJoinKeyPath(key, name), kImportMarkKey); });
  return names;
}

// Writes the key and everything below it, depth first in byte order. A value
// that cannot be read or written is reported and left out, so that one
// damaged value does not keep the rest from the dump.
void ExportKey(TQbRepository& repository, int32_t root, const std::string& top, std::string& out,
               std::vector<std::string>& reports) {
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    const std::string key = pending.back();
    pending.pop_back();
    const std::vector<std::string> names = ValueNames(repository, key);
    out += "key " + std::to_string(root) + " " + JsonString(key) + "\n";
    // All the key's values in one call; only when that fails one by one,
    // to find the one at fault.
    std::string lines;
    try {
      const std::vector<Variant> values = ReadValues(repository, key, names);
      for (std::size_t i = 0; i < names.size(); ++i)
        lines += "value " + JsonString(names[i]) + " " + ValueText(values[i], true) + "\n";
    } catch (...) {
      lines.clear();
      for (const std::string& name : names) {
        const std::string where = "value " + name + " of key " + key + " (root " + std::to_string(root) + "): ";
        try {
          lines += "value " + JsonString(name) + " " + ValueText(ReadValues(repository, key, {name})[0], true) + "\n";
        } catch (const TInputError& e) {
          reports.push_back(where + e.Text);
        } catch (const Exception& e) {
          reports.push_back(where + e.Message());
        }
      }
    }
    out += lines;
    const std::vector<std::string> subkeys = DumpedSubkeys(repository, root, key);
    for (auto it = subkeys.rbegin(); it != subkeys.rend(); ++it) pending.push_back(QbJoinKeyPath(key, *it));
  }
}

int Export(const TOptions& o, TAnswer& a) {
  NeedArgs(o, 0, 2);
  int32_t first = 0, last = 255;
  if (!o.Args.empty()) first = last = ParseRoot(o.Args[0]);
  const std::string key = ParseKey(o.Args.size() > 1 ? o.Args[1] : "\\");
  TQbRepository repository;
  a.Out += std::string(kExportHeader) + "\n";
  for (int32_t root = first; root <= last; ++root) {
    repository.SetRootKey(root);
    if (!KeyExists(repository, key)) {
      if (first == last) throw TInputError{"no key " + key + " under root " + std::to_string(root)};
      continue;
    }
    // Roots that hold nothing are left out of a whole dump.
    if (first != last && DumpedSubkeys(repository, root, key).empty() && ValueNames(repository, key).empty()) continue;
    ExportKey(repository, root, key, a.Out, a.Reports);
  }
  return a.Reports.empty() ? kExitOk : kExitFailure;
}

struct TImportKey {
  int32_t Root;
  std::string Key;
  std::vector<std::string> Names;
  std::vector<Variant> Values;
};

// The whole dump is read and checked before anything is written.
std::vector<TImportKey> ParseDump(const std::string& file, const std::string& data) {
  std::vector<TImportKey> keys;
  std::size_t start = 0;
  int line = 0;
  bool header = false;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string text = data.substr(start, end - start);
    start = end + 1;
    ++line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const std::string where = file + ":" + std::to_string(line);
    if (!header) {
      if (text != kExportHeader) throw TInputError{where + ": not a qbrepo dump (no '" + kExportHeader + "' line)"};
      header = true;
      continue;
    }
    if (text.empty() || text[0] == '#') continue;
    TValueParser parser(text, where);
    const std::string what = parser.Word();
    if (what == "key") {
      TImportKey key;
      const std::string root = parser.Word();
      try {
        key.Root = ParseRoot(root);
        key.Key = ParseKey(parser.Quoted());
      } catch (const TUsageError& e) {
        parser.Fail(e.Text);
      } catch (const TInputError& e) {
        parser.Fail(e.Text);
      }
      keys.push_back(std::move(key));
    } else if (what == "value") {
      if (keys.empty()) parser.Fail("a value before the first key");
      const std::string name = parser.Quoted();
      try {
        ParseValueName(name);
      } catch (const TInputError& e) {
        parser.Fail(e.Text);
      }
      TImportKey& key = keys.back();
      if (std::any_of(key.Names.begin(), key.Names.end(), [&](const std::string& n) { return AnsiSameText(n, name); }))
        parser.Fail("the value " + name + " twice in one key");
      key.Names.push_back(name);
      key.Values.push_back(parser.Value());
    } else {
      parser.Fail("'key' or 'value' expected");
    }
    if (!parser.AtEnd()) parser.Fail("text after the value");
  }
  if (!header) throw TInputError{file + ": empty, not a qbrepo dump"};
  return keys;
}

// A value that a remote import writes in its own transaction, named by a
// fresh GUID: after the connection broke with the commit asked for, the
// import was stored exactly when its mark is there. Locally the commit's
// answer cannot be lost (a program killed on its way has no one to answer),
// so only an import through a provider writes one.
class TImportMark {
public:
  TImportMark() {
    GUID guid;
    QbOleCheck(QbCreateGuid(guid));
    FName = GUIDToString(guid);
  }
  const std::string& Name() const { return FName; }
  // The mark's own lock, held with the keys: a new session is granted it
  // only once the provider has ended the session that held it, and with
  // that session its transaction, committed or rolled back.
  std::string LockName() const { return std::string(kImportMarkKey) + "\\" + FName; }

  void Write(TQbCustomRepository& repository) const {
    repository.SetRootKey(kImportMarkRoot);
    WriteValues(repository, kImportMarkKey, {FName}, {Variant::FromDate(Now())});
  }
  bool Stored(TQbCustomRepository& repository) const {
    repository.SetRootKey(kImportMarkRoot);
    if (!KeyExists(repository, kImportMarkKey)) return false;
    const std::vector<std::string> names = ValueNames(repository, kImportMarkKey);
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return AnsiSameText(n, FName); });
  }
  // A separate small write once the mark has told what it had to. One left
  // behind (the program killed first, the connection lost again) only takes
  // room: no other import has its name.
  void Remove(TQbCustomRepository& repository) const noexcept {
    try {
      repository.SetRootKey(kImportMarkRoot);
      bool deleted = false;
      repository.Storage()->DeleteValue(kImportMarkKey, FName, &deleted);
    } catch (...) {
      // Left behind, as above.
    }
  }

private:
  std::string FName;
};

// The import's session ended while its commit was asked for: a new session
// waits for the mark's lock, then looks for the mark.
int ImportAfterLostCommit(const TImportMark& mark, TAnswer& a) {
  const std::string broke = "the connection to the provider broke while the import's commit was asked for; ";
  const auto unknown = [&](const std::string& why) {
    return TInputError{broke + "whether the dump was stored could not be found out (" + why + "): it was stored if key " +
                       kImportMarkKey + " of root " + std::to_string(kImportMarkRoot) + " holds the value " +
                       mark.Name()};
  };
  bool stored = false;
  try {
    TNewStorageRepository repository;
    TKeyLocks locks;
    locks.Lock(mark.LockName());
    stored = mark.Stored(repository);
    if (stored) mark.Remove(repository);
  } catch (const TInputError& e) {
    throw unknown(e.Text);
  } catch (const Exception& e) {
    throw unknown(e.Message());
  }
  if (!stored) throw TInputError{broke + "the dump was not stored, the repository is unchanged"};
  a.Reports.push_back(broke + "the dump was stored");
  return kExitOk;
}

int Import(const TOptions& o, TAnswer& a) {
  NeedArgs(o, 1, 1);
  if (o.Args[0] == "-" && o.InputTaken) throw TUsageError{"standard input holds the batch: import needs a FILE here"};
  const std::vector<TImportKey> keys = ParseDump(o.Args[0], ReadInput(o.Args[0], kMaxInput));
  // A program that is not its own provider has the provider's storage.
  std::optional<TImportMark> mark;
  if (!IsSelfProvider()) mark.emplace();
  TQbRepository repository;
  // Every key's lock first, in one order, so that two imports never wait
  // for each other in a circle; then one transaction: the dump goes in
  // whole or not at all, also when the program is killed on its way.
  std::vector<std::string> paths;
  for (const auto& key : keys) paths.push_back(key.Key);
  if (mark) paths.push_back(mark->LockName());
  std::sort(paths.begin(), paths.end());
  TKeyLocks locks;
  for (const auto& path : paths) locks.Lock(path);
  TTransaction transaction(repository.Storage());
  for (const auto& key : keys) {
    repository.SetRootKey(key.Root);
    WriteValues(repository, key.Key, key.Names, key.Values);
  }
  if (mark) mark->Write(repository);
  // Only a provider's proxy loses the commit's answer, and through one there
  // is a mark.
  if (!transaction.Commit()) return ImportAfterLostCommit(mark.value(), a);
  if (mark) mark->Remove(repository);
  return kExitOk;
}

// Runs one command; json tells whether its answer's text is JSON.
int RunCommand(const TOptions& o, TAnswer& a, bool& json) {
  if (o.Help) {
    a.Out = kUsage;
    return kExitOk;
  }
  if (o.Version) {
    a.Out = "qbrepo " + QbGetVersionString() + "\n";
    return kExitOk;
  }
  const struct {
    const char* Name;
    int (*Run)(const TOptions&, TAnswer&);
    bool Json;
  } commands[] = {{"list", List, true},       {"get", Get, true},
                  {"set", Set, false},        {"delete", Delete, false},
                  {"register-class", RegisterClass, false},
                  {"classes", Classes, true}, {"new", New, false},
                  {"export", Export, false},  {"import", Import, false}};
  if (o.Command.empty()) throw TUsageError{"no command given"};
  if (o.FromFile && o.Command != "set") throw TUsageError{"--from-file is for set only"};
  for (const auto& c : commands)
    if (o.Command == c.Name) {
      json = c.Json && o.Json;
      return c.Run(o, a);
    }
  throw TUsageError{"unknown command " + o.Command};
}

// --- Batches -------------------------------------------------------------------

// The words of a batch line, split at blanks. Double quotes hold blanks, with
// \" and \\ the only escapes inside them; outside them a backslash is an
// ordinary character, as key paths need it.
std::vector<std::string> SplitBatchLine(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return words;
    std::string word;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      if (line[i] != '"') {
        word += line[i++];
        continue;
      }
      const std::size_t open = i++;
      for (;;) {
        if (i >= line.size()) throw TUsageError{"the quote in column " + std::to_string(open + 1) + " is not closed"};
        const char c = line[i++];
        if (c == '"') break;
        if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) word += line[i++];
        else word += c;
      }
    }
    words.push_back(std::move(word));
  }
}

// The options of a batch line, as the words would give them alone.
TOptions ParseBatchLine(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (word == "--") break;
    // The manager read its switches at the start: they hold for the batch.
    if (IsFrameworkSwitch(word))
      throw TUsageError{"the switch " + word + " holds for the whole batch: give it to qbrepo batch"};
  }
  std::vector<std::string> args{"qbrepo"};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  TOptions o = ParseArgs(static_cast<int>(argv.size()), argv.data());
  if (o.Command == "batch") throw TUsageError{"a batch line cannot start another batch"};
  return o;
}

// Reads the next line without its line end; false at the end of the input.
// A line longer than kMaxBatchLine is read through and kept no further.
bool ReadBatchLine(std::FILE* in, const std::string& name, std::string& line, bool& overlong) {
  line.clear();
  overlong = false;
  bool any = false;
  int c;
  while ((c = std::getc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    // One byte more than a line may hold: the carriage return of a CRLF end.
    if (line.size() <= kMaxBatchLine) line += static_cast<char>(c);
    else overlong = true;
  }
  if (std::ferror(in)) throw EReadError("Cannot read " + name);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxBatchLine) overlong = true;
  return any;
}

// Runs one line of a batch as the command would run alone; what it raises
// becomes its exit code and the last of its reports.
int RunBatchLine(const std::string& line, bool overlong, const TOptions& batch, bool inputTaken, TAnswer& a,
                 bool& json) {
  try {
    if (overlong) throw TUsageError{"the line is longer than " + std::to_string(kMaxBatchLine >> 20) + " MiB"};
    TOptions o = ParseBatchLine(SplitBatchLine(line));
    o.Json = o.Json || batch.Json;
    o.InputTaken = inputTaken;
    return RunCommand(o, a, json);
  } catch (const TUsageError& e) {
    a.Reports.push_back(e.Text);
    a.Out.clear();
    return kExitUsage;
  } catch (const TInputError& e) {
    a.Reports.push_back(e.Text);
  } catch (const Exception& e) {
    a.Reports.push_back(e.Message());
  } catch (const std::exception& e) {
    a.Reports.push_back(e.what());
  }
  a.Out.clear();
  return kExitFailure;
}

// Writes text to standard output at once. An answer that cannot be written
// ends the batch: false, with the reason reported.
bool Emit(const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) return true;
  const int error = errno;
  // Reported once, here, with its reason rather than again at the end.
  std::clearerr(stdout);
  Report("the standard output cannot be written: " + SysErrorMessage(error));
  return false;
}

// Many commands in one process, one unit start and one session: one line
// each, each answered as it would be alone, or with --json as one line of
// JSON. The batch goes on after a failed command.
int Batch(const TOptions& b) {
  NeedArgs(b, 0, 1);
  if (!b.CommandOption.empty()) throw TUsageError{"batch: the option " + b.CommandOption + " belongs to a batch line"};
  const std::string name = b.Args.empty() ? "-" : b.Args[0];
  const bool fromInput = name == "-";
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(fromInput ? nullptr : std::fopen(name.c_str(), "rb"),
                                                              std::fclose);
  if (!fromInput && !file) throw EFOpenError("Cannot open file " + name);
  std::FILE* in = fromInput ? stdin : file.get();
  int code = kExitOk;
  std::string line;
  bool overlong = false;
  for (int number = 1; ReadBatchLine(in, name, line, overlong); ++number) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (!overlong && (first == std::string::npos || line[first] == '#')) continue;
    TAnswer a;
    bool json = false;
    const int exit = RunBatchLine(line, overlong, b, fromInput, a, json);
    if (exit != kExitOk) code = kExitFailure;
    if (b.Json) {
      std::string errors;
      for (const std::string& report : a.Reports) errors += (errors.empty() ? "" : "\n") + report;
      // A JSON answer is one line; a text answer stays as it would be alone.
      if (json && !a.Out.empty() && a.Out.back() == '\n') a.Out.pop_back();
      const std::string result = a.Out.empty() ? "null" : json ? a.Out : JsonString(a.Out);
      if (!Emit("{\"command\": " + (overlong ? std::string("null") : JsonString(line)) +
                ", \"exit\": " + std::to_string(exit) + ", \"result\": " + result +
                ", \"error\": " + (a.Reports.empty() ? std::string("null") : JsonString(errors)) + "}\n"))
        return kExitFailure;
    } else {
      if (!Emit(a.Out)) return kExitFailure;
      for (const std::string& report : a.Reports) Report(name + ":" + std::to_string(number) + ": " + report);
    }
  }
  return code;
}

int Main(int argc, char** argv) {
  const TOptions o = ParseArgs(argc, argv);
  if (o.Command == "batch" && !o.Help && !o.Version) return Batch(o);
  TAnswer a;
  bool json = false;
  int code;
  try {
    code = RunCommand(o, a, json);
  } catch (...) {
    for (const std::string& report : a.Reports) Report(report);
    throw;
  }
  // A failure to write shows when Run flushes the output.
  std::fwrite(a.Out.data(), 1, a.Out.size(), stdout);
  for (const std::string& report : a.Reports) Report(report);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
  return tool::Run("qbrepo", [&] { return Main(argc, argv); });
}
