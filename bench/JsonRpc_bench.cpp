// JSON-RPC codec against the JSON library under it, by CPU time.
//
// Reader: JsonApiRequestDeserializer on a request body (building and then
// releasing the input value tree) against RapidJSON's default DOM parse of
// the same bytes (building and releasing its document), on three bodies:
//   mixed    ~2.5 MB: a wide list of small structures plus a structure
//            nested 300 deep;
//   ints     a list of 200,000 integers;
//   strings  a list of 100,000 strings;
//   wide     a structure of 100,000 and one of 200,000 fields in the
//            client's order, one name in ten sorting before all others
//            (the reader's cost per field must not grow with their number).
// "floor mixed" and "floor integers" are no reader: RapidJSON's tokeniser
// plus one counted pointer made and released per value of the body (every
// scalar, list, structure and optional), the least a reader of values held by shared
// pointers does; their ratios are the best the reader can reach there.
// Writers: SerializeResult of a ~1 MB result in the tagged and the clean form
// against RapidJSON's writer producing the same text from its own DOM (the
// DOM of our text; only the double texts differ, RapidJSON writing its
// shortest form) into a StringBuffer that is then appended to the same kind
// of output buffer.
//
// Each round times ours and the baseline back to back (interleaved, order
// alternating per round) on the thread's CPU clock; the figure of a round is
// baseline time / our time, so 1.0 means "as fast as RapidJSON" and the
// goal is 0.5 or more. min/median/max over the rounds; timings never fail.
//
// Usage: jsonrpc_bench [rounds [name]]   (default 15 rounds, every case;
// a name runs the cases whose name contains it; "profile" after the name
// runs only our side, rounds times, for a profiler)
#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sorn/core/protocol/JsonApiRequestDeserializer.h"
#include "sorn/core/protocol/JsonApiRequestSerializer.h"
#include "sorn/core/protocol/JsonApiResponseSerializer.h"
#include "sorn/core/protocol/JsonNames.h"

