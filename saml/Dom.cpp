/*
 * Implements an in-memory XML tree of reference-counted nodes and writes its elements out as text.
 * One base class keeps the links and moves nodes about; the node kinds add their content, decide
 * which children they accept and write themselves. An insertion checks the child, unlinks it from
 * its old parent, links it and then tells the new parent through a hook, which is how a document
 * tracks its root. Namespace declarations are stored as ordinary attributes, so a prefix is
 * resolved by climbing the parents. Destruction and element serialization run as loops, so a deep
 * tree does not use up the stack.
 */
#include "saml/detail/Dom.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "saml/Exceptions.h"

namespace Saml::Xml {

namespace {

const std::string kXmlns = "xmlns";
const std::string kCDataOpen = "<![CDATA[";
const std::string kCDataClose = "]]>";
// Stands for the line and column of an element made without a source position.
constexpr uint32_t kNoPosition = std::numeric_limits<uint32_t>::max();

void Put(Writer& writer, const std::string& text) {
  writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

void Put(Writer& writer, const char* text) {
  writer.Write(text, static_cast<int32_t>(std::char_traits<char>::length(text)));
}

// Gives "xmlns" for the empty prefix and "xmlns:a" for the prefix a, which is the key an element
// stores that declaration under.
std::string DeclarationName(const std::string& prefix) {
  return prefix.empty() ? kXmlns : kXmlns + ":" + prefix;
}

}  // namespace

// Holds the tree links and implements every tree operation. A parent owns its
// first child and each child owns its next sibling; the other links are plain.
class NodeImpl : public virtual Node {
 public:
  ~NodeImpl() override;
  // Node is a virtual base, so static_cast cannot turn a Node* into a NodeImpl*; this virtual call
  // does. It drops const because the const forms of AsElement and AsText go through the non-const
  // part methods.
  NodeImpl* Impl() const override { return const_cast<NodeImpl*>(this); }

  Node* GetParent() const override { return parent_; }
  Node* GetFirstChild() const override { return firstChild_.get(); }
  Node* GetLastChild() const override { return lastChild_; }
  Node* GetNextSibling() const override { return nextSibling_.get(); }
  Node* GetPreviousSibling() const override { return previousSibling_; }
  void AppendChild(Node* child) override;
  void InsertAfter(Node* child, Node* reference) override;
  void InsertBefore(Node* child, Node* reference) override;
  void RemoveChild(Node* child) override;
  // Level -1 turns indentation off for the whole walk; from 0 up it is the depth of the node being
  // written.
  void Serialize(Writer& writer) const override { SerializeAt(writer, -1); }
  void SerializeIndented(Writer& writer) const override { SerializeAt(writer, 0); }
  ElementNode* GetFirstChildElement(const std::string& localName) const override {
    return FindByLocalName(firstChild_.get(), localName);
  }
  ElementNode* GetNextSiblingElement(const std::string& localName) const override {
    return FindByLocalName(nextSibling_.get(), localName);
  }
  ElementNode* GetFirstChildElement(const QName& name) const override {
    return FindByQName(firstChild_.get(), name);
  }
  ElementNode* GetNextSiblingElement(const QName& name) const override {
    return FindByQName(nextSibling_.get(), name);
  }

  // Writes this node alone (elements write their whole subtree).
  virtual void SerializeAt(Writer& writer, int level) const = 0;
  // Throws if this node may not hold the child. The insert methods call it before they touch a
  // link, so a refused child stays where it was.
  virtual void CheckChild(Node* child) const = 0;
  // Runs last in Link, when the links are in place.
  virtual void OnChildAdded(Node*) {}
  // Runs last in RemoveChild, when the links are cut but the child is still held. Teardown through
  // DetachChildren does not call it.
  virtual void OnChildRemoved(Node*) {}

  static NodeImpl& Of(Node* node) { return *node->Impl(); }
  // Overridden by the one class that is an element, as TextPart is by the text class; AsElement
  // and AsText rest on these two instead of dynamic_cast.
  virtual ElementNode* ElementPart() { return nullptr; }
  virtual TextNode* TextPart() { return nullptr; }

