#pragma once

// Helpers shared by data values and data definitions for handling trees of
// any depth on a small native stack: releasing them level by level, and
// writing their debug text from an explicit stack of pieces. Used by one
// thread at a time, on trees nobody changes meanwhile.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Sorn::Data {

// Drops the given references without recursing. A node that dies here is
// destroyed by its shared pointer, whose last release is ordered after every
// other holder's use, so no other thread can still be reading it; its
// destructor hands its own children back to this function, which, while a
// release is already running on this thread, only queues them for that
// release's loop.
template <typename Node>
void ReleaseTree(std::vector<std::shared_ptr<const Node>>&& children) {
  thread_local std::vector<std::shared_ptr<const Node>>* running = nullptr;
  if (running != nullptr) {
    for (auto& child : children) running->push_back(std::move(child));
    return;
  }
  std::vector<std::shared_ptr<const Node>> pending = std::move(children);
  running = &pending;
  while (!pending.empty()) {
    std::shared_ptr<const Node> child = std::move(pending.back());
    pending.pop_back();
    child.reset();
  }
  running = nullptr;
}

// The pending pieces of a debug text: a literal, a text, or a node
// still to print (null prints "<unset>"). Pieces point into the tree being
// printed, which the caller holds.
template <typename Node>
class TextPieces {
 public:
  using Piece = std::variant<const char*, std::string, const Node*>;
  using Pieces = std::vector<Piece>;

  // The pieces are written in the given order.
  void Schedule(Pieces&& pieces) {
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) pending_.push_back(std::move(*it));
  }

  // Writes `root` with `print(node)`, which appends a node's own text to
  // `out` or schedules its parts, until nothing is pending or `out` is
  // longer than atMost.
  template <typename Print>
  void Write(const Node& root, std::string& out, Print print,
             std::size_t atMost = std::string::npos) {
    print(root);
    while (!pending_.empty() && out.size() <= atMost) {
      Piece piece = std::move(pending_.back());
      pending_.pop_back();
      if (const auto* literal = std::get_if<const char*>(&piece)) {
        out += *literal;
      } else if (const auto* text = std::get_if<std::string>(&piece)) {
        out += *text;
      } else if (const Node* node = std::get<const Node*>(piece)) {
        print(*node);
      } else {
        out += "<unset>";
      }
    }
  }

 private:
  std::vector<Piece> pending_;
};

}  // namespace Sorn::Data
