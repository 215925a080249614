#include "collector/decode/BatchReader.h"

#include <bit>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

namespace jt = jaegertracing::thrift;

// Compact protocol type codes as they appear on the wire.
enum : std::uint8_t {
  kStop = 0,
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

constexpr std::uint8_t kProtocolId = 0x82;
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kCall = 1;
constexpr std::uint8_t kOneway = 4;
// The protocol's default nesting limit: every struct read and every skipped
// value counts one level.
constexpr int kDepthLimit = 64;
// The transport reads a varint through its counted fast path only when this
// many bytes are left; nearer the end it reads them uncounted.
constexpr std::ptrdiff_t kVarintWindow = 10;

// The least wire bytes of one element of a type, as the protocol checks a
// declared list, set or map size against the bytes left (0 for a struct).
constexpr int MinSize(std::uint8_t type) {
  return type == kDouble ? 8 : (type == kStop || type == kStruct) ? 0 : 1;
}

template <typename T>
std::size_t ListBytes(const std::vector<T>& list) {
  return list.capacity() * sizeof(T);
}

std::size_t StringBytes(const std::string& text) {
  // Short strings live inside the object.
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

std::size_t TagBytes(const std::vector<jt::Tag>& tags) {
  std::size_t bytes = ListBytes(tags);
  for (const auto& tag : tags) {
    bytes += StringBytes(tag.key) + StringBytes(tag.vStr) + StringBytes(tag.vBinary);
  }
  return bytes;
}

std::size_t ElementBytes(const jt::Tag& tag) {
  return StringBytes(tag.key) + StringBytes(tag.vStr) + StringBytes(tag.vBinary);
}
std::size_t ElementBytes(const jt::SpanRef&) { return 0; }
std::size_t ElementBytes(const jt::Log& log) { return TagBytes(log.fields); }
std::size_t ElementBytes(const jt::Span& span) {
  std::size_t bytes = StringBytes(span.operationName) + ListBytes(span.references) +
                      TagBytes(span.tags) + ListBytes(span.logs);
  for (const auto& log : span.logs) {
    bytes += ElementBytes(log);
  }
  return bytes;
}

// An element whose contents are done with gets a valid enumeration before it
// is swapped anywhere: the one it holds may be any number a sender wrote, and
// swapping reads it. Every reading of the element writes it again.
void Forget(jt::Tag& tag) { tag.vType = jt::TagType::STRING; }
void Forget(jt::SpanRef& ref) { ref.refType = jt::SpanRefType::CHILD_OF; }
void Forget(jt::Log&) {}
void Forget(jt::Span&) {}

// Gives `list` `size` elements whose contents are all to be overwritten: its
// surplus goes to the pool, its shortfall comes from the pool before any new
// element is made.
template <typename T>
void Fit(std::vector<T>& list, std::size_t size, BatchSpares::Pool<T>& pool,
         std::size_t maxElements) {
  using std::swap;
  const auto give = [&](T& element) {
    if (pool.items.size() >= maxElements) {
      return;
    }
    const std::size_t bytes = ElementBytes(element);
    if (bytes == 0 || pool.heldBytes + bytes > BatchSpares::kMaxHeldBytes) {
      return;  // nothing worth keeping, or too much
    }
    if (pool.items.capacity() < maxElements) {
      pool.items.reserve(maxElements);
    }
    Forget(element);
    swap(pool.items.emplace_back(), element);
    pool.heldBytes += bytes;
  };
  if (size > list.capacity()) {
    // Growing would copy the old elements, enumerations and all; they are
    // not needed, so they go to the pool instead.
    for (auto& element : list) {
      give(element);
    }
    list.clear();
    list.reserve(size);
  }
  while (list.size() > size) {
    give(list.back());
    list.pop_back();
  }
  while (list.size() < size) {
    T& element = list.emplace_back();
    if (!pool.items.empty()) {
      pool.heldBytes -= ElementBytes(pool.items.back());
      swap(element, pool.items.back());
      pool.items.pop_back();
    }
  }
}

// Up to eight varint bytes in one word, first byte lowest: their 7-bit
// groups side by side (the continuation bits dropped).
static_assert(std::endian::native == std::endian::little);
inline std::uint64_t PackGroups(std::uint64_t word) {
  word &= 0x7f7f7f7f7f7f7f7full;
  word = (word & 0x007f007f007f007full) | ((word & 0x7f007f007f007f00ull) >> 1);
  word = (word & 0x00003fff00003fffull) | ((word & 0x3fff00003fff0000ull) >> 2);
  return (word & 0x000000000fffffffull) | ((word & 0x0fffffff00000000ull) >> 4);
}

// What counting keeps of a batch, read as views into the datagram: the
// same fields as the generated types, so that one grammar reads both, but no
// string is copied and no element kept but the spans.
// A tag is made for every one read: only what ErrorOfTags reads before a
// read sets it is set at its making (a tag without its key is refused).
struct TagView {
  std::string_view key;
  jt::TagType::type vType;
  std::string_view vStr;
  double vDouble;
  bool vBool;
  std::int64_t vLong;
  std::string_view vBinary;
  struct {
    bool vStr, vDouble, vBool = false, vLong, vBinary;
  } isset;
};

// A list whose elements are read and let go.
template <typename T>
struct Discarded {
  using value_type = T;
  void Begin() {}
  void Add(const T&) {}
};

// A span's tags as IsErrorSpan reads them: the first tag keyed "error"
// decides, and only a boolean true counts. A repeated list starts again.
struct ErrorOfTags {
  using value_type = TagView;
  bool error = false;
  bool found = false;
  void Begin() { error = found = false; }
  void Add(const TagView& tag) {
    if (!found && tag.key == "error") {
      found = true;
      error = tag.isset.vBool && tag.vBool;
    }
  }
};

struct LogView {
  std::int64_t timestamp = 0;
  Discarded<TagView> fields;
};

struct RefView {
  jt::SpanRefType::type refType = jt::SpanRefType::CHILD_OF;
  std::int64_t traceIdLow = 0, traceIdHigh = 0, spanId = 0;
};

// Where a span's struct starts in the datagram and the reader's state there:
// from it the span is read again into an object, exactly as the batch reader
// reads it, once it is known to be selected.
struct SpanMark {
  const std::uint8_t* at = nullptr;
  std::ptrdiff_t remaining = 0;
  int depth = 0;
  bool boolPending = false;
  bool boolValue = false;
};

struct SpanView {
  SpanMark mark;
  std::int64_t traceIdLow = 0, traceIdHigh = 0, spanId = 0, parentSpanId = 0;
  std::string_view operationName;
  Discarded<RefView> references;
  std::int32_t flags = 0;
  std::int64_t startTime = 0, duration = 0;
  ErrorOfTags tags;
  Discarded<LogView> logs;
  struct {
    bool references = false, tags = false, logs = false;
  } isset;
};

// The batch's spans, kept in a vector reused from datagram to datagram.
struct SpanViews {
  using value_type = SpanView;
  std::vector<SpanView>* spans;
  void Begin() { spans->clear(); }
  void Add(const SpanView& span) { spans->push_back(span); }
};

struct ProcessView {
  std::string_view serviceName;
  Discarded<TagView> tags;
  struct {
    bool tags = false;
  } isset;
};

struct BatchView {
  ProcessView process;
  SpanViews spans;
};

// The two things a datagram is read into: the generated objects, recycled
// with their spares, or views for counting.
struct Objects {
  using Tag = jt::Tag;
  using Log = jt::Log;
  using Ref = jt::SpanRef;
  using Span = jt::Span;
  using Process = jt::Process;
  using Batch = jt::Batch;
};
struct Views {
  using Tag = TagView;
  using Log = LogView;
  using Ref = RefView;
  using Span = SpanView;
  using Process = ProcessView;
  using Batch = BatchView;
};

template <typename T>
auto& Isset(T& value) {
  if constexpr (requires { value.isset; }) {
    return value.isset;
  } else {
    return value.__isset;
  }
}

template <typename Model>
class Reader {
  static constexpr bool kObjects = std::is_same_v<Model, Objects>;
  using Tag = typename Model::Tag;
  using Log = typename Model::Log;
  using Ref = typename Model::Ref;
  using Span = typename Model::Span;
  using Process = typename Model::Process;
  using Batch = typename Model::Batch;

 public:
  // `spares`: null when reading views.
  Reader(const std::uint8_t* data, std::uint16_t length, BatchSpares* spares)
      : spares_(spares),
        p_(data),
        end_(data + length),
        remaining_(length),
        limit_(length > 0 ? static_cast<std::int32_t>(length) : 1) {}

  bool Message(Batch& batch);

  // The span struct at `mark` (a span the view reader accepted in this
  // datagram) read again as ReadSpan reads a list's element.
  bool SpanAt(const SpanMark& mark, Span& span) {
    p_ = mark.at;
    remaining_ = mark.remaining;
    depth_ = mark.depth;
    boolPending_ = mark.boolPending;
    boolValue_ = mark.boolValue;
    return ReadSpan(span, true);
  }

 private:
  // Works on a local copy of the position: a byte read through p_ could,
  // for all the compiler knows, alias this object's own fields, and it then
  // stores p_ back and reloads end_ for every byte.
  [[gnu::always_inline]] bool Varint(std::uint64_t& value) {
    const std::uint8_t* p = p_;
    if (end_ - p >= kVarintWindow) {
      // Field ids, lengths and types: one byte, as often as not.
      if (*p < 0x80) {
        value = *p;
        p_ = p + 1;
        remaining_ -= 1;
        return true;
      }
      // The transport's counted path: every byte of the longest varint is
      // there, so none needs an end check. Its first eight bytes are taken
      // as one word, the length found from their stop bits and the 7-bit
      // groups packed together in three steps: a byte at a time, the ids
      // and times of every span (8-10 bytes each) cost a branch per byte
      // and about a fifth of the decoding thread's instructions.
      std::uint64_t word = 0;
      std::memcpy(&word, p, sizeof word);  // little-endian, as the wire's groups
      const std::uint64_t stops = ~word & 0x8080808080808080ull;
      if (stops != 0) {
        // Every bit up to the first stop bit: the varint's own bytes.
        word &= stops ^ (stops - 1);
        const int bytes = (__builtin_ctzll(stops) >> 3) + 1;
        p_ = p + bytes;
        remaining_ -= bytes;
        value = PackGroups(word);
        return true;
      }
      std::uint64_t result = PackGroups(word);
      for (int i = 8; i < 10; ++i) {
        const std::uint8_t byte = p[i];
        result |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) {
          p_ = p + i + 1;
          remaining_ -= i + 1;
          value = result;
          return true;
        }
      }
      return false;  // over 10 bytes
    }
    std::uint64_t result = 0;
    for (int i = 0;; ++i) {
      if (p == end_) {
        return false;
      }
      const std::uint8_t byte = *p++;
      result |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) {
        break;
      }
      if (i == 9) {
        return false;  // over 10 bytes
      }
    }
    p_ = p;
    value = result;
    return true;
  }
  bool I64(std::int64_t& value) {
    std::uint64_t raw = 0;
    if (!Varint(raw)) {
      return false;
    }
    value = static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
    return true;
  }
  bool I32(std::int32_t& value) {
    std::uint64_t raw = 0;
    if (!Varint(raw)) {
      return false;
    }
    const auto n = static_cast<std::uint32_t>(raw);
    value = static_cast<std::int32_t>((n >> 1) ^ (~(n & 1u) + 1u));
    return true;
  }
  bool Double(double& value) {
    if (end_ - p_ < 8) {
      return false;
    }
    static_assert(sizeof(double) == 8);
    std::memcpy(&value, p_, 8);  // little-endian on the wire and here
    p_ += 8;
    return true;
  }
  // A string's length and bytes, into a string or a view of the datagram;
  // `out` null to skip them.
  template <typename Out>
  bool Binary(Out* out) {
    std::uint64_t raw = 0;
    const std::uint8_t* start = p_;
    if (!Varint(raw)) {
      return false;
    }
    const auto size = static_cast<std::int32_t>(raw);
    if (size == 0) {
      if (out) {
        *out = {};
      }
      return true;
    }
    if (size < 0 || size > limit_ || end_ - p_ < size) {
      return false;
    }
    if (out) {
      if constexpr (std::is_same_v<Out, std::string>) {
        // Not assign: its general replace (overlap checks and all) cost more
        // than the copy of a short string itself.
        out->clear();
        out->append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(size));
      } else {
        *out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(size));
      }
    }
    p_ += size;
    // The protocol checks the length's bytes and the string's against the
    // budget once more after reading them.
    return remaining_ >= (p_ - start - size) + size;
  }

  // A field header; type kStop ends the struct. Field ids follow the
  // previous one by the header's delta or come as a zigzag varint.
  bool Field(std::int16_t& last, std::uint8_t& type, std::int16_t& id) {
    if (p_ == end_) {
      return false;
    }
    const std::uint8_t byte = *p_++;
    type = byte & 0x0f;
    if (type == kStop) {
      return true;
    }
    const int delta = byte >> 4;
    if (delta == 0) {
      std::int32_t wide = 0;
      if (!I32(wide)) {
        return false;
      }
      id = static_cast<std::int16_t>(wide);
    } else {
      id = static_cast<std::int16_t>(last + delta);
    }
    if (type > kStruct) {
      return false;
    }
    if (type == kTrue || type == kFalse) {
      boolPending_ = true;
      boolValue_ = type == kTrue;
    }
    last = id;
    return true;
  }

  // A list or set header with the protocol's size checks.
  bool ListHeader(std::uint8_t& elementType, std::uint32_t& size) {
    if (p_ == end_) {
      return false;
    }
    const std::uint8_t byte = *p_++;
    std::int32_t declared = byte >> 4;
    if (declared == 15) {
      std::uint64_t raw = 0;
      if (!Varint(raw)) {
        return false;
      }
      declared = static_cast<std::int32_t>(raw);
    }
    elementType = byte & 0x0f;
    if (declared < 0 || declared > limit_ || elementType > kStruct) {
      return false;
    }
    size = static_cast<std::uint32_t>(declared);
    return remaining_ >= static_cast<std::ptrdiff_t>(size) * MinSize(elementType);
  }

  // A list of structs read into `list`: the generated reader reads every
  // element as the struct whatever type the header names, each element
  // fresh. Every element takes at least its stop byte.
  template <typename List, typename ReadOne>
  bool StructList(List& list, ReadOne readOne) {
    std::uint8_t elementType;
    std::uint32_t size;
    if (!ListHeader(elementType, size) || size > static_cast<std::size_t>(end_ - p_)) {
      return false;
    }
    if constexpr (kObjects) {
      Fit(list, size, PoolOf(list), spares_->MaxElements());
      for (auto& element : list) {
        if (!readOne(element)) {
          return false;
        }
      }
    } else {
      list.Begin();
      for (std::uint32_t i = 0; i < size; ++i) {
        typename List::value_type element;
        if (!readOne(element)) {
          return false;
        }
        list.Add(element);
      }
    }
    return true;
  }

  BatchSpares::Pool<jt::Tag>& PoolOf(std::vector<jt::Tag>&) { return spares_->Tags(); }
  BatchSpares::Pool<jt::Log>& PoolOf(std::vector<jt::Log>&) { return spares_->Logs(); }
  BatchSpares::Pool<jt::SpanRef>& PoolOf(std::vector<jt::SpanRef>&) { return spares_->Refs(); }
  BatchSpares::Pool<jt::Span>& PoolOf(std::vector<jt::Span>&) { return spares_->Spans(); }

  bool Enter() { return ++depth_ <= kDepthLimit; }

  // The fields of one struct up to its stop, each handed to
  // onField(id, type), which reads or skips it.
  template <typename OnField>
  bool EachField(OnField onField) {
    std::int16_t last = 0;
    for (;;) {
      std::uint8_t type;
      std::int16_t id;
      if (!Field(last, type, id)) {
        return false;
      }
      if (type == kStop) {
        return true;
      }
      if (!onField(id, type)) {
        return false;
      }
    }
  }

  // A struct, one level deeper than its container for the nesting limit.
  template <typename OnField>
  bool Struct(OnField onField) {
    if (!Enter() || !EachField(onField)) {
      return false;
    }
    --depth_;
    return true;
  }

  bool Skip(std::uint8_t type);

  bool ReadTag(Tag& tag, bool fresh);
  bool ReadLog(Log& log);
  bool ReadRef(Ref& ref);
  bool ReadSpan(Span& span, bool fresh);
  bool ReadProcess(Process& process, bool fresh);
  bool ReadBatch(Batch& batch, bool fresh);

  // Clears a list no reading fills.
  template <typename List>
  void Empty(List& list) {
    if constexpr (kObjects) {
      Fit(list, 0, PoolOf(list), spares_->MaxElements());
    } else {
      list.Begin();
    }
  }

  BatchSpares* spares_;
  const std::uint8_t* p_;
  const std::uint8_t* const end_;
  // The transport's message-size budget: the datagram's length less the
  // varint bytes read through its counted path.
  std::ptrdiff_t remaining_;
  const std::int32_t limit_;
  int depth_ = 0;
  // A boolean field carries its value in its header.
  bool boolPending_ = false;
  bool boolValue_ = false;
};