 private:
  static ElementNode* FindByLocalName(Node* from, const std::string& localName);
  static ElementNode* FindByQName(Node* from, const QName& name);
  // Moves every child into out with its links cut, so that no destructor
  // recurses into the children.
  void DetachChildren(std::vector<NodePtr>& out);
  // Puts an unlinked child between two neighbours, which must be adjacent children of this node.
  // Callers must have removed the child from its old parent, because its links are overwritten.
  void Link(Node* child, NodeImpl* before, NodeImpl* after);

  NodePtr firstChild_;
  // Lets AppendChild find the end without a walk; it is null when there are no children.
  Node* lastChild_ = nullptr;
  NodePtr nextSibling_;
  Node* previousSibling_ = nullptr;
  Node* parent_ = nullptr;
};

NodeImpl::~NodeImpl() {
  // Destroying a tree of any depth or width without recursion: a child is
  // emptied before its last reference goes, so its own destructor finds no
  // children. A node that someone else still holds keeps its subtree.
  if (!firstChild_) return;
  // For a chain a > b > c, destroying a puts b on this list. Popping b puts c on it, b dies
  // childless, and then c does.
  std::vector<NodePtr> doomed;
  DetachChildren(doomed);
  while (!doomed.empty()) {
    NodePtr node = std::move(doomed.back());
    doomed.pop_back();
    // A count of 1 means that this local pointer is the only owner, since the entry was moved out
    // of the list and the sibling links were cut.
    if (node->use_count() == 1) Of(node.get()).DetachChildren(doomed);
  }
}

void NodeImpl::DetachChildren(std::vector<NodePtr>& out) {
  NodePtr current = std::move(firstChild_);
  lastChild_ = nullptr;
  while (current) {
    NodeImpl& impl = Of(current.get());
    impl.parent_ = nullptr;
    impl.previousSibling_ = nullptr;
    // The sibling link is emptied before the node is handed over. Left in place, releasing one
    // node would release the next from inside its destructor, and so on along the row.
    NodePtr next = std::move(impl.nextSibling_);
    out.push_back(std::move(current));
    current = std::move(next);
  }
}

void NodeImpl::Link(Node* child, NodeImpl* before, NodeImpl* after) {
  NodePtr hold(child);
  NodeImpl& impl = Of(child);
  impl.parent_ = this;
  // before: the sibling the child follows (null: first); after: the one it precedes.
  impl.previousSibling_ = before;
  if (before != nullptr) {
    // The child takes over the rest of the list before its predecessor points to it. To put x
    // between a and b, x first takes b from a, then a takes x; the other order would drop the
    // owning link to b.
    impl.nextSibling_ = std::move(before->nextSibling_);
    before->nextSibling_ = hold;
  } else {
    impl.nextSibling_ = std::move(firstChild_);
    firstChild_ = hold;
  }
  if (after != nullptr) {
    after->previousSibling_ = child;
  } else {
    lastChild_ = child;
  }
  OnChildAdded(child);
}

void NodeImpl::AppendChild(Node* child) {
  CheckChild(child);
  // RemoveChild drops the old parent's reference, which may be the last one, so this keeps the
  // child alive until Link has stored its own.
  NodePtr hold(child);
  if (Node* oldParent = child->GetParent()) oldParent->RemoveChild(child);
  // lastChild_ is read after the removal: had the child been last in this same node, the earlier
  // value would be the child itself.
  Link(child, lastChild_ ? &Of(lastChild_) : nullptr, nullptr);
}

// The reference must be a child of this node. Inserting a node before itself changes nothing.
void NodeImpl::InsertBefore(Node* child, Node* reference) {
  if (child == reference) return;
  CheckChild(child);
  NodePtr hold(child);
  if (Node* oldParent = child->GetParent()) oldParent->RemoveChild(child);
  NodeImpl& ref = Of(reference);
  // The neighbour is looked up after the removal. In a, x, b, moving x before b first leaves a, b,
  // so x is linked between those two and not to itself.
  Link(child, ref.previousSibling_ ? &Of(ref.previousSibling_) : nullptr, &ref);
}

void NodeImpl::InsertAfter(Node* child, Node* reference) {
  if (child == reference) return;
  CheckChild(child);
  NodePtr hold(child);
  if (Node* oldParent = child->GetParent()) oldParent->RemoveChild(child);
  NodeImpl& ref = Of(reference);
  // A reference without a next sibling passes null, and Link then makes the child the last one.
  Link(child, &ref, ref.nextSibling_ ? &Of(ref.nextSibling_.get()) : nullptr);
}

// The child must belong to this node, because the ends of this node's list are rewritten from the
// child's neighbours. If nobody else holds the child, it is destroyed on return.
void NodeImpl::RemoveChild(Node* child) {
  NodeImpl& impl = Of(child);
  NodePtr hold(child);
  Node* next = impl.nextSibling_.get();
  Node* previous = impl.previousSibling_;
  if (next != nullptr) {
    Of(next).previousSibling_ = previous;
  } else {
    lastChild_ = previous;
  }
  if (previous != nullptr) {
    // This overwrites the link that owned the child, so hold is what keeps impl valid for the
    // lines below. If there is no next sibling, the link moved here is null.
    Of(previous).nextSibling_ = std::move(impl.nextSibling_);
  } else {
    firstChild_ = std::move(impl.nextSibling_);
  }
  impl.nextSibling_.reset();
  impl.previousSibling_ = nullptr;
  impl.parent_ = nullptr;
  OnChildRemoved(child);
}

// The search begins with from itself and goes on through its later siblings; a null from gives
// null.
ElementNode* NodeImpl::FindByLocalName(Node* from, const std::string& localName) {
  for (Node* node = from; node != nullptr; node = node->GetNextSibling()) {
    ElementNode* element = AsElement(node);
    if (element != nullptr && element->GetLocalName() == localName) return element;
  }
  return nullptr;
}

ElementNode* NodeImpl::FindByQName(Node* from, const QName& name) {
  std::optional<std::set<std::string>> bound;  // declaration names bound to the URI
  for (Node* node = from; node != nullptr; node = node->GetNextSibling()) {
    ElementNode* element = AsElement(node);
    if (element == nullptr || element->GetLocalName() != name.localName) continue;
    const std::string declaration = DeclarationName(element->GetPrefix());
    std::string value;
    if (element->GetAttribute(declaration, value) && value == name.namespaceUri) return element;
    // The candidates are siblings under one parent, so the ancestors' declarations are gathered
    // once per call, and only when a candidate's own declaration has not already given a match.
    if (!bound) {
      bound.emplace();
      std::vector<const ElementNode*> ancestors;
      for (const ElementNode* up = AsElement(element->GetParent()); up != nullptr;
           up = AsElement(up->GetParent())) {
        ancestors.push_back(up);
      }
      // Outermost ancestor first, so that an inner declaration overrides an outer one. If the root
      // binds xmlns:a to the wanted URI and a nearer ancestor binds it to another, the name is
      // inserted and then erased.
      for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        if (const AttributeMap* attributes = (*it)->GetAttributeMap()) {
          for (const auto& [attributeName, attributeValue] : *attributes) {
            if (attributeValue == name.namespaceUri) {
              // Ordinary attributes with the same value land here too, but the set is only asked
              // about declaration names.
              bound->insert(attributeName);
            } else {
              bound->erase(attributeName);
            }
          }
        }
      }
      if (name.namespaceUri.empty()) bound->insert(kXmlns);
    }
    if (bound->count(declaration) != 0) return element;
  }
  return nullptr;
}

// Writes a subtree without recursion: the walk follows the tree links and
// keeps only the depth below the top node.
void SerializeSubtree(const Node* top, Writer& writer, int level);

// Attributes and namespace declarations share one map keyed by qualified name, which is created by
// the first SetAttribute.
class ElementNodeImpl final : public NodeImpl, public virtual ElementNode {
 public:
  ElementNodeImpl(std::string prefix, std::string localName, uint32_t line, uint32_t column)
      : prefix_(std::move(prefix)),
        localName_(std::move(localName)),
        line_(line),
        column_(column) {}

