/*
 * Implements the archive's stream layer and directory format: chunked copies, zlib streams for
 * compressing and inflating, a whole-entry inflater, and the readers and writers of the entry
 * directory. A directory is a chain of fixed-size blocks of 60-byte slots, each slot holding a
 * name, a compressed flag, a stored size and a data position, with the next block's position after
 * the last slot. TQbDirWriter reserves a block, appends entry data after it and rewrites the block
 * in place through FlushDir; entries are made in the order CreateEntry, WriteEntry, CloseEntry.
 * TQbDirReader parses the whole chain once in its constructor, then serves entries either straight
 * from the archive or, when compressed, inflated into a temporary file. TQbArchiveFiler ties these
 * together, building a new archive beside the old one, copying the old entries in first and
 * committing the new file when writing finishes.
 */
#include "uStreams.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

#include "ArchiveWorkers.h"
#include "ByteOrder.h"
#include "Files.h"
#include "Format.h"
#include "Masks.h"
#include "SysUtils.h"
#include "uClasses.h"
#include "QbErrors.h"
#include "uError.h"
#include "uFunc.h"
#include "uMixFunc.h"

using namespace PlatformTexts;

namespace {

// Buffer size given to each TQbReader and TQbWriter made in this file.
constexpr int32_t kFilerBufferSize = 1024;
// ChunkedCopy starts at 256 bytes and grows fourfold, through 1024, 4096 and 16384, to kLastChunk,
// where it stays.
constexpr int32_t kFirstChunk = 256;
constexpr int32_t kLastChunk = 65536;
// Size of the deflate output buffer, the largest zlib input buffer, and the threshold of the
// buffered output.
constexpr int32_t kZBufferSize = 65536;

// Slot fields within the 60 bytes.
constexpr int kSlotFlag = 51;
// Bytes 52 and 56 hold the stored size and the data position as little-endian 32-bit words; byte 0
// holds the name length and the name starts at byte 1.
constexpr int kSlotSize = 52;
constexpr int kSlotPosition = 56;
// The next block's position sits right after the last slot; the reader treats zero there as the
// end of the chain.
constexpr int kNextBlock = QbDirEntryCount * QbDirEntrySize;

// Copies all QbMaxEntryName name bytes whatever NameLength says; size and position are read as
// signed, so the reader can reject negative values.
void ParseSlot(const uint8_t* slot, TQbDirEntry& entry) {
  entry.NameLength = slot[0];
  std::memcpy(entry.Name, slot + 1, QbMaxEntryName);
  entry.Compressed = slot[kSlotFlag];
  entry.StoredSize = static_cast<int32_t>(LoadLE32(slot + kSlotSize));
  entry.DataPosition = static_cast<int32_t>(LoadLE32(slot + kSlotPosition));
}

// Raises the archive-damaged error with detail as its single argument; being noreturn, it can end
// a branch.
[[noreturn]] void Damaged(const std::string& detail) { throw QbError::CreateFmt(QbErrArchiveDamaged, 1, {detail}); }

// The chunked copy shared by the stream and filer variants: chunks of 256
// bytes growing fourfold up to 64 KiB, never more than the rest of Count.
template <typename ReadFn, typename WriteFn>
int64_t ChunkedCopy(int64_t count, ReadFn read, WriteFn write) {
  int32_t size = kFirstChunk;
  std::vector<uint8_t> buffer(static_cast<std::size_t>(size));
  int64_t total = 0;
  int64_t remaining = count;
  for (;;) {
    // With a positive count, asks for no more than what remains; with count zero or below it
    // copies until the source runs short.
    const int32_t want = (count > 0 && remaining < size) ? static_cast<int32_t>(remaining) : size;
    const int32_t got = read(buffer.data(), want);
    if (got > 0) write(buffer.data(), got);
    total += got;
    if (count > 0) {
      // Reaching the exact remainder ends the copy; a short read that falls below it is caught by
      // the next test.
      if (got == remaining) break;
      remaining -= got;
    }
    // A read shorter than the chunk means the source is exhausted, so the copy ends even if count
    // was not reached and total is then below count.
    if (got < size) break;
    // Grows only while the rest of count can fill the current chunk. For count 1000: 256 is read,
    // remaining 744, size becomes 1024 and is trimmed to 744, then a read of 744 equals remaining
    // and the copy ends at 1000.
    if (size < kLastChunk && (count <= 0 || remaining >= size)) {
      size *= 4;
      if (count > 0 && remaining < size) size = static_cast<int32_t>(remaining);
      // The zero-filled contents do not matter: each chunk is written before the next read
      // overwrites it.
      buffer.assign(static_cast<std::size_t>(size), 0);
    }
  }
  return total;
}

// Deflates what is written to it into Dest, collecting output in a 64 KiB
// buffer. Finish ends the zlib stream (the Adler-32 trailer).
class TZCompressionStream : public TStream {
public:
  // Check lets any non-negative result pass, so a failing deflateInit throws before FInitialized
  // is set.
  TZCompressionStream(TStream& dest, int zlibLevel) : FDest(dest), FOut(kZBufferSize) {
    Check(deflateInit(&FZ, zlibLevel));
    FInitialized = true;
    // The whole output buffer is offered to deflate; Drain empties it whenever it fills.
    FZ.next_out = FOut.data();
    FZ.avail_out = kZBufferSize;
  }
  ~TZCompressionStream() override {
    if (FInitialized) deflateEnd(&FZ);
  }

  // Write-only: a read raises ECompressionError.
  int32_t Read(void*, int32_t) override { throw ECompressionError("Invalid stream operation"); }
  int32_t Write(const void* buffer, int32_t count) override {
    // zlib's next_in field is not const, hence the cast.
    FZ.next_in = static_cast<Bytef*>(const_cast<void*>(buffer));
    FZ.avail_in = static_cast<uInt>(count);
    // Loops until deflate has taken all the input, emptying the output buffer each time it fills;
    // with Z_NO_FLUSH output may remain inside zlib until Finish.
    while (FZ.avail_in > 0) {
      Check(deflate(&FZ, Z_NO_FLUSH));
      if (FZ.avail_out == 0) Drain();
    }
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Only the position query is served, reporting the count of uncompressed bytes taken so far.
    if (offset == 0 && origin == soCurrent) return static_cast<int64_t>(FZ.total_in);
    throw ECompressionError("Invalid stream operation");
  }
  // Called once after the last Write; without it Dest holds an unfinished zlib stream.
  void Finish() {
    FZ.next_in = nullptr;
    FZ.avail_in = 0;
    for (;;) {
      const int result = deflate(&FZ, Z_FINISH);
      // Z_BUF_ERROR passes Check, so a call that made no progress is simply repeated after a
      // drain.
      if (result != Z_STREAM_END) Check(result);
      // Drains when the buffer is full and also at the stream end, so the last partial buffer
      // reaches Dest.
      if (FZ.avail_out == 0 || result == Z_STREAM_END) Drain();
      if (result == Z_STREAM_END) break;
    }
  }

private:
  static void Check(int result) {
    // Z_BUF_ERROR only reports that no progress was possible; other negative codes raise
    // ECompressionError with zlib's message.
    if (result < 0 && result != Z_BUF_ERROR) throw ECompressionError(zError(result));
  }
  void Drain() {
    // Writes only what deflate has produced: the buffer size minus the space still free.
    FDest.WriteBuffer(FOut.data(), kZBufferSize - FZ.avail_out);
    FZ.next_out = FOut.data();
    FZ.avail_out = kZBufferSize;
  }

