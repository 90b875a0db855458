// qba: builds, lists, tests and unpacks setup archives from the command line.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "AtomicFile.h"
#include "FileIterator.h"
#include "FileLock.h"
#include "Files.h"
#include "Masks.h"
#include "Process.h"
#include "QbUnits.h"
#include "Streams.h"
#include "SysInfo.h"
#include "ToolSupport.h"
#include "uMixFunc.h"
#include "uStreams.h"
#include "uVers.h"

namespace {

using namespace tool;

const char* const kUsage =
    "Usage: qba COMMAND ARCHIVE [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  create ARCHIVE FOLDER [--mask MASK] [--no-recurse] [--store] [--wait S]\n"
    "      Make a new archive of the files below FOLDER, each stored under its\n"
    "      path below FOLDER (sorted by name). An existing ARCHIVE is replaced\n"
    "      once the new one is complete. MASK selects file names ('*', '?',\n"
    "      '[a-z]'; default '*'); --no-recurse leaves subfolders out.\n"
    "  add ARCHIVE FILE... [--as NAME] [--store] [--wait S]\n"
    "      Add files to ARCHIVE (created when missing) after its existing\n"
    "      entries. --as stores a single FILE under NAME.\n"
    "  list ARCHIVE [-v] [--json]\n"
    "      Entry names in directory order; -v adds the method, the stored size\n"
    "      and the data position; --json prints all of it as JSON.\n"
    "  extract ARCHIVE [-C DIR] [NAME...]\n"
    "      Unpack all entries, or the named ones, into DIR (default: the current\n"
    "      folder). Names are found regardless of case.\n"
    "  test ARCHIVE\n"
    "      Read every entry completely and check it.\n"
    "\n"
    "Entries are compressed (zlib, level 9) unless --store is given. Stored names\n"
    "separate folders with a backslash and hold at most 50 bytes. Options may\n"
    "stand anywhere; '--' ends them.\n"
    "\n"
    "Writers of one archive (create, add) take turns through the lock file\n"
    "ARCHIVE.lock beside it, which stays; each waits --wait seconds at most\n"
    "(default 60) for the writer before. Exit code 0 says that ARCHIVE holds the\n"
    "new content, 1 that it is left as it was (or still missing).\n"
    "\n"
    "Options:\n"
    "  -j N           compress or unpack with N threads (default: one per\n"
    "                 processor); the archive is the same for any N\n"
    "  --wait S       wait at most S seconds (0 to 86400) for another writer\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  damaged archive, refused entry, or an input/output failure\n"
    "  2  wrong usage\n";


struct TOptions : TCommandLine {
  std::string Mask = "*";
  std::string As;
  std::string Dir;
  bool HasAs = false;
  bool Recurse = true;
  bool Store = false;
  bool Verbose = false;
  bool Json = false;
  int32_t Jobs = 0;
  int32_t WaitSeconds = 60;
};

// The whole of text as a number from min to max; else a usage error saying complaint.
int32_t NumberFrom(const std::string& text, int min, int max, const char* complaint) {
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || value < min || value > max) throw TUsageError{complaint};
  return value;
}

int32_t ThreadCount(const std::string& text) {
  return NumberFrom(text, 1, 1024, "-j needs a number of threads from 1 to 1024");
}

int32_t WaitSeconds(const std::string& text) {
  return NumberFrom(text, 0, 86400, "--wait needs a number of seconds from 0 to 86400");
}

