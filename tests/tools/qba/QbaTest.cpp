/*
 * Tests for the qba archive tool, each run as a separate process through testutil, checking its
 * output, its exit codes and the files it leaves behind. Code 0 means success, 1 a damaged,
 * missing or refused file, and 2 a usage error. Most tests build a small tree in a ScratchDir, run
 * create, add, list, extract or test against it, and compare the results byte for byte. Later
 * tests start several processes or hold the archive's lock themselves to check that writers take
 * turns and that a killed writer leaves the archive intact. The last tests check that any -j
 * thread count gives identical archives and identical extraction results.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileLock.h"
#include "Streams.h"
#include "TestUtil.h"

using testutil::Exists;
using testutil::ReadFile;
using testutil::WriteFile;
using testutil::ScratchDir;

namespace fs = std::filesystem;

namespace {

using TResult = testutil::TToolResult;

// Runs qba with the given arguments in cwd, which defaults to the current folder, and returns its
// exit code and captured output.
TResult Qba(const std::vector<std::string>& args, const std::string& cwd = ".") {
  return testutil::RunTool("qba", args, cwd);
}

// Builds four files: a 20000-byte file that compresses well, a short text, and a three-byte and an
// empty file in a subfolder, so that list shows both folder levels.
void MakeTree(const std::string& root) {
  WriteFile(root + "/IBSetup.exe", std::string(20000, 'x'));
  WriteFile(root + "/readme.txt", "hello\n");
  WriteFile(root + "/sub/a.dll", "dll");
  WriteFile(root + "/sub/empty.bin", "");
}

TEST(QbaTest, CreateListExtractRoundTrip) {
  ScratchDir dir;
  MakeTree(dir / "tree");
  ASSERT_EQ(Qba({"create", "setup.qba", "tree"}, dir.Path()).Code, 0);
  const TResult list = Qba({"list", "setup.qba"}, dir.Path());
  EXPECT_EQ(list.Code, 0);
  // Listed names come back upper-cased, with backslash separators.
  EXPECT_EQ(list.Out, "IBSETUP.EXE\nREADME.TXT\nSUB\\A.DLL\nSUB\\EMPTY.BIN\n");
  ASSERT_EQ(Qba({"extract", "setup.qba", "-C", "out"}, dir.Path()).Code, 0);
  EXPECT_EQ(ReadFile(dir / "out/IBSETUP.EXE"), std::string(20000, 'x'));
  EXPECT_EQ(ReadFile(dir / "out/SUB/A.DLL"), "dll");
  EXPECT_EQ(ReadFile(dir / "out/SUB/EMPTY.BIN"), "");
  const TResult test = Qba({"test", "setup.qba"}, dir.Path());
  EXPECT_EQ(test.Code, 0);
  EXPECT_EQ(test.Out, "setup.qba: 4 entries OK\n");
}

TEST(QbaTest, OptionsStandAnywhere) {
  ScratchDir dir;
  MakeTree(dir / "tree");
  ASSERT_EQ(Qba({"--store", "create", "--mask", "*.dll", "s.qba", "tree"}, dir.Path()).Code, 0);
  const TResult verbose = Qba({"-v", "list", "s.qba"}, dir.Path());
  // The verbose columns are method, stored size, data position and name; the --mask keeps only the
  // 3-byte dll, stored uncompressed at position 604.
  EXPECT_EQ(verbose.Out, "store              3          604  SUB\\A.DLL\n");
  ASSERT_EQ(Qba({"create", "n.qba", "tree", "--no-recurse"}, dir.Path()).Code, 0);
  EXPECT_EQ(Qba({"list", "n.qba"}, dir.Path()).Out, "IBSETUP.EXE\nREADME.TXT\n");
  ASSERT_EQ(Qba({"extract", "n.qba", "readme.txt", "-C", "one"}, dir.Path()).Code, 0);
  // The extract folder holds exactly one file, so only the named entry was written, under the
  // spelling given on the command line.
  EXPECT_EQ(fs::directory_iterator(dir / "one")->path().filename(), "readme.txt");
}

TEST(QbaTest, FrameworkSwitchesAreNoArguments) {
  ScratchDir dir;
  MakeTree(dir / "tree");
  // Switches such as -Local, /REMOTE and -selfremote are accepted in any letter case and dropped,
  // so the create still sees two arguments.
  ASSERT_EQ(Qba({"-Local", "create", "s.qba", "/REMOTE", "tree", "-selfremote"}, dir.Path()).Code, 0);
  EXPECT_EQ(Qba({"list", "/local", "s.qba"}, dir.Path()).Out, "IBSETUP.EXE\nREADME.TXT\nSUB\\A.DLL\nSUB\\EMPTY.BIN\n");
  // After "--" they are arguments like any other.
  EXPECT_EQ(Qba({"list", "--", "-remote"}, dir.Path()).Code, 1);
  // "-remotely" is not one of those switches, so it is an unknown option and gives a usage error
  // rather than a missing-file error.
  EXPECT_EQ(Qba({"list", "s.qba", "-remotely"}, dir.Path()).Code, 2);
}

TEST(QbaTest, AddKeepsExistingEntries) {
  ScratchDir dir;
  MakeTree(dir / "tree");
  ASSERT_EQ(Qba({"add", "a.qba", "tree/readme.txt"}, dir.Path()).Code, 0);
  // --as renames the added entry; --store keeps it uncompressed, as the "store" method in the JSON
  // output shows.
  ASSERT_EQ(Qba({"add", "a.qba", "tree/sub/a.dll", "--as", "lib/x.dll", "--store"}, dir.Path()).Code, 0);
  const TResult json = Qba({"list", "--json", "a.qba"}, dir.Path());
  EXPECT_EQ(json.Out,
            "{\"archive\": \"a.qba\", \"entries\": [\n"
            "  {\"name\": \"README.TXT\", \"method\": \"deflate\", \"storedSize\": 14, \"position\": 604},\n"
            "  {\"name\": \"LIB\\\\X.DLL\", \"method\": \"store\", \"storedSize\": 3, \"position\": 618}\n"
            "]}\n");
  // A failing add leaves the archive as it was, and a new archive is not left behind.
  const std::string before = ReadFile(dir / "a.qba");
  // One good file and one missing file: the whole add fails, so the good file is not added either.
  EXPECT_EQ(Qba({"add", "a.qba", "tree/IBSetup.exe", "missing"}, dir.Path()).Code, 1);
  EXPECT_EQ(ReadFile(dir / "a.qba"), before);
  // A failed add into an archive that did not yet exist must not create an empty one.
  EXPECT_EQ(Qba({"add", "b.qba", "missing"}, dir.Path()).Code, 1);
  EXPECT_FALSE(Exists(dir / "b.qba"));
}

TEST(QbaTest, CreateReplacesAndSkipsItself) {
  ScratchDir dir;
  MakeTree(dir / "tree");
  // A non-archive file with the target's name sits inside the tree being packed; create overwrites
  // it and leaves it out of the list.
  WriteFile(dir / "tree/setup.qba", "not an archive");
  ASSERT_EQ(Qba({"create", "tree/setup.qba", "tree"}, dir.Path()).Code, 0);
  EXPECT_EQ(Qba({"list", "tree/setup.qba"}, dir.Path()).Out,
            "IBSETUP.EXE\nREADME.TXT\nSUB\\A.DLL\nSUB\\EMPTY.BIN\n");
}

TEST(QbaTest, UsageErrorsExitWith2) {
  // Each argument list is malformed: missing operands, unknown commands or options, --as with
  // several files, bad -j counts, a fractional --wait, and a --wait of 86401 seconds, one more
  // than a day.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"frobnicate"}, {"list"}, {"create", "a.qba"}, {"list", "a.qba", "--bogus"},
      {"add", "a.qba", "x", "y", "--as", "z"}, {"extract", "a.qba", "-C"},
      {"list", "a.qba", "-j", "0"}, {"extract", "a.qba", "-jx"}, {"create", "a.qba", "t", "-j"},
      {"add", "a.qba", "x", "--wait", "1.5"}, {"create", "a.qba", "t", "--wait", "86401"},
  };
  ScratchDir dir;
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    const TResult r = Qba(args, dir.Path());
    EXPECT_EQ(r.Code, 2);
    // Every usage error points the user at "qba --help" on standard error.
    EXPECT_NE(r.Err.find("qba --help"), std::string::npos);
  }
  const TResult help = Qba({"--help"}, dir.Path());
  EXPECT_EQ(help.Code, 0);
  EXPECT_NE(help.Out.find("Exit codes:"), std::string::npos);
  EXPECT_EQ(Qba({"--version"}, dir.Path()).Out, "qba 2.01.47\n");
}

TEST(QbaTest, DamageExitsWith1) {
  ScratchDir dir;
  MakeTree(dir / "tree");
  ASSERT_EQ(Qba({"create", "a.qba", "tree"}, dir.Path()).Code, 0);
  std::string bytes = ReadFile(dir / "a.qba");
  // The first entry's data starts at 604, so byte 620 lies inside IBSETUP.EXE; inverting it must
  // make test fail and name that entry.
  bytes[620] = static_cast<char>(~bytes[620]);  // inside the first entry's data
  WriteFile(dir / "bad.qba", bytes);
  const TResult test = Qba({"test", "bad.qba"}, dir.Path());
  EXPECT_EQ(test.Code, 1);
  EXPECT_NE(test.Err.find("IBSETUP.EXE: "), std::string::npos);
  // Cutting the file to 300 bytes leaves it shorter than the 604-byte area before the first
  // entry's data, so even list cannot read it.
  WriteFile(dir / "cut.qba", bytes.substr(0, 300));
  const TResult cut = Qba({"list", "cut.qba"}, dir.Path());
  EXPECT_EQ(cut.Code, 1);
  EXPECT_EQ(cut.Err, "qba: Stream read error\n");
  const TResult missing = Qba({"list", "missing.qba"}, dir.Path());
  EXPECT_EQ(missing.Code, 1);
  EXPECT_EQ(missing.Err, "qba: Cannot open file missing.qba: The system cannot find the file specified.\n");
  // Listing a missing archive must not create it.
  EXPECT_FALSE(Exists(dir / "missing.qba"));
  EXPECT_EQ(Qba({"extract", "a.qba", "NOPE"}, dir.Path()).Code, 1);
}

TEST(QbaTest, AddThroughALinkRewritesTheArchiveItLeadsTo) {
  ScratchDir dir;
  MakeTree(dir / "tree");
  fs::create_directories(dir / "real");
  ASSERT_EQ(Qba({"add", "real/a.qba", "tree/readme.txt"}, dir.Path()).Code, 0);
  // The link target is relative, so it resolves from the link's folder to real/a.qba.
  fs::create_symlink("real/a.qba", dir / "link.qba");
  ASSERT_EQ(Qba({"add", "link.qba", "tree/sub/a.dll"}, dir.Path()).Code, 0);
  EXPECT_TRUE(fs::is_symlink(dir / "link.qba"));
  EXPECT_EQ(fs::read_symlink(dir / "link.qba"), "real/a.qba");
  EXPECT_EQ(Qba({"list", "real/a.qba"}, dir.Path()).Out, "README.TXT\nA.DLL\n");
  // Nothing of the rewrite is left beside the link or the archive but the
  // archive's lock file, which is taken there, beside the archive.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 2);
  EXPECT_TRUE(Exists(dir / "real/a.qba.lock"));
  EXPECT_FALSE(Exists(dir / "link.qba.lock"));
}

TEST(QbaTest, ExtractionRefusesAFolderLinkLeavingTheTarget) {
  ScratchDir dir;
  WriteFile(dir / "tree/SUB/X", "x");
  ASSERT_EQ(Qba({"create", "a.qba", "tree"}, dir.Path()).Code, 0);
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  // out/SUB is a link to a folder outside out, so writing the entry SUB\X through it would put a
  // file outside the extraction target.
  fs::create_directory_symlink(dir / "elsewhere", dir / "out/SUB");
  const TResult r = Qba({"extract", "a.qba", "-C", "out"}, dir.Path());
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Err.find("SUB\\X"), std::string::npos) << r.Err;
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(QbaTest, RefusedEntryNamesExitWith1) {
  ScratchDir dir;
  // A hand-made archive whose only entry climbs out of the target folder.
  std::string bytes(604, '\0');
  // Each "..\" climbs one folder, so from a/b this name would land at the scratch root as EVIL.
  const std::string name = "..\\..\\EVIL";
  bytes[0] = static_cast<char>(name.size());
  bytes.replace(1, name.size(), name);
  // 4 matches the four bytes of "evil" appended after the 604-byte header.
  bytes[52] = 4;
  bytes[57] = 0x02;  // data position 604 = 0x25C
  bytes[56] = 0x5C;
  bytes += "evil";
  WriteFile(dir / "evil.qba", bytes);
  fs::create_directories(dir / "a/b");
  const TResult r = Qba({"extract", "evil.qba", "-C", "a/b"}, dir.Path());
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Err.find("..\\..\\EVIL"), std::string::npos);
  EXPECT_FALSE(Exists(dir / "EVIL"));
  // The refused entry must leave the target folder empty, not only keep EVIL from the scratch
  // root.
  EXPECT_TRUE(fs::is_empty(dir / "a/b"));
}

// The names an archive lists, one a line.
std::set<std::string> Listed(const std::string& archive, const std::string& cwd) {
  // A set, so the order of lines does not matter and duplicate lines count once.
  std::set<std::string> names;
  std::istringstream lines(Qba({"list", archive}, cwd).Out);
  for (std::string name; std::getline(lines, name);) names.insert(name);
  return names;
}

// Writers of one archive take turns: none is refused, none loses another's
// entry to its own rename, and each exit code says whether its file is in.
TEST(QbaTest, ConcurrentAddsTakeTurnsAndTellTheTruth) {
  ScratchDir dir;
  // Twelve processes add one file each to the same archive at once; each process's output goes to
  // its own .said file for the trace.
  constexpr int kWriters = 12;
  std::vector<int> pids;
  for (int i = 0; i < kWriters; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    WriteFile(dir / name, "file " + std::to_string(i));
    pids.push_back(testutil::StartProgram({testutil::BinPath("qba"), "add", "a.qba", name, "-j1"}, dir.Path(),
                                          dir / (name + ".said")));
  }
  std::vector<int> codes;
  for (const int pid : pids) codes.push_back(testutil::WaitChild(pid));
  const std::set<std::string> listed = Listed("a.qba", dir.Path());
  for (int i = 0; i < kWriters; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    SCOPED_TRACE(name + ": " + ReadFile(dir / (name + ".said")));
    // An exit code of 0 must mean the file is listed, and any other code that it is not; the check
    // below then requires every add to succeed.
    EXPECT_EQ(codes[static_cast<std::size_t>(i)] == 0, listed.count("F" + std::to_string(i) + ".TXT") == 1);
    EXPECT_EQ(codes[static_cast<std::size_t>(i)], 0);
  }
  // Twelve names in all, so no writer's rename dropped another writer's entry.
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(Qba({"test", "a.qba"}, dir.Path()).Code, 0);
}

// Opens the pipe for writing once process pid has opened it for reading and
// so waits there, in the middle of its work; -1 when pid ends first or ten
// seconds pass.
int OpenOnceReading(const std::string& pipe, int pid) {
  // 1000 tries 10 ms apart give the ten-second limit.
  for (int i = 0; i < 1000; ++i) {
    // With O_NONBLOCK, opening a FIFO for writing fails while no reader has it open, so success
    // shows that qba has reached the read.
    const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    // A nonzero result means the child has already ended, or waitpid failed; either way it will
    // never open the pipe.
    if (waitpid(pid, nullptr, WNOHANG) != 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// An add killed while it reads a file it adds (a pipe that gives nothing)
// leaves no archive where there was none, and the old one where there was
// one; the lock file it leaves keeps no later writer out.
TEST(QbaTest, AKilledAddLeavesNoArchiveOrTheOldOne) {
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing archive" : "missing archive");
    ScratchDir dir;
    WriteFile(dir / "old.txt", "old");
    WriteFile(dir / "new.txt", "new");
    if (existed) ASSERT_EQ(Qba({"add", "a.qba", "old.txt"}, dir.Path()).Code, 0);
    const std::string before = existed ? ReadFile(dir / "a.qba") : "";
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    const int pid =
        testutil::StartProgram({testutil::BinPath("qba"), "add", "a.qba", "pipe"}, dir.Path(), dir / "said");
    // qba now blocks reading the empty pipe, in the middle of the add, with its lock taken.
    const int pipe = OpenOnceReading(dir / "pipe", pid);
    ASSERT_GE(pipe, 0) << ReadFile(dir / "said");
    kill(pid, SIGKILL);
    // WaitChild reports death by a signal as 128 plus the signal number.
    EXPECT_EQ(testutil::WaitChild(pid), 128 + SIGKILL);
    // The write end is closed only after the kill, so qba never sees end of file and cannot finish
    // the add.
    close(pipe);
    EXPECT_EQ(Exists(dir / "a.qba"), existed);
    if (existed) EXPECT_TRUE(ReadFile(dir / "a.qba") == before);
    // The lock file left behind by the killed process must not block this later add.
    const TResult next = Qba({"add", "a.qba", "new.txt"}, dir.Path());
    EXPECT_EQ(next.Code, 0) << next.Err;
    EXPECT_EQ(Qba({"list", "a.qba"}, dir.Path()).Out, existed ? "OLD.TXT\nNEW.TXT\n" : "NEW.TXT\n");
  }
}

// Another writer's turn keeps an add out, for --wait seconds at most, and
// leaves the archive as it was; a reader keeps nobody out.
TEST(QbaTest, AnAddWaitsForAWriterButNotForAReader) {
  const struct {
    const char* Name;
    bool Writer;
  } cases[] = {{"a writer holding the lock", true}, {"a reader of the archive", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDir dir;
    WriteFile(dir / "old.txt", "old");
    WriteFile(dir / "new.txt", "new");
    ASSERT_EQ(Qba({"add", "a.qba", "old.txt"}, dir.Path()).Code, 0);
    const std::string before = ReadFile(dir / "a.qba");
    // The writer's lock as qba takes it; the reader's sharing as qba list opens the archive.
    platform::TFileLock turn;
    std::unique_ptr<platform::TFileStream> reading;
    if (c.Writer) {
      ASSERT_TRUE(turn.TryLock(dir / "a.qba.lock"));
    } else {
      // This opens the archive the way qba list does: reading, with writers denied. The add must
      // still succeed while this reader is open.
      reading =
          std::make_unique<platform::TFileStream>(dir / "a.qba", platform::fmOpenRead | platform::fmShareDenyWrite);
    }
    // --wait 0 makes the add give up at once if the lock is taken.
    const TResult r = Qba({"add", "a.qba", "new.txt", "--wait", "0"}, dir.Path());
    if (c.Writer) {
      EXPECT_EQ(r.Code, 1);
      EXPECT_NE(r.Err.find("a.qba: another writer holds its lock "), std::string::npos) << r.Err;
      EXPECT_NE(r.Err.find("a.qba.lock; gave up waiting after 0 s (--wait)\n"), std::string::npos) << r.Err;
      EXPECT_TRUE(ReadFile(dir / "a.qba") == before);
    } else {
      EXPECT_EQ(r.Code, 0) << r.Err;
      EXPECT_EQ(Qba({"list", "a.qba"}, dir.Path()).Out, "OLD.TXT\nNEW.TXT\n");
    }
  }
}

// A failure that the system reported names the file and the system's reason.
TEST(QbaTest, FailuresNameTheFileAndTheReason) {
  const struct {
    std::vector<std::string> Args;
    std::string Ending;
  } cases[] = {
      {{"add", "a.qba", "missing.txt"}, "Cannot open file missing.txt: The system cannot find the file specified.\n"},
      {{"add", "a.qba", "folder"}, "Cannot open file folder: Access is denied.\n"},
      {{"add", "none/a.qba", "x.txt"}, "/none/a.qba.lock: The system cannot find the file specified.\n"},
      {{"create", "none/a.qba", "folder"}, "/none/a.qba.lock: The system cannot find the file specified.\n"},
      {{"test", "folder"}, "Cannot open file folder: Access is denied.\n"},
  };
  for (const auto& c : cases) {
    std::string line = "qba";
    for (const std::string& a : c.Args) line += " " + a;
    SCOPED_TRACE(line);
    ScratchDir dir;
    WriteFile(dir / "x.txt", "x");
    WriteFile(dir / "folder/y.txt", "y");
    const TResult r = Qba(c.Args, dir.Path());
    EXPECT_EQ(r.Code, 1);
    ASSERT_GE(r.Err.size(), c.Ending.size()) << r.Err;
    EXPECT_EQ(r.Err.substr(r.Err.size() - c.Ending.size()), c.Ending) << r.Err;
    // None of these failures may leave an archive behind in the scratch folder.
    EXPECT_FALSE(Exists(dir / "a.qba"));
  }
}

// A tree of many files: more than one directory block, subfolders, and files
// that take more than one compressed block, compressible or not.
void MakeBigTree(const std::string& root) {
  // A linear congruential generator with a fixed seed, so every run builds the same 23 files.
  uint32_t seed = 1;
  for (int i = 0; i < 23; ++i) {
    std::string bytes;
    // Files 0, 5, 10, 15 and 20 get 300000 bytes; the others get i*700, so file 3 has 2100 bytes.
    const std::size_t size = i % 5 == 0 ? 300000 : static_cast<std::size_t>(i) * 700;
    for (std::size_t k = 0; k < size; ++k) {
      seed = seed * 1664525u + 1013904223u;
      // Odd files get the generator's top byte, which is hard to compress; even files get letters
      // from 'a' plus k%7 plus 0 to 3, which compress well.
      bytes += i % 2 ? static_cast<char>(seed >> 24) : static_cast<char>('a' + k % 7 + (seed >> 30));
    }
    // i%4 spreads the files over the folders d0 to d3.
    WriteFile(root + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin", bytes);
  }
}

// Maps each path relative to root to the file's contents, or to "<folder>" for a folder, so two
// whole trees can be compared with one equality check.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root))
    tree[fs::relative(e.path(), root).string()] = e.is_directory() ? "<folder>" : ReadFile(e.path().string());
  return tree;
}

TEST(QbaTest, AnyNumberOfThreadsWritesTheSameArchive) {
  ScratchDir dir;
  MakeBigTree(dir / "tree");
  ASSERT_EQ(Qba({"create", "one.qba", "tree", "-j", "1"}, dir.Path()).Code, 0);
  ASSERT_EQ(Qba({"create", "four.qba", "tree", "-j4"}, dir.Path()).Code, 0);
  ASSERT_EQ(Qba({"create", "default.qba", "tree"}, dir.Path()).Code, 0);
  const std::string one = ReadFile(dir / "one.qba");
  // The archive must be identical whatever the thread count, including the default count.
  EXPECT_TRUE(ReadFile(dir / "four.qba") == one);
  EXPECT_TRUE(ReadFile(dir / "default.qba") == one);
  // Adding rewrites the old entries: the same again.
  ASSERT_EQ(Qba({"add", "one.qba", "tree/d0/f0.bin", "--as", "AGAIN", "-j", "1"}, dir.Path()).Code, 0);
  ASSERT_EQ(Qba({"add", "four.qba", "tree/d0/f0.bin", "--as", "AGAIN", "-j", "4"}, dir.Path()).Code, 0);
  EXPECT_TRUE(ReadFile(dir / "four.qba") == ReadFile(dir / "one.qba"));
  EXPECT_NE(ReadFile(dir / "one.qba"), one);
}

// The archive kept beside the test was made from the folder beside it before
// unpacking moved to another inflater: writing must not change a byte, with
// any number of threads, and unpacking must give the folder back.
TEST(QbaTest, CreateWritesTheStoredArchiveByteForByte) {
  ScratchDir dir;
  // QBA_TEST_DATA names the folder that holds tree.qba and the tree it was made from.
  const std::string data = QBA_TEST_DATA;
  const std::string stored = ReadFile(data + "/tree.qba");
  ASSERT_FALSE(stored.empty());
  for (const std::string jobs : {"1", "3"}) {
    SCOPED_TRACE("-j " + jobs);
    const std::string archive = dir / ("tree" + jobs + ".qba");
    // No cwd is given, so the paths here are absolute or relative to the test's own working
    // folder.
    ASSERT_EQ(Qba({"create", archive, data + "/tree", "-j", jobs}).Code, 0);
    EXPECT_TRUE(ReadFile(archive) == stored);
    const std::string out = dir / ("out" + jobs);
    ASSERT_EQ(Qba({"extract", data + "/tree.qba", "-C", out, "-j", jobs}).Code, 0);
    for (const auto& e : fs::recursive_directory_iterator(data + "/tree")) {
      if (e.is_directory()) continue;
      std::string upper = fs::relative(e.path(), data + "/tree").string();
      // Upper-cased to match the names the archive stores, which extraction uses on disk.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_TRUE(ReadFile(out + "/" + upper) == ReadFile(e.path().string())) << upper;
    }
  }
}

TEST(QbaTest, UnpackingWithThreadsEndsAsWithOne) {
  ScratchDir dir;
  MakeBigTree(dir / "tree");
  ASSERT_EQ(Qba({"create", "a.qba", "tree"}, dir.Path()).Code, 0);
  // Damage one entry in the middle of the archive.
  const TResult list = Qba({"list", "-v", "a.qba"}, dir.Path());
  std::istringstream lines(list.Out);
  std::string method, name;
  long size = 0, position = 0;
  // Reads at most twelve verbose lines; afterwards method, size, position and name hold the last
  // line read, the twelfth entry.
  for (int i = 0; i <= 11 && lines >> method >> size >> position >> name; ++i) {
  }
  ASSERT_EQ(method, "deflate");
  std::string bytes = ReadFile(dir / "a.qba");
  // Corrupts stored bytes from 10 up to 60, or up to the entry's size if smaller, past its data
  // position.
  for (long i = position + 10; i < position + std::min(size, 60L); ++i) bytes[static_cast<std::size_t>(i)] ^= 0x33;
  WriteFile(dir / "bad.qba", bytes);
  std::map<std::string, TResult> results;
  for (const std::string jobs : {"1", "4"}) {
    results[jobs] = Qba({"extract", "bad.qba", "-C", "out" + jobs, "-j", jobs}, dir.Path());
  }
  EXPECT_EQ(results["1"].Code, 1);
  EXPECT_EQ(results["4"].Code, 1);
  EXPECT_NE(results["1"].Err.find(name + ": "), std::string::npos) << results["1"].Err;
  // With four threads the error text must be exactly the same as with one: same entry, same
  // wording.
  EXPECT_EQ(results["4"].Err, results["1"].Err);
  const auto tree = Tree(dir / "out1");
  EXPECT_EQ(Tree(dir / "out4"), tree);
  // 23 files plus the four folders d0 to d3 make 27; without the damaged file, 26.
  EXPECT_EQ(tree.size(), 23u + 4u - 1u);  // every file but the damaged one, and the folders
}

}  // namespace
