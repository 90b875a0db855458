/*
 * Provides string, path, GUID, random and message-box helpers around two pieces of process state.
 * One is a locked random generator, which uFunc_Initialization creates and seeds and
 * uFunc_Finalization drops. The other is a message-box hook that, when set, takes the place of
 * printing to stderr. Search and replace turns texts into letter sequences, so case-insensitive
 * and whole-word matches still map to exact byte ranges. GUIDs pack into 26 characters of a
 * 32-letter alphabet and unpack back.
 */
#include "uFunc.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "Files.h"
#include "SysInfo.h"
#include "SysUtils.h"

namespace {

// The unit's process state, made by its start and freed by its end. Every
// thread draws from the one generator, so it is locked.
struct TFuncState {
  std::mutex Lock;
  std::mt19937 Generator;
};
std::unique_ptr<TFuncState> gState;

// Set at start, before any thread of the program exists.
TQbProgramKind gProgramKind = TQbProgramKind::Windowed;

// Made on its first call, so a hook can be set at any time, including before the unit starts.
TQbMessageBoxHook& MessageBoxHook() {
  static TQbMessageBoxHook hook;
  return hook;
}

// The 31 delimiters of whole-word matching; the section sign is two bytes in UTF-8.
constexpr const char* kDelimiters = ".,:;!?-+*/=%$~|\\'\"<>(){}[] \t\r\n";
constexpr const char* kSection = "\xC2\xA7";

bool EndsWithDelimiter(std::string_view s) {
  if (s.empty()) return false;
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, kSection) == 0) return true;
  // strchr also finds the terminating NUL, so a NUL byte has to be excluded explicitly.
  return std::strchr(kDelimiters, s.back()) != nullptr && s.back() != '\0';
}

bool StartsWithDelimiter(std::string_view s) {
  if (s.empty()) return false;
  if (s.compare(0, 2, kSection) == 0) return true;
  return std::strchr(kDelimiters, s.front()) != nullptr && s.front() != '\0';
}

// A text as the letters that searching compares, with the byte offset where
// each letter starts and, last, the text's length, so that a match found among
// the letters maps back to exact bytes. Without match case a letter is its
// upper case, whatever its encoded length; a byte that starts no UTF-8
// sequence stays a letter of its own, apart from every character.
struct TLetters {
  std::u32string Text;
  std::vector<size_t> Offsets;
};

TLetters SplitLetters(const std::string& s, bool matchCase) {
  TLetters letters;
  letters.Text.reserve(s.size());
  letters.Offsets.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    // With match case no byte is decoded: every byte becomes a letter of its own, so matching
    // compares raw bytes.
    size_t length = matchCase ? 0 : DecodeUtf8(s, i, cp);
    if (length == 0) {
      length = 1;
      // Values from 0x110000 up lie past every Unicode code point, so an undecodable byte can only
      // equal the same undecodable byte.
      cp = 0x110000 + static_cast<uint8_t>(s[i]);
    } else {
      cp = AnsiUpperChar(cp);
    }
    letters.Text.push_back(cp);
    letters.Offsets.push_back(i);
    i += length;
  }
  letters.Offsets.push_back(s.size());
  return letters;
}

constexpr char kPackAlphabet[] = "012345ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kUniqueAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

std::string QbBoolToStr(bool value) { return value ? "A" : "N"; }

bool QbStrToBool(const std::string& text) { return UpperCase(text) == "A"; }

int32_t QbIMin(int32_t a, int32_t b) { return a < b ? a : b; }

std::string QbLeft(const std::string& s, int32_t n) { return Copy(s, 1, n); }

std::string QbRight(const std::string& s, int32_t n) {
  const int64_t len = static_cast<int64_t>(s.size());
  if (n <= 0) return std::string();
  if (n >= len) return s;
  // Copy counts from 1: for "abcdef" and n 2 it starts at 6-2+1 = 5 and yields "ef".
  return Copy(s, static_cast<int32_t>(len - n + 1), n);
}

std::string QbRest(const std::string& s, int32_t from) {
  return Copy(s, from, static_cast<int32_t>(s.size()));
}

