#include "ArchiveWorkers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "AtomicFile.h"
#include "Files.h"
#include "QbErrors.h"
#include "SysUtils.h"
#include "uError.h"
#include "uFunc.h"
#include "uMixFunc.h"

using namespace PlatformTexts;

namespace {

constexpr int32_t kBlockSize = 65536;
// Output blocks that may wait in memory: 4 MiB, and one more per worker.
constexpr int32_t kBlockLimit = 64;
// Blocks that only the entry being written may take, so that it always moves on.
constexpr int32_t kHeadReserve = 2;
constexpr std::size_t kQueueLimit = 512;

// Unpacking: entries handed to the workers ahead of the renaming (at least
// this many, four per worker with many workers), files renamed per sync, and
// folders kept open.
constexpr std::size_t kUnpackAhead = 128;
// Entries handed to the workers at once, and settled at once when the
// calling thread has to wait: a wake-up per batch instead of one per entry.
constexpr std::size_t kHandOffBatch = 16;
constexpr std::size_t kGroupFiles = 256;
std::atomic<std::size_t> gGroupFiles{kGroupFiles};
constexpr int64_t kGroupBytes = 32 << 20;
constexpr std::size_t kOpenFolderLimit = 64;
std::function<void()> gSyncHook;

// Raised inside a worker when the work is called off; it never leaves the worker.
struct TCalledOff {};

// Reads an archive's bytes at given positions from several threads: through
// the file handle where the stream has one, else one thread at a time.
class TPositionalSource {
public:
  explicit TPositionalSource(TStream& stream) : FStream(stream) {
    if (const auto* handle = dynamic_cast<THandleStream*>(&stream)) FHandle = handle->Handle();
  }

  // Exactly count bytes, else "Stream read error" as the archive reader gives.
  void ReadAt(int64_t position, void* buffer, int32_t count) {
    if (FHandle >= 0) {
      if (FileReadAt(FHandle, position, buffer, count) != count) throw EReadError(SReadError);
      return;
    }
    std::lock_guard<std::mutex> lock(FLock);
    if (FStream.Seek(position, soBeginning) != position) throw EReadError(SReadError);
    FStream.ReadBuffer(buffer, count);
  }

private:
  TStream& FStream;
  int FHandle = -1;
  std::mutex FLock;
};

void JoinAll(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads)
    if (thread.joinable()) thread.join();
  threads.clear();
}

// The stored bytes of one entry as a read-only stream.
class TEntryWindow : public TStream {
public:
  TEntryWindow(TPositionalSource& source, const TQbDirEntry& entry)
      : FSource(source), FStart(entry.DataPosition), FSize(entry.StoredSize) {}

  int32_t Read(void* buffer, int32_t count) override {
    const auto n = static_cast<int32_t>(std::clamp<int64_t>(count, 0, std::max<int64_t>(FSize - FPosition, 0)));
    if (n > 0) FSource.ReadAt(FStart + FPosition, buffer, n);
    FPosition += n;
    return n;
  }
  int32_t Write(const void*, int32_t) override { throw QbError(QbErrArchiveReadOnly, 1); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    switch (origin) {
      case soBeginning:
        FPosition = offset;
        break;
      case soCurrent:
        FPosition += offset;
        break;
      case soEnd:
        FPosition = FSize - offset;
        break;
    }
    return FPosition;
  }
  int64_t GetSize() override { return FSize; }

private:
  TPositionalSource& FSource;
  int64_t FStart;
  int64_t FSize;
  int64_t FPosition = 0;
};

// An entry's bytes, inflated when it is compressed, into dest: what
// TQbDirReader::CopyEntry writes.
int64_t CopyEntryBytes(TPositionalSource& source, const TQbDirEntry& entry, TQbEntryInflater& inflater,
                       TStream& dest) {
  TEntryWindow window(source, entry);
  if (entry.Compressed) return inflater.Inflate(window, entry.StoredSize, dest);
  return entry.StoredSize > 0 ? QbCopyStream(window, dest, entry.StoredSize) : 0;
}

// A piece of an entry's output: a block in memory, or Length bytes at SpillAt
// in the spill file when Block is null.
struct TSegment {
  uint8_t* Block = nullptr;
  int64_t SpillAt = 0;
  int32_t Length = 0;
};

}  // namespace

// --- Compressing -------------------------------------------------------------------