  TStream& FDest;
  std::vector<uint8_t> FOut;
  z_stream FZ{};
  bool FInitialized = false;
};

// Inflates one zlib stream read from Source in chunks of up to 64 KiB. Bytes
// after the stream's end are not decoded; a source that ends before it, or
// damaged data, raise EDecompressionError with zlib's text.
class TZDecompressionStream : public TStream {
public:
  // The input buffer is no larger than what is left of a source that knows
  // its size: most entries are small, and a zeroed 64 KiB per entry was most
  // of their cost.
  explicit TZDecompressionStream(TStream& source) : FSource(source), FIn(InputBufferSize(source)) {
    // Failure of inflateInit throws before FInitialized is set, so inflateEnd is only called on a
    // state zlib accepted.
    const int result = inflateInit(&FZ);
    if (result != Z_OK) throw EDecompressionError(zError(result));
    FInitialized = true;
  }
  ~TZDecompressionStream() override {
    if (FInitialized) inflateEnd(&FZ);
  }

  int32_t Read(void* buffer, int32_t count) override {
    // Once the zlib stream has ended every read returns 0, so source bytes after it are not
    // decoded.
    if (FEnded || count <= 0) return 0;
    FZ.next_out = static_cast<Bytef*>(buffer);
    FZ.avail_out = static_cast<uInt>(count);
    while (FZ.avail_out > 0) {
      // Refills only when zlib has used up the input; a source that gives nothing before the
      // stream end is reported with Z_BUF_ERROR's text.
      if (FZ.avail_in == 0) {
        const int32_t got = FSource.Read(FIn.data(), static_cast<int32_t>(FIn.size()));
        if (got <= 0) throw EDecompressionError(zError(Z_BUF_ERROR));
        FZ.next_in = FIn.data();
        FZ.avail_in = static_cast<uInt>(got);
      }
      const int result = inflate(&FZ, Z_NO_FLUSH);
      // Leaves the loop at the stream end, so a read can return fewer bytes than asked.
      if (result == Z_STREAM_END) {
        FEnded = true;
        break;
      }
      // No preset dictionary is ever supplied, so a stream that needs one counts as damaged data.
      if (result == Z_NEED_DICT) throw EDecompressionError(zError(Z_DATA_ERROR));
      // Z_BUF_ERROR is tolerated here: the loop goes round and refills the input.
      if (result < 0 && result != Z_BUF_ERROR) throw EDecompressionError(zError(result));
    }
    // Bytes produced by this call: count less the output space left unused.
    return count - static_cast<int32_t>(FZ.avail_out);
  }
  int32_t Write(const void*, int32_t) override { throw EDecompressionError("Invalid stream operation"); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // The position query reports the count of inflated bytes produced so far.
    if (offset == 0 && origin == soCurrent) return static_cast<int64_t>(FZ.total_out);
    throw EDecompressionError("Invalid stream operation");
  }

private:
  static std::size_t InputBufferSize(TStream& source) {
    // Measured from the source's position at construction. Example: 300 bytes left gives a
    // 300-byte buffer; 0, an unknown size or more than 64 KiB gives 64 KiB.
    const int64_t left = source.Size() - source.Position();
    return static_cast<std::size_t>(left > 0 && left < kZBufferSize ? left : kZBufferSize);
  }

  TStream& FSource;
  std::vector<uint8_t> FIn;
  z_stream FZ{};
  bool FInitialized = false;
  bool FEnded = false;
};

// The stored bytes of an entry held in memory, read as a stream by zlib's
// inflater when libdeflate cannot take them.
class TBytesStream : public TStream {
public:
  TBytesStream(const uint8_t* data, int64_t size) : FData(data), FSize(size) {}
  int32_t Read(void* buffer, int32_t count) override {
    // Clamps to what is left, so a read at the end returns 0 and a negative count reads nothing.
    const auto n = static_cast<int32_t>(std::clamp<int64_t>(count, 0, FSize - FPosition));
    if (n > 0) std::memcpy(buffer, FData + FPosition, static_cast<std::size_t>(n));
    FPosition += n;
    return n;
  }
  int32_t Write(const void*, int32_t) override { throw EStreamError("Invalid stream operation"); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (offset == 0 && origin == soCurrent) return FPosition;
    throw EStreamError("Invalid stream operation");
  }
  int64_t GetSize() override { return FSize; }

private:
  // Not owned: the bytes must outlive the stream.
  const uint8_t* FData;
  int64_t FSize;
  int64_t FPosition = 0;
};

// Maps the converted level: 0 stores, 1 is fastest, 2 is zlib's default, 3 is best. Example: level
// 7 converts to 1 and gives Z_BEST_SPEED; level -2 converts to 0 and stores.
int ZlibLevel(int32_t level) {
  switch (ConvertZCompressionLevel(level)) {
    case 0:
      return Z_NO_COMPRESSION;
    case 1:
      return Z_BEST_SPEED;
    case 2:
      return Z_DEFAULT_COMPRESSION;
    default:
      return Z_BEST_COMPRESSION;
  }
}

// The temporary file of the whole-entry bytes, made on first need and kept.
TFileStream& EntryTempFile(std::unique_ptr<TFileStream>& stream, std::string& name) {
  // Created on the first call and reused later; callers empty it with SetSize(0) between entries,
  // and the kept name lets the owner's destructor delete it.
  if (!stream) {
    std::string tempName;
    QbCreateTempFile(tempName);
    stream = std::make_unique<TFileStream>(tempName, fmCreate);
    name = tempName;
  }
  return *stream;
}

}  // namespace

// --- Buffered output ---------------------------------------------------------

