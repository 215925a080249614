/*
 * Writes one element and its accepted descendants as canonical XML, so that equal content gives
 * equal bytes. The walk first collects the namespace declarations inherited by the apex, then
 * visits nodes in document order with its own stack. Each start tag adds the element's
 * declarations to one scope, and a second scope records what the output has already declared;
 * comparing the two decides which declarations are written. Both scopes are rolled back when an
 * element closes, so siblings never see each other's declarations.
 */
#include "saml/Canonicalizer.h"

#include <algorithm>
#include <typeinfo>

#include "saml/Exceptions.h"
#include "saml/Identifiers.h"
#include "saml/detail/SecurityExceptions.h"

namespace Saml::Xml::Security {

namespace {

const std::string kXmlns = "xmlns";
const std::string kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

void Put(Writer& writer, const std::string& text) {
  writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

void Put(Writer& writer, const char* text) {
  writer.Write(text, static_cast<int32_t>(std::char_traits<char>::length(text)));
}

// Writes unchanged stretches in one call and breaks them only at a replaced character: text "a<b"
// goes out as "a", "&lt;", "b". Tab, newline and the double quote are replaced only in attribute
// values, where a parser would otherwise turn the first two into spaces and end the value at the
// third. '>' is replaced only in text.
void WriteEscapedText(Writer& writer, const std::string& text, bool attribute) {
  size_t runStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* replacement = nullptr;
    switch (text[i]) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = attribute ? nullptr : "&gt;";
        break;
      case '"':
        replacement = attribute ? "&quot;" : nullptr;
        break;
      case '\t':
        replacement = attribute ? "&#x9;" : nullptr;
        break;
      case '\n':
        replacement = attribute ? "&#xA;" : nullptr;
        break;
      case '\r':
        replacement = "&#xD;";
        break;
      default:
        break;
    }
    if (replacement == nullptr) continue;
    if (i > runStart) writer.Write(text.data() + runStart, static_cast<int32_t>(i - runStart));
    Put(writer, replacement);
    runStart = i + 1;
  }
  if (text.size() > runStart) {
    writer.Write(text.data() + runStart, static_cast<int32_t>(text.size() - runStart));
  }
}

// Splits a qualified name at its first colon.
std::pair<std::string, std::string> Split(const std::string& name) {
  const auto colon = name.find(':');
  if (colon == std::string::npos) return {std::string(), name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

// The declared prefix when the attribute is a namespace declaration.
std::optional<std::string> DeclaredPrefix(const std::string& prefix, const std::string& local) {
  // An empty string means the default namespace is declared, while nullopt means an ordinary
  // attribute, so callers must test the optional and not the string. "xmlns:ds" yields "ds".
  if (prefix.empty() && local == kXmlns) return std::string();
  if (prefix == kXmlns) return local;
  return std::nullopt;
}

// Builds a key whose plain string order is the canonical order. Two leading spaces put
// declarations first, the default one ahead of the prefixed ones; one space puts unprefixed
// attributes next; prefixed attributes follow by URI, then local name. For example "  ", "  ds", "
// ID", "urn:x type" are in order. The scope must already hold the element's own declarations.
std::string SortKey(const AttributeEntry& entry, const NamespaceScope& scope) {
  if (entry.prefix.empty() && entry.localName == kXmlns) return "  ";
  if (entry.prefix == kXmlns) return "  " + entry.localName;
  if (!entry.prefix.empty()) {
    if (const std::string* uri = scope.Find(entry.prefix)) return *uri + " " + entry.localName;
    // "xml" is bound without a declaration; its attributes sort by its URI
    // as every signer's canonicaliser sorts them.
    if (entry.prefix == "xml") return kXmlNamespace + " " + entry.localName;
  }
  return " " + entry.localName;
}

// Where the walk stands in one open element.
struct Frame {
  const ElementNode* element;
  Node* next;  // next child to visit
  // Log positions of the two scopes from before the element's start tag, to which they return at
  // its end tag.
  size_t scopeMark;
  size_t renderedMark;
};

}  // namespace

// Null means the prefix is not bound, which differs from a binding to the empty URI made by
// xmlns="". The pointer refers into the map and must not be kept across a Restore.
const std::string* NamespaceScope::Find(const std::string& prefix) const {
  auto it = map_.find(prefix);
  return it == map_.end() ? nullptr : &it->second;
}

void NamespaceScope::Set(const std::string& prefix, const std::string& uri) {
  auto it = map_.find(prefix);
  if (it == map_.end()) {
    // The missing old value tells Restore to erase the prefix instead of leaving it bound to an
    // empty URI.
    undo_.emplace_back(prefix, std::nullopt);
    map_.emplace(prefix, uri);
  } else {
    undo_.emplace_back(prefix, std::move(it->second));
    it->second = uri;
  }
}

// Undoes the newest change first, so a prefix set twice since the mark ends with its oldest value.
// If "a" is set to u1 at mark 0 and to u2 at mark 1, Restore(1) brings back u1 and Restore(0)
// removes "a".
void NamespaceScope::Restore(size_t mark) {
  while (undo_.size() > mark) {
    auto& [prefix, old] = undo_.back();
    if (old) {
      map_[prefix] = std::move(*old);
    } else {
      map_.erase(prefix);
    }
    undo_.pop_back();
  }
}

void C14NCanonicalizer::Canonicalize(const NodeCursor& cursor, Writer& writer) const {
  const ElementNode* apex = AsElement(cursor.Get());
  if (apex == nullptr) {
    if (cursor.Get() == nullptr) {
      throw TypeMismatchException::Make(typeid(ElementNode), typeid(std::nullptr_t));
    }
    const Node& node = *cursor.Get();
    throw TypeMismatchException::Make(typeid(ElementNode), typeid(node));
  }
  NamespaceScope scope;
  NamespaceScope rendered;
  // In scope at the apex: for every prefix the declaration nearest to it.
  for (const ElementNode* up = AsElement(apex->GetParent()); up != nullptr;
       up = AsElement(up->GetParent())) {
    if (const AttributeMap* attributes = up->GetAttributeMap()) {
      for (const auto& [name, value] : *attributes) {
        const auto [prefix, local] = Split(name);
        // The walk goes outwards, so a prefix already found belongs to a nearer ancestor and must
        // not be overwritten.
        if (auto declared = DeclaredPrefix(prefix, local); declared && !scope.Find(*declared)) {
          scope.Set(*declared, value);
        }
      }
    }
  }

  // The cursor must carry a filter. It is applied to descendants, not to the apex, and a rejected
  // element drops out with its whole subtree because its children are never visited.
  const NodeFilter& filter = *cursor.GetFilter();
  auto firstAccepted = [&](Node* node) {
    while (node != nullptr && !filter.Accept(node)) node = node->GetNextSibling();
    return node;
  };
  // An explicit stack instead of recursion: the depth of the input never
  // reaches the machine stack.
  std::vector<Frame> stack;
  auto open = [&](const ElementNode& element, bool isApex) {
    // The marks must be taken before StartElement changes the scopes, or the element's own
    // declarations would survive its end tag.
    Frame frame{&element, nullptr, scope.Mark(), rendered.Mark()};
    StartElement(element, isApex, scope, rendered, writer);
    frame.next = firstAccepted(element.GetFirstChild());
    stack.push_back(frame);
  };
  open(*apex, true);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    Node* child = frame.next;
    if (child == nullptr) {
      // No children remain. An element without content therefore still gets a separate end tag, as
      // in "<a></a>".
      Put(writer, "</");
      Put(writer, frame.element->GetQualifiedName());
      Put(writer, ">");
      scope.Restore(frame.scopeMark);
      rendered.Restore(frame.renderedMark);
      stack.pop_back();
      continue;
    }
    // Advance before handling the child, so that the walk resumes at its next sibling once the
    // child's frame is popped.
    frame.next = firstAccepted(child->GetNextSibling());
    if (const TextNode* text = AsText(child)) {
      WriteEscapedText(writer, text->GetText(), false);
    } else if (const ElementNode* element = AsElement(child)) {
      open(*element, false);  // may reallocate the stack: frame is not used after this
    }
    // CDATA sections, comments and processing instructions leave no trace.
  }
}

// Declarations go into the scope first because both the choice of namespaces to write and the sort
// keys look prefixes up there. They are not copied to the output directly: a declaration that
// nothing uses at this element is left out unless the prefix list names it.
void C14NCanonicalizer::StartElement(const ElementNode& element, bool apex, NamespaceScope& scope,
                                     NamespaceScope& rendered, Writer& writer) const {
  Put(writer, "<");
  Put(writer, element.GetQualifiedName());
  std::vector<AttributeEntry> attributes;
  if (const AttributeMap* map = element.GetAttributeMap()) {
    for (const auto& [name, value] : *map) {
      auto [prefix, local] = Split(name);
      if (auto declared = DeclaredPrefix(prefix, local)) {
        scope.Set(*declared, value);
      } else {
        attributes.push_back(AttributeEntry{std::move(prefix), std::move(local), value});
      }
    }
  }
  std::vector<AttributeEntry> out = attributes;
  if (apex) AddInclusiveNamespaces(scope, rendered, out);
  AddUtilizedNamespaces(element, scope, rendered, attributes, out);

  std::vector<std::pair<std::string, const AttributeEntry*>> sorted;
  sorted.reserve(out.size());
  // The entries point into out, which must not grow from here on.
  for (const auto& entry : out) sorted.emplace_back(SortKey(entry, scope), &entry);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, entry] : sorted) {
    Put(writer, " ");
    if (!entry->prefix.empty()) {
      Put(writer, entry->prefix);
      Put(writer, ":");
    }
    Put(writer, entry->localName);
    Put(writer, "=\"");
    WriteEscapedText(writer, entry->value, true);
    Put(writer, "\"");
  }
  Put(writer, ">");
}