struct TQbEntryCompressor::TState {
  struct TJob {
    std::size_t Number = 0;
    bool FromFile = true;
    std::string FileName;
    std::string Name;
    bool Compress = false;
    TPositionalSource* Source = nullptr;
    TQbDirEntry Entry;
    // Set by the worker under the lock.
    bool Opened = false;
    bool Done = false;
    std::exception_ptr OpenError;
    std::exception_ptr Error;
    std::deque<TSegment> Segments;
    // The writer's own.
    bool Created = false;
  };

  // What a worker's compression writes: blocks handed to the writer as they
  // fill, or pieces put in the spill file when no block is free.
  class TOutput : public TStream {
  public:
    TOutput(TState& state, TJob& job) : FState(state), FJob(job) {}
    ~TOutput() override {
      if (FBlock) FState.ReleaseBlock(FBlock);
    }
    int32_t Read(void*, int32_t) override { throw EStreamError("Invalid stream operation"); }
    int64_t Seek(int64_t, TSeekOrigin) override { throw EStreamError("Invalid stream operation"); }
    int32_t Write(const void* buffer, int32_t count) override {
      if (FState.CalledOff) throw TCalledOff{};
      const auto* p = static_cast<const uint8_t*>(buffer);
      int32_t left = count;
      while (left > 0) {
        if (!FBlock) {
          FBlock = FState.AcquireBlock(FJob);
          FFill = 0;
          if (!FBlock) {
            FState.SpillOut(FJob, p, left);
            return count;
          }
        }
        const int32_t n = std::min(left, kBlockSize - FFill);
        std::memcpy(FBlock + FFill, p, static_cast<std::size_t>(n));
        FFill += n;
        p += n;
        left -= n;
        if (FFill == kBlockSize) Hand();
      }
      return count;
    }
    void Flush() {
      if (FBlock && FFill > 0) Hand();
    }

  private:
    void Hand() {
      FState.Publish(FJob, TSegment{FBlock, 0, FFill});
      FBlock = nullptr;
    }

    TState& FState;
    TJob& FJob;
    uint8_t* FBlock = nullptr;
    int32_t FFill = 0;
  };

  explicit TState(TQbDirWriter& dir) : Dir(dir) {}

  ~TState() {
    CallOff();
    Spill.reset();
    if (!SpillName.empty()) DeleteFile(SpillName);
  }

  void Start(int32_t workers) {
    BlockLimit = kBlockLimit + std::max(workers, 1);
    try {
      for (int32_t i = 0; i < std::max(workers, 1); ++i) Threads.emplace_back([this] { Work(); });
    } catch (...) {
      CallOff();
      throw;
    }
  }

  // --- Workers

  bool HasJobToStart() const { return NextStart < FrontNumber + Jobs.size() && NextStart <= StopAfter; }

