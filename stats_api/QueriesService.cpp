/*
 * Keeps a bounded set of timed statistics queries and answers their executions. CreateEx checks
 * the client's selectors, registers them with the engine and starts an expiry timer; executions
 * push that timer back and DeleteEx undoes the registration. For an API execute, ExecuteWith
 * returns no snapshots but leaves a SnapshotPages under the activation; the method wrapper that
 * Bind installs collects it with TakePages and attaches it to the answer, whose writer then pulls
 * pages through ReadPage or WritePage. ExecuteSpans answers from one batch of spans rather than
 * from the engine. The queries and the waiting pages share queriesMutex_.
 */
#include "stats_api/QueriesService.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "collector/stats/CounterKind.h"
#include "collector/stats/ResourceIdRegistry.h"
#include "collector/stats/StatsConv.h"
#include "collector/thrift/jaeger_types.h"
#include "sorn/binding/Binding.h"
#include "sorn/core/common/Mutex.h"
#include "sorn/core/protocol/JsonListPages.h"
#include "sorn/core/protocol/ValueToJsonAdapter.h"
#include "sorn/core/provider/LockFreeAsyncApiInterface.h"

namespace {

using Com::Morvex::Stats::Provider::Result;
using Com::Morvex::Stats::Provider::Snapshot;
using Com::Morvex::Stats::Provider::Value;
namespace StdErrors = Com::Morvex::Sorn::Std::Errors;

std::chrono::microseconds Seconds(std::int64_t seconds) {
  // The product cannot overflow for the values passed here: they are times to live already clamped
  // to kMinTimeToLive..kMaxTimeToLive, so at most 600,000,000.
  return std::chrono::microseconds(seconds * 1'000'000);
}

// Client text in a log line: control bytes escaped, length bounded.
std::string Quoted(std::string_view text) {
  constexpr std::size_t kMax = 80;
  // The cut comes before the escaping, so the bound is on the client's bytes; the escaped text can
  // be longer than kMax.
  std::string out = "\"" + EscapeControlBytes(text.substr(0, kMax)) + "\"";
  if (text.size() > kMax) out += "...";
  return out;
}

// "*" selects any name, as the engine's empty filter does.
std::string Filter(const std::string& value) { return value == "*" ? std::string() : value; }

// The engine's selector of one API counter instance, or the reason it is refused.
std::optional<CounterInstance> ToEngine(const Com::Morvex::Stats::Provider::CounterInstance& in,
                                        std::string& reason) {
  // An absent edition and edition 0 are both accepted; edition 3, say, is refused with its number
  // in the reason.
  if (in.edition && *in.edition != 0) {
    reason = "edition " + std::to_string(*in.edition) + " of " + Quoted(in.counter);
    return std::nullopt;
  }
  const CounterKind* kind = FindCounterKind(in.counter);
  if (!kind) {
    reason = "counter " + Quoted(in.counter);
    return std::nullopt;
  }
  const auto& ids = in.resource_ids;
  const auto service = ids.find("service");
  const auto operation = ids.find("operation");
  // Two entries with both names found means there is no other key. The end checks come before the
  // dereferences, and an empty value is refused because the engine would read it as "any": a
  // client has to write "*" for that.
  if (ids.size() != 2 || service == ids.end() || operation == ids.end() ||
      service->second.empty() || operation->second.empty()) {
    reason = "resource ids of " + Quoted(in.counter) + " (need non-empty service and operation)";
    return std::nullopt;
  }
  // For example, service "cart" with operation "*" becomes the filters "cart" and "", that is, all
  // operations of that service.
  return CounterInstance{*kind, GetStatsIndex(*kind), in.chandle, Filter(service->second),
                         Filter(operation->second)};
}

// The JSON text of the snapshots ReadQuery makes, the same bytes the writer
// makes of their values (fields in the byte-wise order of their names): a
// long answer is written from the engine's counters without a value tree
// per pair. Every run of bytes that depends only on a counter instance or
// on a kind of resource id is made once per page and copied whole: a pair
// costs a few appends, its names and its numbers rather than some eighty
// small pieces.
class SnapshotText {
 public:
  SnapshotText(bool tagged, std::string& out) : tagged_(tagged), out_(&out) {}

