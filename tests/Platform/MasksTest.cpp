/*
 * Checks MatchesMask against file-dialog style masks. Case is ignored, also for non-ASCII letters,
 * '?' takes exactly one character, and sets accept ranges and negation with '!'. An unclosed set
 * raises EMaskException, whose message holds the mask and a position.
 */
#include <gtest/gtest.h>

#include "Masks.h"

using namespace platform;

namespace {

// "kůň" against "k?ň" shows that '?' takes one whole letter even when UTF-8 spends two bytes on
// it; the long run of a's against stars ending in 'c' must fail, since the name has no 'c'.
TEST(MasksTest, MatchesLikeTheFileDialogs) {
  const struct {
    const char* Name;
    const char* Mask;
    bool Expected;
  } cases[] = {
      {"SETUP.EXE", "*", true},
      {"", "*", true},
      {"setup.exe", "*.EXE", true},
      {"setup.exe", "*.dll", false},
      {"README", "*.*", false},
      {"a.b.c", "*.c", true},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abcd", "a?c", false},
      {"file7.log", "file[0-9].log", true},
      {"fileX.log", "file[0-9].log", false},
      {"fileX.log", "file[!0-9].log", true},
      {"FILEb.log", "file[a-c].LOG", true},
      {"čára.txt", "ČÁRA.TXT", true},
      {"ŽLUŤOUČKÝ", "žluť*", true},
      {"kůň", "k?ň", true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false},
      {"x.tar.gz", "*.tar.gz", true},
      {"abc", "abc*", true},
      {"abc", "ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " ~ " + c.Mask);
    EXPECT_EQ(MatchesMask(c.Name, c.Mask), c.Expected);
  }
}

TEST(MasksTest, UnclosedSetIsAnInvalidMask) {
  try {
    MatchesMask("abc", "a[bc");
    FAIL() << "no error";
  } catch (const EMaskException& e) {
    EXPECT_STREQ(e.what(), "'a[bc' is an invalid mask at (5)");
  }
}

}  // namespace
