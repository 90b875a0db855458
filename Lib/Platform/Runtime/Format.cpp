/*
 * Expands a picture in TFormatter::Run, which copies plain text, turns "%%" into one "%" and hands
 * every other specifier to Specifier. Specifier reads an optional index, the "-" flag, a width and
 * a precision through Number. Convert then turns one argument into text, and Specifier pads it to
 * the width. FNext is the argument cursor: TakeArg advances it, "*" consumes an argument and an
 * index resets it, so later specifiers continue after an indexed one. Overloads without settings
 * use FormatSettings().
 */
#include "Format.h"


#include "Exception.h"
#include "SysUtils.h"

namespace platform {

namespace {

// Widths and precisions beyond this come only from broken pictures; refusing
// them keeps a picture read from a file from making huge texts.
constexpr int MaxFieldLength = 1 << 16;

// Puts the whole picture in place of the first "%s" of the message.
[[noreturn]] void FormatError(const char* text, const std::string& fmt) {
  std::string message = text;
  message.replace(message.find("%s"), 2, fmt);
  throw EConvertError(message);
}

// Writes digits backwards from the buffer's end. 24 bytes exceed the 20 decimal digits of any
// 64-bit value, and the do-while gives "0" for zero.
std::string UnsignedToText(uint64_t value, unsigned base) {
  static const char digits[] = "0123456789ABCDEF";
  char buffer[24];
  char* p = buffer + sizeof buffer;
  do {
    *--p = digits[value % base];
    value /= base;
  } while (value != 0);
  return std::string(p, buffer + sizeof buffer);
}

// Adds leading zeros up to precision, so "FF" with 4 becomes "00FF". A precision of -1, or one no
// longer than the digits, changes nothing.
std::string PadDigits(std::string digits, int precision) {
  if (precision > static_cast<int>(digits.size()))
    digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
  return digits;
}

class TFormatter {
public:
  TFormatter(const std::string& fmt, const TVarRec* args, size_t count,
             const TFormatSettings& settings)
      : FFmt(fmt), FArgs(args), FCount(count), FSettings(settings) {}

  std::string Run() {
    std::string out;
    size_t i = 0;
    while (i < FFmt.size()) {
      const size_t percent = FFmt.find('%', i);
      if (percent == std::string::npos) {
        out.append(FFmt, i, std::string::npos);
        break;
      }
      out.append(FFmt, i, percent - i);
      i = percent + 1;
      // A lone "%" at the very end goes to Specifier, which finds no type there and raises.
      if (i < FFmt.size() && FFmt[i] == '%') {
        out += '%';
        ++i;
        continue;
      }
      i = Specifier(i, out);
    }
    return out;
  }

private:
  const std::string& FFmt;
  const TVarRec* FArgs;
  size_t FCount;
  const TFormatSettings& FSettings;
  size_t FNext = 0;

  [[noreturn]] void Invalid() const { FormatError(PlatformTexts::SInvalidFormat, FFmt); }

  const TVarRec& TakeArg() {
    if (FNext >= FCount) FormatError(PlatformTexts::SArgumentMissing, FFmt);
    return FArgs[FNext++];
  }

  // A decimal number or "*" (the next argument, which must be an integer);
  // -1 when neither is there.
  int Number(size_t& i) {
    if (i < FFmt.size() && FFmt[i] == '*') {
      ++i;
      const TVarRec& arg = TakeArg();
      if (!arg.IsInteger()) Invalid();
      const int64_t v = arg.AsInt64();
      // A negative "*" counts as no number, which means no width or no precision. As an index it
      // raises.
      if (v > MaxFieldLength) Invalid();
      return v < 0 ? -1 : static_cast<int>(v);
    }
    if (i >= FFmt.size() || FFmt[i] < '0' || FFmt[i] > '9') return -1;
    int v = 0;
    while (i < FFmt.size() && FFmt[i] >= '0' && FFmt[i] <= '9') {
      v = v * 10 + (FFmt[i] - '0');
      // Checking after each digit keeps v under MaxFieldLength*10+9, so the int never overflows.
      if (v > MaxFieldLength) Invalid();
      ++i;
    }
    return v;
  }

