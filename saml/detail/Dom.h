// The SAML library's XML document model. Names and attributes are kept as
// written (prefix included); namespaces are resolved on demand from "xmlns"
// attributes. Nodes carry an atomic reference count and are held through
// intrusive pointers; tree getters hand out plain, non-owning pointers.
// A tree is used by one thread at a time; only the counts are atomic.
#pragma once

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "saml/detail/Streams.h"

namespace Saml::Xml {

enum class NodeType : int32_t {
  Document = 0,
  Text = 1,
  CData = 2,
  Comment = 3,
  Element = 4,
  ProcessingInstruction = 5,
};

struct QName {
  std::string namespaceUri;
  std::string localName;
};

using AttributeMap = std::map<std::string, std::string>;

class ElementNode;
class TextNode;
class NodeImpl;

class Node : public boost::intrusive_ref_counter<Node, boost::thread_safe_counter> {
 public:
  virtual ~Node() = default;
  virtual Node* GetParent() const = 0;
  virtual Node* GetFirstChild() const = 0;
  virtual Node* GetLastChild() const = 0;
  virtual Node* GetNextSibling() const = 0;
  virtual Node* GetPreviousSibling() const = 0;
  // Linking refuses a child of a kind this node may not hold
  // (InvalidArgumentException) and moves a child that already has a parent.
  virtual void AppendChild(Node* child) = 0;
  virtual void InsertAfter(Node* child, Node* reference) = 0;
  virtual void InsertBefore(Node* child, Node* reference) = 0;
  virtual void RemoveChild(Node* child) = 0;
  virtual NodeType GetNodeType() const = 0;
  // Compact XML text; nothing for a document (write its root element).
  virtual void Serialize(Writer& writer) const = 0;
  // Two spaces of indentation per level.
  virtual void SerializeIndented(Writer& writer) const = 0;
  // By local name, prefix ignored.
  virtual ElementNode* GetFirstChildElement(const std::string& localName) const = 0;
  virtual ElementNode* GetNextSiblingElement(const std::string& localName) const = 0;
  // By namespace URI and local name.
  virtual ElementNode* GetFirstChildElement(const QName& name) const = 0;
  virtual ElementNode* GetNextSiblingElement(const QName& name) const = 0;

 private:
  friend class NodeImpl;
  friend ElementNode* AsElement(Node* node);
  friend const ElementNode* AsElement(const Node* node);
  friend TextNode* AsText(Node* node);
  friend const TextNode* AsText(const Node* node);
  // The tree links of every node, reached without a cross-cast through the
  // virtual base (which dominated parsing time).
  virtual NodeImpl* Impl() const = 0;
};

using NodePtr = boost::intrusive_ptr<Node>;

class ElementNode : public virtual Node {
 public:
  virtual const std::string& GetPrefix() const = 0;
  virtual void SetPrefix(const std::string& prefix) = 0;
  virtual const std::string& GetLocalName() const = 0;
  virtual void SetLocalName(const std::string& localName) = 0;
  virtual std::string GetQualifiedName() const = 0;
  virtual QName GetQName() const = 0;
  // 1-based line and 0-based column of the start tag; all bits set when the
  // element was not parsed.
  virtual uint32_t GetLine() const = 0;
  virtual uint32_t GetColumn() const = 0;
  virtual bool GetAttribute(const std::string& qualifiedName, std::string& value) const = 0;
  virtual bool GetAttribute(const QName& name, std::string& value) const = 0;
  virtual void GetAttributes(AttributeMap& attributes) const = 0;
  // The attributes ordered by qualified name, or null when there are none.
  virtual const AttributeMap* GetAttributeMap() const = 0;
  virtual void SetAttribute(const std::string& qualifiedName, const std::string& value) = 0;
  virtual bool RemoveAttribute(const std::string& qualifiedName) = 0;
  // Nearest declaration of the prefix on this element or an ancestor element.
  virtual bool LookupNamespaceUri(const std::string& prefix, std::string& uri) const = 0;
  ~ElementNode() override = default;
};

class Document : public virtual Node {
 public:
  virtual ElementNode* GetRootElement() const = 0;
  virtual void SetRootElement(ElementNode* element) = 0;
  virtual const std::string& GetVersion() const = 0;
  virtual void SetVersion(const std::string& version) = 0;
  virtual const std::string& GetEncoding() const = 0;
  virtual void SetEncoding(const std::string& encoding) = 0;
  ~Document() override = default;
};

class TextNode : public virtual Node {
 public:
  virtual const std::string& GetText() const = 0;
  virtual void SetText(const std::string& text) = 0;
  virtual void AppendText(const char* data, int32_t length) = 0;
  ~TextNode() override = default;
};

class CommentNode : public virtual Node {
 public:
  virtual const std::string& GetText() const = 0;
  virtual void SetText(const std::string& text) = 0;
  ~CommentNode() override = default;
};

class ProcessingInstructionNode : public virtual Node {
 public:
  virtual const std::string& GetTarget() const = 0;
  virtual void SetTarget(const std::string& target) = 0;
  virtual const std::string& GetData() const = 0;
  virtual void SetData(const std::string& data) = 0;
  ~ProcessingInstructionNode() override = default;
};

// A CDATA section; its content is held in text children.
class CDataNode : public virtual Node {
 public:
  ~CDataNode() override = default;
};

// New detached nodes with a count of zero, for the caller to take into an
// intrusive pointer.
ElementNode* CreateElement(const std::string& prefix, const std::string& localName);
TextNode* CreateTextNode();
Document* CreateDocument();
CDataNode* CreateCDataNode();
CommentNode* CreateCommentNode(const std::string& text);
ProcessingInstructionNode* CreateProcessingInstruction(const std::string& target,
                                                       const std::string& data);
ElementNode* CreateElementAt(const std::string& prefix, const std::string& localName, uint32_t line,
                             uint32_t column);

// Kind-checked casts: null when the node is null or of another kind.
ElementNode* AsElement(Node* node);
const ElementNode* AsElement(const Node* node);
TextNode* AsText(Node* node);
const TextNode* AsText(const Node* node);

// xsi:nil or xsi:null set to "true" or "1" (the prefix must be written "xsi").
bool IsNilElement(const ElementNode* element);
ElementNode* FirstNonNilElement(Node* node);
ElementNode* GetFirstNonNilChildElement(Node* node);
ElementNode* GetNextNonNilSiblingElement(Node* node);
bool GetElementNamespaceUri(const ElementNode* element, std::string& uri);

// Escapes markup characters as entities and control characters as "%xx".
void WriteEscaped(Writer& writer, const std::string& text);
// Two spaces per level; returns level + 1.
int WriteIndent(Writer& writer, int level);

}  // namespace Saml::Xml