TOptions ParseArgs(int argc, char** argv) {
  TOptions o;
  const TCommandLine line = ParseCommandLine(argc, argv, [&](const std::string& a, const std::function<std::string()>& value) {
    if (a == "--mask") o.Mask = value();
    else if (a == "--no-recurse") o.Recurse = false;
    else if (a == "--store") o.Store = true;
    else if (a == "--as") {
      o.As = value();
      o.HasAs = true;
    } else if (a == "-v" || a == "--verbose") o.Verbose = true;
    else if (a == "--json") o.Json = true;
    else if (a == "-C") o.Dir = value();
    else if (a == "--wait") o.WaitSeconds = WaitSeconds(value());
    else if (a == "-j") o.Jobs = ThreadCount(value());
    else if (a.size() > 2 && a.compare(0, 2, "-j") == 0) o.Jobs = ThreadCount(a.substr(2));
    else return false;
    return true;
  });
  static_cast<TCommandLine&>(o) = line;
  if (o.Jobs == 0) o.Jobs = GetOnlineProcessorCount();
  return o;
}

// A progress bar on standard error, drawn only when it is a terminal and the
// work has taken longer than half a second.
class TProgress {
public:
  explicit TProgress(int64_t total) : FTotal(total), FEnabled(IsTerminal(2)) {}
  ~TProgress() {
    if (FDrawn) std::fprintf(stderr, "\r\033[K");
  }
  void Step(int64_t amount, const std::string& name) {
    FDone += amount;
    if (!FEnabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - FStart < std::chrono::milliseconds(500) || now - FLast < std::chrono::milliseconds(100)) return;
    FLast = now;
    const int percent = FTotal > 0 ? static_cast<int>(std::min<int64_t>(100, FDone * 100 / FTotal)) : 100;
    const int filled = percent * 30 / 100;
    std::fprintf(stderr, "\r\033[K[%s%s] %3d%% %.40s", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 std::string(static_cast<std::size_t>(30 - filled), ' ').c_str(), percent, name.c_str());
    std::fflush(stderr);
    FDrawn = true;
  }

private:
  int64_t FTotal;
  int64_t FDone = 0;
  bool FEnabled;
  bool FDrawn = false;
  std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point FLast{};
};

