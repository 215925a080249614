#pragma once

// Header and header-range types shared by the request and the response side
// of the HTTP transport. Headers are views: they never own their texts.

#include <memory>
#include <string_view>
#include <vector>

namespace Sorn {

// A resettable forward range, walked as: while (!AtEnd()) { Front(); Next(); }.
template <typename T>
class ForwardRange {
 public:
  virtual ~ForwardRange() = default;
  virtual T Front() = 0;
  virtual void Next() = 0;
  virtual bool AtEnd() const = 0;
  // Back to the first element.
  virtual void Reset() = 0;
};

}  // namespace Sorn

namespace Sorn::Transport {

class Header {
 public:
  virtual ~Header() = default;
  virtual std::string_view Name() const = 0;
  virtual std::string_view Value() const = 0;
};

using HeaderRange = ForwardRange<const Header&>;

// Pseudo-header names: the request range starts with ":method" and ":path";
// a response header list starts with ":status" and ":reason", which the head
// writer turns into the status line.
inline constexpr std::string_view kMethodKey = ":method";
inline constexpr std::string_view kPathKey = ":path";
inline constexpr std::string_view kStatusKey = ":status";
inline constexpr std::string_view kReasonKey = ":reason";

}  // namespace Sorn::Transport

namespace Sorn::Transport::Http {

// A header whose texts live elsewhere (constants, or a value the response keeps).
class HeaderView final : public Header {
 public:
  HeaderView(std::string_view name, const char* value) : name_(name), value_(value) {}
  HeaderView(std::string_view name, std::string_view value) : name_(name), value_(value) {}
  std::string_view Name() const override { return name_; }
  std::string_view Value() const override { return value_; }

 private:
  std::string_view name_;
  std::string_view value_;
};

// The response headers of one reply: owns the vector, not the texts.
class HttpResponseHeaderRangeBase final : public HeaderRange {
 public:
  explicit HttpResponseHeaderRangeBase(std::vector<HeaderView> headers)
      : headers_(std::move(headers)) {}
  const Header& Front() override { return headers_[position_]; }
  void Next() override { ++position_; }
  bool AtEnd() const override { return position_ == headers_.size(); }
  void Reset() override { position_ = 0; }

 private:
  std::vector<HeaderView> headers_;
  std::size_t position_ = 0;
};

}  // namespace Sorn::Transport::Http