  // The snapshot ReadQuery would make of the reading.
  void Write(const StatsService::QueryPairReading& reading) {
    Raw(tagged_ ? "{\"STRUCTURE\":{\"com.morvex.stats.provider.snapshot\":{\"resource_ids\":{"
                  "\"OPTIONAL\":["
                : "{\"resource_ids\":[");
    // Operation goes before service, the same order in which ExecuteSpans gives its pair of
    // resource ids.
    Write(reading.pair->operation.get());
    Raw(",");
    Write(reading.pair->service.get());
    Raw(tagged_ ? "]},\"values\":[" : "],\"values\":[");
    bool first = true;
    for (const auto& [instance, count] : reading.counters) {
      if (!first) Raw(",");
      first = false;
      // The counter's head ends just where its number belongs, so only the number and the closing
      // braces are written for each reading.
      const Texts& texts = TextsOf(*instance);
      Raw(texts.counterHead);
      Double(static_cast<double>(count));
      // The tagged form has four objects open at this point: the number's OPTIONAL, the value's
      // fields, STRUCTURE and the outer one. The clean form has one.
      Raw(tagged_ ? "}}}}" : "}");
    }
    if (reading.histogram) {
      // The same histogram text for each instance that reads it.
      const std::size_t start = out_->size();
      // The histogram is formatted at the end of the output, copied aside and cut off again,
      // because each instance's head has to stand before it. However many durations instances read
      // it, its numbers are formatted once per pair.
      Histogram(*reading.histogram);
      histogram_.assign(*out_, start);
      out_->resize(start);
      for (const CounterInstance* instance : reading.durations) {
        if (!first) Raw(",");
        first = false;
        Raw(TextsOf(*instance).durationsHead);
        Raw(histogram_);
        Raw(tagged_ ? "},\"raw\":{\"OPTIONAL\":null},\"value\":{\"OPTIONAL\":null}}}}"
                    : ",\"raw\":null,\"value\":null}");
      }
    }
    Raw(tagged_ ? "]}}}" : "]}");
  }

 private:
  // An instance's value up to its number (a counter's) or up to its
  // histogram (a durations instance's).
  struct Texts {
    // The cache key, compared by address: the instances must stay where they are while this object
    // lives. WritePage makes a new SnapshotText for each page and holds queriesMutex_ all the
    // while.
    const CounterInstance* instance;
    std::string counterHead;
    std::string durationsHead;
  };
  // A resource id's text after its name, for one key, scheme and type.
  struct IdTail {
    // The id_value is not part of the key, since it is the part that differs from pair to pair; it
    // sorts before these three fields, which is why they can form a common tail.
    std::string key, scheme, type;
    std::string text;
  };

  const Texts& TextsOf(const CounterInstance& instance) {
    for (const Texts& texts : texts_) {
      if (texts.instance == &instance) return texts;
    }
    Texts texts{&instance, {}, {}};
    // The helpers append to whatever out_ points at, so it is aimed at the cached text while that
    // is built and must be set back before the function returns.
    std::string* const out = std::exchange(out_, &texts.counterHead);
    Open("\"com.morvex.stats.provider.value\":{");
    Raw("\"chandle\":");
    OpenOptional();
    // Just one of chandle and metric is non-null. In the clean form an instance with chandle 7
    // starts {"chandle":7,"metric":null and one without starts {"chandle":null,"metric": followed
    // by the counter's name.
    if (instance.chandle) {
      Integer(*instance.chandle);
    } else {
      Null();
    }
    CloseOptional();
    Raw(",\"metric\":");
    OpenOptional();
    if (instance.chandle) {
      Null();
    } else {
      String(GetCounterName(instance.kind));
    }
    CloseOptional();
    // Both heads share the text up to here, so the copy has to be taken before the counter's own
    // fields are added. A counter leaves opaque null and fills value; a durations instance fills
    // opaque with its histogram and leaves value null.
    texts.durationsHead = texts.counterHead;
    Raw(tagged_ ? ",\"opaque\":{\"OPTIONAL\":null},\"raw\":{\"OPTIONAL\":null},\"value\":{"
                  "\"OPTIONAL\":"
                : ",\"opaque\":null,\"raw\":null,\"value\":");
    out_ = &texts.durationsHead;
    Raw(",\"opaque\":");
    // Left open on purpose: Write adds the histogram and then the text that closes this optional.
    OpenOptional();
    // Restored before the move below, as out_ would otherwise keep pointing into the local object.
    out_ = out;
    texts_.push_back(std::move(texts));
    return texts_.back();
  }