std::string StoredName(std::string name) {
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

void NeedArgs(const TOptions& o, std::size_t min, std::size_t max) {
  if (o.Args.size() < min) throw TUsageError{o.Command + ": missing arguments"};
  if (o.Args.size() > max) throw TUsageError{o.Command + ": too many arguments"};
}

// Opens an archive for reading. The filer would leave an empty file behind
// for a missing name, which a tool that only reads must not do: the file is
// opened once before, which says why it cannot be read.
std::unique_ptr<TQbArchiveFiler> OpenForReading(const std::string& archive) {
  if (!FileExists(archive)) TFileStream(archive, fmOpenRead | fmShareDenyNone);
  return std::make_unique<TQbArchiveFiler>(archive, fmOpenRead | fmShareDenyWrite);
}

// Writers of one archive take turns: each holds the lock file beside the
// archive (beside the one a link leads to) from before it reads the archive
// until it has replaced it, so no writer's entries are lost to another's
// rename. The file stays; the lock ends with its holder, also a killed one.
void TakeTurn(TFileLock& turn, const std::string& archive, int32_t waitSeconds) {
  const std::string lock = QbArchivePath(archive) + ".lock";
  // Made as a new archive is (0666 minus the umask): the others who write the
  // archive lock it too, through a read-only descriptor when it is not theirs.
  if (!turn.Lock(lock, TFileLockMode::Exclusive, static_cast<uint32_t>(waitSeconds) * 1000u, 0666))
    throw TInputError{archive + ": another writer holds its lock " + lock + "; gave up waiting after " +
                      std::to_string(waitSeconds) + " s (--wait)"};
}

struct TFound {
  std::string Path;
  std::string Stored;
  int64_t Size;
};

int Create(const TOptions& o) {
  NeedArgs(o, 2, 2);
  const std::string archive = o.Args[0];
  const std::string folder = ExcludeTrailingPathDelimiter(o.Args[1]);
  if (!DirectoryExists(folder)) {
    Report("folder not found: " + o.Args[1]);
    return kExitFailure;
  }
  TFileLock turn;
  TakeTurn(turn, archive, o.WaitSeconds);
  const std::string self = QbArchivePath(archive);
  const std::string lock = QbArchivePath(turn.Path());
  std::vector<TFound> found;
  TFileIterator scan;
  scan.SetOptions(o.Recurse ? TFileIteratorOptions{fiPath, fiDetails, fiRecurseFolders}
                            : TFileIteratorOptions{fiPath, fiDetails});
  scan.SetRootFolder(folder);
  scan.OnAddFileQuery = [&](TObject*, const std::string& name, const TFileInfo&, bool& canAdd) {
    // Neither the archive (nor what a link at its name leads to) nor its lock
    // file is stored in the archive.
    const std::string path = QbArchivePath(name);
    canAdd = MatchesMask(ExtractFileName(name), o.Mask) && path != self && path != lock;
  };
  scan.OnAddFile = [&](TObject*, const std::string& name, const TFileInfo& info) {
    found.push_back({name, name.substr(folder.size() + 1), info.Size});
  };
  scan.Execute();
  std::sort(found.begin(), found.end(), [](const TFound& a, const TFound& b) { return a.Stored < b.Stored; });
  int64_t total = 0;
  for (const TFound& f : found) total += f.Size;

  // The new archive grows under a temporary name beside the old one and
  // takes the rights of the one it replaces.
  TAtomicFile temp(ExpandFileName(archive));
  {
    TQbArchiveFiler filer(temp.TempName(), fmCreate);
    filer.SetThreads(o.Jobs);
    TProgress progress(total);
    std::vector<TQbFileToAdd> files;
    files.reserve(found.size());
    for (const TFound& f : found) files.push_back({f.Path, f.Stored, !o.Store});
    filer.AddFiles(files, [&](std::size_t i) { progress.Step(found[i].Size, found[i].Stored); });
    filer.GetDirWriter();  // an empty folder still makes a valid archive
    filer.Close();
  }
  // The replacing rename is the last step that can fail.
  temp.Commit();
  return kExitOk;
}

int Add(const TOptions& o) {
  NeedArgs(o, 2, SIZE_MAX);
  if (o.HasAs && o.Args.size() != 2) throw TUsageError{"--as takes exactly one FILE"};
  const std::string archive = o.Args[0];
  TFileLock turn;
  TakeTurn(turn, archive, o.WaitSeconds);
  // Opened only in its turn, so the entries that the writer before added are
  // read. Readers need no turn and are not kept out: the archive is only ever
  // replaced whole.
  TQbArchiveFiler filer(archive, fmOpenReadWrite | fmShareDenyNone);
  filer.SetThreads(o.Jobs);
  std::vector<int64_t> sizes;
  std::vector<TQbFileToAdd> files;
  int64_t total = 0;
  for (std::size_t i = 1; i < o.Args.size(); ++i) {
    sizes.push_back(std::max<int64_t>(FileSize(o.Args[i]), 0));
    total += sizes.back();
    files.push_back({o.Args[i], o.As, !o.Store});
  }
  TProgress progress(total);
  filer.AddFiles(files, [&](std::size_t i) { progress.Step(sizes[i], files[i].FileName); });
  // The replacing rename is the last step that can fail.
  filer.Close();
  return kExitOk;
}

int List(const TOptions& o) {
  NeedArgs(o, 1, 1);
  const auto filer = OpenForReading(o.Args[0]);
  TQbDirReader& dir = filer->GetDirReader();
  if (o.Json) std::printf("{\"archive\": %s, \"entries\": [", JsonString(o.Args[0]).c_str());
  for (int32_t i = 0; i < dir.Count(); ++i) {
    TQbDirEntry e;
    dir.GetEntry(i, e);
    const char* method = e.Compressed ? "deflate" : "store";
    if (o.Json) {
      std::printf("%s\n  {\"name\": %s, \"method\": \"%s\", \"storedSize\": %d, \"position\": %d}", i ? "," : "",
                  JsonString(e.GetName()).c_str(), method, e.StoredSize, e.DataPosition);
    } else if (o.Verbose) {
      std::printf("%-7s %12d %12d  %s\n", method, e.StoredSize, e.DataPosition, e.GetName().c_str());
    } else {
      std::printf("%s\n", e.GetName().c_str());
    }
  }
  if (o.Json) std::printf("%s]}\n", dir.Count() ? "\n" : "");
  return kExitOk;
}

// The stored bytes of all entries, the measure of a walk through the archive.
int64_t StoredTotal(TQbDirReader& dir) {
  int64_t total = 0;
  for (int32_t i = 0; i < dir.Count(); ++i) {
    TQbDirEntry e;
    dir.GetEntry(i, e);
    total += e.StoredSize;
  }
  return total;
}

int Extract(const TOptions& o) {
  NeedArgs(o, 1, SIZE_MAX);
  const auto filer = OpenForReading(o.Args[0]);
  TQbDirReader& dir = filer->GetDirReader();
  // Named entries advance the progress by one each, a whole archive by
  // stored bytes.
  const bool all = o.Args.size() == 1;
  std::vector<std::string> names;
  for (std::size_t i = 1; i < o.Args.size(); ++i) names.push_back(StoredName(o.Args[i]));
  if (all)
    for (int32_t i = 0; i < dir.Count(); ++i) names.push_back(dir.Names()[i]);
  TProgress progress(all ? StoredTotal(dir) : static_cast<int64_t>(names.size()));
  int result = kExitOk;
  filer->SetThreads(o.Jobs);
  filer->ExtractFiles(names, o.Dir, [&](std::size_t k, const std::exception_ptr& error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const Exception& e) {
        Report(names[k] + ": " + e.Message());
        result = kExitFailure;
      }
    }
    progress.Step(all ? dir.Entry(static_cast<int32_t>(k)).StoredSize : 1, names[k]);
  });
  return result;
}

