// Exclusive XML Canonicalization 1.0 without comments, as this library
// renders it: CDATA sections, comments and processing instructions leave no
// trace, and an InclusiveNamespaces prefix list acts on the apex only.
// A canonicaliser keeps no state between calls; one instance may be shared.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "saml/detail/Dom.h"
#include "saml/detail/NodeCursor.h"
#include "saml/detail/Streams.h"

namespace Saml::Xml::Security {

using Saml::NodeCursor;
using Saml::NodeFilter;
using Saml::SkipWsAndCommentsFilter;

class AcceptAllNodesFilter final : public NodeFilter {
 public:
  bool Accept(const Node*) const override { return true; }
};

// Accepts every node but one (by identity), e.g. the enveloped signature.
class ExcludeNodeFilter final : public NodeFilter {
 public:
  explicit ExcludeNodeFilter(NodePtr excluded) : excluded_(std::move(excluded)) {}
  bool Accept(const Node* node) const override { return node != excluded_.get(); }

 private:
  NodePtr excluded_;
};

// Prefix to URI, the empty prefix standing for the default namespace. Each
// change is logged so that leaving an element restores its parent's state
// without copying the map per element.
class NamespaceScope {
 public:
  const std::string* Find(const std::string& prefix) const;
  void Set(const std::string& prefix, const std::string& uri);
  size_t Mark() const { return undo_.size(); }
  void Restore(size_t mark);

 private:
  std::map<std::string, std::string> map_;
  std::vector<std::pair<std::string, std::optional<std::string>>> undo_;
};

// An attribute or a namespace declaration to be written.
struct AttributeEntry {
  std::string prefix;
  std::string localName;
  std::string value;
};

class CanonicalizerInt {
 public:
  // Writes the canonical form of the element the cursor stands on; the
  // cursor's filter decides which descendants take part. Raises
  // TypeMismatchException when the cursor is not on an element.
  virtual void Canonicalize(const NodeCursor& cursor, Writer& writer) const = 0;
  virtual ~CanonicalizerInt() = default;
};

class C14NCanonicalizer : public CanonicalizerInt {
 public:
  void Canonicalize(const NodeCursor& cursor, Writer& writer) const override;

 protected:
  // scope: declarations in scope at the element; rendered: those an output
  // ancestor or the element itself already wrote.
  virtual void AddUtilizedNamespaces(const ElementNode& element, const NamespaceScope& scope,
                                     NamespaceScope& rendered,
                                     const std::vector<AttributeEntry>& attributes,
                                     std::vector<AttributeEntry>& out) const;
  virtual void AddInclusiveNamespaces(const NamespaceScope& scope, NamespaceScope& rendered,
                                      std::vector<AttributeEntry>& out) const;
  static void RenderNamespace(const std::string& prefix, const NamespaceScope& scope,
                              NamespaceScope& rendered, std::vector<AttributeEntry>& out);

 private:
  void StartElement(const ElementNode& element, bool apex, NamespaceScope& scope,
                    NamespaceScope& rendered, Writer& writer) const;
};

class C14NCanonicalizerExclusive final : public C14NCanonicalizer {
 public:
  explicit C14NCanonicalizerExclusive(std::list<std::string> prefixes = {})
      : prefixes_(std::move(prefixes)) {}

 protected:
  void AddInclusiveNamespaces(const NamespaceScope& scope, NamespaceScope& rendered,
                              std::vector<AttributeEntry>& out) const override;

 private:
  std::list<std::string> prefixes_;
};

// The canonicaliser of an exclusive-canonicalisation transform with an
// InclusiveNamespaces PrefixList (whitespace-separated prefixes).
std::shared_ptr<CanonicalizerInt> MakeExclusiveCanonicalizer(const std::string& identifier,
                                                             const std::string& prefixList);

}  // namespace Saml::Xml::Security
