/*
 * Pins the exact results of the helpers that turn span data into text: escaping, ids in UUID form,
 * tag lookup with a default, and the host name. The tag tests also capture the log, since a tag of
 * the wrong type must leave a line there.
 */
#include "collector/decode/SpanUtils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "collector/runtime/Service.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/LogCapture.h"

namespace {

namespace jt = jaegertracing::thrift;

// A newline becomes a space, while quotes and backslashes gain a backslash. The NUL row passes its
// length, 8, because the literal would otherwise end at the NUL.
TEST(SpanUtils, EscapeString) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text\r\twith tab", "plain text\r\twith tab"},
      {"\n", " "},
      {"\\\"", "\\\\\\\""},
      {"a\"b\\c\nd", "a\\\"b\\\\c d"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeString(c.in), c.out) << c.in;
  }
}

// The id's eight bytes, lowest first, are written twice to fill 16: 4660 is 0x1234, so both copies
// start with 34 12.
TEST(SpanUtils, IdToUuidString) {
  const struct {
    std::int64_t id;
    const char* uuid;
  } cases[] = {
      {0, "00000000-0000-0000-0000-000000000000"},
      {1, "01000000-0000-0000-0100-000000000000"},
      {4660, "34120000-0000-0000-3412-000000000000"},
      {-1, "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {0x0123456789abcdefLL, "efcdab89-6745-2301-efcd-ab8967452301"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdToUuidString(c.id), c.uuid) << c.id;
  }
}

jt::Tag LongTag(const std::string& key, std::int64_t value) {
  jt::Tag tag;
  tag.key = key;
  tag.vType = jt::TagType::LONG;
  tag.__set_vLong(value);
  return tag;
}

TEST(SpanUtils, GetStringTagTakesTheFirstStringTagAndLogsOthers) {
  InitProcessObjects();
  jt::Span span;
  span.operationName = "deploy\nop";
  // The key must match whole, so "workflows" is no hit. The LONG tag costs the one log line and
  // the search goes on to "deploy".
  span.tags = {AgentDatagram::StringTag("workflows", "no"), LongTag("workflow", 5),
               AgentDatagram::StringTag("workflow", "deploy"),
               AgentDatagram::StringTag("workflow", "later")};
  LogCapture log;
  EXPECT_EQ(GetStringTag(span, "workflow", ""), "deploy");
  const auto lines = log.Lines("Default");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, kDebug);
  EXPECT_EQ(lines[0].message,
            "Tag workflow for operation deploy\\x0aop is present but its type is not string.");
}

TEST(SpanUtils, GetStringTagFallsBackToTheDefault) {
  InitProcessObjects();
  jt::Span span;
  EXPECT_EQ(GetStringTag(span, "workflow", "none"), "none");
  jt::Tag flag;
  flag.key = "workflow";
  flag.vType = jt::TagType::BOOL;
  flag.__set_vBool(true);
  span.tags = {flag};
  LogCapture log;
  EXPECT_EQ(GetStringTag(span, "workflow", "none"), "none");
  EXPECT_EQ(log.Lines("Default").size(), 1u);
}

TEST(SpanUtils, GetHostnameIsTheSystemName) {
  // One byte less than the zeroed array is offered, so a cut name still ends in NUL.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(GetHostname(), name);
}

}  // namespace
