#pragma once

// Helpers shared by data values and data definitions for handling trees of
// any depth on a small native stack: releasing them level by level, and
// writing their debug text from an explicit stack of pieces. Used by one
// thread at a time, on trees nobody changes meanwhile.

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Sorn::Data {

// Drops the given references. A node that dies with its reference has its
// children moved out by `detach(node, pending)` first, so its destructor has
// nothing left to release. Only the last holder may take the children:
// shared subtrees stay whole for their other holders. (Nodes are never held
// through weak references across threads, so a use count of one cannot grow
// behind our back.)
template <typename Node, typename Detach>
void ReleaseTree(std::vector<std::shared_ptr<const Node>>&& children, Detach detach) {
  std::vector<std::shared_ptr<const Node>> pending = std::move(children);
  while (!pending.empty()) {
    std::shared_ptr<const Node> child = std::move(pending.back());
    pending.pop_back();
    if (child && child.use_count() == 1) {
      // Built non-const by its factory; nobody else can see it any more.
      detach(const_cast<Node&>(*child), pending);
    }
  }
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
  // `out` or schedules its parts, until nothing is pending.
  template <typename Print>
  void Write(const Node& root, std::string& out, Print print) {
    print(root);
    while (!pending_.empty()) {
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
