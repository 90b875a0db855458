// The setup archive: copying between streams and filers in growing chunks,
// zlib compression, the directory of entries, the single-file operations and
// the archive filer that programs use.
//
// Layout: the file begins with a directory block of ten 60-byte entry slots
// and the 4-byte position of the next block (604 bytes). A slot holds the
// name length (0-50), 50 name bytes, the compressed flag, the stored size and
// the data position (0 marks the end of the directory). Entry data follow
// their block; the next block follows the tenth entry's data. Numbers are
// 32-bit little-endian.
#pragma once

#include "QbBase.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "AtomicFile.h"
#include "Classes.h"
#include "Exception.h"
#include "FileIterator.h"
#include "Streams.h"
#include "uBaseObjects.h"

QUORB_BEGIN_API

// zlib's failures carry zlib's standard text for the error code.
QUORB_DECLARE_EXCEPTION(EZLibError, Exception);
QUORB_DECLARE_EXCEPTION(ECompressionError, EZLibError);
QUORB_DECLARE_EXCEPTION(EDecompressionError, EZLibError);

// A read-only window of Size bytes of a filer reader, starting at the
// reader's position at creation. Freeing it moves the reader back there.
class TQbReaderStream : public TStream {
public:
  TQbReaderStream(TQbReader* reader, int64_t size);
  ~TQbReaderStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  // Raises QbError 7702.
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return FSize; }

private:
  TQbReader* FReader;
  int64_t FStart;
  int64_t FSize;
};

// An append stream into a filer writer from the writer's position at creation.
class TQbWriterStream : public TStream {
public:
  explicit TQbWriterStream(TQbWriter* writer);
  ~TQbWriterStream() override;

  // Raises QbError 7703.
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

private:
  TQbWriter* FWriter;
  int64_t FStart;
};

// Collects small writes into 64 KiB blocks before they reach dest; Flush
// writes what is collected (the destructor does not).
class TQbBufferedOutput : public TStream {
public:
  explicit TQbBufferedOutput(TStream& dest);
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void Flush();

private:
  TStream& FDest;
  std::vector<uint8_t> FBuffer;
};

// Count 0 or below copies until the source is exhausted. Chunks start at 256
// bytes and grow fourfold up to 64 KiB.
int64_t QbCopyStream(TStream& source, TStream& dest, int64_t count);
// Exactly count bytes (count above 0, else QbError 7704).
int64_t QbCopyStreamFromReader(TQbReader& reader, TStream& dest, int64_t count);
int64_t QbCopyStreamToWriter(TStream& source, TQbWriter& writer, int64_t count);

// Framework levels 0 none, 1 fastest, 2 default, 3 maximum; anything else is
// mapped by ConvertZCompressionLevel. Archive entries are compressed at
// QbEntryLevel.
inline constexpr int32_t QbEntryLevel = 3;
int32_t ConvertZCompressionLevel(int32_t level);
// Returns the uncompressed bytes taken; dest receives one complete zlib stream.
int64_t QbCompressStream(TStream& source, TStream& dest, int64_t count, int32_t level);
int64_t QbCompressStreamToWriter(TStream& source, TQbWriter& writer, int64_t count, int32_t level);
// Returns the decompressed bytes written. A zlib stream that is damaged or
// ends before its end marker raises EDecompressionError.
int64_t QbDecompressStream(TStream& source, TStream& dest, int64_t count);
int64_t QbDecompressStreamFromReader(TQbReader& reader, TStream& dest, int64_t storedSize);
// A stream whose Read gives the inflated bytes of the zlib stream read from
// source, failing as QbDecompressStream does.
std::unique_ptr<TStream> QbCreateDecompressionStream(TStream& source);

// Inflates whole entries in memory with libdeflate, two to three times as
// fast as zlib's stream. An entry whose stored and inflated bytes would not
// fit in the memory given, or whose data libdeflate refuses, goes through
// zlib's stream as QbDecompressStream does, with the same bytes and errors.
// The buffers are kept from entry to entry and never hold more than the
// memory given together. One thread at a time.
class TQbEntryInflater {
public:
  static constexpr int64_t DefaultMemory = 4 << 20;
  explicit TQbEntryInflater(int64_t memory = DefaultMemory);
  ~TQbEntryInflater();
  TQbEntryInflater(const TQbEntryInflater&) = delete;
  TQbEntryInflater& operator=(const TQbEntryInflater&) = delete;

  // source: the entry's storedSize stored bytes from its position on (a
  // window that ends with them). Returns the inflated bytes written to dest.
  int64_t Inflate(TStream& source, int64_t storedSize, TStream& dest);

private:
  struct TState;
  std::unique_ptr<TState> F;
};

inline constexpr int32_t QbMaxEntryName = 50;
inline constexpr int32_t QbDirEntryCount = 10;
inline constexpr int32_t QbDirEntrySize = 60;
inline constexpr int32_t QbDirBlockSize = QbDirEntryCount * QbDirEntrySize + 4;

struct TQbDirEntry {
  uint8_t NameLength = 0;
  char Name[QbMaxEntryName] = {};
  uint8_t Compressed = 0;
  int32_t StoredSize = 0;
  int32_t DataPosition = 0;