  NodeType GetNodeType() const override { return NodeType::Element; }
  ElementNode* ElementPart() override { return this; }
  const std::string& GetPrefix() const override { return prefix_; }
  void SetPrefix(const std::string& prefix) override { prefix_ = prefix; }
  const std::string& GetLocalName() const override { return localName_; }
  void SetLocalName(const std::string& localName) override { localName_ = localName; }
  std::string GetQualifiedName() const override {
    return prefix_.empty() ? localName_ : prefix_ + ":" + localName_;
  }
  // A prefix with no declaration in scope gives an empty namespace URI, not an error.
  QName GetQName() const override {
    QName name;
    LookupNamespaceUri(prefix_, name.namespaceUri);
    name.localName = localName_;
    return name;
  }
  uint32_t GetLine() const override { return line_; }
  uint32_t GetColumn() const override { return column_; }
  // Compares the name as written, prefix included. On false, value keeps what it held, and
  // LookupNamespaceUri passes that on to its own callers.
  bool GetAttribute(const std::string& qualifiedName, std::string& value) const override {
    if (!attributes_) return false;
    auto it = attributes_->find(qualifiedName);
    if (it == attributes_->end()) return false;
    value = it->second;
    return true;
  }
  // Resolves the prefix of each attribute against the declarations in scope: with xmlns:a bound to
  // u, a:Id matches the pair u and Id. An attribute without a prefix keeps an empty URI, because
  // the default namespace does not apply to attributes.
  bool GetAttribute(const QName& name, std::string& value) const override {
    if (!attributes_) return false;
    for (const auto& [qualified, attributeValue] : *attributes_) {
      const auto colon = qualified.find(':');
      std::string uri;
      std::string_view local = qualified;
      if (colon != std::string::npos) {
        local = std::string_view(qualified).substr(colon + 1);
        LookupNamespaceUri(qualified.substr(0, colon), uri);
      }
      if (uri == name.namespaceUri && local == name.localName) {
        value = attributeValue;
        return true;
      }
    }
    return false;
  }
  void GetAttributes(AttributeMap& attributes) const override {
    if (attributes_) {
      attributes = *attributes_;
    } else {
      attributes.clear();
    }
  }
  // Null until an attribute is first set; after the last one is removed the map remains, empty.
  const AttributeMap* GetAttributeMap() const override { return attributes_.get(); }
  void SetAttribute(const std::string& qualifiedName, const std::string& value) override {
    if (!attributes_) attributes_ = std::make_unique<AttributeMap>();
    (*attributes_)[qualifiedName] = value;
  }
  bool RemoveAttribute(const std::string& qualifiedName) override {
    return attributes_ && attributes_->erase(qualifiedName) != 0;
  }
  // The nearest declaration wins, beginning with this element. An empty xmlns value counts as
  // found, so true can come with an empty URI; on false, uri is unchanged.
  bool LookupNamespaceUri(const std::string& prefix, std::string& uri) const override {
    const std::string declaration = DeclarationName(prefix);
    for (const ElementNode* element = this; element != nullptr;
         element = AsElement(element->GetParent())) {
      if (element->GetAttribute(declaration, uri)) return true;
    }
    return false;
  }

