/*
 * Tests pin the byte layout of the creation request and of both reply kinds, and check that the
 * readers accept these layouts and refuse error, unknown and short replies. Written runs a writer
 * on a fresh string stream and returns the bytes, and the hand-built byte strings are compared
 * with it or fed to the readers.
 */
#include <gtest/gtest.h>

#include <string>

#include "DOWire.h"
#include "Streams.h"
#include "SuperStream.h"
#include "TestUtil.h"
#include "uError.h"

namespace {

// Each value becomes one char; every value used in these tests fits in a byte.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

constexpr GUID kClass = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
constexpr GUID kInterface = {0x9BFD1E24, 0x3963, 0x11D5, {0xA0, 0xBB, 0x00, 0x10, 0x60, 0x90, 0x27, 0x21}};

// The data stream is read through its own pointer after the writer returns, while stream is still
// in scope.
template <typename F>
std::string Written(F write) {
  auto* data = new TStringStream;
  TObjStream stream(data, true, 0);
  write(stream);
  return data->DataString();
}

}  // namespace

// Four bytes of code, then the class and interface identifiers of sixteen bytes each: 4 + 16 + 16
// = 36. Reading back must give code 1 and both identifiers.
TEST(DOWire, CreationRequestIsThirtySixBytes) {
  const std::string request = Written([](TObjStream& s) { QbWriteCreateRequest(s, kClass, kInterface); });
  EXPECT_EQ(request, Bytes({0x01, 0x00, 0x00, 0x00,                                               //
                            0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,                       //
                            0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00,                       //
                            0x24, 0x1E, 0xFD, 0x9B, 0x63, 0x39, 0xD5, 0x11,                       //
                            0xA0, 0xBB, 0x00, 0x10, 0x60, 0x90, 0x27, 0x21}));
  TStringStream data(request);
  TObjStream stream(&data, false, 0);
  const TQbCreateRequest read = QbReadCreateRequest(stream);
  EXPECT_EQ(read.Code, 1);
  EXPECT_EQ(read.ClassID, kClass);
  EXPECT_EQ(read.InterfaceID, kInterface);
}

TEST(DOWire, SuccessfulReplyIsTwelveBytes) {
  const std::string reply = Written([](TObjStream& s) { QbWriteCreateReply(s, 0x01020304); });
  EXPECT_EQ(reply, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1}));
  // The reader keeps the first field as Leading without checking it, so 7 comes back as written;
  // result 0 marks success, and 0x2A gives object 42.
  TStringStream data(Bytes({7, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0, 0, 0}));
  TObjStream stream(&data, false, 0);
  const TQbCreateReply read = QbReadCreateReply(stream);
  EXPECT_EQ(read.Leading, 7);
  EXPECT_EQ(read.ResultCode, 0);
  EXPECT_EQ(read.ObjectID, 42);
}

TEST(DOWire, ErrorReplyRaisesEDOErrorWithItsHelpContext) {
  const std::string reply =
      Written([](TObjStream& s) { QbWriteErrorReply(s, "ESomething", "Fails", 1); });
  // After the zero leading field and result code 4, each text is a four-byte length followed by
  // its characters, 10 for ESomething and 5 for Fails, and the help context ends the reply.
  EXPECT_EQ(reply, Bytes({0, 0, 0, 0, 4, 0, 0, 0, 10, 0, 0, 0}) + "ESomething" + Bytes({5, 0, 0, 0}) + "Fails" +
                       Bytes({1, 0, 0, 0}));
  TStringStream data(reply);
  TObjStream stream(&data, false, 0);
  try {
    QbReadCreateReply(stream);
    FAIL() << "no error";
  } catch (const EDOError& e) {
    EXPECT_EQ(e.Message(), "[ESomething] Fails");
    EXPECT_EQ(e.HelpContext(), 1);
  }
}

TEST(DOWire, UnmarshallErrorReadsOnlyAnErrorReply) {
  TStringStream data(Bytes({1, 0, 0, 0, 'x'}));
  TObjStream stream(&data, false, 0);
  // Result codes 0 and 3 leave the stream unread, so the position stays at 0.
  QbUnmarshallError(0, stream);
  QbUnmarshallError(3, stream);
  EXPECT_EQ(data.Position(), 0);
  EXPECT_THROW(QbUnmarshallError(4, stream), TObjStreamException) << "a text count beyond the bytes left";
}

// Code 3 is neither of the codes the writers produce, and the reader refuses it with a text of its
// own.
TEST(DOWire, ReplyWithAnUnknownResultCodeIsRefused) {
  TStringStream data(Bytes({0, 0, 0, 0, 3, 0, 0, 0}));
  TObjStream stream(&data, false, 0);
  EXPECT_EQ(testutil::ExceptionText<EDOError>([&] { QbReadCreateReply(stream); }),
            "Unknown result code 3 in the provider's reply");
}

TEST(DOWire, ShortReplyFailsTheFixedRead) {
  const std::string full = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0});
  // Cuts at 0, 4 and 11 bytes each fall short of the twelve a success reply needs.
  for (std::size_t cut : {0u, 4u, 11u}) {
    SCOPED_TRACE(cut);
    TStringStream data(full.substr(0, cut));
    TObjStream stream(&data, false, 0);
    EXPECT_THROW(QbReadCreateReply(stream), TObjStreamException);
  }
}