  size_t Specifier(size_t i, std::string& out) {
    // The first number is an index only when ":" follows it; otherwise it is the width. In
    // "%1:-5d", FNext becomes 1, "-" sets left and 5 is the width.
    int width = Number(i);
    if (i < FFmt.size() && FFmt[i] == ':') {
      ++i;
      if (width < 0) Invalid();
      FNext = static_cast<size_t>(width);
      width = -1;
    }
    bool left = false;
    if (width < 0) {
      if (i < FFmt.size() && FFmt[i] == '-') {
        left = true;
        ++i;
      }
      width = Number(i);
    }
    int precision = -1;
    if (i < FFmt.size() && FFmt[i] == '.') {
      ++i;
      precision = Number(i);
      if (precision < 0) precision = -1;
    }
    if (i >= FFmt.size()) Invalid();
    char type = FFmt[i++];
    if (type >= 'a' && type <= 'z') type = static_cast<char>(type - 'a' + 'A');
    if (std::string_view("DUXEFGNMPS").find(type) == std::string_view::npos) Invalid();
    std::string text = Convert(type, TakeArg(), precision);
    // Padding comes after the precision is applied, so "%-4d" with 7 gives "7" and three spaces.
    if (width > static_cast<int>(text.size())) {
      const size_t fill = static_cast<size_t>(width) - text.size();
      if (left)
        text.append(fill, ' ');
      else
        text.insert(0, fill, ' ');
    }
    out += text;
    return i;
  }

  std::string Convert(char type, const TVarRec& arg, int precision) {
    switch (type) {
      case 'D':
      case 'U':
      case 'X': {
        if (!arg.IsInteger()) Invalid();
        const int64_t v = arg.AsInt64();
        // A 32-bit argument shows as the platform's 32-bit unsigned value.
        const uint64_t bits = arg.VType == TVarRec::vtInteger
                                  ? static_cast<uint32_t>(v)
                                  : static_cast<uint64_t>(v);
        // A 32-bit -1 gives "FFFFFFFF" with %x and "4294967295" with %u; as a 64-bit value it
        // gives sixteen F digits.
        if (type == 'X') return PadDigits(UnsignedToText(bits, 16), precision);
        if (type == 'U') return PadDigits(UnsignedToText(bits, 10), precision);
        // Negating in unsigned arithmetic keeps the smallest int64 defined. The sign goes before
        // the zero padding, so -5 with "%.3d" gives "-005".
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        return (v < 0 ? "-" : "") + PadDigits(UnsignedToText(magnitude, 10), precision);
      }
      case 'E':
      case 'F':
      case 'G':
      case 'N':
      case 'M': {
        // Only vtExtended passes, so an integer given to %f raises. For E and G, precision counts
        // significant digits (15 by default). For F, N and M it counts decimals: 2 by default, or
        // CurrencyDecimals for M.
        if (arg.VType != TVarRec::vtExtended) Invalid();
        const long double v = arg.AsExtended();
        switch (type) {
          case 'E':
            return FloatToStrF(v, ffExponent, precision < 0 ? 15 : precision, 3, FSettings);
          case 'G':
            return FloatToStrF(v, ffGeneral, precision < 0 ? 15 : precision, 3, FSettings);
          case 'F':
            return FloatToStrF(v, ffFixed, 18, precision < 0 ? 2 : precision, FSettings);
          case 'N':
            return FloatToStrF(v, ffNumber, 18, precision < 0 ? 2 : precision, FSettings);
          default:
            return FloatToStrF(v, ffCurrency, 18,
                               precision < 0 ? FSettings.CurrencyDecimals : precision, FSettings);
        }
      }
      case 'P': {
        if (arg.VType != TVarRec::vtPointer) Invalid();
        return PadDigits(UnsignedToText(reinterpret_cast<uintptr_t>(arg.AsPointer()), 16),
                         static_cast<int>(sizeof(void*) * 2));
      }
      default: {
        // Text is vtChar, vtPChar or vtAnsiString. A bool is neither text nor an integer, so it
        // raises with every type. Precision cuts the text to that many bytes.
        if (!arg.IsText()) Invalid();
        const std::string& s = arg.AsString();
        if (precision >= 0 && static_cast<size_t>(precision) < s.size())
          return s.substr(0, static_cast<size_t>(precision));
        return s;
      }
    }
  }
};

}  // namespace

std::string Format(const std::string& fmt, const std::vector<TVarRec>& args,
                   const TFormatSettings& settings) {
  // An empty vector gives a count of zero, so TakeArg raises before data() is read.
  return TFormatter(fmt, args.data(), args.size(), settings).Run();
}

std::string Format(const std::string& fmt, std::initializer_list<TVarRec> args,
                   const TFormatSettings& settings) {
  return TFormatter(fmt, args.begin(), args.size(), settings).Run();
}

std::string Format(const std::string& fmt, std::initializer_list<TVarRec> args) {
  return Format(fmt, args, FormatSettings());
}

std::string Format(const std::string& fmt, const std::vector<TVarRec>& args) {
  return Format(fmt, args, FormatSettings());
}

}  // namespace platform
