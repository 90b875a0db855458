/*
 * Checks and splits the names and key paths the storage takes, and turns variants into their
 * stored bytes and back. Names are refused when they hold a zero byte or run past a byte limit.
 * Lists split at ';' and paths at '\', with one trailing separator ignored. EncodeValue writes a
 * variant through the object stream and limits its size. DecodeValue reads one back and counts
 * leftover bytes as damage.
 */
#include "StgValues.h"

#include <cstring>

#include "Streams.h"
#include "SuperStream.h"
#include "SysUtils.h"

namespace qbstg {

namespace {

void CheckName(const std::string& name, std::size_t maxBytes, const char* kind) {
  if (name.find('\0') != std::string::npos)
    throw EStgError(std::string("A ") + kind + " holds a zero byte", E_INVALIDARG);
  if (name.size() > maxBytes)
    throw EStgError(std::string("The ") + kind + " beginning \"" + name.substr(0, 40) + "\" is longer than " +
                        std::to_string(maxBytes) + " bytes",
                    E_INVALIDARG);
}

// Splits at sep; one empty part at the end (the text ended in sep) is dropped.
std::vector<std::string> SplitDropTrailing(const std::string& text, char sep) {
  std::vector<std::string> parts;
  // E.g. "a;b;" gives a,b; "a;;b" gives a,"",b; ";" gives one empty part, which callers refuse.
  if (text.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      if (start < text.size()) parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

void CheckValueName(const std::string& name) { CheckName(name, MaxValueNameBytes, "value name"); }

std::vector<std::string> SplitValueNames(const std::string& names) {
  std::vector<std::string> parts = SplitDropTrailing(names, ';');
  for (const std::string& name : parts) {
    // A leading, doubled or lone ';' gives an empty name and is refused.
    if (name.empty()) throw EStgError("The name list \"" + names + "\" holds an empty name", E_INVALIDARG);
    CheckValueName(name);
  }
  return parts;
}

TKeyPath ParseKeyPath(const std::string& key) {
  TKeyPath path;
  path.Absolute = !key.empty() && key[0] == '\\';
  // "\" alone is absolute with no names, the root key; "" is relative with no names, the current
  // key.
  path.Names = SplitDropTrailing(path.Absolute ? key.substr(1) : key, '\\');
  for (const std::string& name : path.Names) {
    if (name.empty()) throw EStgError("The key path \"" + key + "\" holds an empty name", E_INVALIDARG);
    CheckName(name, MaxKeyNameBytes, "key name");
  }
  if (path.Names.size() > MaxKeyDepth)
    throw EStgError("The key path beginning \"" + key.substr(0, 40) + "\" is deeper than " +
                        std::to_string(MaxKeyDepth) + " keys",
                    E_INVALIDARG);
  return path;
}

bool IsStoredNameValid(const std::string& name, bool key) {
  try {
    if (!key) {
      CheckValueName(name);
      return true;
    }
    const TKeyPath path = ParseKeyPath(name);
    // The name must parse back to itself as one relative name, e.g. "A\B" gives two names and "A\"
    // gives one name "A" that differs from it.
    return !path.Absolute && path.Names.size() == 1 && path.Names[0] == name;
  } catch (const EStgError&) {
    return false;
  }
}

std::string KeyPathText(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += "\\" + name;
  // The root key, with no names, shows as "\".
  return text.empty() ? "\\" : text;
}

std::string FoldName(const std::string& name) { return AnsiUpperCase(name); }

std::string EncodeValue(const Variant& value) {
  TStringStream bytes;
  try {
    TObjStream stream(&bytes, false, 0);
    stream.WriteVariant(value);
  } catch (const TObjStreamException& e) {
    throw EStgError("A value of type " + VarTypeAsText(value.VarType()) + " cannot be stored: " + e.Message(),
                    E_INVALIDARG);
  }
  // The size limit applies to the encoded bytes, not to the variant.
  if (bytes.Size() > QbMaxValueBytes)
    throw EStgError("its stored form of " + std::to_string(bytes.Size()) + " bytes is longer than the " +
                        std::to_string(QbMaxValueBytes) + " bytes a value may take",
                    E_INVALIDARG);
  return bytes.TakeDataString();
}

Variant DecodeValue(const void* data, std::size_t size, const std::string& what) {
  TStringStream bytes(std::string(static_cast<const char*>(data), size));
  Variant value;
  try {
    TObjStream stream(&bytes, false, 0);
    stream.ReadVariant(value);
  } catch (const Exception& e) {
    throw EStgError(what + " is damaged: " + e.Message());
  }
  // Bytes left after one variant mean the stored data is damaged, so it is refused rather than
  // partly read.
  if (bytes.Position() != bytes.Size())
    throw EStgError(what + " is damaged: " + std::to_string(bytes.Size() - bytes.Position()) +
                    " bytes follow its value");
  return value;
}

}  // namespace qbstg