std::string QbSearchReplace(const std::string& s, const std::string& search,
                            const std::string& replace, TQbSearchOptions options) {
  if (search.empty()) return s;
  const bool matchCase = options & qsrMatchCase;
  const TLetters hay = SplitLetters(s, matchCase);
  const std::u32string needle = SplitLetters(search, matchCase).Text;
  std::string result;
  // The bytes of s already copied to result or replaced.
  size_t done = 0;
  size_t p = hay.Text.find(needle);
  while (p != std::u32string::npos) {
    const size_t begin = hay.Offsets[p];
    const size_t end = hay.Offsets[p + needle.size()];
    result.append(s, done, begin - done);
    // When no original bytes stand between the previous match (or the text's start) and this one,
    // the left side counts as a word boundary.
    const bool follows = begin > done;
    done = end;
    const std::string_view rest = std::string_view(s).substr(done);
    if (!(options & qsrWholeWord)) {
      result += replace;
    } else if (follows && !EndsWithDelimiter(result)) {
      result.append(s, begin, end - begin);
    } else if (!rest.empty() && !StartsWithDelimiter(rest)) {
      result.append(s, begin, end - begin);
    } else {
      result += replace;
    }
    if (!(options & qsrReplaceAll)) break;
    // Searching resumes after the whole match, so matches never overlap, including ones that were
    // kept.
    p = hay.Text.find(needle, p + needle.size());
  }
  result.append(s, done);
  return result;
}

std::string QbAddSlash(const std::string& s) {
  if (!s.empty() && s.back() == PathDelim) return s;
  return s + PathDelim;
}

std::string QbAddPathDelimiter(const std::string& s) { return QbAddSlash(s); }

std::string QbDelPathDelimiter(const std::string& s) {
  if (!s.empty() && s.back() == PathDelim) return s.substr(0, s.size() - 1);
  return s;
}

std::string QbCorrectPath(const std::string& s) {
  const std::string trimmed = Trim(s);
  return trimmed.empty() ? trimmed : QbAddPathDelimiter(trimmed);
}

uint32_t QbRandom(uint32_t range) {
  // A zero range returns 0 before the state is checked, so it works even when the unit is not
  // running.
  if (range == 0) return 0;
  if (!gState) throw Exception("QbRandom before the framework units started");
  std::uniform_int_distribution<uint32_t> dist(0, range - 1);
  // The distribution is local, so only the draw from the shared generator needs the lock.
  std::lock_guard<std::mutex> guard(gState->Lock);
  return dist(gState->Generator);
}

std::string QbUniqueID(int32_t n) {
  std::string result;
  if (n <= 0) return result;
  result.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) result += kUniqueAlphabet[QbRandom(36)];
  return result;
}

bool QbIsBlank(const std::string& s) { return Trim(s).empty(); }

std::string QbPackGUID(const GUID& guid) {
  uint8_t bytes[17] = {};
  GuidToBytes(guid, bytes);
  // 26 groups of 5 bits cover 130 bits; the two bits past the GUID's 128 come from the seventeenth
  // byte, which the initializer left at zero.
  std::string result(26, '0');
  for (int group = 0; group < 26; ++group) {
    unsigned value = 0;
    for (int bit = 0; bit < 5; ++bit) {
      const int pos = group * 5 + bit;
      value = (value << 1) | ((bytes[pos / 8] >> (7 - pos % 8)) & 1u);
    }
    result[static_cast<size_t>(group)] = kPackAlphabet[value];
  }
  return result;
}

void QbUnPackGUID(const std::string& text, GUID& guid) {
  uint8_t bytes[17] = {};
  if (text.size() == 26) {
    for (int group = 0; group < 26; ++group) {
      const int c = static_cast<unsigned char>(text[static_cast<size_t>(group)]);
      // Digits decode as c - 48 and letters as c - 59, masked to 5 bits: 'C' gives 8, its index in
      // the pack alphabet, and lowercase 'c' gives 40 & 31 = 8 too.
      const unsigned value = static_cast<unsigned>(c < 65 ? c - 48 : c - 65 + 6) & 31u;
      for (int bit = 0; bit < 5; ++bit) {
        const int pos = group * 5 + bit;
        if (value & (1u << (4 - bit))) bytes[pos / 8] |= static_cast<uint8_t>(1u << (7 - pos % 8));
      }
    }
  }
  // Text of any length other than 26 leaves every byte at zero.
  guid = GuidFromBytes(bytes);
}