  const std::string& TailOf(const Com::Morvex::Stats::Provider::ResourceId& id) {
    for (const IdTail& tail : tails_) {
      if (tail.key == id.key && tail.scheme == id.scheme && tail.type == id.type) {
        return tail.text;
      }
    }
    // First id of this kind on the page: its tail is built once, including the closing braces, and
    // later ids with the same key, scheme and type copy it.
    IdTail tail{id.key, id.scheme, id.type, {}};
    std::string* const out = std::exchange(out_, &tail.text);
    Raw(",\"key\":");
    String(id.key);
    Raw(",\"scheme\":");
    String(id.scheme);
    Raw(",\"type\":");
    String(id.type);
    Close();
    out_ = out;
    tails_.push_back(std::move(tail));
    return tails_.back().text;
  }

  void Histogram(const std::map<std::int64_t, std::uint64_t>& histogram) {
    // The map is walked twice in the same ascending order, so position i of bins and position i of
    // values belong together: durations {100: 2, 250: 1} give bins 100, 250 and values 2, 1.
    Open("\"com.morvex.stats.provider.values.simple_histogram\":{");
    Raw("\"bins\":[");
    bool first = true;
    for (const auto& [durationUs, count] : histogram) {
      if (!first) Raw(",");
      first = false;
      Double(static_cast<double>(durationUs));
    }
    Raw("],\"values\":[");
    first = true;
    for (const auto& [durationUs, count] : histogram) {
      if (!first) Raw(",");
      first = false;
      Double(static_cast<double>(count));
    }
    Raw("]");
    Close();
  }

  void Write(const Com::Morvex::Stats::Provider::ResourceId* id) {
    // A missing resource id still takes its place in the list, as null.
    if (!id) return Null();
    Raw(tagged_ ? "{\"STRUCTURE\":{\"com.morvex.stats.provider.resource_id\":{\"id_value\":"
                : "{\"id_value\":");
    // The registry keeps names as they came; the reading mends them.
    if (StatsConv::IsValidUtf8(id->id_value)) {
      String(id->id_value);
    } else {
      String(StatsConv::ToValidUtf8(id->id_value));
    }
    Raw(TailOf(*id));
  }

  void Double(double number) {
    char text[Sorn::Protocol::Json::kDoubleTextSize];
    out_->append(text, Sorn::Protocol::Json::FormatDouble(number, text));
  }
  void Raw(std::string_view text) { out_->append(text); }
  void Null() { Raw("null"); }
  void String(std::string_view text) { Sorn::Protocol::Json::AppendJsonString(text, *out_); }
  void Integer(std::int64_t n) {
    // The longest 64-bit integer, with its sign, takes 20 characters, so the conversion always
    // fits.
    char text[24];
    out_->append(text,
                 static_cast<std::size_t>(std::to_chars(text, text + sizeof text, n).ptr - text));
  }
  // A structure's opening up to its first field ("name":{ in the tagged
  // form), and its closing.
  void Open(std::string_view name) {
    // The clean form opens one object and the tagged form three; Close mirrors this, so each Open
    // needs its Close in the same form.
    if (tagged_) {
      Raw("{\"STRUCTURE\":{");
      Raw(name);
    } else {
      Raw("{");
    }
  }
  void Close() { Raw(tagged_ ? "}}}" : "}"); }
  void OpenOptional() {
    if (tagged_) Raw("{\"OPTIONAL\":");
  }
  void CloseOptional() {
    if (tagged_) Raw("}");
  }
  bool tagged_;
  // A pointer rather than a reference because TextsOf and TailOf redirect it for a while.
  std::string* out_;
  // Few: one per instance of the query, one per kind of resource id. A
  // deque keeps the texts handed out in place while more are added.
  std::deque<Texts> texts_;
  std::deque<IdTail> tails_;
  // Scratch text of the current pair's histogram, a member so that its buffer is reused from pair
  // to pair.
  std::string histogram_;
};

}  // namespace

// The snapshots of the pairs after an execution's first page, a page at a
// time, each read when the answer's writer asks for it.
class QueriesService::SnapshotPages final : public Sorn::Protocol::Json::JsonListPages {
 public:
  // The service is held weakly, so an answer still being written does not keep it alive; once it
  // is gone both readers report the end. The handle is kept beside the id so that a page is read
  // only from the very query that was executed.
  SnapshotPages(std::weak_ptr<QueriesService> service, std::string id,
                StatsService::QueryHandle handle, std::uint64_t next)
      : service_(std::move(service)), id_(std::move(id)), handle_(handle), next_(next) {}