namespace {

using Sorn::Data::DataValuePtr;
using Sorn::Protocol::Json::Secure;

constexpr std::size_t kBodyLimit = 2'500'000;
constexpr std::size_t kResultSize = 1 << 20;
constexpr int kDeepLevels = 300;
constexpr int kIntegers = 200'000;
constexpr int kStrings = 100'000;

// Keeps a result from being optimised away.
volatile std::size_t g_sink = 0;

DataValuePtr Item(int i) {
  auto item = Sorn::Data::StructValue::Create("bench.item");
  item->SetField("id", Sorn::Data::IntegerValue::Create(i));
  item->SetField("name", Sorn::Data::StringValue::Create("service-" + std::to_string(i)));
  item->SetField("value", Sorn::Data::DoubleValue::Create(i * 0.25));
  item->SetField("flag", Sorn::Data::BooleanValue::Create(i % 2 == 0));
  item->SetField("note", Sorn::Data::OptionalValue::Create(Sorn::Data::StringValue::Create("n")));
  auto tags = Sorn::Data::ListValue::Create(Sorn::Data::ListValue::kList);
  tags->push_back(Sorn::Data::StringValue::Create("a"));
  tags->push_back(Sorn::Data::StringValue::Create("b"));
  item->SetField("tags", tags);
  return item;
}

DataValuePtr Deep() {
  DataValuePtr value = Sorn::Data::IntegerValue::Create(1);
  for (int i = 0; i < kDeepLevels; ++i) {
    auto level = Sorn::Data::StructValue::Create("bench.level");
    level->SetField("child", value);
    level->SetField("depth", Sorn::Data::IntegerValue::Create(i));
    value = level;
  }
  return value;
}

std::string RequestText(const DataValuePtr& input) {
  auto buffer = std::make_shared<std::stringbuf>();
  auto context = std::make_shared<Sorn::Core::ExecutionContext>();
  context->GetApplicationContext()["request_id"] = std::string("bench");
  std::shared_ptr<const Sorn::Data::ErrorValue> unused;
  Sorn::Protocol::Json::JsonApiRequestSerializer<Secure>().Serialize(
      "bench",
      Sorn::Core::MethodIdentifier::Create(Sorn::Core::InterfaceIdentifier::Create("bench.service"),
                                           "run"),
      input, context, Sorn::ORange(buffer), unused);
  return buffer->str();
}

// A list of items that writes to about `bytes` in the tagged form.
DataValuePtr WideList(std::size_t bytes, const DataValuePtr& deep) {
  const std::size_t perItem = RequestText(Item(99999)).size() - RequestText(nullptr).size();
  auto list = Sorn::Data::ListValue::Create(Sorn::Data::ListValue::kList);
  const std::size_t reserve = deep ? RequestText(deep).size() : 0;
  for (int i = 0; (static_cast<std::size_t>(i) + 1) * (perItem + 1) + reserve < bytes; ++i)
    list->push_back(Item(i));
  return list;
}

std::string MixedBody() {
  const auto deep = Deep();
  auto input = Sorn::Data::StructValue::Create("bench.input");
  input->SetField("deep", deep);
  input->SetField("wide", WideList(kBodyLimit - 16384, deep));
  return RequestText(input);
}

std::string IntegersBody() {
  auto list = Sorn::Data::ListValue::Create(Sorn::Data::ListValue::kList);
  for (int i = 0; i < kIntegers; ++i) list->push_back(Sorn::Data::IntegerValue::Create(i * 7919));
  return RequestText(list);
}

std::string StringsBody() {
  auto list = Sorn::Data::ListValue::Create(Sorn::Data::ListValue::kList);
  for (int i = 0; i < kStrings; ++i)
    list->push_back(Sorn::Data::StringValue::Create("operation-name-" + std::to_string(i)));
  return RequestText(list);
}

std::string WideStructBody(int fields) {
  auto input = Sorn::Data::StructValue::Create("bench.wide");
  input->SetField("@", Sorn::Data::IntegerValue::Create(0));
  std::string body = RequestText(input);
  std::string text;
  char name[16];
  for (int i = 0; i < fields; ++i) {
    std::snprintf(name, sizeof name, "%c%06d", i % 10 == 0 ? 'a' : 'b', i);
    text += std::string(i == 0 ? "" : ",") + "\"" + name + "\":" + std::to_string(i);
  }
  const std::string placeholder = "\"@\":0";
  return body.replace(body.find(placeholder), placeholder.size(), text);
}

class NullVisitor : public Sorn::Core::ApiRequestVisitor {
 public:
  std::error_code Visit(const std::string&, const Sorn::Core::MethodIdentifierPtr&,
                        const DataValuePtr& input,
                        const std::shared_ptr<Sorn::Core::ExecutionContext>&) override {
    g_sink = g_sink + reinterpret_cast<std::uintptr_t>(input.get());
    return {};
  }
};

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds of `times` calls of f.
double Time(const std::function<void()>& f, int times) {
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < times; ++i) f();
  return ThreadCpuSeconds() - start;
}

struct Case {
  std::string name;
  std::size_t bytes;
  std::function<void()> ours;
  std::function<void()> baseline;
};

void RunCase(const Case& c, int rounds) {
  // About 50 ms of work per side and round.
  const double once = std::max(Time(c.ours, 1), 1e-6);
  const int times = std::max(1, static_cast<int>(0.05 / once));
  Time(c.ours, 1);
  Time(c.baseline, 1);
  std::vector<double> ratios;
  double oursBest = 1e9;
  double baseBest = 1e9;
  for (int r = 0; r < rounds; ++r) {
    double ours = 0;
    double base = 0;
    if (r % 2 == 0) {
      ours = Time(c.ours, times);
      base = Time(c.baseline, times);
    } else {
      base = Time(c.baseline, times);
      ours = Time(c.ours, times);
    }
    oursBest = std::min(oursBest, ours / times);
    baseBest = std::min(baseBest, base / times);
    ratios.push_back(base / ours);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "%-16s %9zu bytes  ours %8.3f ms  rapidjson %8.3f ms  ratio min %.2f  median %.2f  "
      "max %.2f\n",
      c.name.c_str(), c.bytes, oursBest * 1e3, baseBest * 1e3, ratios.front(),
      ratios[ratios.size() / 2], ratios.back());
  std::fflush(stdout);
}

// RapidJSON's default DOM parse, building and releasing its document.
void DomParse(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  if (document.HasParseError()) {
    std::fprintf(stderr, "parse failed\n");
    std::exit(1);
  }
  g_sink = g_sink + document.MemberCount();
}

