/*
 * Tests the log classes. TQbApplicationLog writes timestamped lines to a fresh file between start
 * and stop lines. TQbCustomLog writes through a TQbFileLogOutput set on it. The tests also cover
 * the output's buffering, size limit and single backup generation. Outputs buffer until Flush or
 * destruction, so each test flushes or closes a scope before reading the file.
 */
#include <gtest/gtest.h>

#include <regex>

#include "TestUtil.h"
#include "uLogs.h"

namespace {

// 38 characters plus CR LF make exactly 40 bytes, keeping the size-limit arithmetic round.
std::string Line40(char c) { return std::string(38, c) + "\r\n"; }

TEST(uLogs, LineForms) {
  testutil::ScratchDir dir;
  const std::string name = dir / "app.dbg";
  {
    // The enclosing scope destroys both logs, so their text reaches the files before they are
    // read.
    TQbApplicationLog log(name);
    // Level 1 lies above what is written here, so hidden lines are dropped.
    log.WriteLine("hidden", 1);
    log.WriteLine("Chyba: soubor nenalezen", 0);
    TQbCustomLog custom;
    TQbFileLogOutput output(dir / "custom.log", false);
    custom.SetOutput(&output);
    custom.WriteLine("Log started.", 0);
    custom.WriteLine("hidden", 1);
    const char data[] = {'a', '\0', 'b'};
    // Data follows its label line as raw bytes, NUL included, then CR LF.
    custom.WriteData("data", data, 3, 0);
  }
  // Timestamps give hours, minutes, seconds and milliseconds; the application log adds its own
  // start and stop lines.
  const std::regex app(
      "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d Log started\\.\r\n"
      "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d Chyba: soubor nenalezen\r\n"
      "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d Log stopped\\.\r\n");
  EXPECT_TRUE(std::regex_match(testutil::ReadFile(name), app)) << testutil::ReadFile(name);
  // The custom log shows the level in brackets and writes no start or stop line of its own.
  const std::regex custom(
      "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\[0\\] Log started\\.\r\n"
      "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\[0\\] data\r\na\\0b\r\n");
  const std::string customText = testutil::ReadFile(dir / "custom.log");
  EXPECT_TRUE(std::regex_match(customText, custom)) << customText;
}

TEST(uLogs, BufferReachesTheFileOnFlush) {
  testutil::ScratchDir dir;
  TQbFileLogOutput output(dir / "x.log", false);
  output.Write("abc");
  // The size counts buffered bytes not yet in the file.
  EXPECT_EQ(output.GetSize(), 3);
  EXPECT_EQ(testutil::ReadFile(dir / "x.log"), "");
  output.Flush();
  EXPECT_EQ(testutil::ReadFile(dir / "x.log"), "abc");
}

TEST(uLogs, SizeLimitKeepsOneBackupGeneration) {
  testutil::ScratchDir dir;
  const std::string name = dir / "Setup.dbg";
  TQbFileLogOutput output(name, false);
  output.SetMaxSize(100);
  ASSERT_EQ(output.GetBackupFilename(), dir / "Setup.~dbg");
  for (char c : {'1', '2', '3'}) output.Write(Line40(c));
  output.Flush();
  // The limit is checked before each write against the bytes already there: at 80 the third line
  // still fits, leaving 120.
  EXPECT_EQ(testutil::ReadFile(name).size(), 120u);  // the third line crossed the limit
  EXPECT_FALSE(testutil::Exists(output.GetBackupFilename()));

  output.Write(Line40('4'));
  output.Flush();
  // At 120 bytes the fourth write first moves the file to the backup and starts it empty.
  EXPECT_EQ(testutil::ReadFile(name), Line40('4'));
  EXPECT_EQ(testutil::ReadFile(dir / "Setup.~dbg"), Line40('1') + Line40('2') + Line40('3'));

  // The second overflow replaces the older backup: nothing newer is lost.
  for (char c : {'5', '6', '7'}) output.Write(Line40(c));
  output.Flush();
  EXPECT_EQ(testutil::ReadFile(name), Line40('7'));
  EXPECT_EQ(testutil::ReadFile(dir / "Setup.~dbg"), Line40('4') + Line40('5') + Line40('6'));
}

TEST(uLogs, BackupNames) {
  const struct {
    const char* name;
    const char* backup;
  } cases[] = {{"/a/Setup.dbg", "/a/Setup.~dbg"}, {"/a/log", "/a/log.~"}, {"/a.b/x.txt", "/a.b/x.~txt"}};
  // The tilde goes before the extension, a name without one gets ".~" appended, and a dot in a
  // folder name is no extension.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TQbFileLogOutput(c.name, false).GetBackupFilename(), c.backup);
  }
}

TEST(uLogs, AppendOnlyAtTheFirstOpening) {
  testutil::ScratchDir dir;
  const std::string name = dir / "a.log";
  testutil::WriteFile(name, "old\r\n");
  TQbFileLogOutput output(name, true);
  output.SetMaxSize(50);
  output.Write(Line40('a'));
  output.Flush();
  // Append mode keeps the old 5 bytes, which count toward the 50-byte limit.
  EXPECT_EQ(testutil::ReadFile(name), "old\r\n" + Line40('a'));
  output.Write(Line40('b'));  // 45 bytes before it: still within the limit
  output.Write(Line40('c'));  // 85 bytes: moves the file aside, starts empty
  output.Flush();
  EXPECT_EQ(testutil::ReadFile(name), Line40('c'));
}

TEST(uLogs, ApplicationLogStartsAFreshFile) {
  testutil::ScratchDir dir;
  const std::string name = dir / "app.dbg";
  { TQbApplicationLog first(name); first.WriteLine("first", 0); }
  { TQbApplicationLog second(name); }
  const std::string text = testutil::ReadFile(name);
  EXPECT_EQ(text.find("first"), std::string::npos);
  // A 12-character timestamp and a space come first, then "Log started."; the earlier "first" line
  // is gone.
  EXPECT_EQ(text.substr(13, 12), "Log started.");
}

TEST(uLogs, UnwritableFolderRaisesOnWrite) {
  testutil::ScratchDir dir;
  TQbFileLogOutput output(dir / "missing/x.log", false);
  // Construction with a missing folder succeeds; the first Write raises.
  EXPECT_THROW(output.Write("x"), Exception);
}

}  // namespace