TQbBufferedOutput::TQbBufferedOutput(TStream& dest) : FDest(dest) { FBuffer.reserve(kZBufferSize); }

// Write-only: reads and seeks raise EStreamError.
int32_t TQbBufferedOutput::Read(void*, int32_t) { throw EStreamError("Invalid stream operation"); }

int32_t TQbBufferedOutput::Write(const void* buffer, int32_t count) {
  // Flushes first when the new bytes would pass 64 KiB, so buffered bytes reach Dest ahead of
  // later ones.
  if (FBuffer.size() + static_cast<std::size_t>(count) > static_cast<std::size_t>(kZBufferSize)) Flush();
  // Writes of 64 KiB or more go straight to Dest; the flush above keeps them in order.
  if (count >= kZBufferSize) {
    FDest.WriteBuffer(buffer, count);
  } else {
    const auto* p = static_cast<const uint8_t*>(buffer);
    FBuffer.insert(FBuffer.end(), p, p + count);
  }
  return count;
}

int64_t TQbBufferedOutput::Seek(int64_t, TSeekOrigin) { throw EStreamError("Invalid stream operation"); }

// Callers call Flush at the end themselves, as QbExtractFileFromArchive does before committing its
// file.
void TQbBufferedOutput::Flush() {
  if (!FBuffer.empty()) FDest.WriteBuffer(FBuffer.data(), static_cast<int64_t>(FBuffer.size()));
  FBuffer.clear();
}

// --- Reader and writer windows -------------------------------------------

TQbReaderStream::TQbReaderStream(TQbReader* reader, int64_t size)
    : FReader(reader), FStart(reader->Position()), FSize(size) {}

// Returns the reader to where the window began and drops its buffer, so the reader's position does
// not depend on how far the window was read.
TQbReaderStream::~TQbReaderStream() {
  try {
    FReader->SetPosition(FStart);
    FReader->FlushBuffer();
  } catch (...) {
    // A destructor must not throw; the reader's position is then not relied upon.
  }
}

int32_t TQbReaderStream::Read(void* buffer, int32_t count) {
  // Example: FStart 1000, FSize 50, reader at 1030 gives left 20; asking for 64 reads 20, and at
  // 1050 or beyond reads return 0.
  const int64_t left = FStart + FSize - FReader->Position();
  const int64_t n = std::clamp<int64_t>(count, 0, std::max<int64_t>(left, 0));
  if (n > 0) FReader->Read(buffer, n);
  return static_cast<int32_t>(n);
}

int32_t TQbReaderStream::Write(const void*, int32_t) { throw QbError(QbErrArchiveReadOnly, 1); }

// Offsets count from the window start, soEnd counting back from the window's end; the result is
// the position relative to FStart.
int64_t TQbReaderStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case soBeginning:
      FReader->SetPosition(FStart + offset);
      break;
    case soCurrent:
      // A zero offset is just a position query and leaves the reader's buffer alone.
      if (offset != 0) FReader->SetPosition(FReader->Position() + offset);
      break;
    case soEnd:
      FReader->SetPosition(FStart + FSize - offset);
      break;
  }
  return FReader->Position() - FStart;
}

TQbWriterStream::TQbWriterStream(TQbWriter* writer) : FWriter(writer), FStart(writer->Position()) {}

// Errors of the final flush are swallowed, since a destructor must not throw.
TQbWriterStream::~TQbWriterStream() {
  try {
    FWriter->FlushBuffer();
  } catch (...) {
    // Callers that need to know flush the writer themselves.
  }
}

int32_t TQbWriterStream::Read(void*, int32_t) { throw QbError(QbErrArchiveWriteOnly, 1); }

// Each write is flushed at once, so the stream under the writer holds everything written through
// the window.
int32_t TQbWriterStream::Write(const void* buffer, int32_t count) {
  FWriter->Write(buffer, count);
  FWriter->FlushBuffer();
  return count;
}

int64_t TQbWriterStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case soBeginning:
      FWriter->SetPosition(FStart + offset);
      break;
    case soCurrent:
      if (offset != 0) FWriter->SetPosition(FWriter->Position() + offset);
      break;
    case soEnd:
      FWriter->SetPosition(FWriter->Position() - offset);
      break;
  }
  return FWriter->Position() - FStart;
}

// --- Copies and compression ------------------------------------------------

int64_t QbCopyStream(TStream& source, TStream& dest, int64_t count) {
  // A count of zero or below copies until the source reads short.
  return ChunkedCopy(
      count, [&](void* b, int32_t n) { return source.Read(b, n); },
      [&](const void* b, int32_t n) { dest.WriteBuffer(b, n); });
}

int64_t QbCopyStreamFromReader(TQbReader& reader, TStream& dest, int64_t count) {
  // The reader lambda always reports a full read, so without a positive count the copy would never
  // see a short read and would not end.
  if (count <= 0) throw QbError(QbErrArchiveEntryEmpty, 1);
  return ChunkedCopy(
      count,
      [&](void* b, int32_t n) {
        reader.Read(b, n);
        return n;
      },
      [&](const void* b, int32_t n) { dest.WriteBuffer(b, n); });
}

int64_t QbCopyStreamToWriter(TStream& source, TQbWriter& writer, int64_t count) {
  return ChunkedCopy(
      count, [&](void* b, int32_t n) { return source.Read(b, n); },
      [&](const void* b, int32_t n) { writer.Write(b, n); });
}

// Negative levels become 0 and levels above 3 become 1; 0 to 3 pass through.
int32_t ConvertZCompressionLevel(int32_t level) {
  if (level < 0) return 0;
  if (level > 3) return 1;
  return level;
}

int64_t QbCompressStream(TStream& source, TStream& dest, int64_t count, int32_t level) {
  TZCompressionStream zip(dest, ZlibLevel(level));
  // With count 0 the whole rest of the source is compressed.
  const int64_t taken = QbCopyStream(source, zip, count);
  // Finish writes the end of the zlib stream before zip's destructor frees zlib's state.
  zip.Finish();
  return taken;
}

int64_t QbCompressStreamToWriter(TStream& source, TQbWriter& writer, int64_t count, int32_t level) {
  // Each write through the window is flushed into writer straight away.
  TQbWriterStream out(&writer);
  const int64_t taken = QbCompressStream(source, out, count, level);
  writer.FlushBuffer();
  return taken;
}

int64_t QbDecompressStream(TStream& source, TStream& dest, int64_t count) {
  // The inflater reads from source's current position and leaves any bytes after the zlib stream
  // unread.
  TZDecompressionStream unzip(source);
  return QbCopyStream(unzip, dest, count);
}