void C14NCanonicalizer::AddUtilizedNamespaces(const ElementNode& element,
                                              const NamespaceScope& scope, NamespaceScope& rendered,
                                              const std::vector<AttributeEntry>& attributes,
                                              std::vector<AttributeEntry>& out) const {
  // An element without a prefix uses the default namespace, so the empty prefix is looked up too.
  // An unprefixed attribute belongs to no namespace and is skipped below.
  RenderNamespace(element.GetPrefix(), scope, rendered, out);
  for (const auto& attribute : attributes) {
    if (!attribute.prefix.empty()) RenderNamespace(attribute.prefix, scope, rendered, out);
  }
}

void C14NCanonicalizer::AddInclusiveNamespaces(const NamespaceScope&, NamespaceScope&,
                                               std::vector<AttributeEntry>&) const {}

// Adds a declaration only if the output does not already have the same binding in force. With p
// bound to u1 by a written ancestor, a child using p for u1 adds nothing, while one that rebinds p
// to u2 writes it again. Recording it in rendered also stops a second use within the same element
// from duplicating it.
void C14NCanonicalizer::RenderNamespace(const std::string& prefix, const NamespaceScope& scope,
                                        NamespaceScope& rendered,
                                        std::vector<AttributeEntry>& out) {
  const std::string* uri = scope.Find(prefix);
  if (uri == nullptr) return;
  const std::string* written = rendered.Find(prefix);
  if (written != nullptr && *written == *uri) return;
  if (!prefix.empty()) {
    out.push_back(AttributeEntry{kXmlns, prefix, *uri});
    rendered.Set(prefix, *uri);
    return;
  }
  // An empty default namespace is written only to undo one an output
  // ancestor wrote.
  if (uri->empty() && written == nullptr) return;
  // The default declaration is stored with an empty prefix, so it is written as "xmlns" without a
  // colon.
  out.push_back(AttributeEntry{std::string(), kXmlns, *uri});
  rendered.Set(prefix, *uri);
}