template <typename Model>
bool Reader<Model>::Skip(std::uint8_t type) {
  if (!Enter()) {
    return false;
  }
  switch (type) {
    case kTrue:
    case kFalse:
      if (boolPending_) {
        boolPending_ = false;
      } else if (p_ == end_) {
        return false;
      } else {
        ++p_;
      }
      break;
    case kByte:
      if (p_ == end_) {
        return false;
      }
      ++p_;
      break;
    case kI16:
    case kI32:
    case kI64: {
      std::uint64_t raw = 0;
      if (!Varint(raw)) {
        return false;
      }
      break;
    }
    case kDouble: {
      double ignored;
      if (!Double(ignored)) {
        return false;
      }
      break;
    }
    case kBinary:
      if (!Binary(static_cast<std::string_view*>(nullptr))) {
        return false;
      }
      break;
    case kStruct:
      if (!EachField([this](std::int16_t, std::uint8_t fieldType) { return Skip(fieldType); })) {
        return false;
      }
      break;
    case kList:
    case kSet: {
      std::uint8_t elementType;
      std::uint32_t size;
      if (!ListHeader(elementType, size)) {
        return false;
      }
      for (std::uint32_t i = 0; i < size; ++i) {
        if (!Skip(elementType)) {
          return false;
        }
      }
      break;
    }
    case kMap: {
      std::uint64_t raw = 0;
      if (!Varint(raw)) {
        return false;
      }
      const auto size = static_cast<std::int32_t>(raw);
      std::uint8_t kinds = 0;
      if (size != 0) {
        if (p_ == end_) {
          return false;
        }
        kinds = *p_++;
      }
      const std::uint8_t keyType = kinds >> 4;
      const std::uint8_t valueType = kinds & 0x0f;
      if (size < 0 || size > limit_ || keyType > kStruct || valueType > kStruct ||
          remaining_ <
              static_cast<std::ptrdiff_t>(size) * (MinSize(keyType) + MinSize(valueType))) {
        return false;
      }
      for (std::int32_t i = 0; i < size; ++i) {
        if (!Skip(keyType) || !Skip(valueType)) {
          return false;
        }
      }
      break;
    }
    default:
      return false;  // a stop as a list or map element type
  }
  --depth_;
  return true;
}

