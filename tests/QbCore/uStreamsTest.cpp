/*
 * Checks stream helpers: chunked copying between streams, copies through buffered TQbReader and
 * TQbWriter, zlib compression at each level, decompression errors carrying zlib's own text,
 * TQbEntryInflater under different memory limits, and reader and writer windows. TRecordingStream
 * logs each requested size, which shows how the copy grows its chunks. Compressed output is read
 * back with zlib's own uncompress as well as with QbDecompressStream.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "uError.h"
#include "uStreams.h"

namespace {

// Records the size of every read request.
class TRecordingStream : public TStringStream {
public:
  using TStringStream::TStringStream;
  int32_t Read(void* buffer, int32_t count) override {
    // The size is logged before reading, so requests that return short or nothing still appear.
    Requests.push_back(count);
    return TStringStream::Read(buffer, count);
  }
  std::vector<int32_t> Requests;
};

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  // Bytes vary with position; the i / 251 term shifts the pattern so it does not repeat every 256
  // bytes.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

TEST(uStreamsTest, ChunkedCopyGrowsFourfold) {
  const struct {
    std::size_t Size;
    int64_t Count;
    std::vector<int32_t> Requests;
    int64_t Total;
  } cases[] = {
      {0, 0, {256}, 0},
      {300, 0, {256, 1024}, 300},
      {5000, 1000, {256, 744}, 1000},
      {256, 0, {256, 1024}, 256},
      {200000, 0, {256, 1024, 4096, 16384, 65536, 65536, 65536}, 200000},
      {200000, 100000, {256, 1024, 4096, 16384, 65536, 100000 - 256 - 1024 - 4096 - 16384 - 65536}, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    TRecordingStream source(Pattern(c.Size));
    TStringStream dest;
    EXPECT_EQ(QbCopyStream(source, dest, c.Count), c.Total);
    EXPECT_EQ(source.Requests, c.Requests);
    EXPECT_EQ(dest.DataString(), Pattern(c.Size).substr(0, static_cast<std::size_t>(c.Total)));
  }
}

TEST(uStreamsTest, CopyFromReaderIsExact) {
  TStringStream source(Pattern(3000));
  TQbReader reader(&source, 1024);
  TStringStream dest;
  // A reader copy needs an exact count, so 0 is refused before any read.
  EXPECT_EQ(testutil::QbErrorCode([&] { QbCopyStreamFromReader(reader, dest, 0); }), 7704);
  EXPECT_EQ(source.Position(), 0);  // nothing was read
  EXPECT_EQ(QbCopyStreamFromReader(reader, dest, 2000), 2000);
  EXPECT_EQ(dest.DataString(), Pattern(2000));
  // Only 1000 bytes remain, so asking 1001 is a read error rather than a short copy.
  EXPECT_THROW(QbCopyStreamFromReader(reader, dest, 1001), EReadError);
}

TEST(uStreamsTest, CopyToWriter) {
  TStringStream source(Pattern(70000));
  TStringStream dest;
  {
    TQbWriter writer(&dest, 1024);
    // Count 0 copies the whole source; dest is checked only after the writer is destroyed at the
    // block's end.
    EXPECT_EQ(QbCopyStreamToWriter(source, writer, 0), 70000);
  }
  EXPECT_EQ(dest.DataString(), Pattern(70000));
}

TEST(uStreamsTest, CompressionLevels) {
  const struct {
    int32_t Level;
    int32_t Converted;
    int Header2;  // second byte of the zlib header tells the level class
  } cases[] = {{-2, 0, 0x01}, {0, 0, 0x01}, {1, 1, 0x01}, {2, 2, 0x9C}, {3, 3, 0xDA}, {7, 1, 0x01}};
  const std::string text = Pattern(100000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Level);
    EXPECT_EQ(ConvertZCompressionLevel(c.Level), c.Converted);
    TStringStream source(text), packed;
    EXPECT_EQ(QbCompressStream(source, packed, 0, c.Level), 100000);
    ASSERT_GE(packed.Size(), 2);
    EXPECT_EQ(static_cast<uint8_t>(packed.DataString()[0]), 0x78);
    EXPECT_EQ(static_cast<uint8_t>(packed.DataString()[1]), c.Header2);
    if (c.Converted == 0) {
      // Level 0 does not shrink the data, so the output is larger than the input.
      EXPECT_GT(packed.Size(), 100000);
    }
    // An independent inflate reads it back.
    std::string unpacked(100000, '\0');
    uLongf length = unpacked.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(unpacked.data()), &length,
                         reinterpret_cast<const Bytef*>(packed.DataString().data()), packed.DataString().size()),
              Z_OK);
    EXPECT_EQ(unpacked, text);
    // Compressing left packed at its end, so it is rewound before reading back.
    packed.SetPosition(0);
    TStringStream back;
    EXPECT_EQ(QbDecompressStream(packed, back, 0), 100000);
    EXPECT_EQ(back.DataString(), text);
  }
}

TEST(uStreamsTest, DamagedCompressedDataGivesZlibsText) {
  TStringStream source(Pattern(50000)), packed;
  QbCompressStream(source, packed, 0, 3);
  std::string damaged = packed.DataString();
  // Flips bits in two middle bytes of the compressed stream.
  damaged[damaged.size() / 2] ^= 0x55;
  damaged[damaged.size() / 2 + 1] ^= 0x55;
  const struct {
    const char* Name;
    std::string Bytes;
    const char* Text;
  } cases[] = {
      {"flipped bits", damaged, "data error"},
      {"bad checksum", packed.DataString().substr(0, packed.DataString().size() - 1) + "\x01", "data error"},
      {"cut short", packed.DataString().substr(0, packed.DataString().size() / 2), "buffer error"},
      {"not zlib", "hello world", "data error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TStringStream in(c.Bytes), out;
    try {
      QbDecompressStream(in, out, 0);
      FAIL() << "no error";
    } catch (const EDecompressionError& e) {
      EXPECT_STREQ(e.what(), c.Text);
    }
  }
}

TEST(uStreamsTest, BytesAfterTheZlibStreamAreNotDecoded) {
  TStringStream source("abc"), packed;
  QbCompressStream(source, packed, 0, 3);
  TStringStream in(packed.DataString() + "garbage"), out;
  // Decoding stops at the end of the zlib stream and returns only its 3 bytes.
  EXPECT_EQ(QbDecompressStream(in, out, 0), 3);
  EXPECT_EQ(out.DataString(), "abc");
}

// Whole entries inflated in memory give what zlib's stream gives, whatever
// the memory allows: held whole, grown into, or streamed by zlib when too
// large. One inflater takes the entries one after another.
TEST(uStreamsTest, EntryInflaterGivesZlibsBytesWhateverItsMemory) {
  std::string noise(200000, '\0');
  uint32_t seed = 7;
  // A linear congruential sequence's top byte gives data that hardly compresses.
  for (char& c : noise) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  const std::string entries[] = {"abc", Pattern(1000), Pattern(600000), std::string(3 << 20, '\0'), noise, "z"};
  // The limits range from 64 bytes, far below every entry, to the default.
  for (const int64_t memory : {int64_t{64}, int64_t{1} << 20, TQbEntryInflater::DefaultMemory}) {
    SCOPED_TRACE("memory " + std::to_string(memory));
    TQbEntryInflater inflater(memory);
    for (const std::string& entry : entries) {
      SCOPED_TRACE("entry of " + std::to_string(entry.size()) + " bytes");
      TStringStream source(entry), packed;
      QbCompressStream(source, packed, 0, 3);
      // Bytes after the stream's end are left alone.
      TStringStream in(packed.DataString() + "trailing"), out;
      // Inflate is given the whole stream size, trailing bytes included, and returns the inflated
      // size.
      EXPECT_EQ(inflater.Inflate(in, in.Size(), out), static_cast<int64_t>(entry.size()));
      EXPECT_TRUE(out.DataString() == entry);
    }
  }
}

TEST(uStreamsTest, EntryInflaterNamesDamageAsZlibDoes) {
  TStringStream source(Pattern(50000)), packed;
  QbCompressStream(source, packed, 0, 3);
  const std::string good = packed.DataString();
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x55;
  const struct {
    const char* Name;
    std::string Bytes;
    const char* Text;
  } cases[] = {
      {"flipped bits", flipped, "data error"},
      {"bad checksum", good.substr(0, good.size() - 1) + "\x01", "data error"},
      {"cut short", good.substr(0, good.size() / 2), "buffer error"},
      {"not zlib", "hello world", "data error"},
      {"nothing", "", "buffer error"},
  };
  // One inflater is reused after each failure, so an error must not spoil the next entry.
  TQbEntryInflater inflater;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TStringStream in(c.Bytes), out;
    try {
      inflater.Inflate(in, in.Size(), out);
      FAIL() << "no error";
    } catch (const EDecompressionError& e) {
      EXPECT_STREQ(e.what(), c.Text);
    }
  }
}

TEST(uStreamsTest, ReaderStreamIsAWindow) {
  TStringStream source("0123456789");
  TQbReader reader(&source, 4);
  // A 4-byte reader buffer, positioned at 2, so the window starts mid-source.
  reader.SetPosition(2);
  {
    TQbReaderStream window(&reader, 5);
    char buf[10] = {};
    // Reads stop at the window's 5 bytes and then return 0.
    EXPECT_EQ(window.Read(buf, 10), 5);
    EXPECT_EQ(std::string(buf, 5), "23456");
    EXPECT_EQ(window.Read(buf, 10), 0);
    // Positions count from the window's start, so 1 is source byte 3; reading two bytes reaches 3,
    // and one more gives 4.
    EXPECT_EQ(window.Seek(1, soBeginning), 1);
    EXPECT_EQ(window.Read(buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "34");
    EXPECT_EQ(window.Seek(1, soCurrent), 4);
    // The window is read-only.
    EXPECT_EQ(testutil::QbErrorCode([&] { window.Write("x", 1); }), 7702);
  }
  // Destroying the window puts the reader and the source back where the window began.
  EXPECT_EQ(reader.Position(), 2);
  EXPECT_EQ(source.Position(), 2);
}

TEST(uStreamsTest, WriterStreamAppends) {
  TStringStream dest;
  TQbWriter writer(&dest, 1024);
  writer.Write("head", 4);
  {
    TQbWriterStream out(&writer);
    EXPECT_EQ(out.Write("body", 4), 4);
    // Each write reaches dest at once, after what the writer already held.
    EXPECT_EQ(dest.DataString(), "headbody");  // each write is flushed
    // The position counts only this stream's bytes, 4, not the 8 in dest.
    EXPECT_EQ(out.Seek(0, soCurrent), 4);
    char c;
    // The writer stream cannot be read.
    EXPECT_EQ(testutil::QbErrorCode([&] { out.Read(&c, 1); }), 7703);
  }
}

}  // namespace
