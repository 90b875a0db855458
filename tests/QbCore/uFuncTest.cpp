/*
 * Tests the small helpers of uFunc group by group: yes/no text, substring cuts, search and replace
 * with whole-word, case and UTF-8 rules, path delimiters, random IDs, the 26-character packed GUID
 * form and message-box styles. The message-box test installs a hook to see what would be shown,
 * then removes it. Without a hook, QbMessageBox answers with the default button instead of showing
 * anything.
 */
#include <gtest/gtest.h>

#include <set>

#include "uFunc.h"

namespace {

TEST(uFunc, BooleansAsYesNoText) {
  EXPECT_EQ(QbBoolToStr(true), "A");
  EXPECT_EQ(QbBoolToStr(false), "N");
  // Only the exact single letters A and a mean true; leading spaces, longer words and empty text
  // are false.
  const struct {
    const char* text;
    bool value;
  } cases[] = {{"A", true}, {"a", true}, {" A", false}, {"ANO", false}, {"", false}, {"N", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QbStrToBool(c.text), c.value);
  }
}

TEST(uFunc, Substrings) {
  EXPECT_EQ(QbLeft("abc", 2), "ab");
  // A negative count yields empty text rather than failing.
  EXPECT_EQ(QbLeft("abc", -1), "");
  EXPECT_EQ(QbRight("abc", 5), "abc");
  EXPECT_EQ(QbRight("abc", 2), "bc");
  EXPECT_EQ(QbRight("abc", 0), "");
  // The start position counts from one: position 3 of "abcdef" is "c", so the rest is "cdef". Zero
  // returns everything, and a start past the end returns nothing.
  EXPECT_EQ(QbRest("abcdef", 3), "cdef");
  EXPECT_EQ(QbRest("abc", 0), "abc");
  EXPECT_EQ(QbRest("abc", 4), "");
  EXPECT_EQ(QbIMin(-3, 2), -3);
}

TEST(uFunc, SearchReplace) {
  // Whole word with replace all, the combination most cases below use.
  const uint8_t wholeAll = qsrWholeWord | qsrReplaceAll;
  const struct {
    const char* s;
    const char* search;
    const char* replace;
    uint8_t options;
    const char* expected;
  } cases[] = {
      {"ab cab ab.", "ab", "X", wholeAll, "X cab X."},
      {"AB ab", "ab", "X", wholeAll, "X X"},
      {"abc", "", "X", qsrReplaceAll, "abc"},
      {"C:/Dir/File", "/", "_", qsrReplaceAll, "C:_Dir_File"},
      {"aaa", "a", "aa", qsrReplaceAll, "aaaaaa"},
      {"ab ab", "ab", "X", 0, "X ab"},
      // Without replace all only the first occurrence counts, even when
      // whole word leaves it as it was.
      {"cab ab", "ab", "X", qsrWholeWord, "cab ab"},
      {"AB ab", "ab", "X", qsrMatchCase | qsrReplaceAll, "AB X"},
      // The second occurrence follows the first directly, which counts as a
      // delimiter, and ends the text.
      {"abab", "ab", "X", wholeAll, "abX"},
      {"x\xC2\xA7" "ab", "ab", "X", wholeAll, "x\xC2\xA7X"},
      {"čau ČAU", "čau", "ahoj", wholeAll, "ahoj ahoj"},
      // Letters whose upper case is longer or shorter in UTF-8 (ı → I, ɐ → Ɐ)
      // keep their bytes, and matches after them are found.
      {"ıčɐ", "č", "X", qsrReplaceAll, "ıXɐ"},
      {"ı č ɐ Č", "Č", "c", wholeAll, "ı c ɐ c"},
      {"ɐɐ ıı", "ⱯⱯ", "x", qsrReplaceAll, "x ıı"},
      {"ıab", "AB", "x", 0, "ıx"},
      // A byte that starts no UTF-8 sequence matches only itself.
      {"\xFF" "ab\xFF", "\xFF" "AB", "x", qsrReplaceAll, "x\xFF"},
  };
  // Matching ignores case unless qsrMatchCase is set. An empty search leaves the text unchanged,
  // and replacement text is not searched again, so each of the three a becomes aa once. The
  // two-byte sign before "ab" is no letter and counts as a word boundary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(QbSearchReplace(c.s, c.search, c.replace, c.options), c.expected);
  }
}

TEST(uFunc, PathDelimiters) {
  // Empty input still gets one delimiter.
  EXPECT_EQ(QbAddPathDelimiter(""), "/");
  EXPECT_EQ(QbAddSlash("/tmp"), "/tmp/");
  EXPECT_EQ(QbAddSlash("/tmp/"), "/tmp/");
  // Only one trailing delimiter is removed.
  EXPECT_EQ(QbDelPathDelimiter("/tmp//"), "/tmp/");
  EXPECT_EQ(QbDelPathDelimiter("/tmp"), "/tmp");
  EXPECT_EQ(QbCorrectPath(""), "");
  EXPECT_EQ(QbCorrectPath("   "), "");
  // Surrounding blanks are trimmed and a missing trailing slash is added; blank input stays empty,
  // with no slash.
  EXPECT_EQ(QbCorrectPath("  /Temp  "), "/Temp/");
  EXPECT_EQ(QbCorrectPath("/Temp/"), "/Temp/");
  EXPECT_TRUE(QbIsBlank(" \t\r\n"));
  EXPECT_FALSE(QbIsBlank(" x "));
}

