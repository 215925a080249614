// The Content-Length and chunked body layers over bytes in memory, delivered
// in the pieces a connection might deliver them in.

#include "sorn/http/BodyStreams.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sorn/http/detail/Errors.h"
#include "tests/sorn/http/MemoryStream.h"

namespace {

using namespace Sorn::Transport::PicoHttp::PicoHttpDetail;
using HttpTest::MemoryStream;
using HttpTest::ReadWholeBody;
namespace PicoError = Sorn::Transport::PicoHttp::Error;
namespace HttpError = Sorn::Transport::Http::Error;

// One row of a table that both body layers share. The pieces go into a fresh MemoryStream, the
// layer under test reads from it, and the outcome is held against body, error and rest.
struct Case {
  const char* name;
  std::vector<std::string> pieces;
  std::string body;
  // Empty when the body must end well. Otherwise body holds what was still delivered before the
  // failure: "ab" for a stream cut after its first chunk.
  std::error_code error;
  std::string rest;  // left for the next request
};

// Each row runs with a limit of 10 on the decoded body. Sizes are hex, so "b" announces 11 and
// fails before any data. In "sum past the limit" 6 passes, then 6 + 5 = 11 fails, with the first
// six bytes already handed out.
TEST(ChunkedBodyStream, DecodesWhateverTheReadsBringAndKeepsWhatFollows) {
  const std::vector<Case> cases = {
      {"one piece", {"5\r\nhello\r\n0\r\n\r\nNEXT"}, "hello", {}, "NEXT"},
      {"size line alone, then data", {"5\r\n", "hello\r\n", "0\r\n\r\n"}, "hello", {}, ""},
      {"one byte per read",
       {"3", "\r", "\n", "a", "b", "c", "\r\n0", "\r\n", "\r\nX"},
       "abc",
       {},
       "X"},
      {"extensions and trailer",
       {"2;x=1\r\nab\r\n1;y\r\nc\r\n0;z\r\nT: 1\r\nU: 2\r\n\r\nGET"},
       "abc",
       {},
       "GET"},
      {"empty body", {"0\r\n\r\n"}, "", {}, ""},
      {"cut before the last chunk",
       {"2\r\nab\r\n"},
       "ab",
       PicoError::MakeErrorCode(PicoError::kIncompleteBody),
       ""},
      {"bad size",
       {"zz\r\nab\r\n0\r\n\r\n"},
       "",
       PicoError::MakeErrorCode(PicoError::kChunkParse),
       ""},
      {"size past the limit of 10",
       {"b\r\n"},
       "",
       HttpError::MakeErrorCode(HttpError::kMessageTooLong),
       ""},
      {"size of 2^64 - 1",
       {"FFFFFFFFFFFFFFFF\r\n"},
       "",
       HttpError::MakeErrorCode(HttpError::kMessageTooLong),
       ""},
      {"sum past the limit",
       {"6\r\nabcdef\r\n", "5\r\n"},
       "abcdef",
       HttpError::MakeErrorCode(HttpError::kMessageTooLong),
       ""},
  };
  for (const auto& c : cases) {
    // The outcome must not depend on the size given to ReadWholeBody. Reading uses up the pieces,
    // so each round builds its own inner stream.
    for (std::size_t size : {std::size_t{1}, std::size_t{4}, std::size_t{512}}) {
      auto inner = std::make_shared<MemoryStream>(c.pieces);
      AsyncHttpChunkedBodyStream stream(inner, 10);
      const auto read = ReadWholeBody(stream, 10, size);
      EXPECT_EQ(read.body, c.body) << c.name << " / " << size;
      EXPECT_EQ(read.error, c.error) << c.name << " / " << size;
      // After an error the position in the inner stream is left open, so rest counts only for a
      // body that ended well.
      if (!c.error) {
        EXPECT_EQ(inner->Rest(), c.rest) << c.name << " / " << size;
      }
    }
  }
}

TEST(ChunkedBodyStream, BytesAfterTheBodyGoAheadOfThoseStillWaiting) {
  auto inner = std::make_shared<MemoryStream>(
      std::vector<std::string>{"1\r\na\r\n0\r\n\r\nGET /1", " HTTP/1.1\r\n\r\n"});
  AsyncHttpChunkedBodyStream stream(inner, 100);
  EXPECT_EQ(ReadWholeBody(stream, 100).body, "a");
  // The first piece carries "GET /1" along with the end of the body. Put back behind the waiting
  // piece, it would give " HTTP/1.1" before "GET /1" and garble the next request.
  EXPECT_EQ(inner->Rest(), "GET /1 HTTP/1.1\r\n\r\n");
}

TEST(LengthBodyStream, NeverReadsPastItsLength) {
  const std::vector<Case> cases = {
      {"whole", {"helloNEXT"}, "hello", {}, "NEXT"},
      {"in pieces", {"he", "l", "loNEXT"}, "hello", {}, "NEXT"},
      {"cut short", {"hel"}, "hel", PicoError::MakeErrorCode(PicoError::kIncompleteBody), ""},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<MemoryStream>(c.pieces);
    // The length is 5 in each row, so "hel" ends 2 bytes short and must report an incomplete body.
    AsyncHttpBodyStream stream(inner, 5);
    const auto read = ReadWholeBody(stream, 100);
    EXPECT_EQ(read.body, c.body) << c.name;
    EXPECT_EQ(read.error, c.error) << c.name;
    if (!c.error) {
      EXPECT_EQ(inner->Rest(), c.rest) << c.name;
    }
  }
  // A zero length ends at once without a read below.
  auto inner = std::make_shared<MemoryStream>(std::vector<std::string>{"GET"});
  AsyncHttpBodyStream empty(inner, 0);
  EXPECT_EQ(ReadWholeBody(empty, 100).body, "");
  // On a live connection a read here could wait for bytes the peer has no reason to send before
  // its answer.
  EXPECT_EQ(inner->reads, 0);
}

}  // namespace