  void Work() {
    for (;;) {
      TJob* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(Lock);
        WorkerWake.wait(lock, [&] { return CalledOff || Closing || HasJobToStart(); });
        if (CalledOff || !HasJobToStart()) return;
        job = Jobs[NextStart - FrontNumber].get();
        ++NextStart;
      }
      Run(*job);
    }
  }

  void Run(TJob& job) {
    std::unique_ptr<TFileStream> file;
    if (job.FromFile) {
      try {
        file = std::make_unique<TFileStream>(job.FileName, fmOpenRead | fmShareDenyWrite);
      } catch (...) {
        Settle(job, &TJob::OpenError, std::current_exception());
        return;
      }
    }
    {
      std::lock_guard<std::mutex> lock(Lock);
      job.Opened = true;
    }
    WriterWake.notify_one();
    std::exception_ptr error;
    try {
      TOutput out(*this, job);
      TStream* source = file.get();
      std::unique_ptr<TEntryWindow> window;
      std::unique_ptr<TStream> inflated;
      if (!job.FromFile) {
        window = std::make_unique<TEntryWindow>(*job.Source, job.Entry);
        source = window.get();
        if (job.Entry.Compressed) {
          inflated = QbCreateDecompressionStream(*window);
          source = inflated.get();
        }
      }
      if (job.Compress)
        QbCompressStream(*source, out, 0, QbEntryLevel);
      else
        QbCopyStream(*source, out, 0);
      out.Flush();
    } catch (const TCalledOff&) {
    } catch (...) {
      error = std::current_exception();
    }
    Settle(job, &TJob::Error, error);
  }

  void Settle(TJob& job, std::exception_ptr TJob::*slot, const std::exception_ptr& error) {
    {
      std::lock_guard<std::mutex> lock(Lock);
      job.*slot = error;
      // Nothing after a failed entry is ever written.
      if (error) StopAfter = std::min(StopAfter, job.Number);
      job.Done = true;
    }
    WriterWake.notify_one();
  }

  // A free block, or null when this entry should put its output in the spill
  // file. The entry being written takes blocks even from the reserve and
  // waits for one rather than spilling: the writer frees them.
  uint8_t* AcquireBlock(const TJob& job) {
    std::unique_lock<std::mutex> lock(Lock);
    for (;;) {
      if (CalledOff) throw TCalledOff{};
      const bool head = job.Number == FrontNumber;
      if (BlocksOut < BlockLimit - (head ? 0 : kHeadReserve)) {
        ++BlocksOut;
        if (FreeBlocks.empty()) {
          Blocks.push_back(std::make_unique<uint8_t[]>(kBlockSize));
          return Blocks.back().get();
        }
        uint8_t* block = FreeBlocks.back();
        FreeBlocks.pop_back();
        return block;
      }
      if (!head && OpenSpill()) return nullptr;
      WorkerWake.wait(lock);
    }
  }

  void ReleaseBlock(uint8_t* block) {
    {
      std::lock_guard<std::mutex> lock(Lock);
      FreeBlocks.push_back(block);
      --BlocksOut;
    }
    WorkerWake.notify_all();
  }

  // With the lock held: whether the spill file is there, made on first need.
  // Without one (no temporary folder) the workers wait for blocks instead.
  bool OpenSpill() {
    if (Spill) return true;
    if (SpillFailed) return false;
    try {
      std::string name;
      if (QbCreateTempFile(name)) {
        SpillName = name;
        Spill = std::make_unique<TFileStream>(name, fmOpenReadWrite | fmShareExclusive);
      }
    } catch (const Exception&) {
    }
    SpillFailed = !Spill;
    return !SpillFailed;
  }

  void SpillOut(TJob& job, const void* data, int32_t count) {
    int64_t at;
    {
      std::lock_guard<std::mutex> lock(Lock);
      at = SpillEnd;
      SpillEnd += count;
      SpillPending += count;
    }
    if (!FileWriteAt(Spill->Handle(), at, data, count)) throw EWriteError(SWriteError);
    Publish(job, TSegment{nullptr, at, count});
  }

  void Publish(TJob& job, const TSegment& segment) {
    {
      std::lock_guard<std::mutex> lock(Lock);
      job.Segments.push_back(segment);
    }
    WriterWake.notify_one();
  }

  // --- The writer (the calling thread)

  void Enqueue(std::unique_ptr<TJob> job) {
    if (Failure) std::rethrow_exception(Failure);
    try {
      while (Jobs.size() >= kQueueLimit) WriteFront(true);
      {
        std::lock_guard<std::mutex> lock(Lock);
        job->Number = FrontNumber + Jobs.size();
        Jobs.push_back(std::move(job));
      }
      WorkerWake.notify_all();
      while (WriteFront(false)) {
      }
    } catch (...) {
      Fail();
      throw;
    }
  }

  void Finish() {
    if (Failure) std::rethrow_exception(Failure);
    try {
      while (!Jobs.empty()) WriteFront(true);
    } catch (...) {
      Fail();
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(Lock);
      Closing = true;
    }
    WorkerWake.notify_all();
    JoinAll(Threads);
  }

  // Writes what is ready of the first entry; true when it was written whole.
  // With wait set, waits for its worker until then.
  bool WriteFront(bool wait) {
    std::unique_lock<std::mutex> lock(Lock);
    if (Jobs.empty()) return false;
    TJob& job = *Jobs.front();
    if (!job.Created) {
      lock.unlock();
      // The checks and errors come in the order in which adding the file alone meets them.
      if (job.FromFile) QbCheckFileNotStored(Dir, job.FileName);
      lock.lock();
      if (!job.Opened && !job.Done) {
        if (!wait) return false;
        WriterWake.wait(lock, [&] { return job.Opened || job.Done; });
      }
      if (job.OpenError) std::rethrow_exception(job.OpenError);
      lock.unlock();
      try {
        Dir.CheckNewEntry(job.Name);
      } catch (...) {
        // A copied entry is read whole before it is created: its own damage comes first.
        if (!job.FromFile) {
          lock.lock();
          WriterWake.wait(lock, [&] { return job.Done; });
          if (job.Error) std::rethrow_exception(job.Error);
        }
        throw;
      }
      Dir.CreateRawEntry(job.Name, job.Compress);
      job.Created = true;
      lock.lock();
    }
    for (;;) {
      if (job.Segments.empty()) {
        if (job.Done) break;
        if (!wait) return false;
        WriterWake.wait(lock, [&] { return !job.Segments.empty() || job.Done; });
        continue;
      }
      const TSegment segment = job.Segments.front();
      job.Segments.pop_front();
      lock.unlock();
      WriteSegment(segment);
      lock.lock();
    }
    const std::exception_ptr error = job.Error;
    const std::size_t number = job.Number;
    lock.unlock();
    if (error) std::rethrow_exception(error);
    Dir.CloseEntry();
    {
      std::lock_guard<std::mutex> guard(Lock);
      Jobs.pop_front();
      ++FrontNumber;
    }
    WorkerWake.notify_all();
    if (OnEntryWritten && *OnEntryWritten) (*OnEntryWritten)(number);
    return true;
  }

  void WriteSegment(const TSegment& segment) {
    TQbWriter& writer = *Dir.GetWriter();
    if (segment.Block) {
      writer.Write(segment.Block, segment.Length);
      ReleaseBlock(segment.Block);
      return;
    }
    ReadBack.resize(static_cast<std::size_t>(kBlockSize));
    for (int32_t done = 0; done < segment.Length;) {
      const int32_t n = std::min(segment.Length - done, kBlockSize);
      if (FileReadAt(Spill->Handle(), segment.SpillAt + done, ReadBack.data(), n) != n) throw EReadError(SReadError);
      writer.Write(ReadBack.data(), n);
      done += n;
    }
    std::lock_guard<std::mutex> lock(Lock);
    SpillPending -= segment.Length;
    // Once every piece is back in the archive, the spill file is used again from its start.
    if (SpillPending == 0) SpillEnd = 0;
  }

  void Fail() {
    Failure = std::current_exception();
    CallOff();
  }

  void CallOff() {
    {
      std::lock_guard<std::mutex> lock(Lock);
      CalledOff = true;
    }
    WorkerWake.notify_all();
    JoinAll(Threads);
  }

  TQbDirWriter& Dir;
  const std::function<void(std::size_t)>* OnEntryWritten = nullptr;
  std::mutex Lock;
  std::condition_variable WorkerWake;
  std::condition_variable WriterWake;
  // Entries queued and not yet written; the first one is being written.
  std::deque<std::unique_ptr<TJob>> Jobs;
  std::size_t FrontNumber = 0;
  std::size_t NextStart = 0;
  std::size_t StopAfter = std::numeric_limits<std::size_t>::max();
  bool Closing = false;
  std::atomic<bool> CalledOff{false};
  int32_t BlockLimit = kBlockLimit;
  int32_t BlocksOut = 0;
  std::vector<std::unique_ptr<uint8_t[]>> Blocks;
  std::vector<uint8_t*> FreeBlocks;
  std::string SpillName;
  std::unique_ptr<TFileStream> Spill;
  bool SpillFailed = false;
  int64_t SpillEnd = 0;
  int64_t SpillPending = 0;
  std::vector<uint8_t> ReadBack;
  std::vector<std::unique_ptr<TPositionalSource>> Sources;
  std::vector<std::thread> Threads;
  std::exception_ptr Failure;
};

