/*
 * Exercises TQbArchiveFiler against real files in a scratch directory. It covers adding files
 * under upper-cased, backslash-separated names, refusing clashing or missing sources, and
 * extracting by name regardless of case. It checks that names and linked folders leading out of
 * the target are refused. It also checks that an existing archive or extracted file is left as it
 * was when writing or inflating fails. The helpers flatten a TStringList, list the files below a
 * folder in sorted order, and build an archive through OpenWrite, AddFile and Close.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Files.h"
#include "SysUtils.h"
#include "TestUtil.h"
#include "uError.h"
#include "uStreams.h"

using namespace platform;

using testutil::Exists;
using testutil::ReadFile;
using testutil::WriteFile;
using testutil::ScratchDir;

namespace fs = std::filesystem;

namespace {

// Copies the list into a std::vector so that gtest can compare whole name lists with EXPECT_EQ and
// print both sides when they differ.
std::vector<std::string> Names(const TStringList& list) {
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
  return names;
}

// Returns the path of every non-directory entry below folder, relative to it and sorted, so
// comparisons do not depend on iteration order. Folders are not listed, so an empty folder left
// behind never shows up here.
std::vector<std::string> FilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (!e.is_directory()) files.push_back(fs::relative(e.path(), folder).string());
  std::sort(files.begin(), files.end());
  return files;
}

// An archive with the given files, stored under the given names.
void MakeArchive(const ScratchDir& dir, const std::string& archive,
                 const std::vector<std::pair<std::string, std::string>>& entries, bool compress = true) {
  TQbArchiveFiler filer(archive, fmCreate);
  filer.OpenWrite();
  int i = 0;
  for (const auto& [name, content] : entries) {
    // The sources are named src0, src1, … in dir and stay there after the archive is closed, which
    // is why a later listing of the whole scratch directory expects them.
    const std::string source = dir / ("src" + std::to_string(i++));
    WriteFile(source, content);
    filer.AddFile(source, name, compress);
  }
  filer.Close();
}

TEST(ArchiveFilerTest, AddStoresUpperCaseNames) {
  ScratchDir dir;
  WriteFile(dir / "readme.txt", "read me");
  const std::string archive = dir / "a.qba";
  {
    TQbArchiveFiler filer(archive, fmCreate);
    // An empty stored name falls back to the file's own name, upper-cased: readme.txt is stored as
    // README.TXT.
    filer.AddFile(dir / "readme.txt", "", false);
    // The slash becomes a backslash and non-ASCII letters are upper-cased too, so sub/Čtení.txt is
    // stored as SUB\ČTENÍ.TXT.
    filer.AddFile(dir / "readme.txt", "sub/Čtení.txt", true);
    EXPECT_EQ(Names(filer.GetFilenames()), (std::vector<std::string>{"README.TXT", "SUB\\ČTENÍ.TXT"}));
    // Reopening the same filer for reading lists the added names in the order they were added.
    filer.OpenRead();
    EXPECT_EQ(Names(filer.GetFilenames()), (std::vector<std::string>{"README.TXT", "SUB\\ČTENÍ.TXT"}));
  }
  // The writing filer has gone out of scope, and a fresh read-only filer finds both entries in the
  // archive it left.
  TQbArchiveFiler filer(archive, fmOpenRead | fmShareDenyWrite);
  EXPECT_EQ(filer.GetDirReader().Count(), 2);
}

TEST(ArchiveFilerTest, AddRefusals) {
  ScratchDir dir;
  fs::create_directories(dir / "x");
  WriteFile(dir / "A.DLL", "1");
  WriteFile(dir / "x/a.dll", "2");
  WriteFile(dir / "y/a.dll", "3");
  const std::string cwd = GetCurrentDir();
  // The paths below are relative, so they resolve against the scratch directory until cwd is
  // restored at the end.
  ASSERT_TRUE(SetCurrentDir(dir.Path()));
  {
    TQbArchiveFiler filer("a.qba", fmCreate);
    // A file whose own path, apart from letter case, is already a stored name.
    filer.AddFile("x/a.dll", "X/A.DLL", false);
    // The stored name OTHER is free, yet the add is refused because the source path itself matches
    // the stored X\A.DLL when letter case is ignored.
    EXPECT_EQ(testutil::QbErrorCode([&] { filer.AddFile("X/A.dll", "OTHER", false); }), 7700);
    filer.AddFile("A.DLL", "", false);
    // With an empty stored name, y/a.dll would be stored under its file name A.DLL, which the
    // previous add already took, so this add fails with a different code.
    EXPECT_EQ(testutil::QbErrorCode([&] { filer.AddFile("y/a.dll", "", false); }), 7708);
    try {
      filer.AddFile("missing.dll", "", false);
      FAIL() << "no error";
    } catch (const EFOpenError& e) {
      // The message names the source path exactly as it was passed.
      EXPECT_STREQ(e.what(), "Cannot open file missing.dll");
    }
  }
  SetCurrentDir(cwd);
}

TEST(ArchiveFilerTest, ExtractFindsNamesRegardlessOfCase) {
  ScratchDir dir;
  const std::string archive = dir / "a.qba";
  MakeArchive(dir, archive, {{"README.TXT", "text"}, {"SUB\\A.DLL", "dll"}, {"EMPTY", ""}});
  TQbArchiveFiler filer(archive, fmOpenRead);
  const std::string out = dir / "out";
  filer.ExtractFile("readme.txt", out);
  filer.ExtractFile("SUB\\A.DLL", out);
  // A trailing slash on the target folder gives the same layout as no slash.
  filer.ExtractFile("empty", out + "/");
  // The extracted file takes the spelling of the request, readme.txt, not the stored README.TXT,
  // while the backslash in SUB\A.DLL becomes a folder.
  EXPECT_EQ(ReadFile(out + "/readme.txt"), "text");
  EXPECT_EQ(ReadFile(out + "/SUB/A.DLL"), "dll");
  EXPECT_EQ(ReadFile(out + "/empty"), "");
  EXPECT_EQ(FilesBelow(out), (std::vector<std::string>{"SUB/A.DLL", "empty", "readme.txt"}));
  struct stat st;
  ASSERT_EQ(stat((out + "/readme.txt").c_str(), &st), 0);
  // No execute bit is set on an extracted file, for owner, group or others.
  EXPECT_EQ(st.st_mode & 0111, 0u);
  EXPECT_EQ(testutil::QbErrorCode([&] { filer.ExtractFile("NOPE", out); }), 7701);
  // The folder part exists as a file, so it cannot be created.
  WriteFile(dir / "blocker", "");
  // The target path is a plain file, so the SUB folder below it cannot be created.
  EXPECT_EQ(testutil::QbErrorCode([&] { filer.ExtractFile("SUB\\A.DLL", dir / "blocker"); }), 7705);
}

TEST(ArchiveFilerTest, ExtractionReplacesAFileOfAnyCase) {
  ScratchDir dir;
  MakeArchive(dir, dir / "a.qba", {{"README.TXT", "new"}});
  WriteFile(dir / "out/ReadMe.Txt", "old");
  TQbArchiveFiler filer(dir / "a.qba", fmOpenRead);
  filer.ExtractFile("readme.txt", dir / "out");
  // The existing ReadMe.Txt is overwritten under its own spelling, and no second file of another
  // case appears.
  EXPECT_EQ(FilesBelow(dir / "out"), (std::vector<std::string>{"ReadMe.Txt"}));
  EXPECT_EQ(ReadFile(dir / "out/ReadMe.Txt"), "new");
}

TEST(ArchiveFilerTest, NamesLeavingTheTargetFolderAreRefused) {
  ScratchDir dir;
  // These are parent references with both kinds of separator, rooted paths, and drive-letter forms
  // with and without a separator.
  const std::string names[] = {"..\\EVIL", "SUB\\..\\..\\EVIL", "\\EVIL", "/EVIL", "C:\\EVIL", "C:EVIL", "..",
                               "SUB/../../EVIL"};
  std::vector<std::pair<std::string, std::string>> entries;
  for (const std::string& n : names) entries.emplace_back(n, "evil");
  // Dots inside a single name are not a parent reference, so this entry must still extract.
  entries.emplace_back("SAFE\\..NOT.DOTS", "fine");
  // Written below the directory writer, as a hostile tool would.
  {
    TFileStream stream(dir / "evil.qba", fmCreate);
    TQbWriter writer(&stream, 1024);
    TQbDirWriter dirWriter(&writer);
    for (const auto& [name, content] : entries) {
      dirWriter.CreateEntry(name, false);
      dirWriter.GetWriter()->Write(content.data(), static_cast<int64_t>(content.size()));
    }
  }
  const std::string target = dir / "deep/target";
  fs::create_directories(target);
  TQbArchiveFiler filer(dir / "evil.qba", fmOpenRead);
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(testutil::QbErrorCode([&] { filer.ExtractFile(n, target); }), 7709);
  }
  filer.ExtractFile("SAFE\\..NOT.DOTS", target);
  // Only the safe entry was written, and nothing reached deep, dir or any other folder above
  // target.
  EXPECT_EQ(FilesBelow(dir.Path()), (std::vector<std::string>{"deep/target/SAFE/..NOT.DOTS", "evil.qba"}));
}

TEST(ArchiveFilerTest, FoldersThatAreLinksAreRefused) {
  ScratchDir dir;
  MakeArchive(dir, dir / "a.qba", {{"SUB\\X", "x"}, {"IN\\DEEP\\Y", "y"}, {"LINK", "new"}});
  const std::string target = dir / "target";
  fs::create_directories(target + "/in");
  fs::create_directories(dir / "elsewhere");
  WriteFile(dir / "victim", "precious");
  // Links planted where the entries' folders go: at the first level, one
  // level down, and one that leads back inside the target.
  fs::create_directory_symlink(dir / "elsewhere", target + "/sub");
  fs::create_directory_symlink(dir / "elsewhere", target + "/in/deep");
  TQbArchiveFiler filer(dir / "a.qba", fmOpenRead);
  for (const char* name : {"SUB\\X", "IN\\DEEP\\Y"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(testutil::QbErrorCode([&] { filer.ExtractFile(name, target); }), 7709);
  }
  fs::remove(target + "/in/deep");
  // This link stays inside target, yet extraction is still refused, so a linked folder is refused
  // wherever it points.
  fs::create_directory_symlink(target + "/in", target + "/in/deep");
  EXPECT_EQ(testutil::QbErrorCode([&] { filer.ExtractFile("IN\\DEEP\\Y", target); }), 7709);
  // No file went through any of the links.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  // A link at the entry's own name is replaced, never written through.
  fs::create_symlink(dir / "victim", target + "/LINK");
  filer.ExtractFile("LINK", target);
  EXPECT_FALSE(fs::is_symlink(target + "/LINK"));
  EXPECT_EQ(ReadFile(target + "/LINK"), "new");
  EXPECT_EQ(ReadFile(dir / "victim"), "precious");
}

TEST(ArchiveFilerTest, FailedExtractionKeepsTheExistingFile) {
  ScratchDir dir;
  const std::string archive = dir / "a.qba";
  MakeArchive(dir, archive, {{"BIG", std::string(100000, 'b')}});
  // Damage the middle of the compressed data.
  std::string bytes = ReadFile(archive);
  // The entry is 100000 'b' bytes, so its compressed data run past these offsets, and inverting
  // them breaks inflation partway through.
  for (std::size_t i = 700; i < 720; ++i) bytes[i] = static_cast<char>(~bytes[i]);
  WriteFile(archive, bytes);
  WriteFile(dir / "out/BIG", "precious");
  TQbArchiveFiler filer(archive, fmOpenRead);
  EXPECT_THROW(filer.ExtractFile("BIG", dir / "out"), EDecompressionError);
  EXPECT_EQ(ReadFile(dir / "out/BIG"), "precious");
  // The failed attempt leaves no temporary file next to BIG.
  EXPECT_EQ(FilesBelow(dir / "out"), (std::vector<std::string>{"BIG"}));
}

TEST(ArchiveFilerTest, MissingArchiveForReading) {
  ScratchDir dir;
  const std::string archive = dir / "new.qba";
  // Opening a missing archive for reading creates it as an empty file.
  TQbArchiveFiler filer(archive, fmOpenRead);
  EXPECT_TRUE(Exists(archive));
  EXPECT_EQ(fs::file_size(archive), 0u);
  try {
    filer.OpenRead();
    FAIL() << "no error";
  } catch (const EReadError& e) {
    // An empty file has no directory to read, so OpenRead raises a plain read error.
    EXPECT_STREQ(e.what(), "Stream read error");
  }
  // A read-only filer refuses to write.
  EXPECT_THROW(filer.OpenWrite(), EWriteError);
}

// A missing archive appears only whole: neither a failed writing nor a
// killed program leaves an empty or partial one.
TEST(ArchiveFilerTest, AWritingFilerMakesAMissingArchiveOnlyWhenComplete) {
  ScratchDir dir;
  WriteFile(dir / "one", "1");
  const std::string archive = dir / "new.qba";
  try {
    TQbArchiveFiler filer(archive, fmCreate);
    // While entries are being added, the archive's own path does not exist yet.
    EXPECT_FALSE(Exists(archive));
    filer.AddFile(dir / "one", "", false);
    EXPECT_FALSE(Exists(archive));
    // The missing source throws, and the filer is destroyed during unwinding without completing
    // the archive.
    filer.AddFile(dir / "missing", "", false);
  } catch (const EFOpenError&) {
  }
  // Only the source is left: no archive and no temporary file.
  EXPECT_EQ(FilesBelow(dir.Path()), (std::vector<std::string>{"one"}));
  {
    TQbArchiveFiler filer(archive, fmCreate);
    filer.AddFile(dir / "one", "", false);
    filer.Close();
    // After Close, the filer's directory reader reflects the archive just written.
    EXPECT_EQ(Names(filer.GetDirReader().Names()), (std::vector<std::string>{"ONE"}));
  }
  EXPECT_EQ(FilesBelow(dir.Path()), (std::vector<std::string>{"new.qba", "one"}));
}

TEST(ArchiveFilerTest, AddingKeepsTheOldEntriesFirst) {
  ScratchDir dir;
  const std::string archive = dir / "a.qba";
  MakeArchive(dir, archive, {{"ONE", std::string(3000, '1')}, {"TWO", "2"}}, true);
  {
    TQbArchiveFiler filer(archive, fmCreate);
    TQbDirEntry entry;
    // The directory of the existing archive can be read through a filer opened with fmCreate
    // before anything is added.
    filer.GetDirReader().GetEntry(1, entry);
    WriteFile(dir / "three", "3");
    filer.AddFile(dir / "three", "", false);
    EXPECT_EQ(Names(filer.GetFilenames()), (std::vector<std::string>{"ONE", "TWO", "THREE"}));
  }
  TQbArchiveFiler filer(archive, fmOpenRead);
  TQbDirReader& reader = filer.GetDirReader();
  EXPECT_EQ(Names(reader.Names()), (std::vector<std::string>{"ONE", "TWO", "THREE"}));
  TQbDirEntry entry;
  reader.GetEntry(0, entry);
  // The old entries keep how they were stored (ONE stays compressed), and the new THREE is stored
  // uncompressed as requested.
  EXPECT_EQ(entry.Compressed, 1);
  reader.GetEntry(2, entry);
  EXPECT_EQ(entry.Compressed, 0);
  filer.ExtractAllFiles(dir / "out");
  EXPECT_EQ(ReadFile(dir / "out/ONE"), std::string(3000, '1'));
  EXPECT_EQ(ReadFile(dir / "out/THREE"), "3");
}

TEST(ArchiveFilerTest, FailedRewriteLeavesTheArchiveAsItWas) {
  ScratchDir dir;
  const std::string archive = dir / "a.qba";
  MakeArchive(dir, archive, {{"ONE", std::string(3000, '1')}, {"TWO", std::string(3000, '2')}});
  std::string bytes = ReadFile(archive);
  bytes[bytes.size() - 10] ^= 0x21;  // the second entry's data
  WriteFile(archive, bytes);
  WriteFile(dir / "three", "3");
  {
    TQbArchiveFiler filer(archive, fmCreate);
    // Adding to an existing archive has to inflate the old entries, so the damaged second entry
    // stops the add.
    EXPECT_THROW(filer.AddFile(dir / "three", "", true), EDecompressionError);
  }
  // The archive is byte for byte what it was before the failed add.
  EXPECT_EQ(ReadFile(archive), bytes);
  // Failing part-way after the copy: the filer is left through the exception.
  const std::string good = dir / "good.qba";
  MakeArchive(dir, good, {{"ONE", "1"}});
  const std::string before = ReadFile(good);
  try {
    TQbArchiveFiler filer(good, fmCreate);
    filer.AddFile(dir / "three", "", true);
    // The first add succeeds; the second throws, and unwinding destroys the filer.
    filer.AddFile(dir / "missing", "", true);
  } catch (const EFOpenError&) {
  }
  EXPECT_EQ(ReadFile(good), before);
  // Neither archive has a leftover temporary copy next to it.
  EXPECT_EQ(FilesBelow(dir.Path()), (std::vector<std::string>{"a.qba", "good.qba", "src0", "src1", "three"}));
}

TEST(ArchiveFilerTest, ExtractEvents) {
  ScratchDir dir;
  const std::string archive = dir / "a.qba";
  MakeArchive(dir, archive, {{"A", "a"}, {"B", "b"}, {"C", "c"}});
  TQbArchiveFiler filer(archive, fmOpenRead);
  std::vector<std::string> seen;
  // The handler receives the filer as sender; clearing canExtract skips that one entry without
  // stopping the rest.
  filer.OnExtractFile = [&](TObject* sender, const std::string& name, bool& canExtract) {
    EXPECT_EQ(sender, &filer);
    seen.push_back(name);
    canExtract = name != "B";
  };
  filer.ExtractAllFiles(dir / "out");
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(FilesBelow(dir / "out"), (std::vector<std::string>{"A", "C"}));
  seen.clear();
  EXPECT_EQ(testutil::QbErrorCode([&] { filer.ExtractFile("D", dir / "out"); }), 7701);
  // The handler is asked about a name even when it is not in the archive, before the lookup fails.
  EXPECT_EQ(seen, (std::vector<std::string>{"D"}));

  MakeArchive(dir, dir / "empty.qba", {});
  TQbArchiveFiler empty(dir / "empty.qba", fmOpenRead);
  empty.OnExtractFile = filer.OnExtractFile;
  seen.clear();
  empty.ExtractAllFiles(dir / "none");
  EXPECT_TRUE(seen.empty());
  // With no entries the handler is never called, and the target folder is not even created.
  EXPECT_FALSE(Exists(dir / "none"));
  // An archive with no entries still consists of this many zero bytes.
  EXPECT_EQ(ReadFile(dir / "empty.qba"), std::string(604, '\0'));
}

TEST(ArchiveFilerTest, CopyArchiveRecompresses) {
  ScratchDir dir;
  MakeArchive(dir, dir / "a.qba", {{"P", std::string(5000, 'p')}}, false);
  TQbArchiveFiler source(dir / "a.qba", fmOpenRead);
  TQbArchiveFiler dest(dir / "b.qba", fmCreate);
  // The true flag compresses entries that were stored uncompressed in the source.
  QbCopyArchive(source.GetDirReader(), dest.GetDirWriter(), true);
  dest.Close();
  TQbDirEntry entry;
  dest.GetDirReader().GetEntry(0, entry);
  EXPECT_EQ(entry.Compressed, 1);
  // 5000 repeated bytes deflate to far less than 100 bytes, so this shows the data really were
  // recompressed.
  EXPECT_LT(entry.StoredSize, 100);
  dest.ExtractFile("P", dir / "out");
  EXPECT_EQ(ReadFile(dir / "out/P"), std::string(5000, 'p'));
}

TEST(ArchiveFilerTest, AddFolderStoresRelativePaths) {
  ScratchDir dir;
  const std::string root = dir / "tree";
  WriteFile(root + "/a.dll", "a");
  WriteFile(root + "/b.txt", "b");
  WriteFile(root + "/sub/c.dll", "c");
  WriteFile(root + "/sub/deeper/d.DLL", "d");
  // Entries inside the .git folder must not be picked up even though they match the mask.
  WriteFile(root + "/.git/e.dll", "e");
  WriteFile(dir / "outside.dll", "o");
  // A link to the parent folder; it is not followed, since no name below SUB\UP appears in the
  // expected lists.
  ASSERT_EQ(symlink("..", (root + "/sub/up").c_str()), 0);
  // A link to a file outside the tree is stored as LINK.DLL with the content of its target.
  ASSERT_EQ(symlink((dir / "outside.dll").c_str(), (root + "/link.dll").c_str()), 0);
  const struct {
    std::string Folder;
    bool Recurse;
    std::vector<std::string> Expected;
  } cases[] = {
      {root, true, {"A.DLL", "LINK.DLL", "SUB\\C.DLL", "SUB\\DEEPER\\D.DLL"}},
      {root + "/", true, {"A.DLL", "LINK.DLL", "SUB\\C.DLL", "SUB\\DEEPER\\D.DLL"}},
      {root, false, {"A.DLL", "LINK.DLL"}},
  };
  for (const auto& c : cases) {
    for (int32_t threads : {1, 3}) {
      SCOPED_TRACE(c.Folder + (c.Recurse ? " recursive, " : ", ") + std::to_string(threads) + " threads");
      // The archive is removed first, because the previous iteration left it in the scanned
      // folder.
      const std::string archive = root + "/self.dll";  // inside the scanned folder, matching the mask
      fs::remove(archive);
      TQbArchiveFiler filer(archive, fmCreate);
      filer.SetThreads(threads);
      filer.AddFolder(c.Folder, "*.dll", c.Recurse);
      std::vector<std::string> names = Names(filer.GetFilenames());
      // The names are sorted because only the set of names, not their order, is checked across
      // thread counts.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, c.Expected);
      filer.Close();
      fs::remove_all(dir / "out");
      filer.ExtractAllFiles(dir / "out");
      EXPECT_EQ(ReadFile(dir / "out/LINK.DLL"), "o");
    }
  }
}

}  // namespace
