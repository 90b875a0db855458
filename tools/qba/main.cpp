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
#include "Files.h"
#include "Masks.h"
#include "Process.h"
#include "QbUnits.h"
#include "Streams.h"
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
    "  create ARCHIVE FOLDER [--mask MASK] [--no-recurse] [--store]\n"
    "      Make a new archive of the files below FOLDER, each stored under its\n"
    "      path below FOLDER (sorted by name). An existing ARCHIVE is replaced\n"
    "      once the new one is complete. MASK selects file names ('*', '?',\n"
    "      '[a-z]'; default '*'); --no-recurse leaves subfolders out.\n"
    "  add ARCHIVE FILE... [--as NAME] [--store]\n"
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
    "Options:\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  damaged archive, refused entry, or an input/output failure\n"
    "  2  wrong usage\n";


struct TOptions {
  std::string Command;
  std::vector<std::string> Args;
  std::string Mask = "*";
  std::string As;
  std::string Dir;
  bool HasAs = false;
  bool Recurse = true;
  bool Store = false;
  bool Verbose = false;
  bool Json = false;
  bool Help = false;
  bool Version = false;
};

TOptions ParseArgs(int argc, char** argv) {
  TOptions o;
  bool optionsEnded = false;
  auto value = [&](int& i, const std::string& name) -> std::string {
    if (i + 1 >= argc) throw TUsageError{"option " + name + " needs a value"};
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!optionsEnded && IsFrameworkSwitch(a)) continue;
    if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
      if (o.Command.empty()) o.Command = a;
      else o.Args.push_back(a);
    } else if (a == "--") {
      optionsEnded = true;
    } else if (a == "-h" || a == "--help") {
      o.Help = true;
    } else if (a == "--version") {
      o.Version = true;
    } else if (a == "--mask") {
      o.Mask = value(i, a);
    } else if (a == "--no-recurse") {
      o.Recurse = false;
    } else if (a == "--store") {
      o.Store = true;
    } else if (a == "--as") {
      o.As = value(i, a);
      o.HasAs = true;
    } else if (a == "-v" || a == "--verbose") {
      o.Verbose = true;
    } else if (a == "--json") {
      o.Json = true;
    } else if (a == "-C") {
      o.Dir = value(i, a);
    } else {
      throw TUsageError{"unknown option " + a};
    }
  }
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
// for a missing name, which a tool that only reads must not do.
std::unique_ptr<TQbArchiveFiler> OpenForReading(const std::string& archive) {
  if (!FileExists(archive)) throw EFOpenError("Cannot open file " + archive);
  return std::make_unique<TQbArchiveFiler>(archive, fmOpenRead | fmShareDenyWrite);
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
  const std::string self = ExpandFileName(archive);
  std::vector<TFound> found;
  TFileIterator scan;
  scan.SetOptions(o.Recurse ? TFileIteratorOptions{fiPath, fiDetails, fiRecurseFolders}
                            : TFileIteratorOptions{fiPath, fiDetails});
  scan.SetRootFolder(folder);
  scan.OnAddFileQuery = [&](TObject*, const std::string& name, const TFileInfo&, bool& canAdd) {
    canAdd = MatchesMask(ExtractFileName(name), o.Mask) && ExpandFileName(name) != self;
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
  TAtomicFile temp(self);
  {
    TQbArchiveFiler filer(temp.TempName(), fmCreate);
    TProgress progress(total);
    for (const TFound& f : found) {
      filer.AddFile(f.Path, f.Stored, !o.Store);
      progress.Step(f.Size, f.Stored);
    }
    filer.GetDirWriter();  // an empty folder still makes a valid archive
    filer.Close();
  }
  temp.Commit();
  return kExitOk;
}

int Add(const TOptions& o) {
  NeedArgs(o, 2, SIZE_MAX);
  if (o.HasAs && o.Args.size() != 2) throw TUsageError{"--as takes exactly one FILE"};
  const std::string archive = o.Args[0];
  const bool existed = FileExists(archive);
  try {
    TQbArchiveFiler filer(archive, fmCreate);
    std::vector<int64_t> sizes;
    int64_t total = 0;
    for (std::size_t i = 1; i < o.Args.size(); ++i) {
      sizes.push_back(std::max<int64_t>(FileSize(o.Args[i]), 0));
      total += sizes.back();
    }
    TProgress progress(total);
    for (std::size_t i = 1; i < o.Args.size(); ++i) {
      filer.AddFile(o.Args[i], o.As, !o.Store);
      progress.Step(sizes[i - 1], o.Args[i]);
    }
    filer.Close();
  } catch (...) {
    if (!existed) DeleteFile(archive);
    throw;
  }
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
  for (std::size_t k = 0; k < names.size(); ++k) {
    try {
      filer->ExtractFile(names[k], o.Dir);
    } catch (const Exception& e) {
      Report(names[k] + ": " + e.Message());
      result = kExitFailure;
    }
    int64_t step = 1;
    if (all) {
      TQbDirEntry e;
      dir.GetEntry(static_cast<int32_t>(k), e);
      step = e.StoredSize;
    }
    progress.Step(step, names[k]);
  }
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

int Run(int argc, char** argv) {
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

}  // namespace

int main(int argc, char** argv) {
  TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
  // The copy buffers come and go once per entry.
  KeepFreedMemoryForReuse();
  return tool::Run("qba", [&] { return Run(argc, argv); });
}
