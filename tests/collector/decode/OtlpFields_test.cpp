#include "collector/decode/detail/OtlpFields.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/wire_format_lite.h>

// The wire reader's knowledge of the schema, held against the descriptors of
// the messages generated from collector/otlp/trace.proto: a field added,
// renumbered or retyped there fails here until the reader is taught it.
namespace OtlpFieldsCases {
namespace {

namespace pb = google::protobuf;
using Otlp::detail::KnownField;
using WireFormat = pb::internal::WireFormatLite;

struct Row {
  const pb::Descriptor* message;
  const char* field;
  KnownField known;
};

std::vector<Row> KnownRows() {
#define PYLO_OTLP_ROW(message, field, wireType) \
  Row{pylo::otlp::v1::message::descriptor(), #field, Otlp::detail::fields::message::k##field},
  return {PYLO_OTLP_KNOWN_FIELDS(PYLO_OTLP_ROW)};
#undef PYLO_OTLP_ROW
}

TEST(OtlpFields, EachKnownFieldComesInTheWireTypeTheLibraryWrites) {
  for (const Row& row : KnownRows()) {
    SCOPED_TRACE(row.message->full_name() + " " + row.field);
    const pb::FieldDescriptor* field =
        row.message->FindFieldByNumber(static_cast<int>(row.known.number));
    ASSERT_NE(field, nullptr);
    const int wireType =
        field->is_packed()
            ? WireFormat::WIRETYPE_LENGTH_DELIMITED
            : WireFormat::WireTypeForFieldType(static_cast<WireFormat::FieldType>(field->type()));
    EXPECT_EQ(row.known.type, wireType);
  }
}

// Every message a request holds is read by the reader, and every field of
// each is known to it: none is passed over as if it were unknown.
TEST(OtlpFields, EveryFieldOfEveryMessageOfARequestIsKnown) {
  std::set<std::pair<const pb::Descriptor*, int>> known;
  for (const Row& row : KnownRows()) {
    EXPECT_TRUE(known.emplace(row.message, static_cast<int>(row.known.number)).second)
        << row.message->full_name() << " " << row.field << " is listed twice";
  }
  std::vector<const pb::Descriptor*> todo{pylo::otlp::v1::ExportTraceServiceRequest::descriptor()};
  std::set<const pb::Descriptor*> seen(todo.begin(), todo.end());
  while (!todo.empty()) {
    const pb::Descriptor* message = todo.back();
    todo.pop_back();
    for (int i = 0; i < message->field_count(); ++i) {
      const pb::FieldDescriptor* field = message->field(i);
      EXPECT_TRUE(known.count({message, field->number()}))
          << field->full_name() << " (" << field->number() << ") is not known to the wire reader";
      if (field->message_type() != nullptr && seen.insert(field->message_type()).second) {
        todo.push_back(field->message_type());
      }
    }
  }
  for (const Row& row : KnownRows()) {
    EXPECT_TRUE(seen.count(row.message)) << row.message->full_name() << " is in no request";
  }
}

}  // namespace
}  // namespace OtlpFieldsCases