int64_t QbDecompressStreamFromReader(TQbReader& reader, TStream& dest, int64_t storedSize) {
  // The window limits reads to storedSize; unzip is destroyed before it, and the window then puts
  // the reader back at the entry start.
  TQbReaderStream window(&reader, storedSize);
  TZDecompressionStream unzip(window);
  // Count 0: copies until the inflated stream ends.
  return QbCopyStream(unzip, dest, 0);
}

std::unique_ptr<TStream> QbCreateDecompressionStream(TStream& source) {
  return std::make_unique<TZDecompressionStream>(source);
}

// --- Whole-entry inflater ---------------------------------------------------

namespace {

// The first output buffer: most entries of a setup archive inflate to less.
constexpr std::size_t kFirstInflateOutput = 256 << 10;

}  // namespace

struct TQbEntryInflater::TState {
  // Memory is the byte budget for the input and output buffers together, at least 2.
  explicit TState(int64_t memory) : Memory(static_cast<std::size_t>(std::max<int64_t>(memory, 2))) {
    Decompressor = libdeflate_alloc_decompressor();
    // A failed allocation is reported as out of memory.
    if (!Decompressor) throw EOutOfMemory("Out of memory");
  }
  ~TState() { libdeflate_free_decompressor(Decompressor); }

  // Buffers are only ever replaced by larger ones, uninitialised: they are
  // written before they are read.
  void ReserveInput(std::size_t size) {
    // Example: budget 1 MiB with a 768 KiB output buffer held; input growing to 400 KiB passes the
    // budget, so the output buffer is freed and made again later at the size needed.
    if (InSize >= size) return;
    // The old buffer is freed first, so old and new are never held together.
    In.reset();
    In.reset(new uint8_t[size]);
    InSize = size;
    if (InSize + OutSize > Memory) {
      Out.reset();
      OutSize = 0;
    }
  }
  void ReserveOutput(std::size_t size) {
    if (OutSize >= size) return;
    // Freed first here too, so the peak stays within one buffer of each kind.
    Out.reset();
    Out.reset(new uint8_t[size]);
    OutSize = size;
  }

  libdeflate_decompressor* Decompressor = nullptr;
  std::size_t Memory;
  std::unique_ptr<uint8_t[]> In;
  std::size_t InSize = 0;
  std::unique_ptr<uint8_t[]> Out;
  std::size_t OutSize = 0;
};

// The state, with its libdeflate decompressor, lives as long as the inflater and is reused for
// each entry.
TQbEntryInflater::TQbEntryInflater(int64_t memory) : F(std::make_unique<TState>(memory)) {}

TQbEntryInflater::~TQbEntryInflater() = default;

int64_t TQbEntryInflater::Inflate(TStream& source, int64_t storedSize, TStream& dest) {
  TState& s = *F;
  // The inflated bytes are rarely fewer than the stored ones, so an entry
  // whose stored bytes take half the memory cannot be held whole.
  if (storedSize <= 0 || static_cast<uint64_t>(storedSize) > s.Memory / 2) return QbDecompressStream(source, dest, 0);
  const auto stored = static_cast<std::size_t>(storedSize);
  s.ReserveInput(stored);
  source.ReadBuffer(s.In.get(), storedSize);
  // The most the output buffer may take once the input is held.
  const std::size_t most = s.Memory - s.InSize;
  // Example: 100 KiB stored gives max(OutSize, 400 KiB, 256 KiB), so at least 400 KiB, capped by
  // the room left in the budget.
  std::size_t capacity = std::min(most, std::max({s.OutSize, 4 * stored, kFirstInflateOutput}));
  for (;;) {
    s.ReserveOutput(capacity);
    std::size_t taken = 0;
    std::size_t made = 0;
    // With the count of bytes taken asked for, bytes after the stream's end
    // are allowed and left alone, as zlib leaves them.
    const libdeflate_result result =
        libdeflate_zlib_decompress_ex(s.Decompressor, s.In.get(), stored, s.Out.get(), capacity, &taken, &made);
    // On success the whole inflated entry is written to dest in one call and its size returned.
    if (result == LIBDEFLATE_SUCCESS) {
      if (made > 0) dest.WriteBuffer(s.Out.get(), static_cast<int64_t>(made));
      return static_cast<int64_t>(made);
    }
    // Grows fourfold only when the output was too small and the budget still has room; any other
    // failure, or a full budget, falls through to zlib.
    if (result != LIBDEFLATE_INSUFFICIENT_SPACE || capacity >= most) break;
    capacity = std::min(most, 4 * capacity);
  }
  // Too large to hold, or damaged: zlib inflates it piecewise, or names the damage.
  TBytesStream bytes(s.In.get(), storedSize);
  // zlib either inflates the entry piecewise, needing no whole output buffer, or raises its error
  // for damaged data.
  return QbDecompressStream(bytes, dest, 0);
}

// --- Directory writer --------------------------------------------------------

TQbDirWriter::TQbDirWriter(TQbWriter* writer)
    : FWriter(writer), FNames(QbCreateTStringList()), FBlockPosition(writer->Position()) {
  // Reserves the first directory block at the writer's position; FlushDir later rewrites it in
  // place.
  FWriter->Write(FBlock, QbDirBlockSize);
  FWriter->FlushBuffer();
}

// Errors of Finish are swallowed here, since a destructor must not throw.
TQbDirWriter::~TQbDirWriter() {
  try {
    Finish();
  } catch (...) {
    // See the declaration: Finish reports what goes wrong here.
  }
  // The entry writer and temp stream are released first, so no open handle remains on the temp
  // file when it is deleted.
  FEntryWriter.reset();
  FTempStream.reset();
  if (!FTempName.empty()) DeleteFile(FTempName);
}

void TQbDirWriter::CreateEntry(const std::string& name, bool compress) {
  CreateRawEntry(name, compress);
  // A compressed entry is first written raw into the temp file through its own writer; CloseEntry
  // then deflates it into the archive.
  if (compress) FEntryWriter = std::make_unique<TQbWriter>(&EntryTempFile(FTempStream, FTempName), kFilerBufferSize);
}

void TQbDirWriter::CheckNewEntry(const std::string& name) const {
  // Names must fit the slot and must not already be used, compared without regard to case.
  if (name.size() > static_cast<std::size_t>(QbMaxEntryName)) throw QbError::CreateFmt(QbErrArchiveNameTooLong, 1, {name});
  if (IndexOf(name) >= 0) throw QbError::CreateFmt(QbErrArchiveEntryExists, 1, {name});
  // Positions and sizes are 32-bit: an archive cannot grow beyond 2 GiB.
  if (FWriter->Position() > INT32_MAX - QbDirBlockSize) throw QbError::CreateFmt(QbErrArchiveTooLarge, 1, {name});
}