TQbEntryCompressor::TQbEntryCompressor(TQbDirWriter& dirWriter, int32_t workers)
    : F(std::make_unique<TState>(dirWriter)) {
  F->OnEntryWritten = &OnEntryWritten;
  F->Start(workers);
}

TQbEntryCompressor::~TQbEntryCompressor() = default;

void TQbEntryCompressor::AddFile(const std::string& fileName, const std::string& storedName, bool compress) {
  auto job = std::make_unique<TState::TJob>();
  job->FileName = fileName;
  job->Name = QbStoredName(fileName, storedName);
  job->Compress = compress;
  F->Enqueue(std::move(job));
}

void TQbEntryCompressor::CopyArchive(TQbDirReader& source, bool compressAll) {
  source.CloseEntry();
  TQbReader& reader = *source.GetReader();
  reader.FlushBuffer();
  F->Sources.push_back(std::make_unique<TPositionalSource>(*reader.Stream()));
  for (int32_t i = 0; i < source.Count(); ++i) {
    auto job = std::make_unique<TState::TJob>();
    job->FromFile = false;
    job->Entry = source.Entry(i);
    job->Name = job->Entry.GetName();
    job->Compress = compressAll || job->Entry.Compressed != 0;
    job->Source = F->Sources.back().get();
    F->Enqueue(std::move(job));
  }
}

void TQbEntryCompressor::Finish() { F->Finish(); }