  std::string GetName() const { return std::string(Name, NameLength); }
};

// Builds the directory while entries are written one after another from the
// writer's position onward. The directory is complete in the file after
// Finish (or destruction).
class TQbDirWriter : public TObject {
public:
  explicit TQbDirWriter(TQbWriter* writer);
  // Finishes quietly; a failure there is lost, so writers call Finish first.
  ~TQbDirWriter() override;

  // Names longer than 50 bytes raise QbError 7706, a name already present
  // (regardless of case) 7708; nothing is written then.
  void CreateEntry(const std::string& name, bool compress);
  // Starts an entry whose stored bytes the caller writes as they are through
  // GetWriter: for a compressed entry, the zlib stream made elsewhere.
  void CreateRawEntry(const std::string& name, bool compressed);
  // Raises what creating an entry of that name would raise now, creating nothing.
  void CheckNewEntry(const std::string& name) const;
  void CloseEntry();
  // Copies the whole of source into the open entry; a compressed entry is
  // deflated straight from source instead of collecting in the temporary file.
  int64_t WriteEntry(TStream& source);
  void FlushDir();
  // Closes the open entry and writes the current block.
  void Finish();
  TQbWriter* GetWriter();

  const TStringList& Names() const { return *FNames; }
  // The index of a name regardless of case, or -1.
  int32_t IndexOf(const std::string& name) const;
  int32_t Count() const { return FCount; }

private:

  TQbWriter* FWriter;
  std::unique_ptr<TStringList> FNames;
  // Upper-cased names to their first index: a lookup stays fast with
  // thousands of entries.
  std::unordered_map<std::string, int32_t> FIndex;
  int32_t FCount = 0;
  int64_t FBlockPosition;
  int32_t FSlot = -1;
  uint8_t FBlock[QbDirBlockSize] = {};
  bool FChanged = false;
  bool FEntryOpen = false;
  std::string FTempName;
  std::unique_ptr<TFileStream> FTempStream;
  std::unique_ptr<TQbWriter> FEntryWriter;
};

// Reads the directory once, at creation, and keeps its entries; positions a
// reader on one entry's data. A compressed entry is decompressed whole into a
// temporary file and read from there.
class TQbDirReader : public TObject {
public:
  // A directory that loops or points outside the file raises QbError 7707.
  explicit TQbDirReader(TQbReader* reader);
  ~TQbDirReader() override;

  void LoadEntry(int32_t index);
  // Entry index as read at creation; safe from any thread, as it changes nothing.
  const TQbDirEntry& Entry(int32_t index) const;
  void CurrentEntry(TQbDirEntry& entry) const;
  void GetEntry(int32_t index, TQbDirEntry& entry);
  void SeekEntry(int32_t index);
  void CloseEntry();
  TQbReader* GetReader();
  // Writes entry Index's bytes (decompressed) to dest and returns their
  // count; a compressed entry is inflated straight into dest. No entry is
  // open afterwards.
  int64_t CopyEntry(int32_t index, TStream& dest);

  int64_t EntrySize() const { return FEntrySize; }
  const TStringList& Names() const { return *FNames; }
  // The index of a name regardless of case, or -1.
  int32_t IndexOf(const std::string& name) const;
  int32_t Count() const { return static_cast<int32_t>(FEntries.size()); }

private:
  TQbEntryInflater& Inflater();

  TQbReader* FReader;
  std::unique_ptr<TStringList> FNames;
  std::unordered_map<std::string, int32_t> FIndex;
  // The slots as read at creation, checked against the file's size.
  std::vector<TQbDirEntry> FEntries;
  int32_t FCurrent = 0;
  bool FEntryOpen = false;
  int64_t FEntrySize = 0;
  std::string FTempName;
  std::unique_ptr<TFileStream> FTempStream;
  std::unique_ptr<TQbReader> FEntryReader;
  // Made at the first compressed entry.
  std::unique_ptr<TQbEntryInflater> FInflater;
};

// The name under which QbAddFileToArchive stores fileName.
std::string QbStoredName(const std::string& fileName, const std::string& storedName);
// QbError 7700 when fileName's own path is already a stored name.
void QbCheckFileNotStored(const TQbDirWriter& dirWriter, const std::string& fileName);
// Stores the file under StoredName (or its file-name part when empty) in upper
// case. QbError 7700 when the file's own path is already a stored name.
void QbAddFileToArchive(TQbDirWriter& dirWriter, const std::string& fileName, const std::string& storedName,
                        bool compress);
// Extracts the entry Name (found regardless of case) to Folder/Name, creating
// missing folders. The file is written beside the target under a temporary
// name and renamed when complete, so a failure leaves no partial file and an
// existing file intact. A name that would land outside Folder raises 7709.
void QbExtractFileFromArchive(TQbDirReader& dirReader, const std::string& name, const std::string& folder);
// The file that an archive's name stands for: its absolute name as it exists
// on disk (found regardless of case), a symbolic link followed to the archive
// it leads to.
std::string QbArchivePath(const std::string& fileName);
// Copies every entry into dirWriter, decompressed and compressed anew; the last
// entry stays open.
void QbCopyArchive(TQbDirReader& dirReader, TQbDirWriter& dirWriter, bool compressAll);