void TQbDirWriter::CreateRawEntry(const std::string& name, bool compressed) {
  // Closing the previous entry records its size in its slot before the slot index moves on.
  CloseEntry();
  FWriter->FlushBuffer();
  CheckNewEntry(name);
  const int64_t position = FWriter->Position();

  // When the block's last slot is in use, its next field gets the current position, the full block
  // is written back, and a fresh zeroed block is reserved there; the new entry's data then starts
  // after it.
  if (FSlot == QbDirEntryCount - 1) {
    StoreLE32(FBlock + kNextBlock, static_cast<uint32_t>(position));
    FlushDir();
    FBlockPosition = position;
    std::memset(FBlock, 0, sizeof FBlock);
    FSlot = 0;
    FWriter->Write(FBlock, QbDirBlockSize);
  } else {
    ++FSlot;
  }
  ++FCount;
  FChanged = true;

  // The slot in FBlock that the new entry fills.
  uint8_t* slot = FBlock + FSlot * QbDirEntrySize;
  slot[0] = static_cast<uint8_t>(name.size());
  std::memcpy(slot + 1, name.data(), name.size());
  slot[kSlotFlag] = compressed ? 1 : 0;
  // Taken after any new block was written, so the data position points just past the directory
  // bytes.
  StoreLE32(slot + kSlotPosition, static_cast<uint32_t>(FWriter->Position()));
  FNames->Add(name);
  // Names are indexed upper-cased, so lookups ignore case.
  FIndex.emplace(AnsiUpperCase(name), FCount - 1);
  FWriter->FlushBuffer();
  FEntryOpen = true;
}

void TQbDirWriter::CloseEntry() {
  // Does nothing when no entry is open, so repeated calls are harmless.
  if (!FEntryOpen) return;
  FEntryOpen = false;
  if (FEntryWriter) {
    FEntryWriter->FlushBuffer();
    FTempStream->SetPosition(0);
    // Deflates the temp file from its start into the archive at QbEntryLevel; the temp file is
    // then emptied for the next entry.
    QbCompressStreamToWriter(*FTempStream, *FWriter, 0, QbEntryLevel);
    FEntryWriter.reset();
    FTempStream->SetSize(0);
  }
  FWriter->FlushBuffer();
  uint8_t* slot = FBlock + FSlot * QbDirEntrySize;
  // The stored size is everything the writer has put out since the slot's data position.
  const int64_t size = FWriter->Position() - static_cast<int32_t>(LoadLE32(slot + kSlotPosition));
  // Refuses an entry whose end would pass INT32_MAX, as positions and sizes are 32-bit.
  if (size > INT32_MAX - static_cast<int32_t>(LoadLE32(slot + kSlotPosition)))
    throw QbError::CreateFmt(QbErrArchiveTooLarge, 1, {std::string(reinterpret_cast<char*>(slot + 1), slot[0])});
  StoreLE32(slot + kSlotSize, static_cast<uint32_t>(size));
  FChanged = true;
}

int64_t TQbDirWriter::WriteEntry(TStream& source) {
  // Nothing written to the temp file yet: the source is deflated straight into the archive and the
  // temp detour is dropped, so CloseEntry only records the size.
  if (FEntryWriter && FEntryWriter->Position() == 0) {
    FEntryWriter.reset();
    return QbCompressStreamToWriter(source, *FWriter, 0, QbEntryLevel);
  }
  // Otherwise the source is appended to the current writer: the temp file for a compressed entry,
  // the archive for a stored one.
  return QbCopyStreamToWriter(source, *GetWriter(), 0);
}

// Rewrites the current block at its place and returns the writer to where it was, so entries keep
// appending.
void TQbDirWriter::FlushDir() {
  const int64_t position = FWriter->Position();
  FWriter->SetPosition(FBlockPosition);
  FWriter->Write(FBlock, QbDirBlockSize);
  FWriter->FlushBuffer();
  FWriter->SetPosition(position);
}

// Closes any open entry, then writes the directory block back if anything changed.
void TQbDirWriter::Finish() {
  CloseEntry();
  if (FChanged) FlushDir();
}

int32_t TQbDirWriter::IndexOf(const std::string& name) const {
  const auto found = FIndex.find(AnsiUpperCase(name));
  return found == FIndex.end() ? -1 : found->second;
}

// The temp file's writer while a compressed entry is open, else the archive's writer.
TQbWriter* TQbDirWriter::GetWriter() { return FEntryWriter ? FEntryWriter.get() : FWriter; }

// --- Directory reader --------------------------------------------------------

TQbDirReader::TQbDirReader(TQbReader* reader) : FReader(reader), FNames(QbCreateTStringList()) {
  // The chain is walked once from the reader's current position, and the reader returns there at
  // the end.
  const int64_t firstBlock = FReader->Position();
  const int64_t fileSize = FReader->Stream()->Size();
  int64_t position = firstBlock;
  uint8_t block[QbDirBlockSize];
  for (bool more = true; more;) {
    // Every block lies wholly in the file and behind the one before it, so
    // the chain ends after at most (file size / 604) blocks.
    if (position != firstBlock && position + QbDirBlockSize > fileSize)
      Damaged(Format("blok adresáře na pozici %d leží mimo soubor", {position}));
    FReader->SetPosition(position);
    // Slots are parsed in order until one with data position 0 marks the first unused slot and
    // ends the directory.
    FReader->Read(block, QbDirBlockSize);
    for (int32_t slot = 0; slot < QbDirEntryCount; ++slot) {
      TQbDirEntry entry;
      ParseSlot(block + slot * QbDirEntrySize, entry);
      if (entry.DataPosition == 0) {
        more = false;
        break;
      }
      // Rejects names longer than the slot, negative fields, and data reaching past the file end;
      // the sum is taken in 64 bits.
      if (entry.NameLength > QbMaxEntryName || entry.DataPosition < 0 || entry.StoredSize < 0 ||
          entry.DataPosition + static_cast<int64_t>(entry.StoredSize) > fileSize)
        Damaged(Format("položka %d leží mimo soubor", {Count()}));
      FNames->Add(entry.GetName());
      FIndex.emplace(AnsiUpperCase(entry.GetName()), Count());
      FEntries.push_back(entry);
    }
    if (!more) break;
    // Read as signed 32-bit and widened, so a word above INT32_MAX becomes negative and fails the
    // check below.
    const int64_t next = static_cast<int32_t>(LoadLE32(block + kNextBlock));
    if (next == 0) break;
    // Each next block must start past the end of the current one, which keeps the walk finite.
    if (next < position + QbDirBlockSize)
      Damaged(Format("blok adresáře na pozici %d ukazuje zpět na pozici %d", {position, next}));
    position = next;
  }
  // Leaves the reader where it was before the directory was read.
  FReader->SetPosition(firstBlock);
}

