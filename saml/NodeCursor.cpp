/*
 * Walks the children and siblings of an XML tree, passing over nodes that a filter rejects.
 */
#include "saml/detail/NodeCursor.h"

namespace Saml {

bool SkipWsAndCommentsFilter::Accept(const Xml::Node* node) const {
  switch (node->GetNodeType()) {
    case Xml::NodeType::Comment:
      return false;
    case Xml::NodeType::Text:
      for (char c : Xml::AsText(node)->GetText()) {
        if (c != '\t' && c != '\n' && c != '\r' && c != ' ') return true;
      }
      // Empty text ends here too, so it is skipped like blank text.
      return false;
    default:
      return true;
  }
}

// With no accepted child the cursor becomes null, and further moves leave it so.
void NodeCursor::MoveToFirstChild() {
  if (node_ == nullptr) return;
  node_ = node_->GetFirstChild();
  while (node_ != nullptr && !filter_->Accept(node_)) node_ = node_->GetNextSibling();
}

void NodeCursor::MoveToNextSibling() {
  if (node_ == nullptr) return;
  do {
    node_ = node_->GetNextSibling();
  } while (node_ != nullptr && !filter_->Accept(node_));
}

NodeCursor NodeCursor::FirstChildOf(const NodeCursor& cursor) {
  NodeCursor child = cursor;
  child.MoveToFirstChild();
  return child;
}

}  // namespace Saml
