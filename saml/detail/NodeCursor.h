// Filtered walking over the children of DOM nodes.
#pragma once

#include <memory>

#include "saml/detail/Dom.h"

namespace Saml {

// Decides which children a NodeCursor visits.
class NodeFilter {
 public:
  virtual bool Accept(const Xml::Node* node) const = 0;
  virtual ~NodeFilter() = default;
};

// Skips comments and texts made only of TAB, LF, CR and space (empty ones
// too); accepts every other node, CDATA sections and processing
// instructions included, so those fail whatever structure check meets them.
class SkipWsAndCommentsFilter final : public NodeFilter {
 public:
  bool Accept(const Xml::Node* node) const override;
};

// A position among the children of a node; the filter is never asked about
// the node a cursor is placed on, only about the children it moves to.
class NodeCursor {
 public:
  NodeCursor(Xml::Node* node, std::shared_ptr<const NodeFilter> filter)
      : node_(node), filter_(std::move(filter)) {}

  Xml::Node* Get() const { return node_; }
  bool AtEnd() const { return node_ == nullptr; }
  const std::shared_ptr<const NodeFilter>& GetFilter() const { return filter_; }

  void MoveToFirstChild();
  void MoveToNextSibling();
  static NodeCursor FirstChildOf(const NodeCursor& cursor);

 private:
  Xml::Node* node_;
  std::shared_ptr<const NodeFilter> filter_;
};

}  // namespace Saml