TQbDirReader::~TQbDirReader() {
  // Released first, so no open handle remains on the temp file when it is deleted.
  FEntryReader.reset();
  FTempStream.reset();
  if (!FTempName.empty()) DeleteFile(FTempName);
}

void TQbDirReader::LoadEntry(int32_t index) {
  // Raises EListError for an index outside 0 to Count() - 1.
  if (index < 0 || index >= Count()) throw EListError(Format(SListIndexError, {index}));
  FCurrent = index;
}

const TQbDirEntry& TQbDirReader::Entry(int32_t index) const {
  if (index < 0 || index >= Count()) throw EListError(Format(SListIndexError, {index}));
  return FEntries[static_cast<std::size_t>(index)];
}

void TQbDirReader::CurrentEntry(TQbDirEntry& entry) const {
  // With no entries it yields a default entry instead of indexing.
  entry = FEntries.empty() ? TQbDirEntry{} : FEntries[static_cast<std::size_t>(FCurrent)];
}

void TQbDirReader::GetEntry(int32_t index, TQbDirEntry& entry) {
  LoadEntry(index);
  CurrentEntry(entry);
}

// A stored entry is then read from the archive reader at its data position; a compressed one is
// inflated whole into the temp file, GetReader returns a reader over it, and FEntrySize becomes
// the inflated size.
void TQbDirReader::SeekEntry(int32_t index) {
  CloseEntry();
  TQbDirEntry entry;
  GetEntry(index, entry);
  FReader->SetPosition(entry.DataPosition);
  FEntrySize = entry.StoredSize;
  if (entry.Compressed) {
    EntryTempFile(FTempStream, FTempName).SetSize(0);
    {
      // The window's scope ends before the temp file is rewound, putting the archive reader back
      // at the entry start.
      TQbReaderStream window(FReader, entry.StoredSize);
      FEntrySize = Inflater().Inflate(window, entry.StoredSize, *FTempStream);
    }
    FTempStream->SetPosition(0);
    FEntryReader = std::make_unique<TQbReader>(FTempStream.get(), kFilerBufferSize);
  }
  FEntryOpen = true;
}

void TQbDirReader::CloseEntry() {
  if (!FEntryOpen) return;
  FEntryOpen = false;
  FEntryReader.reset();
  // Empties the temp file but keeps it for the next compressed entry.
  if (FTempStream) FTempStream->SetSize(0);
}

int64_t TQbDirReader::CopyEntry(int32_t index, TStream& dest) {
  CloseEntry();
  TQbDirEntry entry;
  GetEntry(index, entry);
  FReader->SetPosition(entry.DataPosition);
  if (entry.Compressed) {
    TQbReaderStream window(FReader, entry.StoredSize);
    return Inflater().Inflate(window, entry.StoredSize, dest);
  }
  // An empty stored entry copies nothing, which also keeps QbCopyStreamFromReader from refusing a
  // zero count.
  return entry.StoredSize > 0 ? QbCopyStreamFromReader(*FReader, dest, entry.StoredSize) : 0;
}

TQbEntryInflater& TQbDirReader::Inflater() {
  // Made on first need with its default budget and kept for later entries.
  if (!FInflater) FInflater = std::make_unique<TQbEntryInflater>();
  return *FInflater;
}

int32_t TQbDirReader::IndexOf(const std::string& name) const {
  const auto found = FIndex.find(AnsiUpperCase(name));
  return found == FIndex.end() ? -1 : found->second;
}

TQbReader* TQbDirReader::GetReader() { return FEntryReader ? FEntryReader.get() : FReader; }

// --- Single-file operations --------------------------------------------------

namespace {

// Stored names separate folders with a backslash.
std::string StoredForm(std::string path) {
  // Replaces every forward slash with a backslash.
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

}  // namespace

// Turns a stored name into a relative path with forward slashes. Example: 'DOCS\\X.TXT' gives
// 'DOCS/X.TXT', while 'A\\..\\B' becomes 'A/../B' and is refused.
std::string QbEntryLocalPath(const std::string& name) {
  std::string path = name;
  std::replace(path.begin(), path.end(), '\\', '/');
  // Refuses empty names, absolute paths, drive letters and embedded NULs.
  bool unsafe = path.empty() || path.front() == '/' || path.find('\0') != std::string::npos ||
                (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])));
  // Each pass takes one segment up to the next slash; start <= size lets a trailing empty segment
  // be checked too.
  for (std::size_t start = 0; !unsafe && start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) unsafe = true;
    start = end + 1;
  }
  if (unsafe) throw QbError::CreateFmt(QbErrArchiveEntryOutside, 1, {name});
  return path;
}

void QbCheckFileNotStored(const TQbDirWriter& dirWriter, const std::string& fileName) {
  // The name is looked up with backslashes; IndexOf ignores case.
  if (dirWriter.IndexOf(StoredForm(fileName)) >= 0) throw QbError::CreateFmt(QbErrArchiveFileExists, 1, {fileName});
}

std::string QbStoredName(const std::string& fileName, const std::string& storedName) {
  // Stored names are upper-case with backslashes, and without a stored name only the file's own
  // name is kept. Example: stored name 'docs/read.me' gives 'DOCS\\READ.ME'.
  return AnsiUpperCase(StoredForm(storedName.empty() ? ExtractFileName(fileName) : storedName));
}

void QbAddFileToArchive(TQbDirWriter& dirWriter, const std::string& fileName, const std::string& storedName,
                        bool compress) {
  QbCheckFileNotStored(dirWriter, fileName);
  // Opened before the entry is made, so a file that cannot be opened leaves no entry behind.
  TFileStream source(fileName, fmOpenRead | fmShareDenyWrite);
  dirWriter.CreateEntry(QbStoredName(fileName, storedName), compress);
  dirWriter.WriteEntry(source);
  dirWriter.CloseEntry();
}