Case ReaderCase(const std::string& name, std::string body) {
  auto text = std::make_shared<std::string>(std::move(body));
  Case c;
  c.name = name;
  c.bytes = text->size();
  c.ours = [text] {
    Sorn::Protocol::Json::JsonApiRequestDeserializer reader;
    NullVisitor visitor;
    std::shared_ptr<const Sorn::Data::ErrorValue> error;
    if (!reader.Deserialize(std::string_view(*text), visitor, error)) {
      std::fprintf(stderr, "request refused\n");
      std::exit(1);
    }
  };
  c.baseline = [text] { DomParse(*text); };
  return c;
}

// Keeps one counted pointer per value of the text, all sharing one count
// (as the plain values of a request's arena do).
struct CountedSlots : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CountedSlots> {
  std::vector<DataValuePtr>* slots = nullptr;
  const DataValuePtr* owner = nullptr;
  bool Keep() {
    slots->push_back(*owner);
    return true;
  }
  bool Int(int) { return Keep(); }
  bool Uint(unsigned) { return Keep(); }
  bool Int64(std::int64_t) { return Keep(); }
  bool Uint64(std::uint64_t) { return Keep(); }
  bool Null() { return Keep(); }
  bool Bool(bool) { return Keep(); }
  bool Double(double) { return Keep(); }
  bool String(const char*, rapidjson::SizeType, bool) { return Keep(); }
  bool StartArray() { return Keep(); }
  // An object is a value only as a structure, error or optional (the
  // other objects of the tagged form only wrap one).
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    switch (Sorn::Protocol::Json::LookupTypeTag(std::string_view(text, length))) {
      case Sorn::Protocol::Json::kTagStructure:
      case Sorn::Protocol::Json::kTagError:
      case Sorn::Protocol::Json::kTagOptional:
        return Keep();
      default:
        return true;
    }
  }
};

// The least that any reader of this value model does on a body: RapidJSON's
// tokeniser alone, plus making and releasing one reference-counted pointer
// per value (no value itself, no list or field storage: the slots' memory is
// kept between calls). Its ratio bounds what the request reader can reach on
// that body.
Case FloorCase(const std::string& name, std::string body) {
  auto text = std::make_shared<std::string>(std::move(body));
  auto slots = std::make_shared<std::vector<DataValuePtr>>();
  const DataValuePtr owner = Sorn::Data::IntegerValue::Create(0);
  Case c;
  c.name = name;
  c.bytes = text->size();
  c.ours = [text, slots, owner] {
    CountedSlots handler;
    handler.slots = slots.get();
    handler.owner = &owner;
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(text->data(), text->size());
    reader.Parse(stream, handler);
    g_sink = g_sink + slots->size();
    slots->clear();
  };
  c.baseline = [text] { DomParse(*text); };
  return c;
}

// The least a reader that builds this framework's values does: the same
// values in an arena as the request reader makes them (plain scalars,
// counted structures, optionals and lists, named fields), straight from
// RapidJSON's events with one small stack, and none of the request reader's
// checks or request members (it knows only what the bench's bodies hold).
// Its ratio bounds the reader by the value model rather than by the reader's
// own work; its tree is checked against the reader's once.
struct BareBuilder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, BareBuilder> {
  // kObject: an object whose first member is still to come; kOther: one
  // whose values only go where `next` points (an optional's, the request's
  // members, a structure after its fields) until it ends.
  enum class Kind { kObject, kStructWrap, kStructName, kFieldsNext, kFields, kList, kOther };
  struct Level {
    Kind kind;
    DataValuePtr* slot;
    std::shared_ptr<Sorn::Data::DataValue> building;
    Sorn::Data::CompoundValue* compound = nullptr;
  };
  Sorn::Data::ValueFactory make;
  std::vector<Level> levels;
  DataValuePtr skipped;
  // The request's input (the value of the member so named).
  DataValuePtr input;
  // Where the next scalar or value goes.
  DataValuePtr* next = &skipped;

  explicit BareBuilder(Sorn::Data::ValueArena* arena) : make(arena) {}

