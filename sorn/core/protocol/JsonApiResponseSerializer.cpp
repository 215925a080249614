/*
 * Writes JSON-RPC responses for results, progress and protocol errors onto an output range.
 * SerializeResult, SerializeProgress and SerializeError each stack a sink, a writer and a
 * JsonRpcResponseWriter, which opens the envelope when made and closes it when destroyed, and
 * write their own member in between. JsonResultTurns writes the envelope by hand, because its
 * value is spread over several Continue calls instead of one scope. An output comes either
 * straight from the value adapter or from a text kept with the result.
 */
#include "sorn/core/protocol/JsonApiResponseSerializer.h"

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "sorn/core/call/RequestId.h"
#include "sorn/core/protocol/JsonNames.h"

namespace Sorn::Protocol::Json {
namespace {

constexpr const char* kProgressStructure = "com.morvex.sorn.std.progress";

void Key(RapidjsonWriter& w, const char* name) { w.Key(name); }

// No id and an empty id differ: a null pointer gives null, an empty string gives "".
void WriteId(RapidjsonWriter& w, const std::string* id) {
  if (id != nullptr) {
    w.String(id->data(), static_cast<rapidjson::SizeType>(id->size()));
  } else {
    w.Null();
  }
}

// The low 32 bits of n read as a signed number.
std::int32_t Low32(std::int64_t n) {
  // The step through unsigned drops the high half first: 4294967297 becomes 1, and 2147483648
  // becomes -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
}

// A missing field, a null value and a value of another type all give null. The cast itself is
// unchecked, so type must be the one that belongs to T. The pointer is borrowed from value and
// must not outlive it.
template <typename T>
const T* FieldAs(const Data::CompoundValue& value, const char* name, std::int32_t type) {
  const auto& fields = value.GetFields();
  const auto it = fields.find(name);
  if (it == fields.end() || !it->second || it->second->GetType() != type) return nullptr;
  return static_cast<const T*>(it->second.get());
}

// The output alone, in the form of Helper, as a kept text.
template <typename Policy, typename Helper>
std::string OutputText(const Data::DataValuePtr& output) {
  auto buffer = std::make_shared<std::stringbuf>();
  {
    // The inner scope destroys writer and sink before the buffer's text is taken, so neither can
    // still write to it.
    StreamSink<ORange> sink{ORange(buffer)};
    RapidjsonWriter writer(sink);
    ValueToJsonAdapter<Policy, Helper>::Adapt(output, writer);
  }
  return std::move(*buffer).str();
}

}  // namespace

JsonRpcResponseWriter::JsonRpcResponseWriter(RapidjsonWriter& writer, const std::string* requestId)
    : writer_(writer) {
  writer_.StartObject();
  Key(writer_, "jsonrpc");
  writer_.String("2.0");
  Key(writer_, "id");
  WriteId(writer_, requestId);
}

// Closes the envelope only, so a method must have closed its own objects by then, on early returns
// too. Locals die in reverse order, so the envelope has to be declared after the sink and writer
// it still needs here.
JsonRpcResponseWriter::~JsonRpcResponseWriter() { writer_.EndObject(); }

template <typename Policy, typename Helper>
bool BasicJsonApiResponseSerializer<Policy, Helper>::SerializeResult(
    const std::string* requestId, const Core::MethodResultPtr& result, ORange out, bool streaming) {
  StreamSink<ORange> sink(std::move(out));
  RapidjsonWriter writer(sink);
  JsonRpcResponseWriter envelope(writer, requestId);
  Key(writer, "result");
  writer.StartObject();
  const Data::DataValuePtr output = result ? result->GetOutput() : nullptr;
  const Data::DataValuePtr error = result ? result->GetError() : nullptr;
  // When streaming, an error result that carries no value ends as an empty "result" object;
  // otherwise it falls through to the "error" member below.
  if (!output && !error && streaming && result && result->IsError()) {
    writer.EndObject();
    return true;
  }
  // An error wins when both are set, and a null result or one with neither value also takes this
  // branch.
  if (!output || error) {
    Key(writer, "error");
    ValueToJsonAdapter<Policy, Helper>::Adapt(error, writer);
  } else {
    Key(writer, "output");
    if (const auto& kept = result->GetKeptTexts()) {
      // The form asked for and the helper that builds the text must agree, or a text of one form
      // would be handed out as the other.
      const auto text =
          kept->Text(Helper::kTagged ? Core::KeptTexts::kTagged : Core::KeptTexts::kClean,
                     [&output] { return OutputText<Policy, Helper>(output); });
      // The writer places the value (after the member's colon); the text
      // goes to the sink in one copy.
      writer.RawValue("", 0, rapidjson::kObjectType);
      sink.Write(text->data(), text->size());
    } else {
      ValueToJsonAdapter<Policy, Helper>::Adapt(output, writer);
    }
  }
  writer.EndObject();
  return true;
}

namespace {

// The envelope and the output (or error) of SerializeResult, the value
// written in turns.
template <typename Policy, typename Helper>
class JsonResultTurns final : public Core::ResultTurns {
 public:
  // Members are built in declaration order, which matters: the writer refers to the sink, and
  // turns_ gets a raw pointer to a value that result_ keeps alive. The id is read only in this
  // constructor, so it need not outlive it.
  JsonResultTurns(const std::string* requestId, Core::MethodResultPtr result, ORange out)
      : result_(std::move(result)), sink_(std::move(out)), writer_(sink_) {
    writer_.StartObject();
    Key(writer_, "jsonrpc");
    writer_.String("2.0");
    Key(writer_, "id");
    WriteId(writer_, requestId);
    Key(writer_, "result");
    writer_.StartObject();
    const Data::DataValuePtr& output = result_ ? result_->GetOutput() : nullptr;
    const Data::DataValue* error = result_ ? result_->GetError().get() : nullptr;
    // The same choice as in SerializeResult but without its streaming case: an error result with
    // no value gets an "error" member here.
    const bool isError = !output || error;
    Key(writer_, isError ? "error" : "output");
    turns_.emplace(isError ? error : output.get(), writer_);
  }