void QbExtractFileFromArchive(TQbDirReader& dirReader, const std::string& name, const std::string& folder) {
  // Unknown names raise the file-missing error before anything is created.
  const int32_t index = dirReader.IndexOf(name);
  if (index < 0) throw QbError::CreateFmt(QbErrArchiveFileMissing, 1, {name});
  // Names that would leave the target folder are refused before any folder is created.
  const std::string local = QbEntryLocalPath(name);
  const std::size_t slash = local.rfind('/');
  const std::string subfolder = slash == std::string::npos ? std::string() : local.substr(0, slash);
  // The folder the file lands in, used in the error text if its subfolders cannot be opened.
  const std::string targetFolder = QbCorrectPath(folder) + (subfolder.empty() ? "" : subfolder + "/");
  // Creates the target folder itself when it is missing.
  if (!folder.empty() && !DirectoryExists(folder) && !QbCreateDir(QbCorrectPath(folder)))
    throw QbError::CreateFmt(QbErrCreateFolder, 1, {QbDelPathDelimiter(QbCorrectPath(folder))});
  // The folders below the target are walked without following links: a link
  // met there (planted in a shared temporary folder, or swapped in while the
  // archive is unpacked) could lead anywhere, so the entry is refused as one
  // that climbs out with "..".
  const TFolderHandle base(folder.empty() ? "." : folder);
  TFolderHandle parent;
  switch (OpenSubfolder(base, subfolder, true, parent)) {
    case TSubfolderResult::Opened: break;
    case TSubfolderResult::SymbolicLink: throw QbError::CreateFmt(QbErrArchiveEntryOutside, 1, {name});
    case TSubfolderResult::Failed:
      throw QbError::CreateFmt(QbErrCreateFolder, 1, {QbDelPathDelimiter(targetFolder)});
  }

  // The copy goes into TAtomicFile's handle, and Commit after it makes the file appear under its
  // name; an exception before then never reaches Commit.
  TAtomicFile file(parent, local.substr(slash + 1), TAtomicSync::Unsynced);
  {
    // This scope flushes and closes the stream objects before Commit.
    THandleStream stream(file.Handle());
    TQbBufferedOutput out(stream);
    dirReader.CopyEntry(index, out);
    out.Flush();
  }
  file.Commit();
}

// The archive's path with the name resolved and expanded; the filer compares candidate files
// against it.
std::string QbArchivePath(const std::string& fileName) { return ResolveLinks(ExpandFileName(ResolvePath(fileName))); }

void QbCopyArchive(TQbDirReader& dirReader, TQbDirWriter& dirWriter, bool compressAll) {
  // Compressed entries are inflated by SeekEntry and deflated again on writing; compressAll also
  // compresses entries that were stored.
  for (int32_t i = 0; i < dirReader.Count(); ++i) {
    dirReader.SeekEntry(i);
    TQbDirEntry entry;
    dirReader.CurrentEntry(entry);
    // Reads the entry through whichever reader SeekEntry set up, limited to its size.
    TQbReaderStream window(dirReader.GetReader(), dirReader.EntrySize());
    dirWriter.CreateEntry(entry.GetName(), compressAll || entry.Compressed != 0);
    dirWriter.WriteEntry(window);
  }
}

// --- Archive filer -------------------------------------------------------------

TQbArchiveFiler::TQbArchiveFiler(const std::string& fileName, uint32_t mode)
    : FFileName(fileName), FMode(mode == fmCreate ? fmOpenReadWrite | fmShareExclusive : mode),
      FUncaught(std::uncaught_exceptions()) {
  // A filer that may write makes a missing archive only by completing its
  // writing, so that a failure or a killed program never leaves an empty or
  // partial one behind; one that only reads makes it empty, as ever.
  const bool exists = FileExists(fileName);
  // The access part of the mode: read only, write only or read-write.
  const bool reads = (FMode & 3) == fmOpenRead;
  // A read-only filer makes a missing archive as an empty file, closing the temporary stream at
  // once.
  if (!exists && reads) TFileStream(fileName, fmCreate);
  // A missing archive opened for writing gets no stream yet; it comes into being only when writing
  // is committed.
  if (exists || reads) FStream = std::make_unique<TFileStream>(fileName, FMode);
  FPath = QbArchivePath(fileName);
  FIterator = std::make_unique<TFileIterator>();
  // The iterator is owned by the filer, so these callbacks do not outlive this.
  FIterator->OnAddFile = [this](TObject* sender, const std::string& name, const TFileInfo& info) {
    DoAddFile(sender, name, info);
  };
  FIterator->OnAddFileQuery = [this](TObject* sender, const std::string& name, const TFileInfo& info, bool& canAdd) {
    DoAddFileQuery(sender, name, info, canAdd);
  };
}

TQbArchiveFiler::~TQbArchiveFiler() {
  if (FWriter) {
    // Leaving through an exception keeps the old archive; otherwise the
    // writing is completed as when the filer is closed.
    if (std::uncaught_exceptions() > FUncaught) {
      DiscardWriting();
    } else {
      try {
        FinishWriting();
      } catch (...) {
        DiscardWriting();
      }
    }
  }
  // The reader side is released in every case.
  FreeReading();
}

void TQbArchiveFiler::FreeReading() {
  FDirReader.reset();
  FReader.reset();
}

void TQbArchiveFiler::OpenRead() {
  // Already open: nothing to do.
  if (FReader) return;
  // Pending writing is committed first, so reads see the new archive.
  if (FWriter) FinishWriting();
  TFileStream& archive = Archive();
  archive.SetPosition(0);
  FReader = std::make_unique<TQbReader>(&archive, kFilerBufferSize);
  try {
    // A damaged directory leaves neither reader behind, so a later call tries afresh.
    FDirReader = std::make_unique<TQbDirReader>(FReader.get());
  } catch (...) {
    FReader.reset();
    throw;
  }
}

void TQbArchiveFiler::OpenWrite() {
  if (FWriter) return;
  // A read-only filer raises EWriteError.
  if ((FMode & 3) == fmOpenRead) throw EWriteError(SWriteError);
  // The old entries are read from the archive as it is while the new archive
  // grows beside it; a missing archive has none.
  if ((FStream || FileExists(FPath)) && Archive().Size() > 0) OpenRead();
  FNewFile = std::make_unique<TAtomicFile>(FPath);
  try {
    FNewStream = std::make_unique<TFileStream>(FNewFile->TempName(), fmOpenReadWrite | fmShareExclusive);
    FWriter = std::make_unique<TQbWriter>(FNewStream.get(), kFilerBufferSize);
    FDirWriter = std::make_unique<TQbDirWriter>(FWriter.get());
    // With more than one thread the old entries are copied through the multi-threaded compressor.
    if (FDirReader && FThreads > 1) {
      TQbEntryCompressor copier(*FDirWriter, FThreads);
      copier.CopyArchive(*FDirReader, false);
      copier.Finish();
    } else if (FDirReader) {
      QbCopyArchive(*FDirReader, *FDirWriter, false);
    }
  } catch (...) {
    // A failure while copying drops the new archive and keeps the old one.
    DiscardWriting();
    throw;
  }
  // The old archive's reader is released once its entries are copied; the next read reopens the
  // archive.
  FreeReading();
}