// A stream that only counts what is written to it.
class TNullStream : public TStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t count) override { return count; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
};

int Test(const TOptions& o) {
  NeedArgs(o, 1, 1);
  const auto filer = OpenForReading(o.Args[0]);
  TQbDirReader& dir = filer->GetDirReader();
  TProgress progress(StoredTotal(dir));
  int bad = 0;
  for (int32_t i = 0; i < dir.Count(); ++i) {
    TQbDirEntry e;
    dir.GetEntry(i, e);
    try {
      TNullStream sink;
      dir.CopyEntry(i, sink);
    } catch (const Exception& ex) {
      Report(e.GetName() + ": " + ex.Message());
      ++bad;
    }
    progress.Step(e.StoredSize, e.GetName());
  }
  if (bad) {
    Report(std::to_string(bad) + " of " + std::to_string(dir.Count()) + " entries damaged");
    return kExitFailure;
  }
  std::printf("%s: %d entries OK\n", o.Args[0].c_str(), dir.Count());
  return kExitOk;
}

int Dispatch(int argc, char** argv) {
  const TOptions o = ParseArgs(argc, argv);
  if (o.Help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (o.Version) {
    std::printf("qba %s\n", QbGetVersionString().c_str());
    return kExitOk;
  }
  if (o.Command == "create") return Create(o);
  if (o.Command == "add") return Add(o);
  if (o.Command == "list") return List(o);
  if (o.Command == "extract") return Extract(o);
  if (o.Command == "test") return Test(o);
  throw TUsageError{o.Command.empty() ? "no command given" : "unknown command " + o.Command};
}

int Run(int argc, char** argv) {
  try {
    return Dispatch(argc, argv);
  } catch (EStreamError& e) {
    // The platform's text names the file; the system's reason says why.
    if (e.SystemError() != 0) e.SetMessage(e.Message() + ": " + SysErrorMessage(e.SystemError()));
    throw;
  }
}

}  // namespace

int main(int argc, char** argv) {
  TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
  // The copy buffers come and go once per entry.
  KeepFreedMemoryForReuse();
  return tool::Run("qba", [&] { return Run(argc, argv); });
}
