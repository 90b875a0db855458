/*
 * Tests the tagged binary value format of TQbWriter and TQbReader and their buffering over a
 * stream. Each value is a one-byte tag followed by a little-endian payload. The tests pin the
 * bytes of integers, strings, booleans, list markers and 10-byte extended floats. They then check
 * how the reader reacts to unexpected tags, lengths past the end of the data and deep nesting.
 * Writer and reader both buffer, so the underlying stream only catches up on FlushBuffer or
 * destruction.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Streams.h"
#include "uBaseObjects.h"

namespace {

// Builds a byte string from ints, each cut to its low 8 bits, so expected encodings can be written
// as numbers.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Runs write against a fresh writer and returns the stream contents; the inner scope makes the
// writer flush on destruction before DataString is read.
template <typename Fn>
std::string Written(Fn write) {
  TStringStream stream;
  {
    TQbWriter writer(&stream, 1024);
    write(writer);
  }
  return stream.DataString();
}

// A stream that accepts nothing.
class TFullStream : public TMemoryStream {
public:
  // Reports zero bytes written for every request, so any flush that reaches it fails.
  int32_t Write(const void*, int32_t) override { return 0; }
};

TEST(FilerTest, IntegersTakeTheShortestForm) {
  // Each value gets the smallest signed width that holds it: one byte after tag 2 for −128..127,
  // two after tag 3 for −32768..32767, otherwise four after tag 4. For example, 40000 is 0x9C40,
  // too large for signed 16 bits, so it becomes 4, 0x40, 0x9C, 0, 0.
  const struct {
    int32_t Value;
    std::string Expected;
  } cases[] = {
      {0, Bytes({2, 0})},
      {127, Bytes({2, 0x7F})},
      {-128, Bytes({2, 0x80})},
      {128, Bytes({3, 0x80, 0})},
      {-129, Bytes({3, 0x7F, 0xFF})},
      {32767, Bytes({3, 0xFF, 0x7F})},
      {-32768, Bytes({3, 0x00, 0x80})},
      {32768, Bytes({4, 0x00, 0x80, 0, 0})},
      {-32769, Bytes({4, 0xFF, 0x7F, 0xFF, 0xFF})},
      {40000, Bytes({4, 0x40, 0x9C, 0, 0})},
      {INT32_MIN, Bytes({4, 0, 0, 0, 0x80})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    const std::string bytes = Written([&](TQbWriter& w) { w.WriteInteger(c.Value); });
    EXPECT_EQ(bytes, c.Expected);
    TStringStream in(bytes);
    TQbReader reader(&in, 1024);
    EXPECT_EQ(reader.ReadInteger(), c.Value);
    // The reader consumes exactly the tag and its payload.
    EXPECT_EQ(reader.Position(), static_cast<int64_t>(bytes.size()));
  }
}

TEST(FilerTest, StringsUpTo255BytesAreShort) {
  // An empty string still takes the short form, with a zero length byte.
  EXPECT_EQ(Written([](TQbWriter& w) { w.WriteString(""); }), Bytes({6, 0}));
  const std::string s255(255, 'x'), s256(256, 'y');
  const std::string short255 = Written([&](TQbWriter& w) { w.WriteString(s255); });
  EXPECT_EQ(short255.substr(0, 2), Bytes({6, 255}));
  EXPECT_EQ(short255.size(), 257u);
  const std::string long256 = Written([&](TQbWriter& w) { w.WriteString(s256); });
  // A length of 256 no longer fits in one byte, so tag 12 carries a four-byte length: 0x00000100
  // is 0, 1, 0, 0.
  EXPECT_EQ(long256.substr(0, 5), Bytes({12, 0, 1, 0, 0}));
  EXPECT_EQ(long256.size(), 261u);

  TStringStream in(short255 + long256 + Written([](TQbWriter& w) { w.WriteString("Příprava"); }));
  // The 16-byte buffer is smaller than either string, so reads have to refill across the buffer
  // boundary.
  TQbReader reader(&in, 16);
  EXPECT_EQ(reader.ReadString(), s255);
  EXPECT_EQ(reader.ReadString(), s256);
  // Multi-byte UTF-8 text round-trips byte for byte.
  EXPECT_EQ(reader.ReadString(), "Příprava");
}

TEST(FilerTest, BooleansAndLists) {
  const std::string bytes = Written([](TQbWriter& w) {
    w.WriteBoolean(true);
    w.WriteBoolean(false);
    w.WriteListBegin();
    w.WriteInteger(5);
    w.WriteListEnd();
  });
  // 9 and 8 are the true and false tags, 1 opens the list and 0 closes it, with the integer 2, 5
  // in between.
  EXPECT_EQ(bytes, Bytes({9, 8, 1, 2, 5, 0}));
  TStringStream in(bytes);
  TQbReader reader(&in, 1024);
  EXPECT_TRUE(reader.ReadBoolean());
  EXPECT_FALSE(reader.ReadBoolean());
  reader.ReadListBegin();
  EXPECT_FALSE(reader.EndOfList());
  EXPECT_EQ(reader.ReadInteger(), 5);
  EXPECT_TRUE(reader.EndOfList());
  EXPECT_EQ(reader.Position(), 5);  // EndOfList consumes nothing
  reader.ReadListEnd();
  EXPECT_EQ(reader.Position(), 6);
}

TEST(FilerTest, ReadBooleanOnAnIntegerLeavesThePayload) {
  TStringStream in(Bytes({3, 0xE8, 0x03, 2, 7}));
  TQbReader reader(&in, 1024);
  // An integer tag is not a boolean tag, so the read yields false; the tag byte is consumed but
  // its two payload bytes stay.
  EXPECT_FALSE(reader.ReadBoolean());
  EXPECT_EQ(reader.Position(), 1);
  uint8_t payload[2];
  reader.Read(payload, 2);
  // 0xE8 | 0x03 << 8 = 232 + 768 = 1000.
  EXPECT_EQ(payload[0] | (payload[1] << 8), 1000);
  EXPECT_EQ(reader.ReadInteger(), 7);
}

TEST(FilerTest, ReadFloatAcceptsIntegers) {
  TStringStream in(Bytes({3, 0xE8, 0x03, 2, 0xFF}));
  TQbReader reader(&in, 1024);
  // Integer tags are widened: 3, E8 03 gives 1000 and 2, FF gives −1.
  EXPECT_EQ(reader.ReadFloat(), 1000.0L);
  EXPECT_EQ(reader.ReadFloat(), -1.0L);
}

TEST(FilerTest, ExtendedIsTheTenByteX87Layout) {
  // Eight mantissa bytes with an explicit leading 1 bit, then a 15-bit exponent biased by 16383
  // with the sign in the top bit. For example, 1.0 has mantissa 0x8000000000000000 and exponent
  // 0x3FFF (bytes FF 3F), while 3.0 = 1.5 × 2 has mantissa 0xC0… and exponent 0x4000.
  const struct {
    long double Value;
    std::string Expected;
  } cases[] = {
      {1.0L, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F})},
      {-2.0L, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0})},
      {0.5L, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFE, 0x3F})},
      {3.0L, Bytes({0, 0, 0, 0, 0, 0, 0, 0xC0, 0x00, 0x40})},
      {0.0L, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {-0.0L, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80})},
      {std::numeric_limits<long double>::infinity(), Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<double>(c.Value));
    const std::string bytes = Written([&](TQbWriter& w) { w.WriteFloat(c.Value); });
    // Tag 5 precedes the ten value bytes.
    EXPECT_EQ(bytes, Bytes({5}) + c.Expected);
    TStringStream in(bytes);
    TQbReader reader(&in, 1024);
    const long double back = reader.ReadFloat();
    EXPECT_EQ(back, c.Value);
    // The sign is checked separately because 0.0 and −0.0 compare equal.
    EXPECT_EQ(std::signbit(back), std::signbit(c.Value));
  }
  uint8_t nan[10];
  // NaN equals nothing, so only that it stays a NaN is checked.
  ExtendedToBytes(std::numeric_limits<long double>::quiet_NaN(), nan);
  EXPECT_TRUE(std::isnan(BytesToExtended(nan)));
}

TEST(FilerTest, ExtendedRoundTripsOddValues) {
  // Values beyond double's range and the smallest denormal push the conversion of exponent and
  // mantissa to their limits.
  const long double values[] = {0.1L, -123456.789L, 1e300L, -1e-300L, 3.4e4000L, 1.9e-4940L,
                                std::numeric_limits<long double>::max(), std::numeric_limits<long double>::denorm_min()};
  for (long double v : values) {
    SCOPED_TRACE(static_cast<double>(v));
    uint8_t bytes[10];
    ExtendedToBytes(v, bytes);
    EXPECT_EQ(BytesToExtended(bytes), v);
#if defined(__x86_64__) || defined(__i386__)
    // Where long double is the x87 format itself, the bytes are its memory.
    uint8_t native[sizeof(long double)] = {};
    std::memcpy(native, &v, sizeof v);
    // Only the ten value bytes are compared; the rest of sizeof(long double) is padding.
    EXPECT_EQ(std::memcmp(bytes, native, 10), 0);
#endif
  }
}

TEST(FilerTest, UnexpectedTagsAreInvalidPropertyValues) {
  {
    TStringStream in(Bytes({6, 1, 'a'}));
    TQbReader reader(&in, 1024);
    try {
      reader.ReadInteger();
      FAIL() << "no error";
    } catch (const EReadError& e) {
      EXPECT_STREQ(e.what(), "Invalid property value");
    }
    EXPECT_EQ(reader.Position(), 1);  // the tag is consumed, the payload is not
  }
  {
    TStringStream in(Bytes({2, 1}));
    TQbReader reader(&in, 1024);
    // A string read on an integer tag fails as well.
    EXPECT_THROW(reader.ReadString(), EReadError);
  }
  {
    TStringStream in(Bytes({8}));
    TQbReader reader(&in, 1024);
    EXPECT_THROW(reader.ReadFloat(), EReadError);
  }
}

TEST(FilerTest, WrongListTagSkipsTheWholeValue) {
  // A nested list, a collection with an indexed item holding one property,
  // a set and a binary value, each followed by the integer 42.
  const std::string values[] = {
      Bytes({1, 2, 1, 1, 6, 2, 'a', 'b', 0, 0}),
      Bytes({14, 2, 3, 1, 4, 'N', 'a', 'm', 'e', 9, 0, 1, 0, 0}),
      Bytes({11, 2, 'a', 'b', 1, 'c', 0}),
      Bytes({10, 3, 0, 0, 0, 1, 2, 3}),
      Bytes({18, 2, 0, 0, 0, 'a', 0, 'b', 0}),
      Bytes({5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}),
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(static_cast<int>(value[0]));
    TStringStream in(value + Bytes({2, 42}));
    // The 4-byte buffer forces refills while the skipped values are consumed.
    TQbReader reader(&in, 4);
    // ReadListEnd on any other tag throws, but only after skipping the whole value however nested,
    // so the following integer reads cleanly.
    EXPECT_THROW(reader.ReadListEnd(), EReadError);
    EXPECT_EQ(reader.ReadInteger(), 42);
  }
  TStringStream in(Bytes({2, 9, 0}));
  TQbReader reader(&in, 1024);
  // ReadListBegin on the integer 2, 9 throws after skipping it, which leaves the 0 that
  // ReadListEnd then accepts.
  EXPECT_THROW(reader.ReadListBegin(), EReadError);
  reader.ReadListEnd();
}

TEST(FilerTest, DeepNestingDoesNotExhaustTheStack) {
  // 200000 list openings followed by as many closings; skipping must track depth without a call
  // frame per level, or the stack would overflow.
  std::string bytes(200000, '\x01');
  bytes += std::string(200000, '\0');
  bytes += Bytes({2, 42});
  TStringStream in(bytes);
  TQbReader reader(&in, 1024);
  EXPECT_THROW(reader.ReadListEnd(), EReadError);
  EXPECT_EQ(reader.ReadInteger(), 42);
}

TEST(FilerTest, LengthsBeyondTheStreamAreReadErrors) {
  const std::string cases[] = {
      Bytes({12, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}),  // 2 GiB announced, one byte present
      Bytes({12, 0, 0, 0, 0x80}),                // negative length
      Bytes({6, 5, 'a', 'b'}),
      Bytes({3, 1}),
  };
  // Each case announces more bytes than remain: a 2 GiB string with one byte present, a negative
  // length, a 5-byte short string with 2 bytes, and a 16-bit integer with one byte.
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    TStringStream in(bytes);
    TQbReader reader(&in, 1024);
    try {
      // Tag 3 needs ReadInteger; the other cases are strings.
      if (bytes[0] == 3) reader.ReadInteger();
      else reader.ReadString();
      FAIL() << "no error";
    } catch (const EReadError& e) {
      EXPECT_STREQ(e.what(), "Stream read error");
    }
  }
}

TEST(FilerTest, RawReads) {
  TStringStream in("abcdef");
  TQbReader reader(&in, 4);
  char buf[8] = {};
  // A zero-length read touches nothing.
  reader.Read(buf, 0);
  reader.Read(buf, 5);
  EXPECT_EQ(std::string(buf, 5), "abcde");
  // Only one byte is left, so a 2-byte read fails instead of returning part of the data.
  EXPECT_THROW(reader.Read(buf, 2), EReadError);
  TStringStream empty;
  TQbReader atEnd(&empty, 4);
  atEnd.Read(buf, 0);  // nothing to read, nothing raised
}

TEST(FilerTest, ReaderPositionAndBuffer) {
  TStringStream in("0123456789");
  {
    TQbReader reader(&in, 8);
    char c;
    reader.Read(&c, 1);
    // One logical byte read pulled a full 8-byte buffer from the stream.
    EXPECT_EQ(in.Position(), 8);  // the buffer was filled
    EXPECT_EQ(reader.Position(), 1);
    reader.FlushBuffer();
    // FlushBuffer returns the stream to the reader's logical position and drops the unread
    // buffered bytes.
    EXPECT_EQ(in.Position(), 1);
    reader.SetPosition(6);
    reader.Read(&c, 1);
    EXPECT_EQ(c, '6');
    // After SetPosition(6) and two reads the logical position is 8, while the buffer has pulled
    // the stream on to 10.
    reader.Read(&c, 1);
  }
  EXPECT_EQ(in.Position(), 8);  // freeing the reader moves the stream back
}

TEST(FilerTest, WriterPositionAndOverwrite) {
  TStringStream out;
  {
    TQbWriter writer(&out, 8);
    writer.Write("abcdef", 6);
    // Six bytes fit in the 8-byte buffer, so nothing has reached the stream yet.
    EXPECT_EQ(out.Size(), 0);
    EXPECT_EQ(writer.Position(), 6);
    writer.FlushBuffer();
    // After the flush, seeking back lets a later write overwrite bytes already in the stream; the
    // destructor flushes "XY".
    writer.SetPosition(2);
    writer.Write("XY", 2);
    EXPECT_EQ(writer.Position(), 4);
  }
  EXPECT_EQ(out.DataString(), "abXYef");
}

TEST(FilerTest, RefusedWritesAreWriteErrors) {
  TFullStream out;
  TQbWriter writer(&out, 8);
  // Three bytes fit in the buffer, so the failure only shows when it is flushed.
  writer.Write("abc", 3);
  try {
    writer.FlushBuffer();
    FAIL() << "no error";
  } catch (const EWriteError& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
  }
  // A 100-byte write cannot be held by the 8-byte buffer, so it fails at the stream as well.
  EXPECT_THROW(writer.Write(std::string(100, 'x').data(), 100), EWriteError);
}

}  // namespace
