// The platform's Format: a picture with %-specifiers filled from an array of
// values of mixed type ("array of const").
//
//   %[index:][-][width][.precision]type    type: d u x e f g n m p s (either case)
//
// index, width and precision may each be "*", taken from the next argument.
// A specifier with an index makes the following ones continue after it.
// A wrong argument type or an unknown specifier raises EConvertError
// "Format '...' invalid or incompatible with argument"; too few arguments
// "No argument for format '...'".
#pragma once

#include "QuorbExport.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "Exception.h"
#include "FormatSettings.h"

QUORB_BEGIN_API
namespace platform {

class TVarRec {
public:
  enum TVType : uint8_t {
    vtInteger = 0,
    vtBoolean = 1,
    vtChar = 2,
    vtExtended = 3,
    vtPointer = 5,
    vtPChar = 6,
    vtAnsiString = 11,
    vtInt64 = 16,
  };

  TVarRec(int value) : VType(vtInteger), FInt(value) {}
  TVarRec(long value) : VType(vtInt64), FInt(value) {}
  TVarRec(long long value) : VType(vtInt64), FInt(value) {}
  TVarRec(unsigned value) : VType(vtInt64), FInt(value) {}
  // Values above the signed range keep their bits; %u and %x show them unchanged.
  TVarRec(unsigned long value) : VType(vtInt64), FInt(static_cast<int64_t>(value)) {}
  TVarRec(unsigned long long value) : VType(vtInt64), FInt(static_cast<int64_t>(value)) {}
  TVarRec(double value) : VType(vtExtended), FFloat(value) {}
  TVarRec(long double value) : VType(vtExtended), FFloat(value) {}
  TVarRec(bool value) : VType(vtBoolean), FInt(value ? 1 : 0) {}
  TVarRec(char value) : VType(vtChar), FText(1, value) {}
  // A null text formats as the empty text.
  TVarRec(const char* value) : VType(vtPChar), FText(value ? value : "") {}
  TVarRec(std::string value) : VType(vtAnsiString), FText(std::move(value)) {}
  TVarRec(std::string_view value) : VType(vtAnsiString), FText(value) {}
  TVarRec(const void* value) : VType(vtPointer), FPointer(value) {}

  TVType VType;

  bool IsInteger() const { return VType == vtInteger || VType == vtInt64; }
  bool IsText() const {
    return VType == vtAnsiString || VType == vtPChar || VType == vtChar;
  }
  // vtInteger, vtInt64 and vtBoolean.
  int64_t AsInt64() const { return FInt; }
  long double AsExtended() const { return FFloat; }
  // The text of vtAnsiString, vtPChar and vtChar.
  const std::string& AsString() const { return FText; }
  const void* AsPointer() const { return FPointer; }

private:
  int64_t FInt = 0;
  long double FFloat = 0;
  std::string FText;
  const void* FPointer = nullptr;
};

std::string Format(const std::string& fmt, std::initializer_list<TVarRec> args);
std::string Format(const std::string& fmt, const std::vector<TVarRec>& args);
std::string Format(const std::string& fmt, std::initializer_list<TVarRec> args,
                   const TFormatSettings& settings);
std::string Format(const std::string& fmt, const std::vector<TVarRec>& args,
                   const TFormatSettings& settings);

}  // namespace platform
QUORB_END_API