  void SerializeAt(Writer& writer, int level) const override {
    SerializeSubtree(this, writer, level);
  }
  void CheckChild(Node* child) const override {
    const NodeType type = child->GetNodeType();
    if (type == NodeType::Document || type == NodeType::ProcessingInstruction) {
      throw InvalidArgumentException("Elements cannot have document or PI children.");
    }
  }

 private:
  std::unique_ptr<AttributeMap> attributes_;
  std::string prefix_;
  std::string localName_;
  uint32_t line_;
  uint32_t column_;
};

// Holds at most one element child, which root_ refers to as well; comments and processing
// instructions may stand beside it. The two hooks keep root_ in step with the child list.
class DocumentImpl final : public NodeImpl, public virtual Document {
 public:
  NodeType GetNodeType() const override { return NodeType::Document; }
  ElementNode* GetRootElement() const override { return root_.get(); }
  void SetRootElement(ElementNode* element) override {
    // Passing the present root works: RemoveChild drops both of the document's references, and
    // this one keeps the element alive until it is put back.
    boost::intrusive_ptr<ElementNode> hold(element);
    Node* next = nullptr;
    if (root_) {
      // Remembered so that the new root takes the old one's place. With a comment, the root and an
      // instruction as children, the new root goes in before the instruction; without an old root
      // it is appended.
      next = root_->GetNextSibling();
      // Clears root_ through OnChildRemoved; with root_ still set, CheckChild would refuse the new
      // element.
      RemoveChild(root_.get());
    }
    if (element == nullptr) return;
    if (next != nullptr) {
      InsertBefore(element, next);
    } else {
      AppendChild(element);
    }
  }
  const std::string& GetVersion() const override { return version_; }
  void SetVersion(const std::string& version) override { version_ = version; }
  const std::string& GetEncoding() const override { return encoding_; }
  void SetEncoding(const std::string& encoding) override { encoding_ = encoding; }

