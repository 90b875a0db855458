/*
 * Tests the stream classes. Memory and string streams are checked for how position, size, seeking
 * and short reads behave. CopyFrom is checked for its whole-source and counted forms. File streams
 * are checked for the exception type, message and system error of each failure, for matching
 * existing names without case, and for sharing modes that one process holding the file imposes on
 * a second one. A handle stream is checked to leave its descriptor open.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Streams.h"
#include "TestUtil.h"

using namespace platform;

using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::WriteFile;

namespace {

// Sizes the string to exactly what lies between the position and the end. ReadBuffer throws on a
// short read, so asking for more would fail instead of returning less.
std::string ReadAll(TStream& s) {
  std::string text(static_cast<std::size_t>(s.Size() - s.Position()), '\0');
  s.ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
  return text;
}

}  // namespace

TEST(MemoryStream, WritesGrowAndSeeksKeepContent) {
  TMemoryStream m;
  m.WriteBuffer("hello world", 11);
  EXPECT_EQ(m.Size(), 11);
  EXPECT_EQ(m.Position(), 11);
  EXPECT_EQ(m.Seek(6, soBeginning), 6);
  m.WriteBuffer("W", 1);
  // Seek returns the new position: 3 back from the end of 11 bytes gives 8.
  EXPECT_EQ(m.Seek(-3, soEnd), 8);
  m.SetPosition(0);
  EXPECT_EQ(ReadAll(m), "hello World");
  char c;
  // Read, unlike ReadBuffer, returns the count it got, which is 0 at the end after ReadAll,
  // instead of throwing.
  EXPECT_EQ(m.Read(&c, 1), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(m.Memory()), 11), "hello World");
}

// Growing the size leaves position 3 alone. Shrinking to 2 pulls the position back from 3 to the
// new end.
TEST(MemoryStream, SetSizeKeepsPositionUnlessBeyondEnd) {
  TMemoryStream m;
  m.WriteBuffer("0123456789", 10);
  m.SetPosition(3);
  m.SetSize(20);
  EXPECT_EQ(m.Position(), 3);
  m.SetSize(2);
  EXPECT_EQ(m.Position(), 2);
  EXPECT_EQ(m.Size(), 2);
}

// From position 1 only 2 of the 3 bytes requested remain, so ReadBuffer throws instead of
// returning a partial read.
TEST(MemoryStream, ShortReadBufferRaisesReadError) {
  TMemoryStream m;
  m.WriteBuffer("abc", 3);
  m.SetPosition(1);
  char buf[8];
  try {
    m.ReadBuffer(buf, 3);
    FAIL() << "no error";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Stream read error");
  }
}

// 2^50 bytes cannot be allocated. The failure surfaces as EStreamError, and the stream keeps its
// old size of 0.
TEST(MemoryStream, AbsurdSizeFailsAsStreamError) {
  TMemoryStream m;
  EXPECT_THROW(m.SetSize(int64_t{1} << 50), EStreamError);
  EXPECT_EQ(m.Size(), 0);
}

TEST(MemoryStream, LoadAndSaveFile) {
  ScratchDir dir;
  // The explicit length keeps the NUL and the 0xFF byte, so the file round trip must be binary and
  // not stop at a NUL.
  WriteFile(dir / "in.bin", std::string("a\0b\xff", 4));
  TMemoryStream m;
  m.LoadFromFile(dir / "in.bin");
  EXPECT_EQ(m.Size(), 4);
  m.SaveToFile(dir / "out.bin");
  EXPECT_EQ(ReadFile(dir / "out.bin"), std::string("a\0b\xff", 4));
}

// Writing "XY" at position 2 replaces "cd" and leaves the length at 6. Only a write at the end
// makes the string longer.
TEST(StringStream, WritingInsideOverwritesWithoutCuttingTheRest) {
  TStringStream s("abcdef");
  s.SetPosition(2);
  s.WriteString("XY");
  EXPECT_EQ(s.DataString(), "abXYef");
  EXPECT_EQ(s.Position(), 4);
  s.Seek(0, soEnd);
  s.WriteString("!");
  EXPECT_EQ(s.DataString(), "abXYef!");
}

// Seeks are clamped to [0, size]: 10 from the start lands at 3, and 10 back from the current
// position lands at 0. ReadString returns what is left, then "" at the end. SetSize(1) cuts the
// string and pulls the position from 3 to 1.
TEST(StringStream, SeekStaysInsideTheString) {
  TStringStream s("abc");
  EXPECT_EQ(s.Seek(10, soBeginning), 3);
  EXPECT_EQ(s.Seek(-10, soCurrent), 0);
  EXPECT_EQ(s.ReadString(2), "ab");
  EXPECT_EQ(s.ReadString(5), "c");
  EXPECT_EQ(s.ReadString(5), "");
  s.SetSize(1);
  EXPECT_EQ(s.Position(), 1);
  EXPECT_EQ(s.DataString(), "a");
}

// A count of 0 copies the entire source from its start, whatever its position (500 here), giving
// 100003 bytes.
TEST(Stream, CopyFromWithZeroCountCopiesTheWholeSource) {
  TStringStream source(std::string(100000, 'x') + "end");
  source.SetPosition(500);
  TMemoryStream target;
  EXPECT_EQ(target.CopyFrom(source, 0), 100003);
  EXPECT_EQ(target.Size(), 100003);

  source.SetPosition(100000);
  TStringStream part;
  EXPECT_EQ(part.CopyFrom(source, 3), 3);
  EXPECT_EQ(part.DataString(), "end");
  // The source now sits at its end, so even a 1-byte counted copy throws EReadError.
  EXPECT_THROW(part.CopyFrom(source, 1), EReadError);
}

TEST(FileStream, CreateWriteReopenRead) {
  ScratchDir dir;
  {
    TFileStream f(dir / "a.dat", fmCreate);
    f.WriteBuffer("12345", 5);
    EXPECT_EQ(f.FileName(), dir / "a.dat");
  }
  TFileStream f(dir / "a.dat", fmOpenReadWrite | fmShareExclusive);
  EXPECT_EQ(f.Size(), 5);
  // The position ends at the new size, 3.
  f.SetSize(3);
  EXPECT_EQ(f.Position(), 3);
  f.SetPosition(0);
  EXPECT_EQ(ReadAll(f), "123");
  struct stat st;
  ASSERT_EQ(::stat((dir / "a.dat").c_str(), &st), 0);
  // The mask covers the execute bits of owner, group and others; all must be clear.
  EXPECT_EQ(st.st_mode & 0111, 0u) << "a new file has no execute bit";
}

// Each failure carries its own exception type, a message naming the file, and the errno the system
// gave.
TEST(FileStream, ErrorsNameTheFile) {
  ScratchDir dir;
  const std::string missing = dir / "missing.txt";
  try {
    TFileStream f(missing, fmOpenRead);
    FAIL() << "opened";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file " + missing);
    EXPECT_EQ(e.SystemError(), ENOENT);
  }
  const std::string noFolder = dir / "no/such.txt";
  try {
    TFileStream f(noFolder, fmCreate);
    FAIL() << "created";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file " + noFolder);
    EXPECT_EQ(e.SystemError(), ENOENT);
  }
  std::filesystem::create_directory(dir / "sub");
  try {
    TFileStream f(dir / "sub", fmOpenRead);
    FAIL() << "opened";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.SystemError(), EISDIR);
  }
  // A write the system refuses: the file and the system's reason.
  TFileStream full("/dev/full", fmOpenWrite | fmShareDenyNone);
  try {
    full.WriteBuffer("x", 1);
    FAIL() << "written";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.Message(), "Cannot write file /dev/full. " + SysErrorMessage(ENOSPC));
  }
}

TEST(FileStream, OpensAnExistingNameInAnotherCase) {
  ScratchDir dir;
  WriteFile(dir / "setup.qba", "archive");
  // The file exists only as "setup.qba", yet the uppercase name opens it.
  TFileStream f(dir / "SETUP.QBA", fmOpenRead | fmShareDenyWrite);
  EXPECT_EQ(ReadAll(f), "archive");
}

TEST(FileStream, CreatingANameExistingInAnotherCaseReplacesIt) {
  ScratchDir dir;
  WriteFile(dir / "Data.BIN", "old content");
  {
    // Creating "data.bin" truncates and rewrites the existing "Data.BIN" instead of adding a
    // second file, and the listing below shows that the original spelling is kept.
    TFileStream f(dir / "data.bin", fmCreate);
    f.WriteBuffer("new", 3);
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "Data.BIN");
  EXPECT_EQ(ReadFile(dir / "Data.BIN"), "new");
}

TEST(HandleStream, LeavesTheDescriptorOpen) {
  ScratchDir dir;
  WriteFile(dir / "h.txt", "handle");
  const int fd = ::open((dir / "h.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    THandleStream h(fd);
    EXPECT_EQ(h.Handle(), fd);
    EXPECT_EQ(h.Size(), 6);
    EXPECT_EQ(ReadAll(h), "handle");
  }
  // F_GETFD returns -1 for a closed descriptor, so a valid result shows that the stream's
  // destruction left fd open.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  ::close(fd);
}

// Opens args[0] with mode args[1]; 0 opened, 1 refused to open, 2 refused to create.
QUORB_TEST_CHILD(OpenWithMode) {
  // EFCreateError is caught before EFOpenError, so a refused create reports 2 and not 1.
  try {
    TFileStream f(args.at(0), static_cast<uint32_t>(std::stoul(args.at(1))));
    return 0;
  } catch (const EFCreateError&) {
    return 2;
  } catch (const EFOpenError&) {
    return 1;
  }
}

// For each case the parent holds the file in mode Held while a separate child process tries mode
// Wanted, and the child's exit code must match Expected. A separate process is used so that
// sharing is checked between processes.
TEST(FileStream, SharingModesBetweenProcesses) {
  struct Case {
    const char* Name;
    uint32_t Held;
    uint32_t Wanted;
    int Expected;
  };
  const Case cases[] = {
      {"two readers denying writes", fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite, 0},
      {"create while read denying writes", fmOpenRead | fmShareDenyWrite, fmCreate, 2},
      {"exclusive write while read denying writes", fmOpenRead | fmShareDenyWrite,
       fmOpenReadWrite | fmShareExclusive, 1},
      {"writer denying writes while another reader denies writes", fmOpenRead | fmShareDenyWrite,
       fmOpenWrite | fmShareDenyWrite, 1},
      {"reader while held exclusively", fmOpenReadWrite | fmShareExclusive, fmOpenRead | fmShareDenyWrite, 1},
      {"reader denying none while created", fmCreate, fmOpenRead | fmShareDenyNone, 1},
      {"exclusive while another shares with all", fmOpenRead | fmShareDenyNone, fmOpenReadWrite | fmShareExclusive, 1},
      {"two openers sharing with all", fmOpenReadWrite | fmShareDenyNone, fmOpenRead | fmShareDenyNone, 0},
      {"compatibility mode is exclusive", fmOpenRead, fmOpenRead | fmShareDenyWrite, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets a fresh folder, so no content or lock from an earlier case carries over.
    ScratchDir dir;
    const std::string path = dir / "shared.dat";
    WriteFile(path, "keep me");
    {
      TFileStream held(path, c.Held);
      EXPECT_EQ(testutil::RunChild("OpenWithMode", {path, std::to_string(c.Wanted)}), c.Expected);
    }
    // Skipped when the holder used fmCreate, because that holder has already truncated the file
    // itself.
    if (c.Held != fmCreate) {
      EXPECT_EQ(ReadFile(path), "keep me") << "a refused create must not truncate";
    }
    // Once held is closed, the same request must succeed, showing that its sharing restriction
    // went away with it.
    EXPECT_EQ(testutil::RunChild("OpenWithMode", {path, std::to_string(c.Wanted)}), 0) << "free after close";
  }
}
