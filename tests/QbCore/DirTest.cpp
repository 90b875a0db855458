/*
 * Checks the archive directory format written by TQbDirWriter and read back by TQbDirReader. A
 * directory block is 604 bytes: ten 60-byte slots and a 4-byte next-block position at offset 600,
 * which is zero in the last block. Each slot holds a name length byte, 50 name bytes, a
 * compression flag at 51, the stored size at 52 and the data position at 56, both little-endian
 * int32. A block is written where the next entry's data would start, so blocks and entry data
 * interleave. The tests build archives in memory, patch single fields with PutInt32 to fake
 * damage, and expect the reader's constructor to refuse them with 7707.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "TestUtil.h"
#include "uError.h"
#include "uStreams.h"

using namespace platform;

using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::WriteFile;

namespace {

// Reads four bytes at the offset as a little-endian signed 32-bit value, the byte order of every
// size and position field here; for example, bytes 5C 02 00 00 give 604.
int32_t Int32At(const std::string& s, std::size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return static_cast<int32_t>(v);
}

// Overwrites four bytes in place with the little-endian form of value; it indexes rather than
// appends, so s must already reach at + 4.
void PutInt32(std::string& s, std::size_t at, int32_t value) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF);
}

// Writes entries named E0, E1, ... with content "data<i>" (or empty when
// the flag says so) and returns the archive's bytes.
std::string BuildArchive(int count, bool compress = false, bool empty = false) {
  TStringStream stream;
  {
    // The writer lives in its own scope so that its destruction flushes the buffered bytes into
    // the stream before DataString is taken.
    TQbWriter writer(&stream, 1024);
    TQbDirWriter dir(&writer);
    for (int i = 0; i < count; ++i) {
      dir.CreateEntry("E" + std::to_string(i), compress);
      if (!empty) {
        const std::string data = "data" + std::to_string(i);
        dir.GetWriter()->Write(data.data(), static_cast<int64_t>(data.size()));
      }
    }
    dir.Finish();
  }
  return stream.DataString();
}

// Sizes the buffer from EntrySize and reads through GetReader, which gives unpacked bytes for
// compressed entries, then closes the entry before another is opened.
std::string ReadEntry(TQbDirReader& dir, int index) {
  dir.SeekEntry(index);
  std::string data(static_cast<std::size_t>(dir.EntrySize()), '\0');
  dir.GetReader()->Read(data.data(), dir.EntrySize());
  dir.CloseEntry();
  return data;
}

// With no entries the archive is one block of empty slots and a zero next-block position: 10 × 60
// + 4 = 604 bytes.
TEST(DirTest, EmptyArchiveIs604ZeroBytes) {
  EXPECT_EQ(BuildArchive(0), std::string(604, '\0'));
}

TEST(DirTest, SlotLayout) {
  TStringStream stream;
  {
    TQbWriter writer(&stream, 1024);
    TQbDirWriter dir(&writer);
    dir.CreateEntry("SUB\\A.DLL", false);
    dir.GetWriter()->Write("hello", 5);
    dir.Finish();
  }
  const std::string s = stream.DataString();
  // 604 bytes of directory plus the 5 data bytes of the only entry.
  ASSERT_EQ(s.size(), 609u);
  EXPECT_EQ(s[0], 9);
  EXPECT_EQ(s.substr(1, 9), "SUB\\A.DLL");
  // The name field is fixed at 50 bytes, so the 41 bytes after the 9-character name stay zero.
  EXPECT_EQ(s.substr(10, 41), std::string(41, '\0'));
  EXPECT_EQ(s[51], 0);
  EXPECT_EQ(Int32At(s, 52), 5);
  // The first entry's data starts directly after the 604-byte block.
  EXPECT_EQ(Int32At(s, 56), 604);
  // The nine unused slots (9 × 60 = 540 bytes) and the next-block position (4 bytes) are all zero,
  // which makes 544.
  EXPECT_EQ(s.substr(60, 544), std::string(544, '\0'));
  EXPECT_EQ(s.substr(604), "hello");
}

TEST(DirTest, TheEleventhEntryStartsASecondBlock) {
  const std::string ten = BuildArchive(10);
  // Ten entries fill the first block exactly, so no second block is chained yet.
  EXPECT_EQ(Int32At(ten, 600), 0);
  const std::string eleven = BuildArchive(11);
  // Data of entries 0-9: "data0".."data9", 5 bytes each, after the first block.
  const int32_t second = 604 + 50;
  EXPECT_EQ(Int32At(eleven, 600), second);
  // Slot 9's data follows entries 0 to 8, which took 9 × 5 = 45 bytes after the block.
  EXPECT_EQ(Int32At(eleven, 9 * 60 + 56), 604 + 45);
  EXPECT_EQ(eleven[second], 3);
  EXPECT_EQ(eleven.substr(second + 1, 3), "E10");
  // The second block's first entry has its data directly after that block, at second + 604.
  EXPECT_EQ(Int32At(eleven, second + 56), second + 604);
  EXPECT_EQ(Int32At(eleven, second + 600), 0);
  EXPECT_EQ(eleven.substr(second + 604), "data10");

  // Counts sit on both sides of each 10-slot boundary, and odd counts are compressed, so both
  // storage forms cross blocks.
  for (int count : {0, 1, 9, 10, 11, 20, 21, 35}) {
    SCOPED_TRACE(count);
    TStringStream in(BuildArchive(count, count % 2 == 1));
    TQbReader reader(&in, 1024);
    TQbDirReader dir(&reader);
    // The constructor walks the whole block chain, yet it leaves the reader position back at 0.
    EXPECT_EQ(reader.Position(), 0);
    ASSERT_EQ(dir.Count(), count);
    // Entries are read in reverse, so SeekEntry has to move backwards across blocks as well as
    // forwards.
    for (int i = count - 1; i >= 0; --i) {
      EXPECT_EQ(dir.Names()[i], "E" + std::to_string(i));
      EXPECT_EQ(ReadEntry(dir, i), "data" + std::to_string(i));
    }
  }
}

TEST(DirTest, NameRules) {
  TStringStream stream;
  TQbWriter writer(&stream, 1024);
  TQbDirWriter dir(&writer);
  dir.CreateEntry(std::string(50, 'N'), false);
  // This is the position after the first accepted entry; the later creations below, accepted or
  // refused, leave it unchanged.
  const int64_t size = writer.Position();
  // A name longer than the 50-byte field is refused with 7706.
  EXPECT_EQ(testutil::QbErrorCode([&] { dir.CreateEntry(std::string(51, 'N'), false); }), 7706);
  dir.CreateEntry("README.TXT", false);
  // Names compare without regard to case, so this duplicate gets 7708.
  EXPECT_EQ(testutil::QbErrorCode([&] { dir.CreateEntry("readme.txt", false); }), 7708);
  // Case folding covers non-ASCII letters too: the first name is accepted, which the count of 3
  // confirms, and the second collides with it.
  EXPECT_EQ(testutil::QbErrorCode([&] { dir.CreateEntry("čTENÍ", false); dir.CreateEntry("Čtení", false); }), 7708);
  EXPECT_EQ(dir.Count(), 3);
  EXPECT_EQ(writer.Position(), size);  // refused names wrote nothing
}

TEST(DirTest, EmptyEntriesShareTheNextPosition) {
  const std::string s = BuildArchive(11, false, true);
  // Empty entries write no data, so every slot points at 604, where the next data would go.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Int32At(s, i * 60 + 56), 604);
  EXPECT_EQ(Int32At(s, 9 * 60 + 56), 604);
  EXPECT_EQ(Int32At(s, 600), 604);  // the second block follows directly
  TStringStream in(s);
  TQbReader reader(&in, 1024);
  TQbDirReader dir(&reader);
  EXPECT_EQ(dir.Count(), 11);
  dir.SeekEntry(10);
  // The eleventh entry sits in the second block and still reads as zero-length.
  EXPECT_EQ(dir.EntrySize(), 0);
}

TEST(DirTest, CompressedEntriesAreZlibAtLevel9) {
  const std::string content(10000, 'z');
  TStringStream stream;
  {
    TQbWriter writer(&stream, 1024);
    TQbDirWriter dir(&writer);
    dir.CreateEntry("Z", true);
    dir.GetWriter()->Write(content.data(), static_cast<int64_t>(content.size()));
    dir.CreateEntry("PLAIN", false);
    dir.GetWriter()->Write("p", 1);
  }
  // The writers went out of scope without Finish, yet both entries read back below, so destroying
  // the directory writer completes the archive.
  const std::string s = stream.DataString();
  EXPECT_EQ(s[51], 1);
  // For a compressed entry the size field holds the stored byte count, not the 10000 original
  // bytes.
  const int32_t stored = Int32At(s, 52);
  // 0x78 0xDA is the zlib stream header for the best compression level, 9.
  EXPECT_EQ(static_cast<uint8_t>(s[604]), 0x78);
  EXPECT_EQ(static_cast<uint8_t>(s[605]), 0xDA);
  std::string unpacked(content.size(), '\0');
  uLongf length = unpacked.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(unpacked.data()), &length,
                       reinterpret_cast<const Bytef*>(s.data() + 604), static_cast<uLong>(stored)),
            Z_OK);
  EXPECT_EQ(unpacked, content);
  // The next entry follows the compressed bytes, so its position is set by the stored size, not
  // the original size.
  EXPECT_EQ(Int32At(s, 60 + 56), 604 + stored);

  TStringStream in(s);
  TQbReader reader(&in, 1024);
  TQbDirReader dir(&reader);
  dir.SeekEntry(0);
  // The reader reports the unpacked size, not the stored one.
  EXPECT_EQ(dir.EntrySize(), 10000);
  // Compressed entries are read through a separate reader that yields unpacked bytes, not the
  // archive's own reader.
  EXPECT_NE(dir.GetReader(), &reader);
  EXPECT_EQ(ReadEntry(dir, 0), content);
  EXPECT_EQ(ReadEntry(dir, 1), "p");
}

TEST(DirTest, EndOfDirectoryAtTheFirstEmptySlot) {
  std::string s = BuildArchive(3);
  // Zeroing slot 0's data position marks that slot empty; the reader stops there and does not
  // count the two entries after it.
  PutInt32(s, 56, 0);
  TStringStream in(s);
  TQbReader reader(&in, 1024);
  TQbDirReader dir(&reader);
  EXPECT_EQ(dir.Count(), 0);
}

TEST(DirTest, CutArchiveIsAReadError) {
  // Both an empty stream and one a byte short of a full block fail while the constructor reads the
  // first block.
  for (std::size_t size : {std::size_t(0), std::size_t(603)}) {
    TStringStream in(BuildArchive(2).substr(0, size));
    TQbReader reader(&in, 1024);
    try {
      TQbDirReader dir(&reader);
      FAIL() << "no error";
    } catch (const EReadError& e) {
      EXPECT_STREQ(e.what(), "Stream read error");
    }
  }
}

TEST(DirTest, DamagedDirectoriesAreRefused) {
  // Three full blocks, so that every next-block position is looked at.
  const std::string good = BuildArchive(30);
  // Next-block positions of the first and second blocks, read from their last four bytes.
  const auto second = static_cast<std::size_t>(Int32At(good, 600));
  const auto third = static_cast<std::size_t>(Int32At(good, second + 600));
  const struct {
    const char* Name;
    std::size_t At;
    int64_t Value;
  } cases[] = {
      {"chain loops back to the second block", third + 600, static_cast<int64_t>(second)},
      {"block points at itself", second + 600, static_cast<int64_t>(second)},
      {"next block overlaps this one", 600, 300},
      {"next block beyond the file", 600, 1 << 30},
      {"next block cut by the end", third + 600, static_cast<int64_t>(good.size()) - 100},
      {"negative next block", 600, -604},
      {"data beyond the file", 56, 1 << 30},
      {"size beyond the file", 52, 1 << 30},
      {"negative size", 52, -1},
      {"negative position", 56, -5},
  };
  // Each case corrupts one field of an otherwise good archive, and each must be refused when the
  // directory loads, before any entry is opened.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string s = good;
    PutInt32(s, c.At, static_cast<int32_t>(c.Value));
    TStringStream in(s);
    TQbReader reader(&in, 1024);
    EXPECT_EQ(testutil::QbErrorCode([&] { TQbDirReader dir(&reader); }), 7707);
  }
}

TEST(DirTest, NameLongerThanItsFieldIsDamage) {
  std::string s = BuildArchive(2);
  // Slot 1's length byte claims 51 bytes, one more than its 50-byte name field holds.
  s[60] = 51;
  TStringStream in(s);
  TQbReader reader(&in, 1024);
  EXPECT_EQ(testutil::QbErrorCode([&] { TQbDirReader dir(&reader); }), 7707);
}

TEST(DirTest, DamagedCompressedEntry) {
  TStringStream stream;
  {
    TQbWriter writer(&stream, 1024);
    TQbDirWriter dir(&writer);
    dir.CreateEntry("Z", true);
    const std::string text(5000, 'q');
    dir.GetWriter()->Write(text.data(), 5000);
  }
  std::string s = stream.DataString();
  const int32_t stored = Int32At(s, 52);
  std::string flipped = s;
  // Flips one bit two bytes before the end of the compressed stream.
  flipped[604 + static_cast<std::size_t>(stored) - 2] ^= 0x40;
  std::string shorter = s;
  // Halves the stored size, so the compressed stream is cut off.
  PutInt32(shorter, 52, stored / 2);
  for (const std::string& bytes : {flipped, shorter}) {
    TStringStream in(bytes);
    TQbReader reader(&in, 1024);
    TQbDirReader dir(&reader);
    // This damage is not seen at directory load; it surfaces at SeekEntry as an
    // EDecompressionError.
    EXPECT_THROW(dir.SeekEntry(0), EDecompressionError);
  }
}

}  // namespace

namespace {

TEST(DirTest, ArchivesEndAt2GiB) {
  ScratchDir scratch;
  // A sparse file whose end lies just below 2 GiB.
  TFileStream stream(scratch / "big.qba", fmCreate);
  // start = 2147483647 − 3000, so only the last 3000 bytes of the signed 32-bit range remain.
  const int64_t start = INT32_MAX - 3000;
  stream.SetSize(start);
  stream.SetPosition(start);
  TQbWriter writer(&stream, 1024);
  TQbDirWriter dir(&writer);
  dir.CreateEntry("A", false);
  const std::string data(1000, 'a');
  // A's block lies at start and its data runs up to start + 1604, still inside the range.
  dir.GetWriter()->Write(data.data(), 1000);
  dir.CreateEntry("B", false);
  dir.GetWriter()->Write(data.data(), 1000);
  // B's 2000 bytes start at start + 1604 and end at start + 3604, which is 604 past INT32_MAX.
  dir.GetWriter()->Write(data.data(), 1000);
  // B's data would end beyond the largest 32-bit position.
  EXPECT_EQ(testutil::QbErrorCode([&] { dir.CloseEntry(); }), 7710);
  // After the overflow the writer keeps refusing, even for a new entry.
  EXPECT_EQ(testutil::QbErrorCode([&] { dir.CreateEntry("C", false); }), 7710);
}

}  // namespace