  // A document writes nothing; text comes from serializing its root element.
  void SerializeAt(Writer&, int) const override {}
  void CheckChild(Node* child) const override {
    switch (child->GetNodeType()) {
      case NodeType::Document:
        throw InvalidArgumentException("DocumentNode cannot have document node as child");
      case NodeType::Text:
        throw InvalidArgumentException("DocumentNode cannot have text node children");
      case NodeType::CData:
        throw InvalidArgumentException("DocumentNode cannot have CData node children");
      case NodeType::Element:
        if (root_) throw InvalidArgumentException("Document's Root Element Node already set");
        break;
      default:
        break;
    }
  }
  void OnChildAdded(Node* child) override {
    if (ElementNode* element = AsElement(child)) root_.reset(element);
  }
  void OnChildRemoved(Node* child) override {
    // CheckChild admits no second element, so a removed element is the root.
    if (child->GetNodeType() == NodeType::Element) root_.reset();
  }

 private:
  boost::intrusive_ptr<ElementNode> root_;
  std::string version_;
  std::string encoding_;
};

class TextNodeImpl final : public NodeImpl, public virtual TextNode {
 public:
  NodeType GetNodeType() const override { return NodeType::Text; }
  TextNode* TextPart() override { return this; }
  const std::string& GetText() const override { return text_; }
  void SetText(const std::string& text) override { text_ = text; }
  void AppendText(const char* data, int32_t length) override {
    if (length > 0) text_.append(data, static_cast<size_t>(length));
  }
  // text_ is kept unescaped; special characters are replaced only on output.
  void SerializeAt(Writer& writer, int) const override { WriteEscaped(writer, text_); }
  void CheckChild(Node*) const override {
    throw InvalidArgumentException("Cannot add child to text node.");
  }

 private:
  std::string text_;
};

// The content sits in child text nodes and is written without escaping. AsText gives null for the
// CDATA node itself, since this class does not override TextPart.
class CDataNodeImpl final : public NodeImpl, public virtual CDataNode {
 public:
  NodeType GetNodeType() const override { return NodeType::CData; }
  void SerializeAt(Writer& writer, int) const override {
    Put(writer, kCDataOpen);
    for (Node* child = GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
      if (const TextNode* text = AsText(child)) Put(writer, text->GetText());
    }
    Put(writer, kCDataClose);
  }
  void CheckChild(Node* child) const override {
    if (child->GetNodeType() != NodeType::Text) {
      throw InvalidArgumentException("Cannot add non-text child to CData node.");
    }
  }
};

class CommentNodeImpl final : public NodeImpl, public virtual CommentNode {
 public:
  explicit CommentNodeImpl(std::string text) : text_(std::move(text)) {}
  NodeType GetNodeType() const override { return NodeType::Comment; }
  const std::string& GetText() const override { return text_; }
  void SetText(const std::string& text) override { text_ = text; }
  // Comments are not reproduced, only the indentation where they stood.
  void SerializeAt(Writer& writer, int level) const override {
    if (level >= 0) WriteIndent(writer, level);
  }
  void CheckChild(Node*) const override {
    throw InvalidArgumentException("Cannot add child to Comment node.");
  }

