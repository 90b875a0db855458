/*
 * Tests the connection's write buffering and framed reads through TMemoryConnection, which records
 * every byte sent in Output and each send's size in Sends. On the read side it feeds its given
 * input back in pieces of at most MaxChunk bytes. The tests cover buffering thresholds, cancelling
 * a buffer, big-endian integers, count-prefixed stream writes and early end of input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Connection.h"
#include "Streams.h"
#include "TestUtil.h"

namespace {

// Builds raw bytes from ints, including zeros and values above 127.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

}  // namespace

TEST(Connection, WriteBufferHandsOnBlocksOfTheThreshold) {
  struct Case {
    int32_t Threshold;
    std::vector<std::size_t> BeforeClose;
    std::vector<std::size_t> AfterClose;
  };
  // Writes of 3, 4 and 3 bytes.
  const Case cases[] = {
      {-1, {}, {10}},
      {0, {3, 4, 3}, {3, 4, 3}},
      {4, {4, 4}, {4, 4, 2}},
      {5, {5, 5}, {5, 5}},
      {64, {}, {10}},
  };
  // Threshold 4 traced: 3 bytes wait. Adding 4 makes 7, so 4 go and 3 wait. Adding 3 makes 6, so 4
  // go and 2 wait, and close sends those 2. A threshold of -1, or one never reached, holds all 10
  // bytes until close.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Threshold);
    TMemoryConnection connection;
    connection.OpenWriteBuffer(c.Threshold);
    connection.WriteBuffer("abc", 3);
    connection.WriteBuffer("defg", 4);
    connection.WriteBuffer("hij", 3);
    EXPECT_EQ(connection.Sends, c.BeforeClose);
    connection.CloseWriteBuffer();
    EXPECT_EQ(connection.Sends, c.AfterClose);
    EXPECT_EQ(connection.Output, "abcdefghij");
    EXPECT_FALSE(connection.WriteBuffering());
  }
}

TEST(Connection, WithoutWriteBufferEveryWriteGoesOut) {
  TMemoryConnection connection;
  connection.WriteInteger(0x01020304);
  connection.WriteBuffer("xy", 2);
  // Integers go most significant byte first, and each unbuffered write is its own send.
  EXPECT_EQ(connection.Output, Bytes({1, 2, 3, 4, 'x', 'y'}));
  EXPECT_EQ(connection.Sends, (std::vector<std::size_t>{4, 2}));
}

TEST(Connection, CancelledWriteBufferSendsNothing) {
  TMemoryConnection connection;
  connection.OpenWriteBuffer(-1);
  connection.WriteBuffer("abc", 3);
  // Cancelling discards what was buffered, so the next buffer starts empty.
  connection.CancelWriteBuffer();
  connection.OpenWriteBuffer(-1);
  connection.WriteBuffer("d", 1);
  connection.CloseWriteBuffer();
  EXPECT_EQ(connection.Output, "d");
}

TEST(Connection, WriteStreamSendsCountAndBytesFromThePosition) {
  for (int32_t threshold : {-1, 0, 3}) {
    SCOPED_TRACE(threshold);
    TStringStream stream("0123456789");
    stream.SetPosition(2);
    TMemoryConnection connection;
    connection.OpenWriteBuffer(threshold);
    connection.WriteStream(stream, 5, true);
    connection.CloseWriteBuffer();
    // The true argument puts a 4-byte big-endian count first; the bytes come from position 2, and
    // the position ends at 7.
    EXPECT_EQ(connection.Output, Bytes({0, 0, 0, 5}) + "23456");
    EXPECT_EQ(stream.Position(), 7);
  }
}

TEST(Connection, WriteStreamOfAShortStreamFailsAndSendsNothingMore) {
  TStringStream stream("abc");
  TMemoryConnection connection;
  connection.OpenWriteBuffer(-1);
  EXPECT_THROW(connection.WriteStream(stream, 5, false), EReadError);
  // The stream holds 3 of the 5 bytes asked for. After the cancel not even the count has gone out.
  connection.CancelWriteBuffer();
  EXPECT_EQ(connection.Output, "");
}

TEST(Connection, ReadsAssembleWhatArrivesInPieces) {
  TMemoryConnection connection(Bytes({0xFF, 0xFF, 0xFF, 0xFE}) + "payload");
  // One byte per read; FF FF FF FE is reassembled as the signed 32-bit value -2.
  connection.MaxChunk = 1;
  EXPECT_EQ(connection.ReadInteger(), -2);
  TMemoryStream target;
  connection.ReadStream(target, 7);
  EXPECT_EQ(std::string(static_cast<const char*>(target.Memory()), 7), "payload");
}

// A large frame's payload arrives in many pieces; its stream makes room for
// the whole count once instead of growing (and copying) by doubling.
TEST(Connection, ReadStreamMakesRoomForTheWholeCountOnce) {
  const std::string payload((1 << 20) + 1, 'p');
  TMemoryConnection connection(payload);
  connection.MaxChunk = 4096;
  TStringStream target("head");
  // Position 4 is the end of "head", so the payload lands after it.
  target.SetPosition(4);
  connection.ReadStream(target, static_cast<int64_t>(payload.size()));
  EXPECT_EQ(target.DataString(), "head" + payload);
  // Exactly 1048577 payload bytes plus 4 head bytes, with no spare.
  EXPECT_EQ(target.DataString().capacity(), payload.size() + 4);
}

TEST(Connection, PeerThatEndsEarlyLeavesThePartRead) {
  TMemoryConnection connection("abc");
  TStringStream target;
  // The bytes that did arrive stay in the target, and a later read raises the same error.
  EXPECT_THROW(connection.ReadStream(target, 10), EConnClosedGracefully);
  EXPECT_EQ(target.DataString(), "abc");
  char buffer[2];
  EXPECT_THROW(connection.ReadBuffer(buffer, 2), EConnClosedGracefully);
}