void TQbEntryCompressor::SetBufferLimitForTesting(int32_t blocks) {
  std::lock_guard<std::mutex> lock(F->Lock);
  F->BlockLimit = std::max(blocks, 1);
}

// --- Unpacking ---------------------------------------------------------------------

namespace {

// The folders of a relative path, outermost first ("A/B" gives "A", "A/B"),
// as OpenSubfolder walks them.
std::vector<std::string> FolderChain(const std::string& relative) {
  std::vector<std::string> chain;
  std::string path;
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") {
      path += (path.empty() ? "" : "/") + part;
      chain.push_back(path);
    }
    start = end + 1;
  }
  return chain;
}

class TUnpacker {
public:
  TUnpacker(TQbDirReader& dir, TStream& archive, const std::string& folder, int32_t workers,
            const TQbExtractResult& onResult)
      : FDir(dir), FSource(archive), FFolder(folder), FOnResult(onResult),
        FAhead(std::max(kUnpackAhead, 4 * static_cast<std::size_t>(std::max(workers, 1)))),
        FInflaterMemory(std::max<int64_t>(TQbEntryInflater::DefaultMemory / std::max(workers, 1), kBlockSize * 4)) {
    try {
      for (int32_t i = 0; workers > 1 && i < workers; ++i) FThreads.emplace_back([this] { Work(); });
      // With workers, a group's sync runs beside them while the next group fills.
      if (workers > 1) FThreads.emplace_back([this] { SyncGroups(); });
    } catch (...) {
      CallOff();
      throw;
    }
  }

  ~TUnpacker() { CallOff(); }

  void Run(const std::vector<std::string>& names) {
    for (std::size_t request = 0; request < names.size() && !FStopped; ++request) {
      if (FJobs.size() >= FAhead) SettleBatch();
      while (FJobs.size() >= FAhead && !FStopped) SettleFront(true);
      if (FStopped) break;
      std::unique_ptr<TJob> job = Prepare(request, names[request]);
      if (!job) break;
      TJob* prepared = job.get();
      FJobs.push_back(std::move(job));
      if (!prepared->Done) Dispatch(*prepared);
      while (!FStopped && SettleFront(false)) {
      }
    }
    while (!FStopped && !FJobs.empty()) SettleFront(true);
    CommitAll();
    Close();
    if (FStopped) {
      for (auto& job : FGroup) FDropped.push_back(std::move(job));
      for (auto& job : FJobs) FDropped.push_back(std::move(job));
      FGroup.clear();
      FJobs.clear();
      // What was made for the names after the failure goes, the latest first.
      for (auto job = FDropped.rbegin(); job != FDropped.rend(); ++job) {
        (*job)->File.reset();
        for (const std::string& made : (*job)->Made) RemoveEmptySubfolder(*FBase, made);
      }
      FDropped.clear();
    }
    // The renames themselves are kept the same way.
    if (FRenamed) SyncFileSystems();
    if (FStopped) std::rethrow_exception(FStopError);
  }

private:
  struct TJob {
    std::size_t Request = 0;
    int32_t Index = -1;
    std::shared_ptr<TFolderHandle> Folder;
    // The file's name in its folder, and its path in upper case while it waits.
    std::string Name;
    std::string Waiting;
    // Whether the folder's listing holds Name already.
    bool Exists = true;
    // Folders made for this name, the deepest first.
    std::vector<std::string> Made;
    int64_t Size = 0;
    std::unique_ptr<TAtomicFile> File;
    std::exception_ptr Error;
    bool Done = false;
  };

  struct TFolderSlot {
    std::shared_ptr<TFolderHandle> Handle;
    std::unique_ptr<TFolderNames> Names;
  };

  // --- The calling thread: checks and folders in the order of the names, as
  // extracting the names one by one meets them.

  std::unique_ptr<TJob> Prepare(std::size_t request, const std::string& name) {
    auto job = std::make_unique<TJob>();
    job->Request = request;
    try {
      job->Index = FDir.IndexOf(name);
      if (job->Index < 0) throw QbError::CreateFmt(QbErrArchiveFileMissing, 1, {name});
      const std::string local = QbEntryLocalPath(name);
      const std::size_t slash = local.rfind('/');
      const std::vector<std::string> chain =
          FolderChain(slash == std::string::npos ? std::string() : local.substr(0, slash));
      // A folder of this name where an earlier name's file waits: one by one,
      // that file would be in place first, so it must be.
      if (CrossesWaitingFile(chain)) {
        FlushAll();
        if (FStopped) return nullptr;
      }
      OpenBase();
      TFolderSlot& slot = OpenFolder(chain, local, name, *job);
      if (!slot.Names) slot.Names = std::make_unique<TFolderNames>(*slot.Handle);
      job->Name = slot.Names->Resolve(local.substr(slash + 1));
      job->Exists = slot.Names->Contains(job->Name);
      slot.Names->Add(job->Name);
      job->Folder = slot.Handle;
      job->Waiting = AnsiUpperCase(chain.empty() ? job->Name : chain.back() + "/" + job->Name);
      FWaiting.insert(job->Waiting);
    } catch (...) {
      job->Error = std::current_exception();
      job->Done = true;
    }
    return job;
  }