 private:
  std::string text_;
};

class ProcessingInstructionNodeImpl final : public NodeImpl,
                                            public virtual ProcessingInstructionNode {
 public:
  ProcessingInstructionNodeImpl(std::string target, std::string data)
      : target_(std::move(target)), data_(std::move(data)) {}
  NodeType GetNodeType() const override { return NodeType::ProcessingInstruction; }
  const std::string& GetTarget() const override { return target_; }
  void SetTarget(const std::string& target) override { target_ = target; }
  const std::string& GetData() const override { return data_; }
  void SetData(const std::string& data) override { data_ = data; }
  void SerializeAt(Writer&, int) const override {}
  void CheckChild(Node*) const override {
    throw InvalidArgumentException("Cannot add child to PI node.");
  }

 private:
  std::string target_;
  std::string data_;
};

namespace {

// The first child decides for the whole element. If it is an element or a comment, the children
// and the end tag start on new lines; with text or CDATA in front, no newline is added.
bool LineBreaks(const Node* element, int level) {
  if (level < 0) return false;
  const Node* first = element->GetFirstChild();
  return first != nullptr &&
         (first->GetNodeType() == NodeType::Element || first->GetNodeType() == NodeType::Comment);
}

int ChildLevel(int level) { return level >= 0 ? level + 1 : -1; }

void WriteStartTag(const ElementNode& element, Writer& writer, int level) {
  if (level >= 0) WriteIndent(writer, level);
  Put(writer, "<");
  Put(writer, element.GetQualifiedName());
  if (const AttributeMap* attributes = element.GetAttributeMap()) {
    for (const auto& [name, value] : *attributes) {
      Put(writer, " ");
      Put(writer, name);
      Put(writer, "=\"");
      WriteEscaped(writer, value);
      Put(writer, "\"");
    }
  }
  // WriteEndTag makes the same test, so an element closed here as empty gets no end tag.
  Put(writer, element.GetFirstChild() != nullptr ? ">" : "/>");
}

void WriteEndTag(const ElementNode& element, Writer& writer, int level) {
  if (element.GetFirstChild() == nullptr) return;
  if (LineBreaks(&element, level)) {
    Put(writer, "\n");
    WriteIndent(writer, level);
  }
  Put(writer, "</");
  Put(writer, element.GetQualifiedName());
  Put(writer, ">");
}

}  // namespace

void SerializeSubtree(const Node* top, Writer& writer, int level) {
  // Take a with children b and d, and c inside b, written from level 0. The tags open as a, b, c
  // at levels 0, 1, 2; c has no sibling, so the walk climbs to b and closes it at level 1, moves
  // on to d at level 1, then climbs to a, closes it at level 0 and stops.
  const Node* node = top;
  int nodeLevel = level;
  while (true) {
    // Enter node.
    const ElementNode* element = AsElement(node);
    // A node that is not an element writes itself whole, a CDATA node with its text children
    // included, so the walk descends only into elements.
    if (element == nullptr) {
      NodeImpl::Of(const_cast<Node*>(node)).SerializeAt(writer, nodeLevel);
    } else {
      WriteStartTag(*element, writer, nodeLevel);
      if (const Node* first = node->GetFirstChild()) {
        if (LineBreaks(node, nodeLevel)) Put(writer, "\n");
        node = first;
        nodeLevel = ChildLevel(nodeLevel);
        continue;
      }
    }
    // Leave node, and every ancestor whose last child it closes.
    while (true) {
      // Tested before siblings are looked at, because top may have siblings that do not belong to
      // the output.
      if (node == top) return;
      if (const Node* next = node->GetNextSibling()) {
        const Node* parent = node->GetParent();
        // The parent sits one level above nodeLevel; level tells whether indentation is on at all.
        if (LineBreaks(parent, level >= 0 ? nodeLevel - 1 : -1)) Put(writer, "\n");
        node = next;
        break;
      }
      node = node->GetParent();
      nodeLevel = level >= 0 ? nodeLevel - 1 : -1;
      WriteEndTag(*AsElement(node), writer, nodeLevel);
    }
  }
}

// The factories return a plain pointer; a reference is taken when the node goes into a NodePtr or
// a tree.
ElementNode* CreateElement(const std::string& prefix, const std::string& localName) {
  return new ElementNodeImpl(prefix, localName, kNoPosition, kNoPosition);
}

ElementNode* CreateElementAt(const std::string& prefix, const std::string& localName, uint32_t line,
                             uint32_t column) {
  return new ElementNodeImpl(prefix, localName, line, column);
}

TextNode* CreateTextNode() { return new TextNodeImpl(); }
Document* CreateDocument() { return new DocumentImpl(); }
CDataNode* CreateCDataNode() { return new CDataNodeImpl(); }
CommentNode* CreateCommentNode(const std::string& text) { return new CommentNodeImpl(text); }
ProcessingInstructionNode* CreateProcessingInstruction(const std::string& target,
                                                       const std::string& data) {
  return new ProcessingInstructionNodeImpl(target, data);
}

// Accepts null, so a loop can pass the parent of the topmost node and end on the result.
ElementNode* AsElement(Node* node) {
  return node != nullptr ? node->Impl()->ElementPart() : nullptr;
}
const ElementNode* AsElement(const Node* node) {
  return node != nullptr ? node->Impl()->ElementPart() : nullptr;
}
TextNode* AsText(Node* node) { return node != nullptr ? node->Impl()->TextPart() : nullptr; }
const TextNode* AsText(const Node* node) {
  return node != nullptr ? node->Impl()->TextPart() : nullptr;
}

// Looks for the literal prefix xsi without resolving it. If xsi:nil is present it decides alone
// and xsi:null is not consulted; only the spellings "true" and "1" count as nil.
bool IsNilElement(const ElementNode* element) {
  std::string value;
  if (element->GetAttribute("xsi:nil", value)) return value == "true" || value == "1";
  if (element->GetAttribute("xsi:null", value)) return value == "true" || value == "1";
  return false;
}

// Node itself is the first candidate, so callers pass the child or sibling to begin with.
ElementNode* FirstNonNilElement(Node* node) {
  for (; node != nullptr; node = node->GetNextSibling()) {
    ElementNode* element = AsElement(node);
    if (element != nullptr && !IsNilElement(element)) return element;
  }
  return nullptr;
}

ElementNode* GetFirstNonNilChildElement(Node* node) {
  return node != nullptr ? FirstNonNilElement(node->GetFirstChild()) : nullptr;
}

ElementNode* GetNextNonNilSiblingElement(Node* node) {
  return node != nullptr ? FirstNonNilElement(node->GetNextSibling()) : nullptr;
}

bool GetElementNamespaceUri(const ElementNode* element, std::string& uri) {
  return element->LookupNamespaceUri(element->GetPrefix(), uri);
}

// Copies unchanged stretches with one Write each and puts replacements between them. Control
// characters below 0x20, except NUL, tab, line feed and carriage return, become a percent sign and
// two hex digits, so 0x1B gives %1b. Bytes from 0x80 up pass through, which leaves UTF-8 sequences
// whole.
void WriteEscaped(Writer& writer, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t runStart = 0;
  auto flush = [&](size_t end) {
    if (end > runStart) writer.Write(text.data() + runStart, static_cast<int32_t>(end - runStart));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char* replacement = nullptr;
    char percent[3];
    switch (c) {
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '&':
        replacement = "&amp;";
        break;
      case '\'':
        replacement = "&apos;";
        break;
      case '"':
        replacement = "&quot;";
        break;
      default:
        if ((c >= 0x01 && c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F)) {
          percent[0] = '%';
          percent[1] = kHex[c >> 4];
          percent[2] = kHex[c & 15];
        } else {
          // Continues the for loop, not the switch, so the character stays in the pending run.
          continue;
        }
    }
    flush(i);
    if (replacement != nullptr) {
      Put(writer, replacement);
    } else {
      writer.Write(percent, 3);
    }
    runStart = i + 1;
  }
  flush(text.size());
}

int WriteIndent(Writer& writer, int level) {
  static const std::string kSpaces(64, ' ');
  // Two spaces per level, in blocks of at most 32 levels: level 40 writes 64 spaces and then 16. A
  // level of zero or less writes nothing.
  for (int left = level; left > 0; left -= 32) {
    writer.Write(kSpaces.data(), std::min(left, 32) * 2);
  }
  return level + 1;
}

}  // namespace Saml::Xml