template <typename Model>
bool Reader<Model>::ReadTag(Tag& tag, bool fresh) {
  bool key = false, vType = false, vStr = false, vDouble = false, vBool = false, vLong = false,
       vBinary = false;
  const bool ok = Struct([&](std::int16_t id, std::uint8_t type) {
    if (id == 1 && type == kBinary) {
      key = true;
      return Binary(&tag.key);
    }
    if (id == 2 && type == kI32) {
      std::int32_t value = 0;
      const bool read = I32(value);
      tag.vType = static_cast<jt::TagType::type>(value);
      vType = true;
      return read;
    }
    if (id == 3 && type == kBinary) {
      Isset(tag).vStr = vStr = true;
      return Binary(&tag.vStr);
    }
    if (id == 4 && type == kDouble) {
      Isset(tag).vDouble = vDouble = true;
      return Double(tag.vDouble);
    }
    if (id == 5 && (type == kTrue || type == kFalse)) {
      tag.vBool = boolValue_;
      boolPending_ = false;
      Isset(tag).vBool = vBool = true;
      return true;
    }
    if (id == 6 && type == kI64) {
      Isset(tag).vLong = vLong = true;
      return I64(tag.vLong);
    }
    if (id == 7 && type == kBinary) {
      Isset(tag).vBinary = vBinary = true;
      return Binary(&tag.vBinary);
    }
    return Skip(type);
  });
  if (!ok || !key || !vType) {
    return false;
  }
  // Views are read into fresh elements only.
  if constexpr (kObjects) {
    if (fresh) {
      if (!vStr) {
        tag.vStr.clear();
        Isset(tag).vStr = false;
      }
      if (!vDouble) {
        tag.vDouble = 0;
        Isset(tag).vDouble = false;
      }
      if (!vBool) {
        tag.vBool = false;
        Isset(tag).vBool = false;
      }
      if (!vLong) {
        tag.vLong = 0;
        Isset(tag).vLong = false;
      }
      if (!vBinary) {
        tag.vBinary.clear();
        Isset(tag).vBinary = false;
      }
    }
  }
  return true;
}