  bool CrossesWaitingFile(const std::vector<std::string>& chain) const {
    if (FWaiting.empty()) return false;
    for (const std::string& folder : chain)
      if (FWaiting.count(AnsiUpperCase(folder))) return true;
    return false;
  }

  void OpenBase() {
    if (FBase) return;
    if (!FFolder.empty() && !DirectoryExists(FFolder) && !QbCreateDir(QbCorrectPath(FFolder)))
      throw QbError::CreateFmt(QbErrCreateFolder, 1, {QbDelPathDelimiter(QbCorrectPath(FFolder))});
    auto base = std::make_shared<TFolderHandle>(FFolder.empty() ? "." : FFolder);
    if (!base->IsOpen()) return;
    FBase = base;
    FSync.Add(*FBase);
  }

  TFolderSlot& OpenFolder(const std::vector<std::string>& chain, const std::string& local, const std::string& name,
                          TJob& job) {
    const std::string relative = chain.empty() ? std::string() : chain.back();
    TFolderSlot& slot = FFolders[relative];
    if (slot.Handle) return slot;
    const std::size_t slash = local.rfind('/');
    const std::string targetFolder =
        QbCorrectPath(FFolder) + (slash == std::string::npos ? std::string() : local.substr(0, slash) + "/");
    if (!FBase) throw QbError::CreateFmt(QbErrCreateFolder, 1, {QbDelPathDelimiter(targetFolder)});
    if (FOpenFolders >= kOpenFolderLimit) {
      for (auto& other : FFolders) other.second.Handle.reset();
      FOpenFolders = 0;
    }
    TFolderHandle handle;
    int32_t made = 0;
    const TSubfolderResult result = OpenSubfolder(*FBase, relative, true, handle, &made);
    NoteMadeFolders(chain, made, job);
    switch (result) {
      case TSubfolderResult::Opened:
        break;
      case TSubfolderResult::SymbolicLink:
        throw QbError::CreateFmt(QbErrArchiveEntryOutside, 1, {name});
      case TSubfolderResult::Failed:
        throw QbError::CreateFmt(QbErrCreateFolder, 1, {QbDelPathDelimiter(targetFolder)});
    }
    slot.Handle = std::make_shared<TFolderHandle>(std::move(handle));
    ++FOpenFolders;
    if (made > 0 && !slot.Names) slot.Names = std::make_unique<TFolderNames>();
    FSync.Add(*slot.Handle);
    return slot;
  }

  // The last made folders of chain belong to this job; the first of them is
  // a new name in its parent folder.
  void NoteMadeFolders(const std::vector<std::string>& chain, int32_t made, TJob& job) {
    if (made <= 0) return;
    const std::size_t first = chain.size() - std::min<std::size_t>(static_cast<std::size_t>(made), chain.size());
    for (std::size_t i = chain.size(); i > first; --i) job.Made.push_back(chain[i - 1]);
    const auto parent = FFolders.find(first == 0 ? std::string() : chain[first - 1]);
    if (parent != FFolders.end() && parent->second.Names) {
      const std::string& path = chain[first];
      parent->second.Names->Add(path.substr(path.rfind('/') + 1));
    }
  }

  void Dispatch(TJob& job) {
    if (FThreads.empty()) {
      if (!FInflater) FInflater = std::make_unique<TQbEntryInflater>(FInflaterMemory);
      Unpack(job, *FInflater);
      job.Done = true;
      return;
    }
    FPending.push_back(&job);
    if (FPending.size() >= kHandOffBatch) HandOff();
  }

