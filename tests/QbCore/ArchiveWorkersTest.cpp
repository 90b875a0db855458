/*
 * Checks that the parallel workers give the same results as the one-by-one calls.
 * TQbEntryCompressor must write a byte-identical archive, report entries in order, and raise the
 * same first error after the same number of entries. Rewriting with several threads must match a
 * single thread. QbExtractFilesFromArchive must report each request in order and leave the same
 * tree as per-name extraction. It must also stop at the first failure, sync each group before
 * renaming it, and keep the permissions of replaced files. The group size and sync hooks are
 * global, so each test that sets them resets them before it ends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ArchiveWorkers.h"
#include "TestUtil.h"
#include "uStreams.h"

using namespace platform;

using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::WriteFile;

namespace fs = std::filesystem;

namespace {

// Bytes that deflate cannot shrink, the same on every run.
std::string Noise(std::size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    // A linear congruential step; the top byte of each state is emitted, so a given seed always
    // yields the same bytes.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

std::string Text(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "instalace databáze " + std::to_string(text.size() % 977) + "\n";
  // The loop overshoots by up to a line, so the text is cut back to exactly size bytes.
  return text.substr(0, size);
}

struct TSource {
  // The source file on disk.
  std::string Path;
  // The name under which the file is stored in the archive.
  std::string Stored;
  // Whether the entry is deflated or stored as is.
  bool Compress;
};

// Files of every kind that matters: empty, small, more than one output
// block, incompressible, stored uncompressed, in subfolders, and more than
// one directory block of them.
std::vector<TSource> MakeSources(const ScratchDir& dir) {
  const std::size_t sizes[] = {0, 10, 3000, 70000, 300000, 1 << 20};
  std::vector<TSource> sources;
  for (int i = 0; i < 25; ++i) {
    const std::size_t size = sizes[i % 6];
    const std::string path = dir / ("src/f" + std::to_string(i));
    WriteFile(path, i % 2 ? Noise(size, static_cast<uint32_t>(i)) : Text(size));
    // Example for i = 3: size 70000, noise because i is odd, stored as DIR0\F3 and not compressed
    // because 3 % 4 == 3.
    sources.push_back({path, "DIR" + std::to_string(i % 3) + "\\F" + std::to_string(i), i % 4 != 3});
  }
  return sources;
}

// The archive that adding the files one by one writes.
std::string OneByOne(const std::string& archive, const std::vector<TSource>& sources) {
  {
    TFileStream stream(archive, fmCreate);
    TQbWriter writer(&stream, 1024);
    TQbDirWriter dirWriter(&writer);
    for (const TSource& s : sources) QbAddFileToArchive(dirWriter, s.Path, s.Stored, s.Compress);
    // The directory is finished before the stream closes at the end of the block, so the bytes
    // read back are the complete archive.
    dirWriter.Finish();
  }
  return ReadFile(archive);
}

TEST(ArchiveWorkersTest, CompressorWritesTheBytesOfAddingOneByOne) {
  ScratchDir dir;
  const std::vector<TSource> sources = MakeSources(dir);
  const std::string expected = OneByOne(dir / "one.qba", sources);
  const struct {
    int32_t Workers;
    int32_t Blocks;
  } cases[] = {{1, 128}, {4, 128}, {3, 2}, {2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Workers) + " workers, " + std::to_string(c.Blocks) + " blocks");
    const std::string archive = dir / "many.qba";
    std::vector<std::size_t> written;
    {
      TFileStream stream(archive, fmCreate);
      TQbWriter writer(&stream, 1024);
      TQbDirWriter dirWriter(&writer);
      TQbEntryCompressor compressor(dirWriter, c.Workers);
      // Few blocks send the output of entries ahead of the writer to the spill file.
      compressor.SetBufferLimitForTesting(c.Blocks);
      compressor.OnEntryWritten = [&](std::size_t number) { written.push_back(number); };
      for (const TSource& s : sources) compressor.AddFile(s.Path, s.Stored, s.Compress);
      compressor.Finish();
      dirWriter.Finish();
    }
    // EXPECT_TRUE on == avoids gtest printing two multi-megabyte strings when they differ.
    EXPECT_TRUE(ReadFile(archive) == expected);
    ASSERT_EQ(written.size(), sources.size());
    // OnEntryWritten fires once per entry, with numbers 0, 1, 2, … in add order whatever the
    // number of workers.
    for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], i);
  }
}

// What a run of adds raised and how many entries went in before.
struct TOutcome {
  std::string Error;
  std::size_t Written = 0;
};

TEST(ArchiveWorkersTest, CompressorRaisesTheFirstFailureInEntryOrder) {
  ScratchDir dir;
  std::vector<TSource> good = MakeSources(dir);
  good.resize(12);
  // A stored name of this length is refused by the add.
  const std::string tooLong(51, 'N');
  const struct {
    const char* Name;
    std::vector<std::pair<std::size_t, TSource>> Changes;
  } cases[] = {
      {"missing file", {{5, {dir / "missing", "M", true}}}},
      {"duplicate before a missing file", {{4, {good[1].Path, "dir1\\f1", true}}, {9, {dir / "missing", "M", true}}}},
      {"missing file before a long name", {{2, {dir / "missing", "M", true}}, {3, {good[3].Path, tooLong, true}}}},
      {"long name", {{7, {good[7].Path, tooLong, false}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<TSource> sources = good;
    for (const auto& [at, source] : c.Changes) sources[at] = source;

    TOutcome single;
    {
      TFileStream stream(dir / "one.qba", fmCreate);
      TQbWriter writer(&stream, 1024);
      TQbDirWriter dirWriter(&writer);
      try {
        for (const TSource& s : sources) {
          QbAddFileToArchive(dirWriter, s.Path, s.Stored, s.Compress);
          // Counts only the adds that returned, so Written is the number of entries before the
          // failing one.
          ++single.Written;
        }
      } catch (const Exception& e) {
        single.Error = e.Message();
      }
    }
    TOutcome parallel;
    {
      TFileStream stream(dir / "many.qba", fmCreate);
      TQbWriter writer(&stream, 1024);
      TQbDirWriter dirWriter(&writer);
      TQbEntryCompressor compressor(dirWriter, 4);
      // Counts entries actually written, to compare with the one-by-one count.
      compressor.OnEntryWritten = [&](std::size_t) { ++parallel.Written; };
      try {
        for (const TSource& s : sources) compressor.AddFile(s.Path, s.Stored, s.Compress);
        compressor.Finish();
      } catch (const Exception& e) {
        parallel.Error = e.Message();
      }
      // Once failed, it stays failed.
      EXPECT_THROW(compressor.Finish(), Exception);
    }
    // Makes sure each case really fails, so that equal empty messages cannot pass.
    EXPECT_FALSE(single.Error.empty());
    EXPECT_EQ(parallel.Error, single.Error);
    EXPECT_EQ(parallel.Written, single.Written);
  }
}

TEST(ArchiveWorkersTest, RewritingCopiesTheOldEntriesAsOneByOne) {
  ScratchDir dir;
  std::vector<TSource> sources = MakeSources(dir);
  sources.resize(14);
  OneByOne(dir / "old.qba", sources);
  WriteFile(dir / "new.txt", Text(5000));
  std::map<int32_t, std::string> results;
  for (int32_t threads : {1, 4}) {
    const std::string archive = dir / ("a" + std::to_string(threads) + ".qba");
    fs::copy_file(dir / "old.qba", archive);
    TQbArchiveFiler filer(archive, fmCreate);
    filer.SetThreads(threads);
    filer.AddFiles({{dir / "new.txt", "NEW.TXT", true}});
    filer.Close();
    results[threads] = ReadFile(archive);
  }
  // Copying the old entries and adding one new file yields the same bytes with one or four
  // threads.
  EXPECT_TRUE(results[1] == results[4]);

  // An old entry that cannot be inflated ends the rewrite, and the archive stays.
  std::string damaged = ReadFile(dir / "old.qba");
  TQbDirEntry entry;
  {
    TQbArchiveFiler filer(dir / "old.qba", fmOpenRead);
    entry = filer.GetDirReader().Entry(4);
  }
  // Entry 4 holds 300000 bytes of text and is compressed (4 % 4 != 3), so flipping bytes 20 to 39
  // of its data breaks inflation.
  for (int32_t i = 20; i < 40; ++i) damaged[static_cast<std::size_t>(entry.DataPosition + i)] ^= 0x5A;
  WriteFile(dir / "damaged.qba", damaged);
  TQbArchiveFiler filer(dir / "damaged.qba", fmCreate);
  filer.SetThreads(4);
  EXPECT_THROW(filer.AddFiles({{dir / "new.txt", "NEW.TXT", true}}), EDecompressionError);
  // The failed rewrite leaves the damaged archive exactly as it was.
  EXPECT_TRUE(ReadFile(dir / "damaged.qba") == damaged);
}

// Every file and folder below root with the files' contents.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    // Folders get a marker value, so an empty folder left behind counts in comparisons just as a
    // file's contents do.
    tree[name] = e.is_directory() ? "<folder>" : ReadFile(e.path().string());
  }
  return tree;
}

// An archive as a hostile or careless tool could write it: names in any
// order, entries whose bytes are not what their flag says.
void WriteRawArchive(const std::string& archive,
                     const std::vector<std::tuple<std::string, bool, std::string>>& entries) {
  TFileStream stream(archive, fmCreate);
  TQbWriter writer(&stream, 1024);
  TQbDirWriter dirWriter(&writer);
  for (const auto& [name, compressed, bytes] : entries) {
    // A raw entry takes the given bytes as they are, and the compressed flag is not checked
    // against them.
    dirWriter.CreateRawEntry(name, compressed);
    dirWriter.GetWriter()->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  dirWriter.Finish();
}

// The message of error with target written as "<target>".
std::string Outcome(const std::exception_ptr& error, const std::string& target) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Exception& e) {
    std::string text = e.Message();
    const std::size_t at = text.find(target);
    // Only the first occurrence of target is replaced, so messages from runs into different
    // folders compare equal; no error gives an empty string.
    return at == std::string::npos ? text : text.replace(at, target.size(), "<target>");
  }
  return "";
}

std::string Deflated(const std::string& text) {
  TStringStream source(text);
  TStringStream dest;
  QbCompressStream(source, dest, 0, 3);
  return dest.DataString();
}

TEST(ArchiveWorkersTest, UnpackingReportsWhatExtractingOneByOneDoes) {
  ScratchDir dir;
  std::string bad = Deflated(Text(50000));
  // Inverting 40 bytes near the start of a 50000-byte deflate stream makes inflation fail.
  for (std::size_t i = 100; i < 140; ++i) bad[i] = static_cast<char>(~bad[i]);
  WriteRawArchive(dir / "a.qba", {
                                     {"A\\ONE", true, Deflated("one")},
                                     {"D", false, "a file where a folder is wanted next"},
                                     {"D\\X", false, "x"},
                                     {"B\\BAD", true, bad},
                                     {"..\\EVIL", false, "evil"},
                                     {"C\\TWO", true, Deflated("two")},
                                     {"E\\Y", false, "y"},
                                     {"E", false, "a file where a folder is"},
                                     {"BIG", true, Deflated(Noise(200000, 7))},
                                     {"EMPTY", false, ""},
                                 });
  // Requests include a lower-case a\one for an entry already extracted and MISSING, which is not
  // in the archive.
  std::vector<std::string> names = {"A\\ONE", "D", "D\\X", "B\\BAD", "..\\EVIL", "C\\TWO",
                                    "E\\Y",   "E", "BIG",  "EMPTY",  "MISSING",  "a\\one"};
  TQbArchiveFiler filer(dir / "a.qba", fmOpenRead);
  TQbDirReader& reader = filer.GetDirReader();

  std::vector<std::string> expected;
  for (const std::string& name : names) {
    std::exception_ptr error;
    try {
      QbExtractFileFromArchive(reader, name, dir / "one");
    } catch (const Exception&) {
      error = std::current_exception();
    }
    // The reference outcomes come from extracting each name separately into dir/one.
    expected.push_back(Outcome(error, dir / "one"));
  }
  const std::map<std::string, std::string> expectedTree = Tree(dir / "one");
  ASSERT_EQ(expectedTree.count("D/X"), 0u);  // the case that shows the order
  const struct {
    int32_t Workers;
    std::size_t Group;
  } cases[] = {{1, 0}, {4, 0}, {1, 2}, {3, 1}, {4, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Workers) + " workers, groups of " + std::to_string(c.Group));
    // Small groups: files are renamed while the next ones are unpacked.
    QbSetExtractGroupForTesting(c.Group);
    const std::string target = dir / ("many" + std::to_string(c.Workers) + "-" + std::to_string(c.Group));
    std::vector<std::string> outcomes;
    QbExtractFilesFromArchive(reader, names, target, c.Workers,
                              [&](std::size_t request, const std::exception_ptr& error) {
                                // Outcomes must arrive in request order, once per request, with
                                // the request's index.
                                EXPECT_EQ(request, outcomes.size());
                                outcomes.push_back(Outcome(error, target));
                              });
    EXPECT_EQ(outcomes, expected);
    // The trees must match too, including which of D and D\X won and the file E written after E\Y.
    EXPECT_EQ(Tree(target), expectedTree);
  }
  QbSetExtractGroupForTesting(0);
}

TEST(ArchiveWorkersTest, TheFirstFailureEndsUnpackingWithNothingAfterIt) {
  ScratchDir dir;
  std::string bad = Deflated(Text(20000));
  // Half of a deflate stream ends before its final block, so inflating L\BAD fails.
  bad.resize(bad.size() / 2);  // cut: the stream ends early
  std::vector<std::tuple<std::string, bool, std::string>> entries = {
      {"K\\A", true, Deflated("a")}, {"K\\B", false, "b"}, {"L\\BAD", true, bad}};
  for (int i = 0; i < 40; ++i)
    entries.emplace_back((i % 2 ? "M\\" : "N\\D" + std::to_string(i) + "\\") + std::to_string(i), false, "later");
  WriteRawArchive(dir / "a.qba", entries);
  std::map<int32_t, std::string> errors;
  std::map<int32_t, std::map<std::string, std::string>> trees;
  // Groups of one: the files before the failure are renamed while it is unpacked.
  QbSetExtractGroupForTesting(1);
  for (int32_t threads : {1, 4}) {
    const std::string target = dir / ("out" + std::to_string(threads));
    // A folder that was there before is left alone.
    fs::create_directories(target + "/M");
    TQbArchiveFiler filer(dir / "a.qba", fmOpenRead);
    filer.SetThreads(threads);
    try {
      filer.ExtractAllFiles(target);
    } catch (const Exception& e) {
      errors[threads] = e.Message();
    }
    trees[threads] = Tree(target);
  }
  QbSetExtractGroupForTesting(0);
  EXPECT_FALSE(errors[1].empty());
  EXPECT_EQ(errors[4], errors[1]);
  const std::map<std::string, std::string> expected = {
      {"K", "<folder>"}, {"K/A", "a"}, {"K/B", "b"}, {"L", "<folder>"}, {"M", "<folder>"}};
  EXPECT_EQ(trees[1], expected);
  EXPECT_EQ(trees[4], expected);
}

// Each group's data reach the disk before any of its files takes its name:
// when a sync ends, exactly the files of the groups before it are in place,
// and one more sync after the last rename keeps the names.
TEST(ArchiveWorkersTest, EachGroupIsSyncedBeforeItsFilesAreRenamed) {
  ScratchDir dir;
  std::vector<std::tuple<std::string, bool, std::string>> entries;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back("F" + std::to_string(i));
    // Even-numbered files are deflated text and odd ones are short uncompressed text, so both
    // kinds pass through the groups.
    entries.emplace_back(names.back(), i % 2 == 0, i % 2 == 0 ? Deflated(Text(3000 + i)) : Text(10));
  }
  WriteRawArchive(dir / "a.qba", entries);
  QbSetExtractGroupForTesting(4);
  for (int32_t threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string target = dir / ("out" + std::to_string(threads));
    fs::create_directories(target);
    std::vector<std::size_t> inPlace;
    QbSetExtractSyncHookForTesting([&] {
      std::size_t named = 0;
      // Counts entries in target whose names do not start with ~QB, so temporary files still
      // waiting for their names are left out.
      for (const auto& e : fs::directory_iterator(target)) named += e.path().filename().string().rfind("~QB", 0) != 0;
      inPlace.push_back(named);
    });
    TQbArchiveFiler filer(dir / "a.qba", fmOpenRead);
    filer.SetThreads(threads);
    filer.ExtractFiles(names, target);
    // Ten files in groups of 4, 4 and 2: the syncs see 0, 4 and 8 named files before each group's
    // renames, and 10 after the last rename.
    EXPECT_EQ(inPlace, (std::vector<std::size_t>{0, 4, 8, 10}));
    EXPECT_EQ(ReadFile(target + "/F4"), Text(3004));
  }
  QbSetExtractSyncHookForTesting({});
  QbSetExtractGroupForTesting(0);
}

// The folder's listing tells which names exist: a file that an entry
// replaces still lends it its rights.
TEST(ArchiveWorkersTest, AReplacedFileLendsItsRights) {
  ScratchDir dir;
  WriteRawArchive(dir / "a.qba", {{"OLD", true, Deflated("new")}, {"SUB\\OLD", false, "new"}});
  for (int32_t threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string target = dir / ("out" + std::to_string(threads));
    for (const char* name : {"/OLD", "/SUB/OLD"}) {
      WriteFile(target + name, "old");
      // The replaced files start with owner read/write and group read only, and extraction must
      // carry these bits over to the new file.
      fs::permissions(target + name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    TQbArchiveFiler filer(dir / "a.qba", fmOpenRead);
    filer.SetThreads(threads);
    filer.ExtractFiles({"OLD", "SUB\\OLD"}, target);
    for (const char* name : {"/OLD", "/SUB/OLD"}) {
      EXPECT_EQ(ReadFile(target + name), "new");
      EXPECT_EQ(fs::status(target + name).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
  }
}

}  // namespace
