/*
 * Tests TTextFile line reading with CR, LF and CR LF line ends, the char 26 end mark, lines longer
 * than the read buffer, reads past the end and after close, and the error codes of failed opens.
 * Each test writes its input into a fresh ScratchDir, and the helpers wrap the open, read and
 * close sequence and capture the error code of a failed open.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TestUtil.h"
#include "TextFile.h"

using namespace platform;

using testutil::ScratchDir;
using testutil::WriteFile;

namespace {

// The file must be assigned and then Reset before ReadLn; Eof is checked before every read, so an
// empty file yields no lines at all.
std::vector<std::string> ReadLines(const std::string& path) {
  TTextFile f;
  f.AssignFile(path);
  f.Reset();
  std::vector<std::string> lines;
  while (!f.Eof()) lines.push_back(f.ReadLn());
  f.CloseFile();
  return lines;
}

// The constructor that takes a path opens the file at once; the result is the code of the
// EInOutError it throws, or 0 when the open succeeds.
int OpenError(const std::string& path) {
  try {
    TTextFile f(path);
  } catch (const EInOutError& e) {
    return e.ErrorCode;
  }
  return 0;
}

}  // namespace

TEST(TextFile, LineEnds) {
  struct Case {
    const char* Name;
    std::string Content;
    std::vector<std::string> Lines;
  };
  // CR LF counts as one line end, but LF CR counts as two, which is why "a\n\rb" has an empty
  // middle line; char 26 ends the input even in the middle of a line.
  const Case cases[] = {
      {"CR LF", "OK\r\nC:\\K7\\K7.exe\r\n", {"OK", "C:\\K7\\K7.exe"}},
      {"lone LF", "OK\n/opt/k7/k7\n", {"OK", "/opt/k7/k7"}},
      {"lone CR", "REBOOT\rnext", {"REBOOT", "next"}},
      {"no final line end", "OK", {"OK"}},
      {"char 26 ends the file", "OK\r\n\x1Ahidden\r\n", {"OK"}},
      {"char 26 ends a line", "OK\x1Ahidden", {"OK"}},
      {"empty lines", "\r\n\n\rx", {"", "", "", "x"}},
      {"LF CR", "a\n\rb", {"a", "", "b"}},
      {"blanks kept", "  OK \t\r\n", {"  OK \t"}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new directory for each case keeps one case's file away from the next.
    ScratchDir dir;
    WriteFile(dir / "r.log", c.Content);
    EXPECT_EQ(ReadLines(dir / "r.log"), c.Lines);
  }
}

TEST(TextFile, LinesCrossingTheBuffer) {
  ScratchDir dir;
  const std::string longLine(200000, 'x');
  // The CR of the first line end falls on the last byte of the first buffer.
  const std::string first(64 * 1024 - 1, 'a');
  WriteFile(dir / "big.txt", first + "\r\n" + longLine + "\nend");
  EXPECT_EQ(ReadLines(dir / "big.txt"), (std::vector<std::string>{first, longLine, "end"}));
}

TEST(TextFile, ReadingPastTheEndGivesEmptyLines) {
  ScratchDir dir;
  WriteFile(dir / "one.txt", "only\r\n");
  // The file is written as "one.txt" and opened as "ONE.TXT", so names must match without regard
  // to case.
  TTextFile f(dir / "ONE.TXT");
  EXPECT_EQ(f.ReadLn(), "only");
  EXPECT_TRUE(f.Eof());
  // At the end of the file ReadLn returns an empty line instead of raising; only after CloseFile
  // does a read fail, with code 103.
  EXPECT_EQ(f.ReadLn(), "");
  f.CloseFile();
  try {
    f.ReadLn();
    FAIL() << "read a closed file";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode, 103);
    EXPECT_EQ(e.Message(), "I/O error 103");
  }
}

TEST(TextFile, OpenErrorsCarryThePlatformCodes) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "folder");
  // A missing file gives 2, a missing folder on the path gives 3, and a directory gives 5.
  EXPECT_EQ(OpenError(dir / "missing.log"), 2);
  EXPECT_EQ(OpenError(dir / "nofolder/missing.log"), 3);
  EXPECT_EQ(OpenError(dir / "folder"), 5);
  try {
    TTextFile f(dir / "missing.log");
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "File not found");
  }
}