  template <typename T, typename... A>
  bool Put(A&&... value) {
    if (!levels.empty() && levels.back().kind == Kind::kList) {
      make.AppendPlain<T>(static_cast<Sorn::Data::ListValue&>(*levels.back().building),
                          std::forward<A>(value)...);
      return true;
    }
    *next = make.Plain<T>(std::forward<A>(value)...);
    next = &skipped;
    return true;
  }
  bool Null() { return Put<Sorn::Data::VoidValue>(); }
  bool Bool(bool b) { return Put<Sorn::Data::BooleanValue>(b); }
  bool Int(int i) { return Put<Sorn::Data::IntegerValue>(std::int64_t{i}); }
  bool Uint(unsigned i) { return Put<Sorn::Data::IntegerValue>(std::int64_t{i}); }
  bool Int64(std::int64_t i) { return Put<Sorn::Data::IntegerValue>(i); }
  bool Uint64(std::uint64_t i) {
    return Put<Sorn::Data::IntegerValue>(static_cast<std::int64_t>(i));
  }
  bool Double(double d) { return Put<Sorn::Data::DoubleValue>(d); }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Put<Sorn::Data::StringValue>(std::string_view(text, length));
  }
  DataValuePtr* Target() {
    if (!levels.empty() && levels.back().kind == Kind::kList) {
      auto& list = static_cast<Sorn::Data::ListValue&>(*levels.back().building);
      list.push_back(nullptr);
      return &list.back();
    }
    return std::exchange(next, &skipped);
  }
  bool StartObject() {
    if (!levels.empty() && levels.back().kind == Kind::kFieldsNext) {
      levels.back().kind = Kind::kFields;
      return true;
    }
    if (!levels.empty() && levels.back().kind == Kind::kStructWrap) {
      levels.push_back(Level{Kind::kStructName, levels.back().slot, nullptr});
      return true;
    }
    levels.push_back(Level{Kind::kObject, Target(), nullptr});
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view name(text, length);
    Level& top = levels.back();
    switch (top.kind) {
      case Kind::kObject:
        switch (Sorn::Protocol::Json::LookupTypeTag(name)) {
          case Sorn::Protocol::Json::kTagStructure:
            top.kind = Kind::kStructWrap;
            break;
          case Sorn::Protocol::Json::kTagOptional: {
            top.kind = Kind::kOther;
            auto optional = make.Make<Sorn::Data::OptionalValue>();
            next = &optional->SetValue(nullptr);
            *top.slot = optional;
            break;
          }
          default:
            top.kind = Kind::kOther;
            next = name == "input" ? &input : &skipped;
            break;
        }
        return true;
      case Kind::kStructName: {
        auto structure = make.Struct(std::string(name));
        top.compound = structure.get();
        *top.slot = std::move(structure);
        top.kind = Kind::kFieldsNext;
        return true;
      }
      case Kind::kFields: {
        auto& fields = top.compound->GetFields();
        next = &fields.try_emplace(fields.end(), std::string(name))->second;
        return true;
      }
      default:
        next = name == "input" ? &input : &skipped;
        return true;
    }
  }
  bool EndObject(rapidjson::SizeType) {
    Level& top = levels.back();
    if (top.kind == Kind::kFields) {
      top.kind = Kind::kOther;
      return true;
    }
    levels.pop_back();
    return true;
  }
  bool StartArray() {
    auto list = make.List(Sorn::Data::ListValue::kUnspecified);
    DataValuePtr* slot = Target();
    levels.push_back(Level{Kind::kList, slot, list});
    *slot = std::move(list);
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    levels.pop_back();
    return true;
  }
};

class KeepInput : public Sorn::Core::ApiRequestVisitor {
 public:
  std::error_code Visit(const std::string&, const Sorn::Core::MethodIdentifierPtr&,
                        const DataValuePtr& in,
                        const std::shared_ptr<Sorn::Core::ExecutionContext>&) override {
    input = in;
    return {};
  }
  DataValuePtr input;
};

// The request input that BareBuilder makes of text.
DataValuePtr BareTree(const std::string& text) {
  auto* arena = Sorn::Data::ValueArena::Begin();
  DataValuePtr input;
  {
    BareBuilder builder(arena);
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(text.data(), text.size());
    reader.Parse<rapidjson::kParseIterativeFlag>(stream, builder);
    input = builder.input;
  }
  arena->EndBuild();
  return input;
}

