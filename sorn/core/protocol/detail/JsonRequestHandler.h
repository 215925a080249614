#pragma once

// Sorn::Protocol::Json::JsonRequestHandler: the event handler with which
// RapidJSON's reader turns a JSON-RPC request body into a JsonRpcRequest
// record. It keeps a stack of frames, one per pending JSON construct, each
// knowing which token may come next and where its value goes; values are
// built in place, no document tree. An event the top frame does not expect is
// recorded as a message and turns the handler into a state in which every
// further event is another unexpected token.
//
// The handler stops the reader (returns false) only when the text nests
// deeper than kMaxNestingDepth, so a body of any shape is read with bounded
// stack and frame memory. One handler per request, on the reading thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/rapidjson.h>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/common/ExecutionContext.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/protocol/JsonNames.h"

namespace Sorn::Protocol::Json {

// Objects and arrays open at once. Generous for any API value; a text deeper
// than this is refused before it is read further.
inline constexpr int kMaxNestingDepth = 1000;
// Messages kept from one body. Every token after the first failure adds one,
// so without a bound a large body would grow the list (and the error value
// made from it) far beyond the body's own size.
inline constexpr std::size_t kMaxRecordedMessages = 100;

// What one request body said. Texts are empty and pointers null until read.
struct JsonRpcRequest {
  std::string jsonrpc;
  std::string id;
  std::string method;
  std::string serviceId;
  std::string operationId;
  Data::DataValuePtr input;
  std::shared_ptr<Core::ExecutionContext> context;
};

class JsonRequestHandler {
 public:
  JsonRequestHandler();
  ~JsonRequestHandler();
  JsonRequestHandler(const JsonRequestHandler&) = delete;
  JsonRequestHandler& operator=(const JsonRequestHandler&) = delete;

  // RapidJSON's handler interface. Integers of every width arrive as one
  // signed 64-bit integer (an unsigned one keeps its bits).
  bool Null();
  bool Bool(bool value);
  bool Int(int value);
  bool Uint(unsigned value);
  bool Int64(std::int64_t value);
  bool Uint64(std::uint64_t value);
  bool Double(double value);
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy);
  bool String(const char* text, rapidjson::SizeType length, bool copy);
  bool Key(const char* text, rapidjson::SizeType length, bool copy);
  bool StartObject();
  bool EndObject(rapidjson::SizeType memberCount);
  bool StartArray();
  bool EndArray(rapidjson::SizeType elementCount);

  JsonRpcRequest& GetRequest() { return request_; }
  BaseMessageList& GetMessages() { return messages_; }
  // The memory the request's values have taken so far.
  std::size_t ValueBytes() const { return arena_->Reserved(); }

  // One pending construct (defined with the handler's code).
  struct Frame;

 private:
  struct Event {
    explicit Event(Token t) : token(t) {}

    Token token;
    bool boolean = false;
    std::int64_t integer = 0;
    double number = 0;
    std::string_view text;
  };

  void Deliver(const Event& event);
  // The value of a null, boolean, number or string event.
  Data::DataValuePtr MakeScalar(const Event& event) const;
  // Places a plain value made of args straight into the list or the field
  // slot that the top frame fills (nearly every scalar of a request), with
  // no event through the frames; false when the top frame is another.
  template <typename T, typename... A>
  bool Place(A&&... value);
  // Handles event in the top frame; false when the frame has popped itself
  // or pushed a new one and the same event goes to the new top. It hands the
  // event to the step of the top frame's kind, each of which answers alike.
  bool Step(const Event& event);
  bool StepOpener(const Event& event);
  bool StepRequestMember(const Event& event);
  bool StepText(const Event& event);
  bool StepContextKey(const Event& event);
  bool StepAppEntry(const Event& event);
  bool StepSecurityEntry(const Event& event);
  bool StepSecurityMap(const Event& event);
  bool StepValue(const Event& event);
  bool StepList(const Event& event);
  bool StepTagged(const Event& event);
  bool StepBinary(const Event& event);
  bool StepSecret(const Event& event);
  bool StepOptional(const Event& event);
  bool StepName(const Event& event);
  bool StepFieldsValue(const Event& event);
  bool StepFields(const Event& event);
  // Any other token than the end of its object is unexpected in a frame of
  // members; the end pops the frame and returns false.
  bool EndMembers(Token token);
  // A frame of one text: store(frame, text) fills its target and the frame
  // pops; any other token is unexpected.
  template <typename Store>
  bool TakeText(const Event& event, Store&& store);
  // Pushes the frame that reads the member called name of the object that
  // f (a request, params or ctx frame) reads; false when the name does not
  // belong at that level.
  bool PushMemberFrame(const Frame& f, std::string_view name);
  // Stores the value the top frame has built in its target and pops the
  // frame; returns false, as the frame below sees the same closing event.
  bool StoreBuilt();
  // Appends message (within the bound) and abandons the frames.
  void RecordError(BaseMessage message);
  void Unexpected(Token token);
  // Counts one more open object or array; false (stop reading) beyond the
  // depth bound.
  bool Open(Token token);

  // The request's values are made in one arena (ValueArena.h).
  Data::ValueArena* arena_;
  Data::ValueFactory make_;
  std::vector<Frame> frames_;
  BaseMessageList messages_;
  JsonRpcRequest request_;
  int depth_ = 0;
};

}  // namespace Sorn::Protocol::Json
