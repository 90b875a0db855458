/*
 * Tests the framing QbIndySendStream and QbIndyRecvStream put around a stream. A frame is a 9-byte
 * signed header (kind byte, little-endian size, little-endian check), a big-endian byte count and
 * the payload. Compressed frames add a big-endian trailer with the inflated size. Most tests use
 * an in-memory connection that records each send and how far input was read, so they can check
 * wire bytes, block sizes, how much of a damaged frame is consumed and whether a refused frame
 * allocated anything. The IndySocket fixture repeats harder cases over a loopback TCP pair, with
 * the peer on its own thread.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ByteOrder.h"
#include "QbErrors.h"
#include "Socket.h"
#include "Streams.h"
#include "TestUtil.h"
#include "uIndy.h"
#include "uStreams.h"

namespace {

// Builds a byte string from small integers so expected wire images can be written byte by byte.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Four bytes, most significant first: the order of the byte count and the inflated-size trailer.
std::string BE32(int32_t value) {
  char b[4];
  StoreBE32(b, static_cast<uint32_t>(value));
  return std::string(b, 4);
}

// Builds a header the receiver accepts, with the check computed from kind and size before
// encoding; used to forge frames with any kind or count.
std::string Header(uint8_t kind, int32_t size) {
  TQuorbTcpHeader header;
  header.Kind = kind;
  header.Size = size;
  header.Check = QbSignQuorbTcpHeader(header);
  uint8_t bytes[QbTcpHeaderSize];
  QbEncodeTcpHeader(header, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The plain frame the sender should produce: header size and count both equal the payload length,
// so 16 bytes of payload make 13 + 16 = 29.
std::string PlainFrame(const std::string& payload) {
  return Header(QbTcpKindPlain, static_cast<int32_t>(payload.size())) + BE32(static_cast<int32_t>(payload.size())) +
         payload;
}

// Wire holds everything written, ByteCount what the sender reports, and Sends the size of each
// separate write.
struct TSent {
  std::string Wire;
  int32_t ByteCount = 0;
  std::vector<std::size_t> Sends;
};

// The stream is left at its end on purpose: the frames compared below hold the whole payload, so
// the sender must read from the start. Threshold -1 means no block splitting; level and minSize
// control compression.
TSent Send(const std::string& payload, int32_t threshold = -1, int32_t level = 0, int32_t minSize = 128) {
  TStringStream stream(payload);
  stream.SetPosition(payload.size());
  TMemoryConnection connection;
  TSent sent;
  QbIndySendStream(&connection, &stream, sent.ByteCount, threshold, level, minSize);
  sent.Wire = connection.Output;
  sent.Sends = connection.Sends;
  return sent;
}

struct TReceived {
  std::string Payload;
  int32_t ByteCount = 0;
  int64_t Position = -1;
};

// The target stream starts with other content, so a matching payload shows old data is replaced;
// Position records where the stream is left.
TReceived Receive(const std::string& wire, const TQbFrameLimits& limits = {}) {
  TMemoryConnection connection(wire);
  TStringStream stream("old content");
  TReceived received;
  QbIndyRecvStream(&connection, &stream, received.ByteCount, IdTimeoutInfinite, limits);
  received.Payload = stream.DataString();
  received.Position = stream.Position();
  return received;
}

}  // namespace

TEST(Indy, CheckValueOfThePlainSixteenByteFrame) {
  TQuorbTcpHeader header;
  header.Size = 16;
  std::string text;
  // The text is the kind as two hex digits followed by the size's four bytes in wire order, so
  // size 16 reads 10000000.
  QbQuorbTcpHeaderFakStr(header, text);
  EXPECT_EQ(text, "0010000000");
  EXPECT_EQ(QbSignQuorbTcpHeader(header), 0x3A95F6BEu);
  header.Check = 12345;
  EXPECT_EQ(QbSignQuorbTcpHeader(header), 0x3A95F6BEu) << "the header's own check is not signed";
  header.Kind = 0xAB;
  header.Size = static_cast<int32_t>(0xEFCDAB89u);
  QbQuorbTcpHeaderFakStr(header, text);
  EXPECT_EQ(text, "AB89ABCDEF");
}

TEST(Indy, PlainFrameOnTheWire) {
  const std::string payload = "0123456789ABCDEF";
  const TSent sent = Send(payload);
  // Byte 0 is the kind, bytes 1 to 4 the size, 5 to 8 the check, 9 to 12 the count, then the
  // payload.
  EXPECT_EQ(sent.Wire, Bytes({0x00, 0x10, 0x00, 0x00, 0x00, 0xBE, 0xF6, 0x95, 0x3A, 0x00, 0x00, 0x00, 0x10}) + payload);
  EXPECT_EQ(sent.ByteCount, 29);
  EXPECT_EQ(sent.Sends.size(), 1u) << "the whole frame leaves at once without a threshold";
  const TReceived received = Receive(sent.Wire);
  EXPECT_EQ(received.Payload, payload);
  EXPECT_EQ(received.ByteCount, 29);
  // The receiver leaves the stream rewound to its start.
  EXPECT_EQ(received.Position, 0);
}

TEST(Indy, EmptyStreamIsAHeaderAndAZeroCount) {
  const TSent sent = Send("");
  // Even an empty stream yields a full 13-byte frame with a zero count.
  EXPECT_EQ(sent.Wire, Header(0, 0) + BE32(0));
  EXPECT_EQ(sent.ByteCount, 13);
  const TReceived received = Receive(sent.Wire);
  EXPECT_EQ(received.Payload, "");
  EXPECT_EQ(received.ByteCount, 13);
}

TEST(Indy, CompressionStartsAboveTheMinimumSizeAndAboveLevelZero) {
  struct Case {
    std::size_t Size;
    int32_t Level;
    uint8_t Kind;
  };
  // 128 bytes equal the minimum and stay plain. 129 bytes compress only above level 0, and a
  // negative level never compresses.
  const Case cases[] = {{128, 1, 0}, {129, 1, 1}, {129, 0, 0}, {5000, 3, 1}, {5000, -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Size << " bytes at level " << c.Level);
    std::string payload;
    for (std::size_t i = 0; i < c.Size; ++i) payload += static_cast<char>('a' + i % 7);
    const TSent sent = Send(payload, -1, c.Level, 128);
    ASSERT_GE(sent.Wire.size(), 13u);
    EXPECT_EQ(static_cast<uint8_t>(sent.Wire[0]), c.Kind);
    // The header size at bytes 1 to 4 must match the count at byte 9 for both kinds.
    const int32_t size = static_cast<int32_t>(LoadLE32(sent.Wire.data() + 1));
    EXPECT_EQ(LoadBE32(sent.Wire.data() + 9), static_cast<uint32_t>(size)) << "byte count and header size agree";
    if (c.Kind == 1) {
      // A compressed frame adds a 4-byte trailer: 13 + compressed size + 4 bytes.
      EXPECT_EQ(sent.Wire.size(), 13u + size + 4);
      EXPECT_EQ(sent.ByteCount, 13 + size + 4);
      EXPECT_EQ(LoadBE32(sent.Wire.data() + 13 + size), c.Size) << "uncompressed size behind the payload";
      TStringStream packed(sent.Wire.substr(13, size));
      TStringStream inflated;
      QbDecompressStream(packed, inflated, 0);
      EXPECT_EQ(inflated.DataString(), payload);
    } else {
      EXPECT_EQ(sent.Wire, PlainFrame(payload));
    }
    const TReceived received = Receive(sent.Wire);
    EXPECT_EQ(received.Payload, payload);
    EXPECT_EQ(received.ByteCount, sent.ByteCount);
  }
}

TEST(Indy, FrameLeavesInBlocksOfTheWriteThreshold) {
  const std::string payload(100, 'p');
  const TSent sent = Send(payload, 16);
  EXPECT_EQ(sent.Wire, PlainFrame(payload));
  // The 113-byte frame (13 + 100) goes out as seven 16-byte blocks and one of 1 byte.
  const std::vector<std::size_t> blocks = {16, 16, 16, 16, 16, 16, 16, 1};
  EXPECT_EQ(sent.Sends, blocks);
  EXPECT_EQ(Send(payload, 113).Sends, std::vector<std::size_t>{113}) << "a frame of exactly the threshold";
}

TEST(Indy, EveryFlippedHeaderBitFailsTheCheck) {
  const std::string frame = PlainFrame("0123456789ABCDEF");
  for (int byte = 0; byte < QbTcpHeaderSize; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(testing::Message() << "byte " << byte << " bit " << bit);
      std::string damaged = frame;
      // Flips each bit of each of the 9 header bytes in turn, covering kind, size and check.
      damaged[byte] = static_cast<char>(damaged[byte] ^ (1 << bit));
      TMemoryConnection connection(damaged);
      TStringStream stream("kept");
      int32_t byteCount = -1;
      EXPECT_EQ(testutil::QbErrorCode([&] { QbIndyRecvStream(&connection, &stream, byteCount, 1000); }),
                QbErrFrameHeader);
      // The check is verified before the count is read, so a damaged header stops at 9 bytes and
      // the target keeps its content.
      EXPECT_EQ(connection.InputPosition, 9u) << "nothing after the header is read";
      EXPECT_EQ(stream.DataString(), "kept");
    }
  }
}

TEST(Indy, UnknownKindIsReadAsPlainAndTheByteCountDecides) {
  const std::string payload = "abc";
  // Kind 2 is neither plain nor compressed and is read as plain; 13 + 3 = 16 bytes.
  const TReceived kind2 = Receive(Header(2, 3) + BE32(3) + payload);
  EXPECT_EQ(kind2.Payload, payload);
  EXPECT_EQ(kind2.ByteCount, 16);
  // The header claims 999 but the count says 3, so the payload is only the three bytes the count
  // names.
  const TReceived disagreeing = Receive(Header(0, 999) + BE32(3) + payload + "next frame");
  EXPECT_EQ(disagreeing.Payload, payload);
}

TEST(Indy, ByteCountBeyondTheLimitIsRefusedBeforeAllocating) {
  struct Case {
    int32_t Count;
    int32_t Max;
  };
  // One above the limit, the largest int32, a negative count and 11 against a limit of 10 are all
  // refused.
  const Case cases[] = {{16 * 1024 * 1024 + 1, 16 * 1024 * 1024}, {INT32_MAX, 16 * 1024 * 1024}, {-1, 100}, {11, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Count);
    for (uint8_t kind : {QbTcpKindPlain, QbTcpKindCompressed}) {
      // The source holds nothing behind the count: reading on would fail otherwise.
      TMemoryConnection connection(Header(kind, c.Count) + BE32(c.Count));
      TMemoryStream stream;
      int32_t byteCount = 0;
      TQbFrameLimits limits;
      limits.MaxByteCount = c.Max;
      EXPECT_EQ(testutil::QbErrorCode([&] { QbIndyRecvStream(&connection, &stream, byteCount, 1000, limits); }),
                QbErrFrameTooLarge);
      // Zero capacity shows the stream never grew for the refused count.
      EXPECT_EQ(stream.Capacity(), 0);
    }
  }
  TQbFrameLimits exact;
  exact.MaxByteCount = 10;
  // A count equal to the limit is accepted.
  EXPECT_EQ(Receive(PlainFrame("0123456789"), exact).Payload, "0123456789");
}

TEST(Indy, InflatedSizeBeyondTheLimitIsRefusedBeforeInflating) {
  const std::string payload(1000, 'z');
  // Level 1 with minimum size 0 makes a compressed frame; its last four bytes, the trailer, are
  // rewritten below to claim other inflated sizes.
  std::string wire = Send(payload, -1, 1, 0).Wire;
  const std::size_t trailer = wire.size() - 4;
  // With default limits, a claim one byte over 64 MiB and a negative claim are both refused before
  // inflating.
  for (int32_t size : {64 * 1024 * 1024 + 1, -5}) {
    SCOPED_TRACE(size);
    wire.replace(trailer, 4, BE32(size));
    TMemoryConnection connection(wire);
    TMemoryStream stream;
    int32_t byteCount = 0;
    EXPECT_EQ(testutil::QbErrorCode([&] { QbIndyRecvStream(&connection, &stream, byteCount, 1000); }),
              QbErrFrameInflatedTooLarge);
    EXPECT_EQ(stream.Capacity(), 0);
  }
  TQbFrameLimits small;
  small.MaxInflatedSize = 999;
  wire.replace(trailer, 4, BE32(1000));
  // The limit of 999 refuses the real 1000 bytes; the error comes straight from the receive call.
  EXPECT_EQ(testutil::QbErrorCode([&] { Receive(wire, small); }), QbErrFrameInflatedTooLarge);
  small.MaxInflatedSize = 1000;
  // An inflated size equal to the limit is allowed.
  EXPECT_EQ(Receive(wire, small).Payload, payload);
}

// With SkipOversized a frame refused for its size is read to its end, so the
// frame behind it arrives whole; nothing is allocated for the refused one.
TEST(Indy, OversizedFrameIsSkippedWhenAskedSoTheNextOneArrives) {
  const std::string packed = Send(std::string(1000, 'z'), -1, 1, 0).Wire;
  struct Case {
    const char* Name;
    std::string Wire;
    int32_t MaxByteCount;
    int32_t Error;
  };
  const Case cases[] = {
      {"plain, one byte over", PlainFrame(std::string(11, 'x')), 10, QbErrFrameTooLarge},
      {"plain, far over", PlainFrame(std::string(100000, 'x')), 10, QbErrFrameTooLarge},
      {"compressed, count over", Header(QbTcpKindCompressed, 50000) + BE32(50000) + std::string(50000, 'c') + BE32(7),
       10, QbErrFrameTooLarge},
      {"compressed, inflated size over", packed, 1000, QbErrFrameInflatedTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TQbFrameLimits limits;
    limits.MaxByteCount = c.MaxByteCount;
    // 999 is below the 1000 bytes the packed frame inflates to, so only its inflated-size check
    // fails; its byte count stays within 1000.
    limits.MaxInflatedSize = 999;
    limits.SkipOversized = true;
    // Each refused frame is followed by a small plain frame; reading that one whole proves the
    // skip consumed exactly the refused frame, trailer included.
    TMemoryConnection connection(c.Wire + PlainFrame("next"));
    TMemoryStream stream;
    int32_t byteCount = 0;
    int32_t error = 0;
    // Only the skip exception is caught; any other error fails the test.
    try {
      QbIndyRecvStream(&connection, &stream, byteCount, 1000, limits);
    } catch (const EQbFrameSkipped& e) {
      error = e.ErrorCode();
    }
    EXPECT_EQ(error, c.Error);
    if (c.Error == QbErrFrameTooLarge) {
      EXPECT_EQ(stream.Capacity(), 0);
    }
    // The same stream is reused, and the next frame's content replaces what it held.
    QbIndyRecvStream(&connection, &stream, byteCount, 1000, limits);
    EXPECT_EQ(std::string(static_cast<const char*>(stream.Memory()), static_cast<std::size_t>(stream.Size())), "next");
  }

  // A negative count has no end to skip to: refused as without skipping.
  TQbFrameLimits limits;
  // Only SkipOversized is set; the default size limits apply.
  limits.SkipOversized = true;
  TMemoryConnection negative(Header(QbTcpKindPlain, -1) + BE32(-1) + PlainFrame("next"));
  TMemoryStream stream;
  int32_t byteCount = 0;
  try {
    QbIndyRecvStream(&negative, &stream, byteCount, 1000, limits);
    ADD_FAILURE() << "a negative count was accepted";
  } catch (const EQbFrameSkipped&) {
    ADD_FAILURE() << "a negative count was taken as skipped";
  } catch (const QbError& e) {
    // Refused with the same code, but as a plain QbError, not the skip exception.
    EXPECT_EQ(e.ErrorCode(), QbErrFrameTooLarge);
  }
}

TEST(Indy, InflatingStopsAtTheStatedSize) {
  std::string wire = Send(std::string(1 << 20, '\0'), -1, 3, 0).Wire;
  // Only the trailer changes; the compressed data still holds 1 MiB of zeros, and the receiver
  // must stop after the stated 10 bytes.
  wire.replace(wire.size() - 4, 4, BE32(10));
  EXPECT_EQ(Receive(wire).Payload, std::string(10, '\0'));
}

TEST(Indy, FrameThatEndsEarlyFails) {
  const std::string frame = PlainFrame("0123456789");
  // Cuts at the start, inside the header, right after it, inside the count and inside the payload
  // of this 23-byte frame.
  for (std::size_t cut : {0u, 5u, 9u, 12u, 20u}) {
    SCOPED_TRACE(cut);
    // A source that runs out mid-frame raises the closed-connection error rather than returning a
    // partial frame.
    EXPECT_THROW(Receive(frame.substr(0, cut)), EConnClosedGracefully);
  }
}

TEST(Indy, StreamTooLargeForOneFrameIsRefusedBeforeSending) {
  // Claims 3 GiB and holds nothing: no byte of it may be asked for.
  class THugeStream : public TStream {
  public:
    int32_t Read(void*, int32_t) override { throw EReadError("read"); }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    // 3 << 30 = 3221225472 bytes, more than the int32 size fields can hold.
    int64_t GetSize() override { return int64_t{3} << 30; }
  } huge;
  TMemoryConnection connection;
  int32_t byteCount = -1;
  EXPECT_EQ(testutil::ExceptionText<EStreamError>(
                [&] { QbIndySendStream(&connection, &huge, byteCount, -1, 0, 128); }),
            "A stream of 3221225472 bytes is too large for one frame");
  EXPECT_EQ(connection.Output, "");
  // The reported byte count is reset to zero on refusal.
  EXPECT_EQ(byteCount, 0);
}

TEST(Indy, AssertionsNameTheirLines) {
  TMemoryConnection connection;
  TStringStream stream;
  int32_t n = 0;
  // A null connection or stream on either side, and a threshold below -1, each raise an assertion
  // whose text names uIndy and the place of the failed check.
  const std::pair<int, std::function<void()>> cases[] = {
      {114, [&] { QbIndyRecvStream(nullptr, &stream, n, 0); }},
      {115, [&] { QbIndyRecvStream(&connection, nullptr, n, 0); }},
      {172, [&] { QbIndySendStream(nullptr, &stream, n, -1, 0, 0); }},
      {173, [&] { QbIndySendStream(&connection, nullptr, n, -1, 0, 0); }},
      {174, [&] { QbIndySendStream(&connection, &stream, n, -2, 0, 0); }},
  };
  for (const auto& [line, call] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(testutil::ExceptionText<EAssertionFailed>(call),
              "Assertion failure (Lib\\QbCore\\uIndy, line " + std::to_string(line) + ")");
  }
  // No failed assertion may leave bytes on the connection.
  EXPECT_EQ(connection.Output, "");
}

// Over a real socket: a peer that hands the frame over one byte at a time,
// and one that stops in the middle of it.
class IndySocket : public testing::Test {
protected:
  // The client connects to the listener's loopback port and the server side is accepted within
  // 5000 ms; a null result fails setup.
  void SetUp() override {
    FClient.Host = "127.0.0.1";
    FClient.Port = FListener.Port();
    FClient.Connect();
    FServer = FListener.Accept(5000);
    ASSERT_NE(FServer, nullptr);
  }

  TTcpListener FListener;
  TTcpClient FClient;
  std::unique_ptr<TTcpConnection> FServer;
};

TEST_F(IndySocket, PeerSendingOneByteAtATime) {
  std::string payload;
  // i * 7 wraps modulo 256, giving varied byte values.
  for (int i = 0; i < 300; ++i) payload += static_cast<char>(i * 7);
  // Compressed at level 2 with no minimum, so the trailer too must be reassembled from single
  // bytes.
  const std::string wire = Send(payload, -1, 2, 0).Wire;
  std::thread peer([&] {
    for (char byte : wire) {
      FServer->WriteBuffer(&byte, 1);
      // The pause makes each byte arrive as its own read.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  TMemoryStream stream;
  int32_t byteCount = 0;
  QbIndyRecvStream(&FClient, &stream, byteCount, 5000);
  peer.join();
  EXPECT_EQ(std::string(static_cast<const char*>(stream.Memory()), stream.Size()), payload);
  // The reported count covers the whole compressed frame.
  EXPECT_EQ(byteCount, static_cast<int32_t>(wire.size()));
}

TEST_F(IndySocket, StalledPeerHitsTheReadTimeout) {
  // The peer stops inside the payload, after having sent the rest before.
  const std::string wire = PlainFrame("0123456789");
  // 15 bytes are the 13 of header and count plus "01" of the payload.
  FServer->WriteBuffer(wire.data(), 15);
  TStringStream stream;
  int32_t byteCount = 0;
  EXPECT_THROW(QbIndyRecvStream(&FClient, &stream, byteCount, 100), EReadTimeout);
  // Bytes that arrived before the timeout stay in the stream.
  EXPECT_EQ(stream.DataString(), "01") << "the part of the payload that came";
}

TEST_F(IndySocket, PeerStallingBeforeTheHeaderHitsTheReadTimeout) {
  TStringStream stream;
  int32_t byteCount = 0;
  FClient.ReadTimeout = 50;
  // With IdTimeoutDefault, the receive is expected to use the client's own ReadTimeout of 50 ms,
  // since the peer never sends.
  EXPECT_THROW(QbIndyRecvStream(&FClient, &stream, byteCount, IdTimeoutDefault), EReadTimeout);
}

TEST_F(IndySocket, FrameTravelsBothWays) {
  TStringStream request(std::string(200000, 'r'));
  int32_t sent = 0;
  std::thread peer([&] {
    TMemoryStream got;
    int32_t n = 0;
    QbIndyRecvStream(FServer.get(), &got, n, 5000);
    // The peer echoes the received stream back compressed at level 1, in 64 KiB blocks.
    QbIndySendStream(FServer.get(), &got, n, 65536, 1, 128);
  });
  QbIndySendStream(&FClient, &request, sent, 65536, 0, 128);
  int32_t received = 0;
  // The reply is read into the request stream, so matching content shows it was replaced by the
  // decompressed echo.
  QbIndyRecvStream(&FClient, &request, received, 5000);
  peer.join();
  // The request went plain at level 0: 13 bytes of framing plus 200000 of payload.
  EXPECT_EQ(sent, 13 + 200000);
  EXPECT_LT(received, sent) << "the reply came compressed";
  EXPECT_EQ(request.DataString(), std::string(200000, 'r'));
}