// Logs and references have no optional field: every read sets them whole.
template <typename Model>
bool Reader<Model>::ReadLog(Log& log) {
  bool timestamp = false, fields = false;
  const bool ok = Struct([&](std::int16_t id, std::uint8_t type) {
    if (id == 1 && type == kI64) {
      timestamp = true;
      return I64(log.timestamp);
    }
    if (id == 2 && type == kList) {
      fields = true;
      return StructList(log.fields, [this](Tag& tag) { return ReadTag(tag, true); });
    }
    return Skip(type);
  });
  return ok && timestamp && fields;
}

template <typename Model>
bool Reader<Model>::ReadRef(Ref& ref) {
  bool refType = false, traceIdLow = false, traceIdHigh = false, spanId = false;
  const bool ok = Struct([&](std::int16_t id, std::uint8_t type) {
    if (id == 1 && type == kI32) {
      std::int32_t value = 0;
      const bool read = I32(value);
      ref.refType = static_cast<jt::SpanRefType::type>(value);
      refType = true;
      return read;
    }
    if (id == 2 && type == kI64) {
      traceIdLow = true;
      return I64(ref.traceIdLow);
    }
    if (id == 3 && type == kI64) {
      traceIdHigh = true;
      return I64(ref.traceIdHigh);
    }
    if (id == 4 && type == kI64) {
      spanId = true;
      return I64(ref.spanId);
    }
    return Skip(type);
  });
  return ok && refType && traceIdLow && traceIdHigh && spanId;
}