  // Shares the cursor next_ with NextText, so a pair passed by one is not given again by the
  // other. No lock is held between pages.
  std::shared_ptr<const Sorn::Data::ListValue> Next() override {
    const auto service = service_.lock();
    while (service) {
      StatsService::SnapshotList snapshots;
      const std::uint64_t next = service->ReadPage(id_, handle_, next_, snapshots);
      // A cursor that does not move is the end mark. With 130 pairs and 64 to a page it goes 0,
      // 64, 128, 130 and then stays at 130.
      if (next == next_) break;
      next_ = next;
      // A range of pairs can yield no snapshot without being the last one; stopping here would cut
      // the list short.
      if (snapshots.empty()) continue;
      Sorn::Data::DataValuePtr page;
      Sorn::BaseMessageList messages;
      if (!Sorn::Binding::ToValue(snapshots, page, messages) || !page ||
          page->GetType() != Sorn::Data::kTypeList) {
        break;
      }
      return std::static_pointer_cast<const Sorn::Data::ListValue>(page);
    }
    return nullptr;
  }

  bool NextText(bool tagged, std::string& out) override {
    const auto service = service_.lock();
    // The length at entry, passed to every WritePage of this call, so that ranges which write
    // nothing do not cause a leading comma.
    const std::size_t begun = out.size();
    while (service) {
      const std::uint64_t next = service->WritePage(id_, handle_, next_, tagged, out, begun);
      if (next == next_) break;
      next_ = next;
      // True means some text was added; the loop moves on over ranges that add none.
      if (out.size() > begun) return true;
    }
    return false;
  }

 private:
  std::weak_ptr<QueriesService> service_;
  std::string id_;
  StatsService::QueryHandle handle_;
  std::uint64_t next_;
};

QueriesService::QueriesService(Service& owner, std::shared_ptr<StatsService> stats)
    : owner_(owner), stats_(std::move(stats)) {}

QueriesService::~QueriesService() = default;

// Logs a refusal if the limiter admits it; the first line admitted after a quiet spell also tells
// how many were held back. The calls here are made with queriesMutex_ held.
void QueriesService::Explain(const std::string& text) {
  std::uint64_t suppressed = 0;
  if (!explanations_.Admit(suppressed)) return;
  if (suppressed > 0) {
    PYLO_LOG(logger_, kInfo) << suppressed << " more refused query request(s) were not logged.";
  }
  PYLO_LOG(logger_, kInfo) << text;
}

QueriesService::Outcome<std::shared_ptr<const QueriesService::Svc::CreateResult>>
QueriesService::CreateEx(const std::shared_ptr<const Svc::CreateSpec>& spec) {
  // Held to the end, so the limit check, the check of the drawn id and the insertion count as one
  // step and kMaxQueries cannot be passed by concurrent calls.
  Sorn::MutexLock lock(queriesMutex_);
  if (queries_.size() >= kMaxQueries) {
    Explain("Query not created: " + std::to_string(kMaxQueries) + " queries exist.");
    return Sorn::Fail<StdErrors::UnableToAllocateResource>();
  }
  Entry entry;
  // A null spec is not refused: it makes a query without instances, with an empty view and the
  // shortest time to live.
  if (spec) {
    for (const auto& instance : spec->instances) {
      // The text used when the pointer is null; ToEngine overwrites it with its own reason when it
      // refuses.
      std::string reason = "a null counter instance";
      auto converted = instance ? ToEngine(*instance, reason) : std::nullopt;
      if (!converted) {
        Explain("Query not created: invalid " + reason + ".");
        return Sorn::Fail<StdErrors::InvalidArgument>();
      }
      entry.hasSpan = entry.hasSpan || converted->kind == CounterKind::Span;
      entry.instances.push_back(std::move(*converted));
    }
  }
  std::string id = boost::uuids::to_string(ids_());
  if (queries_.count(id) != 0) {
    Explain("Query not created: the drawn id " + id + " exists.");
    return Sorn::Fail<StdErrors::UnableToAllocateResource>();
  }
  // The engine is reached only after every refusal above, so a refused request leaves nothing
  // behind in it.
  entry.handle = stats_->CreateQuery(entry.instances);
  // Out-of-range values are adjusted, not refused: 0 becomes 5, 60 stays 60 and 3600 becomes 600.
  // The info reports the adjusted value, which is also what each re-arm uses.
  const std::int64_t ttl =
      std::clamp(spec ? spec->time_to_live : std::int64_t{0}, kMinTimeToLive, kMaxTimeToLive);
  auto info = Svc::Info::Create();
  info->query = id;
  info->view = spec && spec->view ? *spec->view : std::string();
  info->time_to_live = ttl;
  // The client's own instances are kept for Get, with "*" as it was sent; the converted filters
  // live in the entry.
  if (spec) info->instances = spec->instances;
  entry.info = std::move(info);
  // Weak: a firing already queued must not reach a destroyed service.
  entry.timer = owner_.CreateTimer(Seconds(ttl), [weak = weak_from_this(), id] {
    if (const auto self = weak.lock()) self->DeleteEx(id);
  });
  // The map and the timer's callback hold their own copies of the id, so it can be moved into the
  // result below.
  queries_.emplace(id, std::move(entry));
  auto result = Svc::CreateResult::Create();
  result->query = std::move(id);
  return result;
}

