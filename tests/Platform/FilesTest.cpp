/*
 * Tests the platform file layer. It covers path and name lookup without regard to case
 * (ResolvePath, ResolveNameIn, TFolderNames), name splitting and dot folding done on the text
 * alone, existence, attribute and date helpers, mask searches, and temporary names and private
 * temp folders. It also covers the handle-relative calls (TFolderHandle, OpenSubfolder,
 * TAtomicFile, TFileSystemSync), which refuse symbolic links. CwdOverride changes the process-wide
 * current folder for a scope, so tests using it touch global state; Names lists the entries of one
 * folder.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "AtomicFile.h"
#include "Files.h"
#include "Streams.h"
#include "TestUtil.h"

using namespace platform;

using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::WriteFile;

namespace fs = std::filesystem;

namespace {

// Changes the current folder for the life of the object.
class CwdOverride {
public:
  // FOld is initialised from the current folder before the body moves away, so the destructor can
  // return to it.
  explicit CwdOverride(const std::string& dir) : FOld(fs::current_path()) { fs::current_path(dir); }
  ~CwdOverride() { fs::current_path(FOld); }

private:
  fs::path FOld;
};

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  // Only the folder's own entries are listed, not those of subfolders, and the set gives them in
  // byte order for comparison.
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

}  // namespace

TEST(ResolvePath, FindsNamesWithoutRegardToCase) {
  ScratchDir dir;
  fs::create_directories(dir / "Media/Setup");
  WriteFile(dir / "Media/Setup/setup.qba", "x");
  WriteFile(dir / "Media/IBSETUP.EXE", "x");
  WriteFile(dir / "Media/čaj.txt", "x");
  WriteFile(dir / "Media/b.TXT", "x");
  WriteFile(dir / "Media/B.txt", "x");
  WriteFile(dir / "Media/c.txt", "x");
  WriteFile(dir / "Media/C.TXT", "x");
  struct Case {
    std::string Asked;
    std::string Found;
  };
  // Each existing component is matched without regard to case. An exact match wins, as with c.txt;
  // without one, the first case variant in byte order is taken, so b.txt gives B.txt because 'B'
  // (0x42) sorts before 'b' (0x62). Case folding also covers non-ASCII letters (ČAJ to čaj). From
  // the first missing component on, the rest is kept as asked, a trailing delimiter is kept, and
  // an empty path stays empty.
  const Case cases[] = {
      {dir / "Media/Setup/setup.qba", dir / "Media/Setup/setup.qba"},
      {dir / "MEDIA/SETUP/SETUP.QBA", dir / "Media/Setup/setup.qba"},
      {dir / "media/IBSetup.exe", dir / "Media/IBSETUP.EXE"},
      {dir / "Media/ČAJ.TXT", dir / "Media/čaj.txt"},
      {dir / "Media/c.txt", dir / "Media/c.txt"},
      {dir / "MEDIA/C.txt", dir / "Media/C.TXT"},
      {dir / "Media/b.txt", dir / "Media/B.txt"},
      {dir / "MEDIA/setup/", dir / "Media/Setup/"},
      {dir / "MEDIA/New/file.txt", dir / "Media/New/file.txt"},
      {dir / "nothing/here.txt", dir / "nothing/here.txt"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Asked);
    EXPECT_EQ(ResolvePath(c.Asked), c.Found);
  }
  // A relative path is resolved against the current folder and comes back relative.
  CwdOverride cwd(dir / "Media");
  EXPECT_EQ(ResolvePath("setup/SETUP.qba"), "Setup/setup.qba");
  EXPECT_EQ(ResolvePath("missing"), "missing");
}

TEST(FileNames, PartsOfAPath) {
  struct Case {
    std::string Name, Path, Dir, File, Ext, Changed;
  };
  // ExtractFilePath keeps the trailing delimiter, and ExtractFileDir drops it except for the root.
  // The extension is taken from the last dot of the file name only: a.b/c has none because its dot
  // is in the folder, while .profile is all extension, so changing it leaves just .log.
  const Case cases[] = {
      {"/opt/k7/setup.qba", "/opt/k7/", "/opt/k7", "setup.qba", ".qba", "/opt/k7/setup.log"},
      {"/setup", "/", "/", "setup", "", "/setup.log"},
      {"a.b/c", "a.b/", "a.b", "c", "", "a.b/c.log"},
      {"file.tar.gz", "", "", "file.tar.gz", ".gz", "file.tar.log"},
      {".profile", "", "", ".profile", ".profile", ".log"},
      {"dir/", "dir/", "dir", "", "", "dir/.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ExtractFilePath(c.Name), c.Path);
    EXPECT_EQ(ExtractFileDir(c.Name), c.Dir);
    EXPECT_EQ(ExtractFileName(c.Name), c.File);
    EXPECT_EQ(ExtractFileExt(c.Name), c.Ext);
    EXPECT_EQ(ChangeFileExt(c.Name, ".log"), c.Changed);
  }
  EXPECT_EQ(IncludeTrailingPathDelimiter("/tmp"), "/tmp/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/tmp/"), "/tmp/");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/tmp/"), "/tmp");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/tmp"), "/tmp");
}

TEST(FileNames, ExpandFileNameFoldsDotsByText) {
  ScratchDir dir;
  fs::create_directories(dir / "a/b");
  fs::create_symlink(dir / "a/b", dir / "link");
  CwdOverride cwd(dir / "a");
  // here is read back from the process rather than built from dir, so the expected names use the
  // same form the current folder is reported in.
  const std::string here = fs::current_path();
  struct Case {
    std::string Name, Full;
  };
  // Dots are folded as text without following links. For example, ../link/.. from dir/a becomes
  // dir/link/.., then dir, which is ExtractFileDir(here); following the link would give dir/a
  // instead. A .. above the root stays at the root, and repeated delimiters collapse.
  const Case cases[] = {
      {"b/x.txt", here + "/b/x.txt"},
      {"./b/../c", here + "/c"},
      {"../link/..", ExtractFileDir(here)},
      {"/x/./y/../z", "/x/z"},
      {"/../..", "/"},
      {"//x//y/", "/x/y/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ExpandFileName(c.Name), c.Full);
  }
  EXPECT_EQ(GetCurrentDir(), here);
}

// FileExists is true only for files and DirectoryExists only for folders. Both look names up
// without regard to case, and FileSize gives -1 for a missing file.
TEST(Files, ExistenceAndFolders) {
  ScratchDir dir;
  WriteFile(dir / "File.txt", "12345");
  EXPECT_TRUE(FileExists(dir / "FILE.TXT"));
  EXPECT_FALSE(FileExists(dir.Path()));
  EXPECT_TRUE(DirectoryExists(dir.Path()));
  EXPECT_FALSE(DirectoryExists(dir / "File.txt"));
  EXPECT_EQ(FileSize(dir / "file.txt"), 5);
  EXPECT_EQ(FileSize(dir / "none"), -1);

  EXPECT_TRUE(ForceDirectories(dir / "x/y/z"));
  EXPECT_TRUE(DirectoryExists(dir / "X/Y/Z"));
  // ForceDirectories goes into existing folders whatever their case, so w is made inside x/y/z.
  EXPECT_TRUE(ForceDirectories(dir / "X/Y/Z/w/"));
  EXPECT_TRUE(DirectoryExists(dir / "x/y/z/w"));
  EXPECT_FALSE(fs::exists(dir / "X")) << "an existing folder in another case is reused";
  EXPECT_FALSE(CreateDir(dir / "X")) << "exists in another case";
  EXPECT_TRUE(CreateDir(dir / "new"));
  EXPECT_TRUE(RemoveDir(dir / "NEW"));
  EXPECT_FALSE(DirectoryExists(dir / "new"));
  // Fails when a component on the way is a file.
  EXPECT_FALSE(ForceDirectories(dir / "File.txt/sub"));

  EXPECT_TRUE(SetCurrentDir(dir / "X/y"));
  // The current folder is compared with its canonical form, since that is how GetCurrentDir
  // reports it.
  EXPECT_EQ(GetCurrentDir(), fs::canonical(dir / "x/y").string());
  // Leaves the scratch folder so the process is not inside it when it is removed.
  EXPECT_TRUE(SetCurrentDir(fs::temp_directory_path()));

  EXPECT_TRUE(DeleteFile(dir / "file.TXT"));
  EXPECT_FALSE(FileExists(dir / "File.txt"));
  EXPECT_FALSE(DeleteFile(dir / "File.txt"));
  EXPECT_FALSE(DeleteFile(dir / "x")) << "folders are not deleted as files";
}

TEST(Files, RenameNeverReplacesReplaceFileDoes) {
  ScratchDir dir;
  WriteFile(dir / "a.txt", "A");
  WriteFile(dir / "B.txt", "B");
  // RenameFile refuses a target that exists under any case (b.TXT matches B.txt), and the existing
  // file keeps its content.
  EXPECT_FALSE(RenameFile(dir / "a.txt", dir / "b.TXT"));
  EXPECT_EQ(ReadFile(dir / "B.txt"), "B");
  EXPECT_TRUE(RenameFile(dir / "A.TXT", dir / "c.txt"));
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"B.txt", "c.txt"}));
  // A rename that only changes the case of the same file is allowed, although the target exists
  // under another case.
  EXPECT_TRUE(RenameFile(dir / "c.txt", dir / "C.txt")) << "a change of case only";
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"B.txt", "C.txt"}));
  // ReplaceFile overwrites the existing file and keeps that file's spelling, B.txt, as the listing
  // shows.
  EXPECT_TRUE(ReplaceFile(dir / "C.txt", dir / "b.txt"));
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"B.txt"}));
  EXPECT_EQ(ReadFile(dir / "B.txt"), "A");
  EXPECT_FALSE(RenameFile(dir / "none", dir / "other"));
}

TEST(Files, DatesAttributesAndExecuteBit) {
  ScratchDir dir;
  WriteFile(dir / "f.exe", "x");
  // 2003-07-15 13:45:30 as a packed DOS date and time.
  const int32_t age = static_cast<int32_t>((23u << 25 | 7u << 21 | 15u << 16) | (13u << 11 | 45u << 5 | 15u));
  // FileSetDate returns 0 on success, and FileAge gives back the same packed value; the source
  // name differs only in case.
  EXPECT_EQ(FileSetDate(dir / "F.EXE", age), 0);
  EXPECT_EQ(FileAge(dir / "f.exe"), age);
  EXPECT_EQ(FileAge(dir / "none"), -1);

  // A fresh file is neither read-only nor a folder; FileGetAttr returns -1 only for a missing
  // name.
  EXPECT_EQ(FileGetAttr(dir / "f.exe") & (faReadOnly | faDirectory), 0);
  EXPECT_EQ(FileSetAttr(dir / "f.exe", faReadOnly), 0);
  EXPECT_NE(FileGetAttr(dir / "f.exe") & faReadOnly, 0);
  EXPECT_EQ(FileSetAttr(dir / "f.exe", 0), 0);
  EXPECT_EQ(FileGetAttr(dir / "f.exe") & faReadOnly, 0);
  EXPECT_NE(FileGetAttr(dir.Path()) & faDirectory, 0);
  EXPECT_EQ(FileGetAttr(dir / "none"), -1);

  struct stat st;
  ASSERT_EQ(::stat((dir / "f.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IXUSR, 0u);
  // Only the owner's execute bit is checked, before and after; the file is reached by a name in
  // another case.
  EXPECT_TRUE(SetFileExecutable(dir / "F.exe"));
  ASSERT_EQ(::stat((dir / "f.exe").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_FALSE(SetFileExecutable(dir / "none"));
}

TEST(FindFirst, MatchesMasksWithoutRegardToCase) {
  ScratchDir dir;
  for (const char* name : {"IBSetup.LOG", "k7setup.log", "readme.txt", ".hidden.log", "noext"})
    WriteFile(dir / name, "12");
  fs::create_directory(dir / "Sub.log");
  struct Case {
    std::string Mask;
    int32_t Attr;
    std::vector<std::string> Names;
  };
  // Masks match without regard to case, and results come in byte order, so IBSetup.LOG comes
  // before k7setup.log. Folders appear only when faDirectory is asked for, and names starting with
  // a dot only with faHidden. *.* also matches noext, which has no dot.
  const Case cases[] = {
      {"*.log", 0, {"IBSetup.LOG", "k7setup.log"}},
      {"*.LOG", faDirectory, {"IBSetup.LOG", "Sub.log", "k7setup.log"}},
      {"*.log", faHidden, {".hidden.log", "IBSetup.LOG", "k7setup.log"}},
      {"?7*", 0, {"k7setup.log"}},
      {"*.*", 0, {"IBSetup.LOG", "k7setup.log", "noext", "readme.txt"}},
      {"ibsetup.log", 0, {"IBSetup.LOG"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mask);
    std::vector<std::string> found;
    TSearchRec f;
    int rc = FindFirst(dir / c.Mask, c.Attr, f);
    // Every case matches at least one entry, so a nonzero result here stops that case.
    ASSERT_EQ(rc, 0);
    while (rc == 0) {
      found.push_back(f.Name);
      if (!(f.Attr & faDirectory)) {
        // Every file was written with two bytes; folders are skipped because their size means
        // something else.
        EXPECT_EQ(f.Size, 2);
      }
      rc = FindNext(f);
    }
    FindClose(f);
    EXPECT_EQ(found, c.Names);
  }
  TSearchRec f;
  // No match and a missing folder give different nonzero codes.
  EXPECT_EQ(FindFirst(dir / "*.none", faAnyFile, f), 2);
  EXPECT_EQ(FindFirst(dir / "missing/*", faAnyFile, f), 3);
}

TEST(DeleteFiles, DeletesEveryMatchingFile) {
  ScratchDir dir;
  fs::create_directory(dir / "Temp");
  for (const char* name : {"IBSetup.LOG", "a.tmp", "B.TMP", "keep.txt"}) WriteFile(dir / (std::string("Temp/") + name), "x");
  fs::create_directory(dir / "Temp/d.tmp");
  // The folder part and the mask both match without regard to case. The folder d.tmp matches *.tmp
  // but is kept, and a mask that matches nothing returns false.
  EXPECT_TRUE(DeleteFiles(dir / "temp/ibsetup.log"));
  EXPECT_TRUE(DeleteFiles(dir / "TEMP/*.tmp"));
  EXPECT_EQ(Names(dir / "Temp"), (std::set<std::string>{"d.tmp", "keep.txt"}));
  EXPECT_FALSE(DeleteFiles(dir / "Temp/*.log"));
}

TEST(Environment, GetEnvVar) {
  testutil::ScopedEnv set("QUORB_FILES_TEST", "value");
  EXPECT_EQ(GetEnvVar("QUORB_FILES_TEST"), "value");
  testutil::ScopedEnv unset("QUORB_FILES_TEST_UNSET", std::nullopt);
  // An unset variable reads as an empty string.
  EXPECT_EQ(GetEnvVar("QUORB_FILES_TEST_UNSET"), "");
}

TEST(TempPath, TmpDirWhenAbsolute) {
  ScratchDir dir;
  testutil::ScopedEnv tmp("TMPDIR", dir.Path());
  // An absolute TMPDIR is used as it is, with a delimiter added.
  EXPECT_EQ(GetTempPath(), dir.Path() + "/");
}

TEST(TempPath, PrivateFolderOtherwise) {
  testutil::ScopedEnv tmp("TMPDIR", "relative/tmp");
  // A relative TMPDIR is ignored in favour of a per-user folder under /tmp, named by the effective
  // user id and created with mode 0700.
  const std::string expected = "/tmp/quorb-" + std::to_string(::geteuid()) + "/";
  EXPECT_EQ(GetTempPath(), expected);
  struct stat st;
  // lstat is used so that a link at that name would not pass as the folder.
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TempPath, PrivateFolderCheck) {
  ScratchDir dir;
  const std::string name = "quorb-" + std::to_string(::geteuid());
  const std::string made = PrivateTempFolder(dir.Path());
  EXPECT_EQ(made, dir / name + "/");
  struct stat st;
  ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call finds the folder it made and returns the same name.
  EXPECT_EQ(PrivateTempFolder(dir.Path()), made) << "an existing sound folder is reused";

  ::chmod((dir / name).c_str(), 0770);
  // The folder is refused once group or others have any access, even though it exists; the call
  // returns an empty name.
  EXPECT_EQ(PrivateTempFolder(dir.Path()), "") << "group access";
  ::chmod((dir / name).c_str(), 0705);
  EXPECT_EQ(PrivateTempFolder(dir.Path()), "") << "access for others";

  ScratchDir other;
  fs::create_directory(other / "target");
  ::chmod((other / "target").c_str(), 0700);
  fs::create_directory_symlink(other / "target", other / name);
  // A link is refused even when its target is a private 0700 folder.
  EXPECT_EQ(PrivateTempFolder(other.Path()), "") << "a symbolic link";

  ScratchDir third;
  WriteFile(third / name, "a file");
  EXPECT_EQ(PrivateTempFolder(third.Path()), "") << "no folder";
  // A plain file at the name and a missing parent folder both give an empty result.
  EXPECT_EQ(PrivateTempFolder(third / "missing"), "");
}

TEST(TempFileName, UniqueNewPrivateFiles) {
  ScratchDir dir;
  // Names taken in lower case block their upper-case forms: a run of them makes
  // some calls start inside the taken range and step over it.
  std::set<std::string> takenUpper;
  // Names 1 to 2000 are written in lower-case hex, so each matching upper-case name counts as
  // taken.
  for (unsigned n = 1; n <= 2000; ++n) {
    char lower[16], upper[16];
    std::snprintf(lower, sizeof lower, "~qb%x.tmp", n);
    std::snprintf(upper, sizeof upper, "~QB%X.TMP", n);
    WriteFile(dir / lower, "");
    takenUpper.insert(upper);
  }
  // Results must use ~QB, one to four upper-case hex digits and .TMP.
  const std::regex form(R"(~QB[0-9A-F]{1,4}\.TMP)");
  std::set<std::string> names;
  for (int i = 0; i < 150; ++i) {
    const std::string full = GetTempFileName(dir.Path(), "~QBT");
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(ExtractFilePath(full), dir.Path() + "/");
    const std::string name = ExtractFileName(full);
    EXPECT_TRUE(std::regex_match(name, form)) << full;
    EXPECT_EQ(takenUpper.count(name), 0u) << name << " exists in lower case";
    struct stat st;
    ASSERT_EQ(::lstat(full.c_str(), &st), 0);
    // Each name is reserved by creating an empty file that only its owner can read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    names.insert(full);
  }
  EXPECT_EQ(names.size(), 150u);
  // A missing folder gives an empty name rather than one that cannot be created.
  EXPECT_EQ(GetTempFileName(dir / "missing", "~QBT"), "");
}

namespace {

TEST(FilesTest, SubfoldersAreWalkedWithoutFollowingLinks) {
  ScratchDir dir;
  fs::create_directories(dir / "base/Have");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "base/link");
  fs::create_directory_symlink(dir / "base/Have", dir / "base/Have/inner");
  WriteFile(dir / "base/file", "");
  const TFolderHandle base(dir / "base");
  ASSERT_TRUE(base.IsOpen());
  const struct {
    const char* Relative;
    bool Create;
    TSubfolderResult Result;
  } cases[] = {
      {"", false, TSubfolderResult::Opened},
      {"have", false, TSubfolderResult::Opened},  // found regardless of case
      {"new/deeper", false, TSubfolderResult::Failed},
      {"new/deeper", true, TSubfolderResult::Opened},
      {"link", true, TSubfolderResult::SymbolicLink},
      {"link/x", true, TSubfolderResult::SymbolicLink},
      {"Have/inner/x", true, TSubfolderResult::SymbolicLink},
      {"file/x", true, TSubfolderResult::Failed},
      {"../outside", true, TSubfolderResult::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Relative);
    TFolderHandle folder;
    EXPECT_EQ(OpenSubfolder(base, c.Relative, c.Create, folder), c.Result);
    EXPECT_EQ(folder.IsOpen(), c.Result == TSubfolderResult::Opened);
  }
  EXPECT_TRUE(fs::is_directory(dir / "base/new/deeper"));
  // Nothing was created through the link into outside.
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST(FilesTest, AtomicFileInAnOpenFolderStaysThereWhenThePathIsSwapped) {
  ScratchDir dir;
  fs::create_directories(dir / "target/sub");
  fs::create_directories(dir / "outside");
  const TFolderHandle base(dir / "target");
  TFolderHandle sub;
  ASSERT_EQ(OpenSubfolder(base, "sub", false, sub), TSubfolderResult::Opened);
  // Another user swaps a link in for the folder after it was opened.
  fs::rename(dir / "target/sub", dir / "target/moved");
  fs::create_directory_symlink(dir / "outside", dir / "target/sub");
  // The file is created relative to the open handle, so it lands in the moved folder and the link
  // now at target/sub is never followed.
  TAtomicFile file(sub, "X", TAtomicSync::Unsynced);
  ASSERT_EQ(write(file.Handle(), "x", 1), 1);
  file.Commit();
  EXPECT_EQ(ReadFile(dir / "target/moved/X"), "x");
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST(FilesTest, ResolveLinksFollowsEveryLink) {
  ScratchDir dir;
  WriteFile(dir / "real/a.qba", "");
  fs::create_symlink("real/a.qba", dir / "one");
  fs::create_symlink(dir / "one", dir / "two");
  // The chain is followed to the end, and the relative target of one is read from the link's own
  // folder.
  EXPECT_EQ(ResolveLinks(dir / "two"), fs::canonical(dir / "real/a.qba").string());
  // A missing path comes back unchanged.
  EXPECT_EQ(ResolveLinks(dir / "missing"), dir / "missing");
}

TEST(FilesTest, ReadAndWriteAtPositionsLeaveTheFilePositionAlone) {
  ScratchDir dir;
  WriteFile(dir / "f", "0123456789");
  TFileStream stream(dir / "f", fmOpenReadWrite);
  stream.SetPosition(2);
  char buffer[8] = {};
  // The read starts at offset 6 of a 10-byte file, so 4 of the 8 bytes asked for arrive.
  EXPECT_EQ(FileReadAt(stream.Handle(), 6, buffer, 8), 4);  // short only at the end
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_TRUE(FileWriteAt(stream.Handle(), 12, "AB", 2));
  EXPECT_EQ(stream.Position(), 2);
  // Writing at 12 past the 10-byte end fills bytes 10 and 11 with zeros, giving 14 bytes, while
  // the stream position stays at 2.
  EXPECT_EQ(ReadFile(dir / "f"), std::string("0123456789\0\0AB", 14));
  // A bad handle gives -1 from the read and false from the write.
  EXPECT_EQ(FileReadAt(-1, 0, buffer, 1), -1);
  EXPECT_FALSE(FileWriteAt(-1, 0, "x", 1));
}

TEST(FilesTest, FolderNamesAnswerAsResolveNameIn) {
  ScratchDir dir;
  for (const char* name : {"Readme.txt", "README.TXT", "data", "Žluť.txt"}) WriteFile(dir / name, "");
  const TFolderHandle folder(dir.Path());
  TFolderNames names(folder);
  for (const char* name : {"Readme.txt", "readme.TXT", "DATA", "žluť.TXT", "new", "."}) {
    SCOPED_TRACE(name);
    // The cached listing must answer every name exactly as a direct lookup in the folder does,
    // including names that are missing and ".".
    EXPECT_EQ(names.Resolve(name), ResolveNameIn(folder, name));
  }
  EXPECT_EQ(names.Resolve("readme.txt"), "README.TXT");  // the first in byte order
  // Added names count as present, an earlier one in byte order taking over.
  names.Add("New");
  names.Add("NEW");
  // New and NEW differ at their second letter, and 'E' (0x45) sorts before 'e' (0x65), so NEW
  // answers for the lower-case query.
  EXPECT_EQ(names.Resolve("new"), "NEW");
  // An exact match still wins over the earlier variant.
  EXPECT_EQ(names.Resolve("New"), "New");
  TFolderNames empty;
  // With no folder behind it, a name comes back as asked.
  EXPECT_EQ(empty.Resolve("Readme.txt"), "Readme.txt");
}

TEST(FilesTest, SubfoldersMadeAreCountedAndRemovedOnlyWhenEmpty) {
  ScratchDir dir;
  fs::create_directories(dir / "base/Have");
  fs::create_directories(dir / "outside/inner");
  fs::create_directory_symlink(dir / "outside", dir / "base/link");
  const TFolderHandle base(dir / "base");
  TFolderHandle folder;
  int32_t made = -1;
  ASSERT_EQ(OpenSubfolder(base, "have/one/two", true, folder, &made), TSubfolderResult::Opened);
  // have already exists under another case, so only one and two are made.
  EXPECT_EQ(made, 2);
  ASSERT_EQ(OpenSubfolder(base, "Have/one", true, folder, &made), TSubfolderResult::Opened);
  EXPECT_EQ(made, 0);
  WriteFile(dir / "base/Have/one/file", "");
  EXPECT_TRUE(RemoveEmptySubfolder(base, "Have/one/two"));
  EXPECT_FALSE(RemoveEmptySubfolder(base, "Have/one"));  // holds a file
  // The call never goes through a link and never removes the base folder.
  EXPECT_FALSE(RemoveEmptySubfolder(base, "link/inner"));  // never through a link
  EXPECT_FALSE(RemoveEmptySubfolder(base, ""));
  EXPECT_TRUE(fs::is_directory(dir / "outside/inner"));
  EXPECT_TRUE(fs::is_directory(dir / "base/Have/one"));
  EXPECT_FALSE(fs::exists(dir / "base/Have/one/two"));
}

TEST(FilesTest, FilesReplacedInBulkWaitForTheirCommit) {
  ScratchDir dir;
  WriteFile(dir / "out/Old.txt", "old");
  fs::permissions(dir / "out/Old.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto folder = std::make_shared<const TFolderHandle>(dir / "out");
  TFileSystemSync sync;
  // The same folder is added twice, and a single Sync covers both files.
  sync.Add(*folder);
  sync.Add(*folder);
  TAtomicFile replaced(folder, TResolvedName{"Old.txt"}, TAtomicSync::Unsynced);
  TAtomicFile added(folder, TResolvedName{"new.txt"}, TAtomicSync::Unsynced);
  // The files share the folder: it stays open while they need it.
  folder.reset();
  ASSERT_EQ(write(replaced.Handle(), "NEW", 3), 3);
  replaced.Close();
  added.Close();
  // Closed but not committed: the targets are as they were.
  EXPECT_EQ(ReadFile(dir / "out/Old.txt"), "old");
  // After Close and before Commit, the old content stays and the new name does not exist yet.
  EXPECT_FALSE(fs::exists(dir / "out/new.txt"));
  EXPECT_TRUE(sync.Sync());
  replaced.Commit();
  added.Commit();
  EXPECT_EQ(Names(dir / "out"), (std::set<std::string>{"Old.txt", "new.txt"}));
  EXPECT_EQ(ReadFile(dir / "out/Old.txt"), "NEW");
  // The rights of the file it replaced.
  EXPECT_EQ(fs::status(dir / "out/Old.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace

TEST(FilesTest, MakeFoldersCreatesTheMissingOnesWithTheMode) {
  ScratchDir dir;
  const std::string deep = dir / "a/b/c";
  ASSERT_TRUE(MakeFolders(deep, 0700));
  for (const std::string& folder : {dir / "a", dir / "a/b", deep}) {
    SCOPED_TRACE(folder);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(MakeFolders(deep, 0700));
  testutil::WriteFile(dir / "file", "");
  EXPECT_FALSE(MakeFolders(dir / "file", 0700));
  EXPECT_FALSE(MakeFolders(dir / "file/sub", 0700));
}

TEST(FilesTest, HomeDirComesFromHomeOrThePasswordDatabase) {
  {
    testutil::ScopedEnv env("HOME", "/some/home");
    EXPECT_EQ(GetHomeDir(), "/some/home");
  }
  testutil::ScopedEnv env("HOME", std::nullopt);
  const std::string home = GetHomeDir();
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(home[0], '/');
}

// Temporary names count on within a process; a name that is taken (planted
// where the count goes next) is passed over, and the file there left alone.
TEST(FilesTest, TakenTemporaryNamesArePassedOver) {
  ScratchDir dir;
  fs::create_directories(dir / "out");
  auto folder = std::make_shared<const TFolderHandle>(dir / "out");
  unsigned long number = 0;
  {
    TAtomicFile first(folder, TResolvedName{"first", false}, TAtomicSync::Unsynced);
    ASSERT_EQ(std::sscanf(first.TempName().c_str(), "~QB%8lX.TMP", &number), 1);
  }
  std::set<std::string> planted;
  for (unsigned long k = 1; k <= 3; ++k) {
    char name[32];
    // The next three counter values are masked to 32 bits so they wrap past FFFFFFFF, and they are
    // written with eight upper-case hex digits to match the form read above.
    std::snprintf(name, sizeof name, "~QB%08lX.TMP", (number + k) & 0xFFFFFFFFul);
    planted.insert(name);
    WriteFile(dir / ("out/" + std::string(name)), "planted");
  }
  for (int i = 0; i < 3; ++i) {
    TAtomicFile file(folder, TResolvedName{"f" + std::to_string(i), false}, TAtomicSync::Unsynced);
    EXPECT_EQ(planted.count(file.TempName()), 0u) << file.TempName();
    file.Commit();
  }
  for (const std::string& name : planted) EXPECT_EQ(ReadFile(dir / ("out/" + name)), "planted");
  // Besides the three planted files, only the three committed targets remain, so no temporary file
  // is left behind, including the one from the object that was never committed.
  EXPECT_EQ(Names(dir / "out").size(), planted.size() + 3);
}