template <typename Model>
bool Reader<Model>::ReadSpan(Span& span, bool fresh) {
  if constexpr (!kObjects) {
    span.mark = SpanMark{p_, remaining_, depth_, boolPending_, boolValue_};
  }
  // One bit per field id 1..11.
  unsigned seen = 0;
  const bool ok = Struct([&](std::int16_t id, std::uint8_t type) {
    bool read;
    bool ok = false;
    switch (id) {
      case 1:
        read = type == kI64;
        ok = read && I64(span.traceIdLow);
        break;
      case 2:
        read = type == kI64;
        ok = read && I64(span.traceIdHigh);
        break;
      case 3:
        read = type == kI64;
        ok = read && I64(span.spanId);
        break;
      case 4:
        read = type == kI64;
        ok = read && I64(span.parentSpanId);
        break;
      case 5:
        read = type == kBinary;
        ok = read && Binary(&span.operationName);
        break;
      case 6:
        read = type == kList;
        ok = read && StructList(span.references, [this](Ref& ref) { return ReadRef(ref); });
        if (read) {
          Isset(span).references = true;
        }
        break;
      case 7:
        read = type == kI32;
        ok = read && I32(span.flags);
        break;
      case 8:
        read = type == kI64;
        ok = read && I64(span.startTime);
        break;
      case 9:
        read = type == kI64;
        ok = read && I64(span.duration);
        break;
      case 10:
        read = type == kList;
        ok = read && StructList(span.tags, [this](Tag& tag) { return ReadTag(tag, true); });
        if (read) {
          Isset(span).tags = true;
        }
        break;
      case 11:
        read = type == kList;
        ok = read && StructList(span.logs, [this](Log& log) { return ReadLog(log); });
        if (read) {
          Isset(span).logs = true;
        }
        break;
      default:
        read = false;
        break;
    }
    if (!read) {
      return Skip(type);
    }
    seen |= 1u << id;
    return ok;
  });
  constexpr unsigned kRequired =
      (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 7) | (1u << 8) | (1u << 9);
  if (!ok || (seen & kRequired) != kRequired) {
    return false;
  }
  if (fresh) {
    if ((seen & (1u << 6)) == 0) {
      Empty(span.references);
      Isset(span).references = false;
    }
    if ((seen & (1u << 10)) == 0) {
      Empty(span.tags);
      Isset(span).tags = false;
    }
    if ((seen & (1u << 11)) == 0) {
      Empty(span.logs);
      Isset(span).logs = false;
    }
  }
  return true;
}