QueriesService::Outcome<std::list<std::string>> QueriesService::ListEx() {
  Sorn::MutexLock lock(queriesMutex_);
  std::list<std::string> ids;
  // The ids come out in the map's sorted order, not in the order of creation.
  for (const auto& [id, entry] : queries_) ids.push_back(id);
  return ids;
}

QueriesService::Outcome<std::shared_ptr<const QueriesService::Svc::Info>> QueriesService::GetEx(
    const std::string& id) {
  Sorn::MutexLock lock(queriesMutex_);
  const auto found = queries_.find(id);
  if (found == queries_.end()) {
    Explain("Query " + Quoted(id) + " not found.");
    return Sorn::Fail<StdErrors::NotFound>();
  }
  // The info is immutable and shared, so the caller can go on reading it after the query is
  // deleted.
  return found->second.info;
}

QueriesService::Outcome<Sorn::Void> QueriesService::UpdateEx() {
  // No query can be changed after its creation: each update gets this error, whether or not the id
  // exists.
  return Sorn::Fail<StdErrors::NotFound>();
}

// Serves both the delete operation and the expiry timer. In the second case id is the copy held by
// the timer's callback, so use it before the erase, not after.
QueriesService::Outcome<Sorn::Void> QueriesService::DeleteEx(const std::string& id) {
  Sorn::MutexLock lock(queriesMutex_);
  const auto found = queries_.find(id);
  if (found == queries_.end()) {
    Explain("Query " + Quoted(id) + " not found.");
    return Sorn::Fail<StdErrors::NotFound>();
  }
  stats_->DeleteQuery(found->second.handle);
  // Holders of this flag share ownership of it, so they can see the change after the entry is
  // gone. It is set while the iterator is still valid.
  found->second.removed->store(true, std::memory_order_release);
  // Destroying the timer cancels a pending expiry.
  queries_.erase(found);
  return {};
}

QueriesService::Outcome<QueriesService::ResultPtr> QueriesService::ExecuteEx(
    const std::string& id) {
  return ExecuteWith(id, Rearm::kPosted);
}

QueriesService::Outcome<QueriesService::ResultPtr> QueriesService::ExecuteWith(
    const std::string& id, Rearm rearm, const Sorn::Core::AsyncActivation* activation) {
  Sorn::MutexLock lock(queriesMutex_);
  const auto found = queries_.find(id);
  if (found == queries_.end()) {
    Explain("Query " + Quoted(id) + " not found.");
    return Sorn::Fail<StdErrors::NotFound>();
  }
  // Any execution counts as use, so the time to live starts again before the reading, even if the
  // reading turns out empty.
  RearmLocked(id, found->second, rearm);
  auto result = Result::Create();
  result->query = found->second.info->query;
  result->timestamp = Sorn::DateTime::Now();
  const StatsService::QueryHandle handle = found->second.handle;
  // Without an activation nobody would collect pages, so the whole query is read at once into the
  // result. With one, the result leaves with its snapshots empty.
  if (!activation) {
    result->snapshots = stats_->ExecuteQuery(handle);
    return result;
  }
  // Every pair is read as the answer is written, a page at a time: the
  // answer's text is made from the counters, never from values.
  pages_[activation] = std::make_shared<SnapshotPages>(weak_from_this(), id, handle, 0);
  return result;
}