// Any failure drops the new archive and rethrows, so the old one is kept.
void TQbArchiveFiler::FinishWriting() {
  try {
    FDirWriter->Finish();
    FWriter->FlushBuffer();
    FDirWriter.reset();
    FWriter.reset();
    FNewStream.reset();
    // The new archive takes the archive's name only after all its bytes are written.
    FNewFile->Commit();
    FNewFile.reset();
  } catch (...) {
    DiscardWriting();
    throw;
  }
  // The name now stands for the new archive, opened when it is next needed:
  // nothing after the rename may fail, or a write that is done would be
  // reported as failed.
  FStream.reset();
}

TFileStream& TQbArchiveFiler::Archive() {
  // Opened on demand, including after FinishWriting released the old stream.
  if (!FStream) FStream = std::make_unique<TFileStream>(FPath, FMode);
  return *FStream;
}

// Releases the writing side without committing, so the new archive does not replace the old one.
void TQbArchiveFiler::DiscardWriting() {
  FDirWriter.reset();
  FWriter.reset();
  FNewStream.reset();
  FNewFile.reset();
}

void TQbArchiveFiler::Close() {
  // Commits pending writing before the reader side is released.
  if (FWriter) FinishWriting();
  FreeReading();
}

TQbDirReader& TQbArchiveFiler::GetDirReader() {
  OpenRead();
  return *FDirReader;
}

TQbDirWriter& TQbArchiveFiler::GetDirWriter() {
  OpenWrite();
  return *FDirWriter;
}

const TStringList& TQbArchiveFiler::GetFilenames() {
  // While writing, names come from the writer, which already holds the copied old entries.
  if (FDirWriter) return FDirWriter->Names();
  return GetDirReader().Names();
}

void TQbArchiveFiler::AddFile(const std::string& fileName, const std::string& storedName, bool compress) {
  QbAddFileToArchive(GetDirWriter(), fileName, storedName, compress);
}

void TQbArchiveFiler::AddFolder(const std::string& folder, const std::string& mask, bool recurse) {
  // The stored name is the path below the folder, however it was given.
  FRootFolder = QbDelPathDelimiter(folder);
  // The mask is applied to each file's own name by DoAddFileQuery.
  FFileMask = mask;
  FIterator->SetRootFolder(FRootFolder);
  // fiDetails is left out, so the iterator does not fill file details.
  TFileIteratorOptions options{fiPath};
  if (recurse) options.Include(fiRecurseFolders);
  FIterator->SetOptions(options);
  // Tells DoAddFile that a folder scan is running, so it may hand files to the threaded
  // compressor.
  FScanning = true;
  try {
    FIterator->Execute();
    // Files queued for worker threads are finished before the scan counts as done.
    if (FCompressor) FCompressor->Finish();
  } catch (...) {
    FScanning = false;
    FCompressor.reset();
    throw;
  }
  FScanning = false;
  FCompressor.reset();
}

// Thread counts below 1 are taken as 1.
void TQbArchiveFiler::SetThreads(int32_t count) { FThreads = std::max(count, 1); }

void TQbArchiveFiler::AddFiles(const std::vector<TQbFileToAdd>& files, const std::function<void(std::size_t)>& onAdded) {
  // One thread: each file is added in turn, with onAdded told its index.
  if (FThreads <= 1) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      AddFile(files[i].FileName, files[i].StoredName, files[i].Compress);
      if (onAdded) onAdded(i);
    }
    return;
  }
  // Several threads: the compressor takes all files and calls onAdded as each entry is written.
  TQbEntryCompressor compressor(GetDirWriter(), FThreads);
  compressor.OnEntryWritten = onAdded;
  for (const TQbFileToAdd& file : files) compressor.AddFile(file.FileName, file.StoredName, file.Compress);
  compressor.Finish();
}

void TQbArchiveFiler::ExtractFiles(const std::vector<std::string>& names, const std::string& folder,
                                   const TQbExtractResult& onResult) {
  QbExtractFilesFromArchive(GetDirReader(), names, folder, FThreads, onResult);
}

void TQbArchiveFiler::DoAddFileQuery(TObject*, const std::string& fileName, const TFileInfo&, bool& canAdd) {
  // Only files whose own name matches the mask are taken.
  canAdd = MatchesMask(ExtractFileName(fileName), FFileMask);
  // The archive never takes itself in, nor the new archive growing beside it.
  if (canAdd) {
    const std::string full = ExpandFileName(fileName);
    canAdd = full != FPath && !(FNewFile && full == FNewFile->TempName());
  }
}

void TQbArchiveFiler::DoAddFile(TObject*, const std::string& fileName, const TFileInfo&) {
  // Drops the root folder and its separator. Example: root 'C:/Data' and file 'C:/Data/sub/a.txt'
  // give 'sub/a.txt', which AddFile stores as 'SUB\\A.TXT'.
  const std::string stored = fileName.substr(FRootFolder.size() + 1);
  // The archive is opened for writing by the first file found, as AddFile does.
  if (FScanning && FThreads > 1 && !FCompressor)
    FCompressor = std::make_unique<TQbEntryCompressor>(GetDirWriter(), FThreads);
  // Every file found in a folder is stored compressed.
  if (FCompressor) FCompressor->AddFile(fileName, stored, true);
  else AddFile(fileName, stored, true);
}

void TQbArchiveFiler::ExtractFile(const std::string& name, const std::string& folder) {
  bool canExtract = true;
  // The handler may veto the file by clearing canExtract.
  if (OnExtractFile) OnExtractFile(this, name, canExtract);
  if (canExtract) QbExtractFileFromArchive(GetDirReader(), name, folder);
}

void TQbArchiveFiler::ExtractAllFiles(const std::string& folder) {
  const TStringList& names = GetDirReader().Names();
  std::vector<std::string> list;
  list.reserve(static_cast<std::size_t>(names.Count()));
  for (int i = 0; i < names.Count(); ++i) list.push_back(names[i]);
  // The threaded path does not call OnExtractFile, so it is taken only when no handler is set.
  if (FThreads > 1 && !OnExtractFile) {
    ExtractFiles(list, folder);
    return;
  }
  for (const std::string& name : list) ExtractFile(name, folder);
}
