/*
 * Matches a file name against a wildcard mask with '*', '?' and bracket sets, ignoring letter
 * case. Both texts are decoded from UTF-8 into code points and folded to upper case. CompileMask
 * turns the mask into tokens, and MatchesMask walks the tokens over the name, going back only to
 * the last star. A bracket set without its closing ']' raises EMaskException.
 */
#include "Masks.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <vector>

namespace {

// Bytes that are no valid UTF-8 stand for themselves, above the Unicode range,
// so that a broken name still matches only itself.
constexpr char32_t kRawByte = 0x110000;

// The lead byte gives the number of continuation bytes: 0 for ASCII, 1 to 3 for the 110, 1110 and
// 11110 patterns, and -1 otherwise. Example: C3 A9 gives extra 1 and cp 0x03, then (0x03 << 6) |
// 0x29 = 0xE9.
std::vector<char32_t> DecodeUtf8(const std::string& text) {
  std::vector<char32_t> result;
  result.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    // A sequence that runs past the end, or has a byte that is not a continuation byte, uses up
    // only its first byte as a raw byte, and the next bytes are decoded afresh.
    bool valid = extra >= 0 && i + extra < n;
    for (int k = 1; valid && k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (!valid) {
      // Example: a lone 0xFF becomes 0x1100FF, which no decoded character can equal.
      result.push_back(kRawByte + c);
      ++i;
      continue;
    }
    result.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return result;
}

locale_t FoldLocale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return locale;
}

// ASCII is folded by hand without the locale. Raw bytes are returned unchanged. Everything else
// goes through the locale's upper-case mapping, so 'a' (0x61) gives 0x41.
char32_t Fold(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (c >= kRawByte) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), FoldLocale()));
}

// Char is used only by Literal. Negated and Ranges are used only by Set, where each range is an
// inclusive pair of folded code points.
struct TMaskToken {
  enum TKind { Literal, AnyChar, AnyRun, Set };
  explicit TMaskToken(TKind kind) : Kind(kind) {}
  TKind Kind;
  char32_t Char = 0;
  bool Negated = false;
  std::vector<std::pair<char32_t, char32_t>> Ranges;
};

std::vector<TMaskToken> CompileMask(const std::string& mask) {
  const std::vector<char32_t> chars = DecodeUtf8(mask);
  std::vector<TMaskToken> tokens;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == '*') {
      // Consecutive stars mean the same as one.
      if (tokens.empty() || tokens.back().Kind != TMaskToken::AnyRun) tokens.emplace_back(TMaskToken::AnyRun);
    } else if (c == '?') {
      tokens.emplace_back(TMaskToken::AnyChar);
    } else if (c == '[') {
      TMaskToken set{TMaskToken::Set};
      std::size_t j = i + 1;
      if (j < chars.size() && chars[j] == '!') {
        set.Negated = true;
        ++j;
      }
      while (j < chars.size() && chars[j] != ']') {
        char32_t low = Fold(chars[j]);
        char32_t high = low;
        // "a-z" becomes one range, while a '-' just before ']' is a plain member. Example: "[a-]"
        // gives (A,A) and (-,-).
        if (j + 2 < chars.size() && chars[j + 1] == '-' && chars[j + 2] != ']') {
          high = Fold(chars[j + 2]);
          j += 2;
        }
        set.Ranges.emplace_back(low, high);
        ++j;
      }
      // A missing ']' is reported one past the last character, so "[ab" reports (4).
      if (j >= chars.size())
        throw EMaskException("'" + mask + "' is an invalid mask at (" + std::to_string(j + 1) + ")");
      tokens.push_back(std::move(set));
      i = j;
    } else {
      TMaskToken literal{TMaskToken::Literal};
      literal.Char = Fold(c);
      tokens.push_back(literal);
    }
  }
  return tokens;
}

// Stars are handled by MatchesMask itself, so AnyRun reaches the false at the end.
bool TokenMatches(const TMaskToken& token, char32_t c) {
  switch (token.Kind) {
    case TMaskToken::Literal:
      return token.Char == c;
    case TMaskToken::AnyChar:
      return true;
    case TMaskToken::Set: {
      bool inSet = false;
      for (const auto& [low, high] : token.Ranges)
        if (c >= low && c <= high) inSet = true;
      return inSet != token.Negated;
    }
    case TMaskToken::AnyRun:
      break;
  }
  return false;
}

}  // namespace

bool MatchesMask(const std::string& fileName, const std::string& mask) {
  const std::vector<TMaskToken> tokens = CompileMask(mask);
  std::vector<char32_t> name = DecodeUtf8(fileName);
  for (char32_t& c : name) c = Fold(c);

  // Greedy matching that returns to the last star: linear in practice and
  // never exponential, whatever the mask.
  std::size_t t = 0, n = 0;
  std::size_t starToken = SIZE_MAX, starName = 0;
  while (n < name.size()) {
    if (t < tokens.size() && tokens[t].Kind == TMaskToken::AnyRun) {
      starToken = t++;
      starName = n;
    } else if (t < tokens.size() && TokenMatches(tokens[t], name[n])) {
      ++t;
      ++n;
    } else if (starToken != SIZE_MAX) {
      t = starToken + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].Kind == TMaskToken::AnyRun) ++t;
  return t == tokens.size();
}