template <typename Model>
bool Reader<Model>::ReadProcess(Process& process, bool fresh) {
  bool serviceName = false, tags = false;
  const bool ok = Struct([&](std::int16_t id, std::uint8_t type) {
    if (id == 1 && type == kBinary) {
      serviceName = true;
      return Binary(&process.serviceName);
    }
    if (id == 2 && type == kList) {
      Isset(process).tags = tags = true;
      return StructList(process.tags, [this](Tag& tag) { return ReadTag(tag, true); });
    }
    return Skip(type);
  });
  if (!ok || !serviceName) {
    return false;
  }
  if (fresh && !tags) {
    Empty(process.tags);
    Isset(process).tags = false;
  }
  return true;
}

// A repeated struct field is read over the first one's values, as the
// generated reader does; only its first reading starts from a fresh object.
template <typename Model>
bool Reader<Model>::ReadBatch(Batch& batch, bool fresh) {
  bool process = false, spans = false;
  const bool ok = Struct([&](std::int16_t id, std::uint8_t type) {
    if (id == 1 && type == kStruct) {
      const bool read = ReadProcess(batch.process, fresh && !process);
      process = true;
      return read;
    }
    if (id == 2 && type == kList) {
      spans = true;
      return StructList(batch.spans, [this](Span& span) { return ReadSpan(span, true); });
    }
    return Skip(type);
  });
  return ok && process && spans;
}

