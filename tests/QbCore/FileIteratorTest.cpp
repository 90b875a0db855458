/*
 * Exercises TFileIterator on a scratch folder tree, collecting the names it reports through
 * OnAddFile. A test sets the root and options and calls Execute, which runs the whole scan before
 * returning. The scan fires OnActivate, then one event per accepted file, then OnTerminate.
 * OnAddFileQuery can veto a file, and Stop called from a callback ends the scan early. Changing
 * settings or calling Execute again while a scan is running raises EFileIteratorError.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "FileIterator.h"
#include "TestUtil.h"

using testutil::ScratchDir;

namespace {

// Writes a file, creating its folders first.
void WriteFile(const std::string& path, const std::string& content) {
  // The folders are created first so that nested paths such as sub/deep/b.txt can be written.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testutil::WriteFile(path, content);
}

std::vector<std::string> Scan(TFileIterator& it, const std::string& root) {
  std::vector<std::string> found;
  it.OnAddFile = [&](TObject*, const std::string& name, const TFileInfo&) { found.push_back(name); };
  it.SetRootFolder(root);
  it.Execute();
  // Sorted because the tests compare the set of names, not the order in which the scan visits
  // them.
  std::sort(found.begin(), found.end());
  return found;
}

class FileIteratorTest : public ::testing::Test {
protected:
  void SetUp() override {
    WriteFile(FDir / "a.txt", "12345");
    WriteFile(FDir / ".profile", "");
    WriteFile(FDir / "sub/a.txt", "");
    WriteFile(FDir / "sub/deep/b.txt", "");
    // Files under the dot-named .git folder appear in no expected list, while the dot-named file
    // .profile does.
    WriteFile(FDir / ".git/config", "");
  }
  ScratchDir FDir;
};

TEST_F(FileIteratorTest, Defaults) {
  TFileIterator it;
  EXPECT_EQ(it.Options(), (TFileIteratorOptions{fiPath, fiDetails, fiRecurseFolders}));
  EXPECT_EQ(it.RootFolder(), "C:");
  EXPECT_TRUE(it.IsIdle());
}

TEST_F(FileIteratorTest, OptionsShapeTheScan) {
  const std::string root = FDir.Path();
  // With fiPath names are full paths, without it bare names, so a.txt appears twice. A root ending
  // in a slash gives the same paths with no doubled separator. Without fiRecurseFolders only the
  // root's own files are reported.
  const struct {
    TFileIteratorOptions Options;
    std::string Root;
    std::vector<std::string> Expected;
  } cases[] = {
      {{fiPath, fiRecurseFolders},
       root,
       {root + "/.profile", root + "/a.txt", root + "/sub/a.txt", root + "/sub/deep/b.txt"}},
      {{fiPath, fiRecurseFolders},
       root + "/",
       {root + "/.profile", root + "/a.txt", root + "/sub/a.txt", root + "/sub/deep/b.txt"}},
      {{fiPath}, root, {root + "/.profile", root + "/a.txt"}},
      {{fiRecurseFolders}, root, {".profile", "a.txt", "a.txt", "b.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Root);
    TFileIterator it;
    it.SetOptions(c.Options);
    EXPECT_EQ(Scan(it, c.Root), c.Expected);
  }
}

TEST_F(FileIteratorTest, DetailsAndQuery) {
  TFileIterator it;
  it.SetOptions({fiDetails});
  TFileInfo seen;
  it.OnAddFileQuery = [&](TObject*, const std::string& name, const TFileInfo& info, bool& canAdd) {
    if (name == "a.txt") seen = info;
    // Setting canAdd to false drops .profile. Without fiRecurseFolders the subfolder files never
    // reach the query.
    canAdd = name != ".profile";
  };
  EXPECT_EQ(Scan(it, FDir.Path()), (std::vector<std::string>{"a.txt"}));
  // Size 5 matches the "12345" written in SetUp.
  EXPECT_EQ(seen.Size, 5);
  EXPECT_EQ(seen.Attr, 0x20);
  EXPECT_NE(seen.Time, 0);
}

TEST_F(FileIteratorTest, GuardsWhileRunning) {
  TFileIterator it;
  int events = 0;
  std::string busy, unavailable;
  it.OnAddFile = [&](TObject*, const std::string&, const TFileInfo&) {
    ++events;
    try {
      // Settings cannot change while Execute is running.
      it.SetRootFolder("/elsewhere");
    } catch (const EFileIteratorError& e) {
      busy = e.what();
    }
    try {
      // Nor can the scan be started again from inside itself.
      it.Execute();
    } catch (const EFileIteratorError& e) {
      unavailable = e.what();
    }
    // Stop ends the scan after the current file.
    it.Stop();
  };
  it.SetRootFolder(FDir.Path());
  it.Execute();
  EXPECT_EQ(events, 1);  // the stop ended the scan after the first file
  EXPECT_EQ(busy, "Cannot change options on fly. Try later");
  EXPECT_EQ(unavailable, "Iterator is not available at the moment. Please call later, but do call");
  EXPECT_EQ(it.RootFolder(), FDir.Path());
  EXPECT_TRUE(it.IsIdle());
  // Once idle, the root can be changed again without error.
  it.SetRootFolder("/elsewhere");
}

TEST_F(FileIteratorTest, ActivateAndTerminateSurroundTheScan) {
  TFileIterator it;
  std::vector<std::string> order;
  it.OnActivate = [&](TObject*) { order.push_back("activate"); };
  it.OnTerminate = [&](TObject*) { order.push_back("terminate"); };
  it.OnAddFile = [&](TObject*, const std::string&, const TFileInfo&) {
    // Consecutive file events collapse into one entry, so the check is about order, not about
    // count.
    if (order.back() != "file") order.push_back("file");
  };
  it.SetRootFolder(FDir.Path());
  it.Execute();
  EXPECT_EQ(order, (std::vector<std::string>{"activate", "file", "terminate"}));
}

TEST_F(FileIteratorTest, LinksToFoldersAreNotFollowed) {
  // up points at the parent folder and loop at the root, so following either would walk forever;
  // link.txt points at a file.
  ASSERT_EQ(symlink("..", (FDir / "sub/up").c_str()), 0);
  ASSERT_EQ(symlink(FDir.Path().c_str(), (FDir / "sub/deep/loop").c_str()), 0);
  ASSERT_EQ(symlink((FDir / "a.txt").c_str(), (FDir / "sub/link.txt").c_str()), 0);
  TFileIterator it;
  const std::string root = FDir.Path();
  // The folder links are neither reported nor entered, while the file link is reported under its
  // own path.
  EXPECT_EQ(Scan(it, root), (std::vector<std::string>{root + "/.profile", root + "/a.txt", root + "/sub/a.txt",
                                                      root + "/sub/deep/b.txt", root + "/sub/link.txt"}));
}

}  // namespace