TEST(uFunc, UniqueIdUsesTheAlphabet) {
  // Zero or negative lengths give empty text.
  EXPECT_EQ(QbUniqueID(0), "");
  EXPECT_EQ(QbUniqueID(-4), "");
  const std::string id = QbUniqueID(2000);
  ASSERT_EQ(id.size(), 2000u);
  std::set<char> seen(id.begin(), id.end());
  // Every character must be a digit or an upper-case letter, 36 symbols in all.
  for (char c : seen) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << c;
  EXPECT_EQ(seen.size(), 36u);  // 2000 draws miss one of 36 with negligible odds
}

TEST(uFunc, PackGuidExamples) {
  const GUID guid = {0x6F6DC082, 0x1FF4, 0x11D1, {0x8D, 0x57, 0xB4, 0xB1, 0x2E, 0x3D, 0x80, 0x1B}};
  EXPECT_EQ(QbPackGUID(guid), "KF0AUVZO3ZCL33ERQMSMWJG03G");
  // The all-zero GUID packs to 26 zeros, so the packed form keeps a fixed length.
  EXPECT_EQ(QbPackGUID(GUID{}), std::string(26, '0'));

  GUID back{};
  QbUnPackGUID("KF0AUVZO3ZCL33ERQMSMWJG03G", back);
  EXPECT_TRUE(QbCompareGUIDs(back, guid));
  QbUnPackGUID("kf0auvzo3zcl33erqmsmwjg03g", back);
  EXPECT_TRUE(QbCompareGUIDs(back, guid));
  // Unpacking accepts lower case. One character short, one too many or empty input each leave the
  // GUID all zero, which callers detect with QbIsNullGUID.
  for (const char* bad : {"KF0AUVZO3ZCL33ERQMSMWJG03", "KF0AUVZO3ZCL33ERQMSMWJG03GX", ""}) {
    SCOPED_TRACE(bad);
    QbUnPackGUID(bad, back);
    EXPECT_TRUE(QbIsNullGUID(back));
  }
}

TEST(uFunc, PackRoundTripsRandomGuids) {
  for (int i = 0; i < 200; ++i) {
    GUID guid{};
    ASSERT_EQ(QbCreateGuid(guid), 0);
    EXPECT_FALSE(QbIsNullGUID(guid));
    GUID back{};
    QbUnPackGUID(QbPackGUID(guid), back);
    // The packed text is printed on failure to show which GUID broke the round trip.
    ASSERT_TRUE(QbCompareGUIDs(guid, back)) << QbPackGUID(guid);
  }
}

TEST(uFunc, MessageBoxStyleAndDefaultAnswer) {
  // Values outside the known ranges add no style bits.
  EXPECT_EQ(QbMessageBoxStyle(9, 9, 0, 0), 0u);
  // Expected styles are sums of Windows MB_ flags; qmoHelp and qmoSystemModal add MB_HELP (0x4000)
  // and MB_SYSTEMMODAL (0x1000).
  EXPECT_EQ(QbMessageBoxStyle(2, 3, 2, qmoHelp | qmoSystemModal), 0x20u + 4 + 0x100 + 0x4000 + 0x1000);
  EXPECT_EQ(QbMessageBoxStyle(5, 5, 4, 0), 0x10u + 2 + 0x300);

  uint32_t seenStyle = 0;
  std::string seenCaption, seenText;
  QbSetMessageBoxHook([&](const std::string& caption, const std::string& text, uint32_t style) {
    seenCaption = caption;
    seenText = text;
    seenStyle = style;
    return idNo;
  });
  // The hook gets caption, text and the computed style, and its return value is the answer; 0x24
  // holds the same bits as above, with default button 0 adding nothing.
  EXPECT_EQ(QbMessageBox("Confirm", "Restartovat?", 2, 3, 0, 0, false), idNo);
  EXPECT_EQ(seenCaption, "Confirm");
  EXPECT_EQ(seenText, "Restartovat?");
  EXPECT_EQ(seenStyle, 0x24u);
  // Removing the hook makes QbMessageBox answer without a user interface, which the calls below
  // rely on.
  QbSetMessageBoxHook(nullptr);

  // Without a user interface the default button answers.
  EXPECT_EQ(QbMessageBox("T", "x", 2, 3, 2, 0, false), idNo);
  // Button set 4 with default 3 answers idCancel.
  EXPECT_EQ(QbMessageBox("T", "x", 2, 4, 3, 0, false), idCancel);
  EXPECT_EQ(QbMessageBox("T", "x", 2, 1, 0, 0, false), idOK);
  EXPECT_EQ(QbMessageBox("T", "x", 2, 0, 4, 0, false), idOK);
}

}  // namespace