template <typename Model>
bool Reader<Model>::Message(Batch& batch) {
  if (end_ - p_ < 2 || p_[0] != kProtocolId || (p_[1] & 0x1f) != kVersion) {
    return false;
  }
  const std::uint8_t kind = (p_[1] >> 5) & 0x07;
  if (kind != kCall && kind != kOneway) {
    return false;
  }
  p_ += 2;
  std::uint64_t sequence;
  if (!Varint(sequence)) {
    return false;
  }
  static constexpr char kName[] = "emitBatch";
  constexpr std::size_t kNameSize = sizeof kName - 1;
  const std::uint8_t* nameStart = p_;
  std::uint64_t nameSize;
  if (!Varint(nameSize) || nameSize != kNameSize ||
      static_cast<std::size_t>(end_ - p_) < kNameSize || std::memcmp(p_, kName, kNameSize) != 0) {
    return false;
  }
  p_ += kNameSize;
  if (remaining_ < p_ - nameStart) {
    return false;
  }

  // The argument record: field 1 is the batch.
  bool read = false;
  const bool ok = Struct([&](std::int16_t id, std::uint8_t type) {
    if (id == 1 && type == kStruct) {
      const bool whole = ReadBatch(batch, !read);
      read = true;
      return whole;
    }
    return Skip(type);
  });
  if (!ok) {
    return false;
  }
  if (!read) {
    // A call without its batch delivers an empty one.
    batch.process.serviceName = {};
    Empty(batch.process.tags);
    Isset(batch.process).tags = false;
    Empty(batch.spans);
  }
  return true;
}

}  // namespace