bool QbCompareGUIDs(const GUID& a, const GUID& b) { return a == b; }

bool QbIsNullGUID(const GUID& guid) {
  static const GUID null{};
  return QbCompareGUIDs(guid, null);
}

HRESULT QbCreateGuid(GUID& guid) { return CoCreateGuid(guid); }

void QbResetAllCounters() {
  // The counter object is never created in this system; nothing to release.
}

uint32_t QbMessageBoxStyle(uint8_t icon, uint8_t buttons, int32_t defaultButton,
                           TQbMessageBoxOptions options) {
  static const uint32_t kIcons[] = {0x10, 0x30, 0x20, 0x40, 0x30, 0x10};
  static const uint32_t kButtons[] = {0, 1, 5, 4, 3, 2};
  // Icon and button indexes above 5 add nothing. For example, icon 1, buttons 2 and default button
  // 2 give 0x30 + 5 + 0x100 = 0x135.
  uint32_t style = (icon <= 5 ? kIcons[icon] : 0) + (buttons <= 5 ? kButtons[buttons] : 0);
  if (defaultButton == 2) style += 0x100;
  if (defaultButton == 3) style += 0x200;
  if (defaultButton == 4) style += 0x300;
  if (options & qmoHelp) style += 0x4000;
  if (options & qmoSystemModal) style += 0x1000;
  return style;
}

int32_t QbDefaultButtonId(uint32_t style) {
  static const int32_t kSets[6][3] = {
      {idOK, 0, 0},           {idOK, idCancel, 0},    {idAbort, idRetry, idIgnore},
      {idYes, idNo, idCancel}, {idYes, idNo, 0},      {idRetry, idCancel, 0},
  };
  // The low nibble picks the button set and the next nibble up picks the default; 0x135 gives set
  // 5 and index 1, which is idCancel.
  const uint32_t set = style & 0xF;
  if (set > 5) return idOK;
  const uint32_t index = (style >> 8) & 0xF;
  // An empty slot, or a default beyond the third, falls back to the set's first button.
  if (index < 3 && kSets[set][index] != 0) return kSets[set][index];
  return kSets[set][0];
}

void QbSetMessageBoxHook(TQbMessageBoxHook hook) { MessageBoxHook() = std::move(hook); }

void QbSetProgramKind(TQbProgramKind kind) { gProgramKind = kind; }

TQbProgramKind QbProgramKind() { return gProgramKind; }

int32_t QbMessageBox(const std::string& caption, const std::string& text, uint8_t icon,
                     uint8_t buttons, int32_t defaultButton, TQbMessageBoxOptions options,
                     bool beep) {
  const uint32_t style = QbMessageBoxStyle(icon, buttons, defaultButton, options);
  if (beep) MessageBeep(0);
  // A set hook decides the answer; without one the message goes to stderr and the style's default
  // button is returned.
  if (const auto& hook = MessageBoxHook()) return hook(caption, text, style);
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  return QbDefaultButtonId(style);
}

void QbShowMessage(const std::string& caption, const std::string& text, uint8_t icon, bool beep) {
  // Buttons 0 and default 0 leave only the icon in the style, and the answer is dropped.
  QbMessageBox(caption, text, icon, 0, 0, 0, beep);
}

void uFunc_Initialization() {
  gState = std::make_unique<TFuncState>();
  // Seeded from the clock, so the sequence differs between runs; QbRandom throws for a non-zero
  // range until this has run.
  gState->Generator.seed(
      static_cast<uint32_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
}

void uFunc_Finalization() {
  QbResetAllCounters();
  gState.reset();
}