std::uint64_t QueriesService::ReadPage(const std::string& id, StatsService::QueryHandle handle,
                                       std::uint64_t first, StatsService::SnapshotList& out) {
  Sorn::MutexLock lock(queriesMutex_);
  const auto found = queries_.find(id);
  // Returning first unchanged tells the caller there is no more, so deleting a query between two
  // pages ends the list there; what was already handed out stands.
  if (found == queries_.end() || found->second.handle != handle) return first;
  const std::uint64_t next = stats_->ReadQuery(handle, first, kPagePairs, out);
  // Keeps the cursor from going back, which the callers' test for an unmoved cursor relies on.
  return std::max(next, first);
}

std::uint64_t QueriesService::WritePage(const std::string& id, StatsService::QueryHandle handle,
                                        std::uint64_t first, bool tagged, std::string& out,
                                        std::size_t begun) {
  Sorn::MutexLock lock(queriesMutex_);
  const auto found = queries_.find(id);
  if (found == queries_.end() || found->second.handle != handle) return first;
  SnapshotText text(tagged, out);
  const std::uint64_t next = stats_->VisitQuery(handle, first, kPagePairs,
                                                [&](const StatsService::QueryPairReading& reading) {
                                                  // Separates snapshots within this call's output:
                                                  // nothing is put before the first one, when out is
                                                  // still as long as begun.
                                                  if (out.size() > begun) out.push_back(',');
                                                  text.Write(reading);
                                                });
  return std::max(next, first);
}

std::shared_ptr<Sorn::Data::ListPages> QueriesService::TakePages(
    const Sorn::Core::AsyncActivation* activation) {
  Sorn::MutexLock lock(queriesMutex_);
  const auto found = pages_.find(activation);
  if (found == pages_.end()) return nullptr;
  auto pages = std::move(found->second);
  // The map is keyed by address, so the entry must go now: a later activation could be given the
  // same address and would find these pages.
  pages_.erase(found);
  return pages;
}

QueriesService::Outcome<QueriesService::ResultPtr> QueriesService::ExecuteSpans(
    const std::string& id, const std::shared_ptr<const jaegertracing::thrift::Batch>& batch,
    SpanValues* shared) {
  Sorn::MutexLock lock(queriesMutex_);
  const auto found = queries_.find(id);
  if (found == queries_.end()) return Sorn::Fail<StdErrors::NotFound>();
  Entry& entry = found->second;
  // An empty success, not an error: the query exists but has nothing to read from this batch, and
  // its timer is left alone.
  if (!entry.hasSpan || !batch) return {};
  const std::string& serviceName = batch->process.serviceName;
  std::vector<const CounterInstance*> selected;
  for (const auto& instance : entry.instances) {
    // An empty service filter matches any service. The comparison uses the name as it came in the
    // batch; only the resource id gets the mended form.
    if (instance.kind == CounterKind::Span &&
        (instance.service.empty() || instance.service == serviceName)) {
      // The pointers lead into the entry's instances and stay valid because the lock is held until
      // the function returns.
      selected.push_back(&instance);
    }
  }
  if (selected.empty()) return {};

  SpanValues local;
  SpanValues& made = shared != nullptr ? *shared : local;
  // Values kept for another batch are dropped before use. Batches are told apart by address, so
  // the caller should not keep a SpanValues beyond the life of its batch.
  if (made.batch != batch.get()) {
    made = SpanValues{};
    made.batch = batch.get();
  }
  if (!made.service) made.service = MakeServiceResourceId(StatsConv::ToValidUtf8(serviceName));
  // Adds null slots for a new batch and leaves a filled one as it is; a null slot means the span
  // has not been converted yet.
  made.spans.resize(batch->spans.size());
  made.operations.resize(batch->spans.size());

  auto result = Result::Create();
  result->query = entry.info->query;
  result->timestamp = Sorn::DateTime::Now();
  for (std::size_t i = 0; i < batch->spans.size(); ++i) {
    const auto& span = batch->spans[i];
    // Built once per span, shared by its snapshots (and other queries).
    Sorn::Data::DataValuePtr& spanValue = made.spans[i];
    for (const CounterInstance* instance : selected) {
      if (!instance->operation.empty() && instance->operation != span.operationName) continue;
      // Done at the first match, so a span that no selection wants is never converted. Both slots
      // are filled together: a non-null span value implies its operation id is there too.
      if (!spanValue) {
        spanValue = StatsConv::MakeSpanValue(span);
        made.operations[i] = MakeOperationResourceId(StatsConv::ToValidUtf8(span.operationName));
      }
      auto value = StatsConv::MakeValue(*instance);
      value->opaque = spanValue;
      auto snapshot = Snapshot::Create();
      // One snapshot per match: a span of operation "pay" under two selections, one for any
      // operation and one for "pay", gives two snapshots that share one span value.
      snapshot->values.push_back(std::move(value));
      snapshot->resource_ids.emplace({made.operations[i], made.service});
      result->snapshots.push_back(std::move(snapshot));
    }
  }
  // Reached once a selection matches the batch's service, even if no span matched by operation and
  // the result holds no snapshots.
  RearmLocked(id, entry, Rearm::kPosted);
  return result;
}