bool ReadEmitBatch(const char* data, std::uint16_t length, jt::Batch& batch, BatchSpares& spares) {
  try {
    return Reader<Objects>(reinterpret_cast<const std::uint8_t*>(data), length, &spares)
        .Message(batch);
  } catch (const std::exception&) {
    return false;  // a failed allocation: the generated reader reports it
  }
}

bool ReadEmitBatch(const char* data, std::uint16_t length, jt::Batch& batch) {
  BatchSpares none(0);
  return ReadEmitBatch(data, length, batch, none);
}

namespace {

// The datagram read as views, into `views` (kept from datagram to datagram
// by the caller, so that a steady flow allocates nothing).
bool ReadViews(const char* data, std::uint16_t length, BatchView& batch) {
  try {
    return Reader<Views>(reinterpret_cast<const std::uint8_t*>(data), length, nullptr)
        .Message(batch);
  } catch (const std::exception&) {
    return false;  // a failed allocation: the generated reader reports it
  }
}

bool Tally(const BatchView& batch, const std::vector<SpanView>& views, SpanTally::Run& run,
           std::uint32_t& spans) {
  try {
    run.BeginBatch(batch.process.serviceName);
    for (const SpanView& span : views) {
      run.AddSpan(span.duration, span.tags.error, span.operationName);
    }
    run.EndBatch();
  } catch (const std::exception&) {
    run.AbandonBatch();
    return false;
  }
  spans = static_cast<std::uint32_t>(views.size());
  return true;
}

thread_local std::vector<SpanView> tViews;

}  // namespace

bool ReadEmitTally(const char* data, std::uint16_t length, SpanTally::Run& run,
                   std::uint32_t& spans) {
  BatchView batch{{}, SpanViews{&tViews}};
  return ReadViews(data, length, batch) && Tally(batch, tViews, run, spans);
}

bool ReadEmitSelected(const char* data, std::uint16_t length, const SpanSelection& selection,
                      bool everyService, SpanTally::Run& run, std::uint32_t& spans,
                      jt::Batch& selected, bool& made, BatchSpares& spares) {
  BatchView batch{{}, SpanViews{&tViews}};
  if (!ReadViews(data, length, batch)) {
    return false;
  }
  const std::string_view service = batch.process.serviceName;
  made = everyService || selection.SelectsService(service);
  if (made) {
    try {
      std::size_t count = 0;
      for (const SpanView& span : tViews) {
        count += selection.Selects(service, span.operationName);
      }
      selected.process.serviceName.assign(service);
      Fit(selected.process.tags, 0, spares.Tags(), spares.MaxElements());
      selected.process.__isset.tags = false;
      Fit(selected.spans, count, spares.Spans(), spares.MaxElements());
      Reader<Objects> again(reinterpret_cast<const std::uint8_t*>(data), length, &spares);
      auto next = selected.spans.begin();
      for (const SpanView& span : tViews) {
        if (selection.Selects(service, span.operationName) && !again.SpanAt(span.mark, *next++)) {
          return false;  // cannot be: the views were read from the same bytes
        }
      }
    } catch (const std::exception&) {
      return false;  // a failed allocation: the generated reader reports it
    }
  }
  return Tally(batch, tViews, run, spans);
}

std::size_t HeldBytes(const jt::Batch& batch) {
  std::size_t bytes = StringBytes(batch.process.serviceName) + TagBytes(batch.process.tags) +
                      ListBytes(batch.spans);
  for (const auto& span : batch.spans) {
    bytes += ElementBytes(span);
  }
  return bytes;
}