// The local relative path of a stored name (backslashes become '/'); QbError
// 7709 when it is absolute, has a drive letter or climbs out with "..".
std::string QbEntryLocalPath(const std::string& name);

using TExtractFileEvent = std::function<void(TObject* sender, const std::string& name, bool& canExtract)>;

// One file for TQbArchiveFiler::AddFiles, with the arguments of AddFile.
struct TQbFileToAdd {
  std::string FileName;
  std::string StoredName;
  bool Compress = true;
};

class TQbEntryCompressor;
// The outcome of extracting one of several names: nullptr when it was extracted.
using TQbExtractResult = std::function<void(std::size_t request, const std::exception_ptr& error)>;

// The one object through which a program uses an archive file. Writing
// builds the new archive beside the file and replaces the file only when the
// writing is complete, so a failure keeps the old archive as it was and a
// missing one missing.
class TQbArchiveFiler : public TObject {
public:
  // fmCreate stands for read-write without sharing. A filer that only reads
  // creates a missing file empty first; one that may write makes it when it
  // completes its writing.
  TQbArchiveFiler(const std::string& fileName, uint32_t mode);
  // Completes a pending write quietly, or drops it when the filer is freed
  // while an exception passes; callers that need to know call Close.
  ~TQbArchiveFiler() override;

  void OpenRead();
  void OpenWrite();
  // Completes a pending write (the archive is then whole on disk) and frees
  // the reader or writer. Raises only while the old archive is still in
  // place: the replacing rename is the last step that can fail.
  void Close();
  TQbDirReader& GetDirReader();
  TQbDirWriter& GetDirWriter();
  const TStringList& GetFilenames();

  void AddFile(const std::string& fileName, const std::string& storedName, bool compress);
  // Adds every file below folder whose file-name part matches mask, stored by
  // its path relative to folder; subfolders only when recurse is set.
  void AddFolder(const std::string& folder, const std::string& mask, bool recurse);
  void ExtractFile(const std::string& name, const std::string& folder);
  // Without OnExtractFile and with more than one thread, the entries are
  // unpacked side by side (QbExtractFilesFromArchive); the outcome is the same.
  void ExtractAllFiles(const std::string& folder);

  // The worker threads for the work whose order no per-file event shows:
  // AddFiles, AddFolder, the copy of the old entries when an archive is
  // rewritten, ExtractFiles, and ExtractAllFiles without OnExtractFile.
  // 1 (the default) keeps that work on the calling thread; the archive's
  // bytes and the errors are the same for any count.
  void SetThreads(int32_t count);
  int32_t Threads() const { return FThreads; }
  // AddFile for each file in order; onAdded is called with each file's index
  // once it is in the archive. Raises what the first failing AddFile raises,
  // after the files before it are added.
  void AddFiles(const std::vector<TQbFileToAdd>& files, const std::function<void(std::size_t)>& onAdded = {});
  // Extracts the named entries as QbExtractFilesFromArchive does with this
  // filer's threads (also with one: files are then renamed in groups after
  // one sync, as with more). OnExtractFile is not called.
  void ExtractFiles(const std::vector<std::string>& names, const std::string& folder,
                    const TQbExtractResult& onResult = {});

  const std::string& FileName() const { return FFileName; }
  TFileIterator& Iterator() { return *FIterator; }

  TExtractFileEvent OnExtractFile;

private:
  void DoAddFile(TObject* sender, const std::string& fileName, const TFileInfo& info);
  void DoAddFileQuery(TObject* sender, const std::string& fileName, const TFileInfo& info, bool& canAdd);
  void FreeReading();
  // The archive on disk, opened again at first need after a write replaced it.
  TFileStream& Archive();
  void FinishWriting();
  void DiscardWriting();

  std::string FFileName;
  // The file's absolute name as it exists on disk (found regardless of case).
  std::string FPath;
  uint32_t FMode;
  int FUncaught;
  // The archive as read; none while a writing filer's archive is missing or
  // since a write replaced it.
  std::unique_ptr<TFileStream> FStream;
  std::unique_ptr<TQbReader> FReader;
  std::unique_ptr<TQbDirReader> FDirReader;
  // While writing: the replacement growing beside the archive, and its
  // absolute name.
  // The new archive while it is written; it replaces the file at Close.
  std::unique_ptr<TAtomicFile> FNewFile;
  std::unique_ptr<TFileStream> FNewStream;
  std::unique_ptr<TQbWriter> FWriter;
  std::unique_ptr<TQbDirWriter> FDirWriter;
  std::unique_ptr<TFileIterator> FIterator;
  std::string FFileMask;
  std::string FRootFolder;
  int32_t FThreads = 1;
  // While AddFolder scans, and with more than one thread its compressor.
  bool FScanning = false;
  std::unique_ptr<TQbEntryCompressor> FCompressor;
};

QUORB_END_API