bool QueriesService::SpanFilters(const std::string& id, std::vector<SpanSelection::Filter>& filters,
                                 std::shared_ptr<const std::atomic<bool>>& removed) {
  Sorn::MutexLock lock(queriesMutex_);
  const auto found = queries_.find(id);
  if (found == queries_.end()) return false;
  for (const auto& instance : found->second.instances) {
    if (instance.kind == CounterKind::Span) {
      // Empty strings in a filter stand for any service or any operation, as in ExecuteSpans.
      filters.push_back(SpanSelection::Filter{instance.service, instance.operation});
    }
  }
  // Handed out even when the query has no span selections; when the query is not found, neither
  // output is touched.
  removed = found->second.removed;
  return true;
}

void QueriesService::RearmLocked(const std::string& id, Entry& entry, Rearm rearm) {
  // kHere is valid only on the owner loop, because it touches the timer directly; other threads
  // have to ask for kPosted.
  if (rearm == Rearm::kHere) {
    entry.timer->Restart(Seconds(entry.info->time_to_live));
    return;
  }
  // Timers belong to the owner loop: the re-arm goes there, and finds the
  // query again, since it may be gone by then.
  owner_.Post([weak = weak_from_this(), id] {
    if (const auto self = weak.lock()) self->RearmOnOwner(id);
  });
}

void QueriesService::RearmOnOwner(const std::string& id) {
  Sorn::MutexLock lock(queriesMutex_);
  const auto found = queries_.find(id);
  // Uses kHere because this already runs on the owner loop; kPosted would post itself again and
  // again.
  if (found != queries_.end()) RearmLocked(id, found->second, Rearm::kHere);
}

void QueriesService::Create(const std::shared_ptr<const Svc::CreateSpec>& spec,
                            const Sorn::Core::AsyncActivationPtr&,
                            const Sorn::AsyncResult<Svc::CreateMethod::Result>& result) {
  Sorn::Complete(result, CreateEx(spec));
}

void QueriesService::List(const Sorn::Core::AsyncActivationPtr&,
                          const Sorn::AsyncResult<Svc::ListMethod::Result>& result) {
  Sorn::Complete(result, ListEx());
}

void QueriesService::Get(const std::string& query, const Sorn::Core::AsyncActivationPtr&,
                         const Sorn::AsyncResult<Svc::GetMethod::Result>& result) {
  Sorn::Complete(result, GetEx(query));
}

void QueriesService::Update(const std::string&, const std::shared_ptr<const Svc::UpdateSpec>&,
                            const Sorn::Core::AsyncActivationPtr&,
                            const Sorn::AsyncResult<Svc::UpdateMethod::Result>& result) {
  Sorn::Complete(result, UpdateEx());
}

void QueriesService::Delete(const std::string& query, const Sorn::Core::AsyncActivationPtr&,
                            const Sorn::AsyncResult<Svc::DeleteMethod::Result>& result) {
  Sorn::Complete(result, DeleteEx(query));
}

void QueriesService::Execute(const std::string& query,
                             const Sorn::Core::AsyncActivationPtr& activation,
                             const Sorn::AsyncResult<Svc::ExecuteMethod::Result>& result) {
  // The argument is evaluated first, so queriesMutex_ is already released and the pages are stored
  // when the result is completed; the completion's callback locks it again in TakePages.
  Sorn::Complete(result, ExecuteWith(query, Rearm::kHere, activation.get()));
}

