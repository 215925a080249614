// Every text the writers produce is checked by an independent JSON parser
// (Python's json module, with NaN and Infinity refused) on values that reach
// the edges: control bytes, non-finite doubles, nested voids, skipped map
// keys, empty containers, deep nesting.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/protocol/JsonApiRequestSerializer.h"
#include "sorn/core/protocol/JsonApiResponseSerializer.h"
#include "sorn/core/protocol/detail/JsonRpcError.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"

namespace {

using namespace JsonTest;
using Sorn::Protocol::Json::Secure;

const char* const kChecker = R"PY(
import json, sys

def refuse(name):
    raise ValueError("not JSON: " + name)

count = 0
with open(sys.argv[1], "rb") as f:
    for number, line in enumerate(f, 1):
        text = line.rstrip(b"\n")
        try:
            value = json.loads(text, parse_constant=refuse)
        except Exception as e:
            print("line %d: %s: %r" % (number, e, text[:200]))
            sys.exit(1)
        count += 1
        if number == 1 and value["result"]["output"]["s"] != "q\"\\/\t\x01\n\x7f\u00e9":
            print("line 1: string decoded as %r" % value["result"]["output"]["s"])
            sys.exit(1)
print("%d texts" % count)
)PY";

// In "map" the boolean key sits between two usable ones. The clean form skips that entry, so this
// checks that commas stay right around a gap: the "k" member, then "-3". In "entries" a map entry
// is followed by a plain string, so the list cannot be treated as a map throughout.
DataValuePtr EdgeValue() {
  return Struct("edge", {
                            {"s", Str("q\"\\/\t\x01\n\x7f\xc3\xa9")},
                            {"nan", Dbl(std::nan(""))},
                            {"inf", Dbl(-std::numeric_limits<double>::infinity())},
                            {"tiny", Dbl(std::numeric_limits<double>::denorm_min())},
                            {"void", Void()},
                            {"voids", List({Void(), Opt(Void()), Unset()})},
                            {"map", List({Entry(Str("k\x02"), Void()), Entry(Bool(true), Int(1)),
                                          Entry(Int(-3), List({}))},
                                         3)},
                            {"emptyMap", List({}, 3)},
                            {"entries", List({Entry(Str("a"), Int(1)), Str("not an entry")}, 0)},
                            {"blob", Blob(std::string("\0\x01\xff", 3))},
                            {"secret", Secret("\x1b[0m")},
                            {std::string("key\twith\0zero", 13), Error("e\n", {{"m", List({})}})},
                            {"deep",
                             [] {
                               // Each round adds an optional and a one-element list around the
                               // void. That is 200 nested arrays in the clean form and about 400
                               // levels in the tagged one, below Python's default recursion limit
                               // of 1000.
                               DataValuePtr v = Void();
                               for (int i = 0; i < 200; ++i) v = List({Opt(v)});
                               return v;
                             }()},
                        });
}

TEST(JsonOutputValidityTest, PythonParsesEveryWrittenText) {
  Sorn::Protocol::Json::JsonApiResponseSerializer<Secure> tagged;
  Sorn::Protocol::Json::JsonApiDirectResponseSerializer<Secure> clean;
  Sorn::Protocol::Json::JsonApiRequestSerializer<Secure> request;
  // The quote and the control byte must be escaped in the id as well, not just inside values.
  const std::string id = "id\"\x03";
  const auto value = EdgeValue();
  std::vector<std::string> texts;
  // Copies the text, so the outputs may go away at the end of each loop pass.
  auto add = [&texts](const Output& out) { texts.push_back(out.Text()); };

  // Line 1 (checked for the decoded string): the clean output.
  for (auto* serializer : std::vector<Sorn::Core::ApiResponseSerializer*>{&clean, &tagged}) {
    Output output;
    serializer->SerializeResult(&id, Sorn::Core::MethodResult::CreateOutput(value), output.Range(),
                                false);
    add(output);
    Output error;
    // Puts the whole edge value inside an error, with a null id and the streaming flag set.
    serializer->SerializeResult(nullptr,
                                Sorn::Core::MethodResult::CreateError(Error("x", {{"v", value}})),
                                error.Range(), true);
    add(error);
    Output empty;
    serializer->SerializeResult(&id,
                                std::make_shared<Sorn::Core::MethodResult>(nullptr, nullptr, false),
                                empty.Range(), false);
    add(empty);
    Output progress;
    serializer->SerializeProgress(&id, Sorn::Progress{-1, 1LL << 40, 3}, progress.Range());
    add(progress);
    Output protocol;
    serializer->SerializeError(Sorn::Protocol::Json::MakeInvalidParamsError({}, id),
                               protocol.Range());
    add(protocol);
  }
  Sorn::Core::ExecutionContext context;
  context.GetApplicationContext()["\x01k"] = std::string("v\x7f");
  // Indexing alone creates the entry, so it reaches the writer with nothing assigned; the next
  // entry is a map without members.
  context.GetSecurityContext()["kind-less"];
  context.GetSecurityContext()["m"].value.kind = Sorn::Core::SecurityContextValue::kMap;
  Output requestText;
  std::shared_ptr<const Sorn::Data::ErrorValue> ignored;
  request.Serialize(
      id, Sorn::Core::MethodIdentifier::Create(Sorn::Core::InterfaceIdentifier::Create("s\n"), "o"),
      value, std::make_shared<Sorn::Core::ExecutionContext>(context), requestText.Range(), ignored);
  // Eleven texts in all: five from each response serializer and this request.
  add(requestText);

  const std::string dir = ::testing::TempDir();
  const std::string dataPath = dir + "/json_texts.txt";
  const std::string scriptPath = dir + "/json_check.py";
  {
    // Binary mode keeps line ends as they are, and the enclosing block closes the file before the
    // script opens it.
    std::ofstream data(dataPath, std::ios::binary);
    for (const auto& text : texts) {
      // The script splits on line ends, so a newline that was not escaped would cut one text into
      // two. Catching it here names the text itself.
      ASSERT_EQ(text.find('\n'), std::string::npos) << text;
      data << text << '\n';
    }
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it runs.
    std::ofstream(scriptPath) << kChecker;
  }
  const std::string command = std::string(PYLO_PYTHON3) + " " + scriptPath + " " + dataPath;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