  // Gives the workers the jobs prepared since the last hand-off.
  void HandOff() {
    if (FPending.empty()) return;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FQueue.insert(FQueue.end(), FPending.begin(), FPending.end());
    }
    FPending.clear();
    FWorkerWake.notify_all();
  }

  // Waits until job is done; only the worker that finishes it wakes this thread.
  void WaitFor(TJob& job) {
    HandOff();
    std::unique_lock<std::mutex> lock(FLock);
    if (job.Done) return;
    FAwaited = &job;
    FMainWake.wait(lock, [&] { return job.Done; });
    FAwaited = nullptr;
  }

  // With the pipeline full: waits for a batch of the first jobs and settles
  // what is done.
  void SettleBatch() {
    WaitFor(*FJobs[std::min(kHandOffBatch, FJobs.size()) - 1]);
    WaitFor(*FJobs.front());
    while (!FStopped && SettleFront(false)) {
    }
  }

  // Takes the first job once it is done: into the group to be renamed, or,
  // when the first failure ends the work, ends it there.
  bool SettleFront(bool wait) {
    if (FJobs.empty()) return false;
    if (wait) {
      WaitFor(*FJobs.front());
    } else {
      std::lock_guard<std::mutex> lock(FLock);
      if (!FJobs.front()->Done) return false;
    }
    std::unique_ptr<TJob> job = std::move(FJobs.front());
    FJobs.pop_front();
    if (job->Error && !FOnResult) {
      CommitAll();
      if (!FStopped) {
        FStopped = true;
        FStopError = job->Error;
      }
      return true;
    }
    FGroupBytes += job->Size;
    FGroup.push_back(std::move(job));
    if (FGroup.size() >= gGroupFiles || FGroupBytes >= kGroupBytes)
      SealGroup();
    else
      FinishSyncing(false);
    return true;
  }

  void FlushAll() {
    while (!FStopped && !FJobs.empty()) SettleFront(true);
    CommitAll();
  }

  static bool HasFile(const std::vector<std::unique_ptr<TJob>>& group) {
    return std::any_of(group.begin(), group.end(),
                       [](const std::unique_ptr<TJob>& job) { return job->File != nullptr; });
  }

  // A full group: synced by the sync thread while the next one fills, or
  // here and now without workers.
  void SealGroup() {
    if (FThreads.empty()) {
      CommitAll();
      return;
    }
    FinishSyncing(true);
    FSyncing.swap(FGroup);
    FGroupBytes = 0;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FSyncAsked = HasFile(FSyncing);
      FSyncDone = !FSyncAsked;
      FSyncOk = true;
    }
    FSyncWake.notify_one();
  }

  // Renames the group being synced once its sync is over (with wait set,
  // waits for that).
  void FinishSyncing(bool wait) {
    if (FSyncing.empty()) return;
    bool durable;
    {
      std::unique_lock<std::mutex> lock(FLock);
      if (!FSyncDone) {
        if (!wait) return;
        FMainWake.wait(lock, [&] { return FSyncDone; });
      }
      durable = FSyncOk;
    }
    std::vector<std::unique_ptr<TJob>> group;
    group.swap(FSyncing);
    Rename(group, durable);
  }

  // Everything settled so far in place: the group being synced, then the
  // group being filled.
  void CommitAll() {
    FinishSyncing(true);
    if (FGroup.empty()) return;
    const bool durable = !HasFile(FGroup) || SyncFileSystems();
    std::vector<std::unique_ptr<TJob>> group;
    group.swap(FGroup);
    FGroupBytes = 0;
    Rename(group, durable);
  }

  // Renames a group's files in order, once their data are durable, and
  // reports each outcome.
  void Rename(std::vector<std::unique_ptr<TJob>>& group, bool durable) {
    for (std::unique_ptr<TJob>& job : group) {
      if (!job->Waiting.empty()) FWaiting.erase(FWaiting.find(job->Waiting));
      if (FStopped) {
        FDropped.push_back(std::move(job));
        continue;
      }
      std::exception_ptr error = job->Error;
      if (!error) {
        try {
          if (!durable) throw EWriteError(SWriteError);
          job->File->Commit();
          FRenamed = true;
        } catch (...) {
          error = std::current_exception();
        }
      }
      job->File.reset();
      if (!FOnResult) {
        if (error) {
          FStopped = true;
          FStopError = error;
        }
        continue;
      }
      FOnResult(job->Request, error);
    }
  }

  // --- Workers

  void SyncGroups() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(FLock);
        FSyncWake.wait(lock, [&] { return FCalledOff || FClosing || FSyncAsked; });
        if (!FSyncAsked) return;
        FSyncAsked = false;
      }
      const bool synced = SyncFileSystems();
      {
        std::lock_guard<std::mutex> lock(FLock);
        FSyncDone = true;
        FSyncOk = synced;
      }
      FMainWake.notify_all();
    }
  }

  void Work() {
    TQbEntryInflater inflater(FInflaterMemory);
    for (;;) {
      TJob* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(FLock);
        FWorkerWake.wait(lock, [&] { return FCalledOff || FClosing || !FQueue.empty(); });
        if (FCalledOff || FQueue.empty()) return;
        job = FQueue.front();
        FQueue.pop_front();
      }
      Unpack(*job, inflater);
      bool awaited;
      {
        std::lock_guard<std::mutex> lock(FLock);
        job->Done = true;
        awaited = FAwaited == job;
      }
      if (awaited) FMainWake.notify_all();
    }
  }

  void Unpack(TJob& job, TQbEntryInflater& inflater) {
    try {
      auto file = std::make_unique<TAtomicFile>(job.Folder, TResolvedName{job.Name, job.Exists},
                                                TAtomicSync::Unsynced);
      THandleStream stream(file->Handle());
      TQbBufferedOutput out(stream);
      job.Size = CopyEntryBytes(FSource, FDir.Entry(job.Index), inflater, out);
      out.Flush();
      file->Close();
      job.File = std::move(file);
    } catch (...) {
      job.Error = std::current_exception();
    }
  }

  bool SyncFileSystems() {
    const bool synced = FSync.Sync();
    if (gSyncHook) gSyncHook();
    return synced;
  }

  // Lets the workers finish what they have begun, drops what they have not.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FClosing = true;
      FPending.clear();
      if (FStopped) {
        for (TJob* job : FQueue) job->Done = true;
        FQueue.clear();
      }
    }
    FWorkerWake.notify_all();
    FSyncWake.notify_all();
    JoinAll(FThreads);
  }

  void CallOff() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FCalledOff = true;
    }
    FWorkerWake.notify_all();
    FSyncWake.notify_all();
    JoinAll(FThreads);
  }

  TQbDirReader& FDir;
  TPositionalSource FSource;
  std::string FFolder;
  const TQbExtractResult& FOnResult;
  std::size_t FAhead;
  std::shared_ptr<TFolderHandle> FBase;
  std::unordered_map<std::string, TFolderSlot> FFolders;
  std::size_t FOpenFolders = 0;
  TFileSystemSync FSync;
  // Upper-case paths of the files prepared and not yet renamed.
  std::unordered_multiset<std::string> FWaiting;
  std::deque<std::unique_ptr<TJob>> FJobs;
  std::vector<std::unique_ptr<TJob>> FGroup;
  int64_t FGroupBytes = 0;
  // The group whose sync runs, waiting for its renames.
  std::vector<std::unique_ptr<TJob>> FSyncing;
  std::vector<std::unique_ptr<TJob>> FDropped;
  bool FRenamed = false;
  bool FStopped = false;
  std::exception_ptr FStopError;

  std::mutex FLock;
  std::condition_variable FWorkerWake;
  std::condition_variable FMainWake;
  std::condition_variable FSyncWake;
  bool FSyncAsked = false;
  bool FSyncDone = true;
  bool FSyncOk = true;
  std::deque<TJob*> FQueue;
  // Prepared and not yet handed off (the calling thread's own).
  std::vector<TJob*> FPending;
  // The job the calling thread waits for.
  TJob* FAwaited = nullptr;
  int64_t FInflaterMemory;
  // The calling thread's, without workers.
  std::unique_ptr<TQbEntryInflater> FInflater;
  bool FClosing = false;
  bool FCalledOff = false;
  std::vector<std::thread> FThreads;
};

}  // namespace

void QbExtractFilesFromArchive(TQbDirReader& dirReader, const std::vector<std::string>& names,
                               const std::string& folder, int32_t workers, const TQbExtractResult& onResult) {
  dirReader.CloseEntry();
  TQbReader& reader = *dirReader.GetReader();
  const int64_t position = reader.Position();
  reader.FlushBuffer();
  // The reader stands where it stood, whatever happens.
  struct TRestore {
    TQbReader& Reader;
    int64_t Position;
    ~TRestore() {
      try {
        Reader.SetPosition(Position);
      } catch (...) {
        // The directory reader moves the reader before every read anyway.
      }
    }
  } restore{reader, position};
  TUnpacker unpacker(dirReader, *reader.Stream(), folder, workers, onResult);
  unpacker.Run(names);
}

void QbSetExtractGroupForTesting(std::size_t files) { gGroupFiles = files > 0 ? files : kGroupFiles; }

void QbSetExtractSyncHookForTesting(std::function<void()> hook) { gSyncHook = std::move(hook); }
