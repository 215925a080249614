#pragma once

// What the binding tests read back from values and message lists.

#include <string>
#include <vector>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/protocol/ValueToJsonAdapter.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"

namespace BindingTest {

inline std::vector<std::string> Ids(const Sorn::BaseMessageList& messages) {
  std::vector<std::string> ids;
  for (const auto& message : messages) ids.push_back(message.id);
  return ids;
}

// A value as the API writes it, through the given adapter helper (tagged or
// clean JSON).
template <typename Helper>
std::string Json(const Sorn::Data::DataValuePtr& value) {
  JsonTest::Output out;
  Sorn::Protocol::Json::StreamSink<Sorn::ORange> sink(out.Range());
  Sorn::Protocol::Json::RapidjsonWriter writer(sink);
  Sorn::Protocol::Json::ValueToJsonAdapter<Sorn::Protocol::Json::Secure, Helper>::Adapt(value,
                                                                                        writer);
  return out.Text();
}

}  // namespace BindingTest