  bool Continue(std::size_t bytes) override {
    const bool complete = turns_->Continue(bytes);
    // The two calls close "result" and then the envelope. They belong to the completing turn, so
    // the caller must not call Continue again after true.
    if (complete) {
      writer_.EndObject();
      writer_.EndObject();
    }
    // Runs on unfinished turns too, so that what a turn wrote is passed on before the next one.
    sink_.Flush();
    return complete;
  }

 private:
  Core::MethodResultPtr result_;
  StreamSink<ORange> sink_;
  RapidjsonWriter writer_;
  std::optional<ValueToJsonTurns<Policy, Helper>> turns_;
};

}  // namespace

template <typename Policy, typename Helper>
std::unique_ptr<Core::ResultTurns> BasicJsonApiResponseSerializer<Policy, Helper>::StartResult(
    const std::string* requestId, const Core::MethodResultPtr& result, ORange out) {
  return std::make_unique<JsonResultTurns<Policy, Helper>>(requestId, result, std::move(out));
}

template <typename Policy, typename Helper>
bool BasicJsonApiResponseSerializer<Policy, Helper>::SerializeProgress(const std::string* requestId,
                                                                       const Progress& progress,
                                                                       ORange out) {
  StreamSink<ORange> sink(std::move(out));
  RapidjsonWriter writer(sink);
  JsonRpcResponseWriter envelope(writer, requestId);
  Key(writer, "result");
  writer.StartObject();
  Key(writer, "progress");
  // The tagged form nests the three numbers two objects deeper, under the type tag and then the
  // structure name. The second kTagged block below must close exactly these two.
  if constexpr (Helper::kTagged) {
    writer.StartObject();
    Key(writer, GetTypeTagName(kTagStructure));
    writer.StartObject();
    Key(writer, kProgressStructure);
  }
  writer.StartObject();
  Key(writer, "min");
  writer.Int(Low32(progress.min));
  Key(writer, "max");
  writer.Int(Low32(progress.max));
  Key(writer, "current");
  writer.Int(Low32(progress.current));
  writer.EndObject();
  if constexpr (Helper::kTagged) {
    writer.EndObject();
    writer.EndObject();
  }
  writer.EndObject();
  return true;
}

template <typename Policy, typename Helper>
bool BasicJsonApiResponseSerializer<Policy, Helper>::SerializeError(
    const std::shared_ptr<const Data::ErrorValue>& error, ORange out) {
  StreamSink<ORange> sink(std::move(out));
  RapidjsonWriter writer(sink);
  std::string id;
  // The response id is taken from the error's own fields; a null error, or one without an id,
  // gives a null id.
  const bool hasId = error && Core::GetRequestIdValue(error->GetFields(), id);
  JsonRpcResponseWriter envelope(writer, hasId ? &id : nullptr);
  Key(writer, "error");
  writer.StartObject();
  // Protocol error values always carry both fields; anything else still
  // gives valid JSON (null in place of a missing field).
  const auto* code = error ? FieldAs<Data::IntegerValue>(*error, "code", Data::kTypeLong) : nullptr;
  const auto* message =
      error ? FieldAs<Data::StringValue>(*error, "message", Data::kTypeString) : nullptr;
  Key(writer, "code");
  if (code != nullptr) {
    // Written with all 64 bits, unlike the progress numbers, which Low32 cuts down.
    writer.Int64(code->GetValue());
  } else {
    writer.Null();
  }
  Key(writer, "message");
  if (message != nullptr) {
    writer.String(message->GetValue().data(),
                  static_cast<rapidjson::SizeType>(message->GetValue().size()));
  } else {
    writer.Null();
  }
  writer.EndObject();
  return true;
}

// The template bodies are in this file, so another pairing of policy and helper needs its own line
// here.
template class BasicJsonApiResponseSerializer<Secure, ValueToJsonAdapterHelper>;
template class BasicJsonApiResponseSerializer<Secure, DirectValueToJsonAdapterHelper>;

}  // namespace Sorn::Protocol::Json