// Listed prefixes are written at the apex even if it does not use them; one that is not in scope
// there adds nothing.
void C14NCanonicalizerExclusive::AddInclusiveNamespaces(const NamespaceScope& scope,
                                                        NamespaceScope& rendered,
                                                        std::vector<AttributeEntry>& out) const {
  for (const auto& prefix : prefixes_) RenderNamespace(prefix, scope, rendered, out);
}

std::shared_ptr<CanonicalizerInt> MakeExclusiveCanonicalizer(const std::string& identifier,
                                                             const std::string& prefixList) {
  if (identifier != kExclusiveC14N || prefixList.empty()) {
    throw UnsupportedCanonicalizationException(
        "The following canonicalization method is unsupported: " + identifier +
        " with parameter: " + prefixList);
  }
  std::list<std::string> prefixes;
  size_t pos = 0;
  static constexpr char kSeparators[] = " \t\n\v\f\r";
  while ((pos = prefixList.find_first_not_of(kSeparators, pos)) != std::string::npos) {
    // For the last prefix end is npos: substr then stops at the end of the string, and the next
    // search from npos ends the loop.
    const size_t end = prefixList.find_first_of(kSeparators, pos);
    prefixes.push_back(prefixList.substr(pos, end - pos));
    pos = end;
  }
  return std::make_shared<C14NCanonicalizerExclusive>(std::move(prefixes));
}

}  // namespace Saml::Xml::Security
