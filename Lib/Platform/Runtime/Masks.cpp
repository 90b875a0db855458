/*
 * Matches a file name against a mask. The mask is compiled into tokens (literal, one character,
 * any run, set). The name is then walked with a greedy matcher that backtracks to the last star.
 * Both sides become code points through CharactersOf and are upper-cased by Fold, so case is
 * ignored.
 */
#include "Masks.h"

#include <cstdint>
#include <vector>

#include "SysUtils.h"

namespace platform {

namespace {

// Bytes that are no valid UTF-8 stand for themselves, above the Unicode range,
// so that a broken name still matches only itself.
constexpr char32_t kRawByte = 0x110000;

// A zero length from DecodeUtf8 turns that one byte into kRawByte plus its value, so 0xFF becomes
// 0x1100FF, and decoding resumes at the next byte.
std::vector<char32_t> CharactersOf(const std::string& text) {
  std::vector<char32_t> result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t len = DecodeUtf8(text, i, cp);
    result.push_back(len ? cp : kRawByte + static_cast<unsigned char>(text[i]));
    i += len ? len : 1;
  }
  return result;
}

// Raw bytes skip case mapping, so they stay apart from every real character.
char32_t Fold(char32_t c) { return c >= kRawByte ? c : AnsiUpperChar(c); }

struct TMaskToken {
  enum TKind { Literal, AnyChar, AnyRun, Set };
  explicit TMaskToken(TKind kind) : Kind(kind) {}
  TKind Kind;
  char32_t Char = 0;
  bool Negated = false;
  std::vector<std::pair<char32_t, char32_t>> Ranges;
};

std::vector<TMaskToken> CompileMask(const std::string& mask) {
  const std::vector<char32_t> chars = CharactersOf(mask);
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
      // A "-" makes a range only when a character other than "]" follows it, so "[a-]" holds "a"
      // and "-". "[]" is an empty set.
      while (j < chars.size() && chars[j] != ']') {
        char32_t low = Fold(chars[j]);
        char32_t high = low;
        if (j + 2 < chars.size() && chars[j + 1] == '-' && chars[j + 2] != ']') {
          high = Fold(chars[j + 2]);
          j += 2;
        }
        set.Ranges.emplace_back(low, high);
        ++j;
      }
      // Without a "]", j equals the character count, so the position shown is one past the last
      // character.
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
      // MatchesMask handles stars itself, so a star never reaches this test.
      break;
  }
  return false;
}

}  // namespace

bool MatchesMask(const std::string& fileName, const std::string& mask) {
  const std::vector<TMaskToken> tokens = CompileMask(mask);
  std::vector<char32_t> name = CharactersOf(fileName);
  for (char32_t& c : name) c = Fold(c);

  // Greedy matching that returns to the last star: linear in practice and
  // never exponential, whatever the mask.
  std::size_t t = 0, n = 0;
  std::size_t starToken = SIZE_MAX, starName = 0;
  // On a mismatch, the last star takes one more name character and matching resumes after it. For
  // "a*c" against "abc", "b" fails against "c", the star absorbs it, and "c" then matches.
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

}  // namespace platform