Case BareCase(const std::string& name, std::string body) {
  auto text = std::make_shared<std::string>(std::move(body));
  {
    Sorn::Protocol::Json::JsonApiRequestDeserializer reader;
    KeepInput visitor;
    std::shared_ptr<const Sorn::Data::ErrorValue> error;
    const DataValuePtr bare = BareTree(*text);
    if (!reader.Deserialize(std::string_view(*text), visitor, error) || !bare ||
        bare->ToString() != visitor.input->ToString()) {
      std::fprintf(stderr, "the bare builder's tree differs from the reader's\n");
      std::exit(1);
    }
  }
  Case c;
  c.name = name;
  c.bytes = text->size();
  c.ours = [text] { g_sink = g_sink + reinterpret_cast<std::uintptr_t>(BareTree(*text).get()); };
  c.baseline = [text] { DomParse(*text); };
  return c;
}

template <typename Serializer>
std::string Serialized(const Sorn::Core::MethodResultPtr& result) {
  const std::string id = "bench";
  auto buffer = std::make_shared<std::stringbuf>();
  Serializer().SerializeResult(&id, result, Sorn::ORange(buffer), false);
  return buffer->str();
}

template <typename Serializer>
Case WriterCase(const std::string& name, const Sorn::Core::MethodResultPtr& result) {
  const std::string text = Serialized<Serializer>(result);
  auto document = std::make_shared<rapidjson::Document>();
  document->Parse(text.c_str());
  rapidjson::StringBuffer check;
  rapidjson::Writer<rapidjson::StringBuffer> checkWriter(check);
  document->Accept(checkWriter);
  std::printf("%-16s ours %zu bytes, rapidjson's text of its DOM %zu bytes\n", name.c_str(),
              text.size(), check.GetSize());
  Case c;
  c.name = name;
  c.bytes = text.size();
  c.ours = [result] {
    const std::string id = "bench";
    auto buffer = std::make_shared<std::stringbuf>();
    Serializer().SerializeResult(&id, result, Sorn::ORange(buffer), false);
    g_sink = g_sink + static_cast<std::size_t>(buffer->pubseekoff(0, std::ios::cur, std::ios::out));
  };
  c.baseline = [document] {
    auto buffer = std::make_shared<std::stringbuf>();
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    document->Accept(writer);
    buffer->sputn(out.GetString(), static_cast<std::streamsize>(out.GetSize()));
    g_sink = g_sink + static_cast<std::size_t>(buffer->pubseekoff(0, std::ios::cur, std::ios::out));
  };
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // The daemon runs many threads, so its reference counts are atomic; a
  // second thread keeps this process from taking the single-threaded
  // shortcuts of the standard library.
  std::promise<void> stop;
  std::thread idle([done = stop.get_future()]() mutable { done.wait(); });
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::printf("CPU-time ratio = RapidJSON time / our time (goal >= 0.5), %d rounds\n", rounds);
  std::vector<Case> cases;
  cases.push_back(ReaderCase("read mixed", MixedBody()));
  cases.push_back(FloorCase("floor mixed", MixedBody()));
  cases.push_back(BareCase("bare mixed", MixedBody()));
  cases.push_back(ReaderCase("read integers", IntegersBody()));
  cases.push_back(FloorCase("floor integers", IntegersBody()));
  cases.push_back(BareCase("bare integers", IntegersBody()));
  cases.push_back(ReaderCase("read strings", StringsBody()));
  cases.push_back(ReaderCase("read wide 100k", WideStructBody(100'000)));
  cases.push_back(ReaderCase("read wide 200k", WideStructBody(200'000)));
  const auto result = Sorn::Core::MethodResult::CreateOutput(WideList(kResultSize, nullptr));
  cases.push_back(
      WriterCase<Sorn::Protocol::Json::JsonApiResponseSerializer<Secure>>("write tagged", result));
  cases.push_back(WriterCase<Sorn::Protocol::Json::JsonApiDirectResponseSerializer<Secure>>(
      "write clean", result));
  const std::string only = argc > 2 ? argv[2] : "";
  // "profile" as a third argument: only our side, for a profiler.
  const bool profile = argc > 3 && std::string(argv[3]) == "profile";
  for (const Case& c : cases) {
    if (c.name.find(only) == std::string::npos) continue;
    if (profile) {
      Time(c.ours, rounds);
    } else {
      RunCase(c, rounds);
    }
  }
  stop.set_value();
  idle.join();
  return 0;
}