namespace {

// The execute method of the bound service, whose answer gets the pages its
// execution left (the binding converts only the first page's snapshots).
class PagedExecuteMethod final : public Sorn::Provider::AsyncApiMethod {
 public:
  PagedExecuteMethod(Sorn::Provider::AsyncApiMethodPtr inner, std::weak_ptr<QueriesService> service)
      : inner_(std::move(inner)), service_(std::move(service)) {}

  const std::string& GetName() const override { return inner_->GetName(); }
  Sorn::Data::DataDefinitionPtr GetInputDefinition() const override {
    return inner_->GetInputDefinition();
  }
  Sorn::Data::DataDefinitionPtr GetOutputDefinition() const override {
    return inner_->GetOutputDefinition();
  }
  const Sorn::Provider::ErrorDefinitionList& GetErrorDefinitions() const override {
    return inner_->GetErrorDefinitions();
  }

  void Invoke(Sorn::Data::DataValuePtr input, Sorn::Core::AsyncActivationPtr activation,
              Sorn::Core::ResultCallback cb) override {
    // Taken before the activation is moved away, and used only as a lookup key, never
    // dereferenced.
    const Sorn::Core::AsyncActivation* key = activation.get();
    inner_->Invoke(std::move(input), std::move(activation),
                   [service = service_, key, cb = std::move(cb)](
                       Sorn::Core::MethodResultPtr result, Sorn::Progress progress,
                       Sorn::Core::ResultContinuation next) mutable {
                     if (result) {
                       const auto owner = service.lock();
                       // Taken for error results as well, so that pages do not stay behind in the
                       // service; they are attached only to a successful one.
                       auto pages = owner ? owner->TakePages(key) : nullptr;
                       if (pages && !result->IsError())
                         result = WithPages(result, std::move(pages));
                     }
                     Sorn::Core::InvokeResultCb(cb, std::move(result), progress, std::move(next));
                   });
  }

 private:
  // The result with its snapshots followed by the pages.
  static Sorn::Core::MethodResultPtr WithPages(const Sorn::Core::MethodResultPtr& result,
                                               std::shared_ptr<Sorn::Data::ListPages> pages) {
    // An output that is not a structure with a list of snapshots is passed on as it is, without
    // pages.
    const auto& output = result->GetOutput();
    if (!output || output->GetType() != Sorn::Data::kTypeStructure) return result;
    const auto& given = static_cast<const Sorn::Data::StructValue&>(*output);
    const auto snapshots = given.GetFields().find("snapshots");
    if (snapshots == given.GetFields().end() || !snapshots->second ||
        snapshots->second->GetType() != Sorn::Data::kTypeList) {
      return result;
    }
    const auto& first = static_cast<const Sorn::Data::ListValue&>(*snapshots->second);
    // The given value is const, so a new list and a new structure are built around the same
    // elements rather than changing it in place.
    auto list = Sorn::Data::ListValue::Create(first.GetKind());
    for (const auto& element : first) list->push_back(element);
    list->SetPages(std::move(pages));
    auto copy = Sorn::Data::StructValue::Create(given.GetName());
    for (const auto& [name, value] : given.GetFields()) copy->SetField(name, value);
    // Set after the loop, which has also copied the old snapshots field.
    copy->SetField("snapshots", std::move(list));
    return Sorn::Core::MethodResult::CreateOutput(std::move(copy));
  }

  Sorn::Provider::AsyncApiMethodPtr inner_;
  std::weak_ptr<QueriesService> service_;
};

}  // namespace

Sorn::Provider::AsyncApiInterfacePtr QueriesService::Bind(
    const std::shared_ptr<QueriesService>& service) {
  const auto bound = Svc::BindService(service);
  std::vector<Sorn::Provider::AsyncApiMethodPtr> methods;
  for (const auto& [name, method] : bound->GetMethods()) {
    // Only execute leaves pages behind, so the other methods are passed through without a wrapper.
    if (name == "execute") {
      methods.push_back(std::make_shared<PagedExecuteMethod>(method, service));
    } else {
      methods.push_back(method);
    }
  }
  return Sorn::Provider::LockFreeAsyncApiInterface::Create(bound->GetIdentifier(), methods);
}
