// The XML document model: linking rules, serialisation, namespace look-ups,
// and trees far deeper and wider than any token, released without recursion.
#include <gtest/gtest.h>

#include "saml/Exceptions.h"
#include "saml/detail/Dom.h"
#include "saml/detail/Streams.h"

namespace {

using namespace Saml::Xml;
using ElementPtr = boost::intrusive_ptr<ElementNode>;

ElementPtr Element(const std::string& qualified) {
  // Only the first colon splits: "p:mid" becomes prefix "p" and local name "mid", and a name
  // without a colon gets an empty prefix.
  const auto colon = qualified.find(':');
  if (colon == std::string::npos) return CreateElement("", qualified);
  return CreateElement(qualified.substr(0, colon), qualified.substr(colon + 1));
}

NodePtr Text(const std::string& value) {
  TextNode* text = CreateTextNode();
  text->SetText(value);
  return text;
}

std::string Compact(const Node& node) {
  Saml::StringWriter writer;
  node.Serialize(writer);
  return writer.GetString();
}

std::string Indented(const Node& node) {
  Saml::StringWriter writer;
  node.SerializeIndented(writer);
  return writer.GetString();
}

// An accepted child stays linked to the parent, so a call changes what later calls on the same
// parent return. The order of the calls in the table below is part of the test.
std::string Refusal(Node& parent, Node* child) {
  try {
    parent.AppendChild(child);
  } catch (const Saml::InvalidArgumentException& e) {
    return e.what();
  }
  return "accepted";
}

TEST(SamlDom, CheckChildTable) {
  NodePtr document = CreateDocument();
  NodePtr element = Element("a");
  NodePtr text = Text("t");
  NodePtr cdata = CreateCDataNode();
  NodePtr comment = CreateCommentNode("c");
  NodePtr pi = CreateProcessingInstruction("t", "d");
  NodePtr otherDocument = CreateDocument();
  EXPECT_EQ(Refusal(*document, otherDocument.get()),
            "DocumentNode cannot have document node as child");
  EXPECT_EQ(Refusal(*document, Text("x").get()), "DocumentNode cannot have text node children");
  // The factory's result goes into a NodePtr because a refused child gets no parent to own it. The
  // temporary lives to the end of the full expression, so the raw pointer stays valid during the
  // call.
  EXPECT_EQ(Refusal(*document, NodePtr(CreateCDataNode()).get()),
            "DocumentNode cannot have CData node children");
  EXPECT_EQ(Refusal(*document, NodePtr(CreateCommentNode("c")).get()), "accepted");
  EXPECT_EQ(Refusal(*document, NodePtr(CreateProcessingInstruction("p", "")).get()), "accepted");
  EXPECT_EQ(Refusal(*document, element.get()), "accepted");
  // This refusal depends on the line before, which made "a" the root. The comment and the
  // processing instruction accepted earlier do not count as a root element.
  EXPECT_EQ(Refusal(*document, Element("b").get()), "Document's Root Element Node already set");
  EXPECT_EQ(Refusal(*element, pi.get()), "Elements cannot have document or PI children.");
  EXPECT_EQ(Refusal(*cdata, Element("b").get()), "Cannot add non-text child to CData node.");
  EXPECT_EQ(Refusal(*cdata, text.get()), "accepted");
  EXPECT_EQ(Refusal(*text, Text("y").get()), "Cannot add child to text node.");
  EXPECT_EQ(Refusal(*comment, Text("y").get()), "Cannot add child to Comment node.");
  EXPECT_EQ(Refusal(*pi, Text("y").get()), "Cannot add child to PI node.");
  // The refused second element has left the first root in place.
  EXPECT_EQ(dynamic_cast<Document&>(*document).GetRootElement(), AsElement(element.get()));
}

TEST(SamlDom, AppendMovesAndRemoveRepairsLinks) {
  ElementPtr a = Element("a"), b = Element("b");
  NodePtr x = Element("x"), y = Element("y"), z = Element("z");
  a->AppendChild(x.get());
  a->AppendChild(y.get());
  a->AppendChild(z.get());
  // The order goes from x, y, z to y, z, x; the child is not listed twice.
  a->AppendChild(x.get());  // own child moves to the end
  EXPECT_EQ(Compact(*a), "<a><y/><z/><x/></a>");
  b->AppendChild(z.get());  // moves between parents
  EXPECT_EQ(Compact(*a), "<a><y/><x/></a>");
  EXPECT_EQ(z->GetParent(), b.get());
  // Inserting takes z out of b again in the same way as appending does, with no RemoveChild call
  // needed first.
  a->InsertBefore(z.get(), y.get());
  // x is the last child here, so this insertion must also move the parent's last-child link to w,
  // which the final check reads.
  a->InsertAfter(Element("w").get(), x.get());
  EXPECT_EQ(Compact(*a), "<a><z/><y/><x/><w/></a>");
  a->RemoveChild(y.get());
  EXPECT_EQ(Compact(*a), "<a><z/><x/><w/></a>");
  EXPECT_EQ(y->GetParent(), nullptr);
  // The backward links are checked on their own, since the serialised text shows only the order of
  // the children and could look right with a stale link.
  EXPECT_EQ(x->GetPreviousSibling(), z.get());
  EXPECT_EQ(a->GetLastChild()->GetPreviousSibling(), x.get());
}

TEST(SamlDom, SetRootElementKeepsItsPlace) {
  boost::intrusive_ptr<Document> document = CreateDocument();
  document->AppendChild(CreateCommentNode("1"));
  document->AppendChild(Element("old").get());
  document->AppendChild(CreateCommentNode("2"));
  ElementPtr root = Element("new");
  // The new root takes the slot of "old" between the two comments instead of going to the end, so
  // the order is comment, new, comment.
  document->SetRootElement(root.get());
  EXPECT_EQ(document->GetRootElement(), root.get());
  EXPECT_EQ(document->GetFirstChild()->GetNextSibling(), root.get());
  EXPECT_EQ(root->GetNextSibling()->GetNodeType(), NodeType::Comment);
  // A null root removes the element and leaves the rest: two comments remain, so the second one
  // has no next sibling.
  document->SetRootElement(nullptr);
  EXPECT_EQ(document->GetRootElement(), nullptr);
  EXPECT_EQ(document->GetFirstChild()->GetNextSibling()->GetNextSibling(), nullptr);
}

TEST(SamlDom, SerializeForms) {
  ElementPtr a = Element("a");
  // The attributes are set as b, a and written as a, b. All five special characters are escaped in
  // the value, including the apostrophe inside double quotes.
  a->SetAttribute("b", "2<\"'&>");
  a->SetAttribute("a", "1");
  EXPECT_EQ(Compact(*a), "<a a=\"1\" b=\"2&lt;&quot;&apos;&amp;&gt;\"/>");
  a->AppendChild(Element("b").get());
  ElementPtr c = Element("c");
  // The control character comes out as "%01", while the tab is written as it is.
  c->AppendChild(Text("x\x01\t").get());
  a->AppendChild(c.get());
  EXPECT_EQ(Indented(*a),
            "<a a=\"1\" b=\"2&lt;&quot;&apos;&amp;&gt;\">\n  <b/>\n  <c>x%01\t</c>\n</a>");
  ElementPtr mixed = Element("m");
  mixed->AppendChild(Text("t").get());
  mixed->AppendChild(Element("e").get());
  // Once an element has text before a child, no line break is written, yet the indent of two
  // blanks for the child still is.
  EXPECT_EQ(Indented(*mixed), "<m>t  <e/></m>");
  NodePtr cdata = CreateCDataNode();
  cdata->AppendChild(Text("<raw>").get());
  mixed->AppendChild(cdata.get());
  mixed->AppendChild(CreateCommentNode("dropped"));
  // CDATA content is written raw, with no escaping of its angle brackets, and the comment leaves
  // nothing behind.
  EXPECT_EQ(Compact(*mixed), "<m>t<e/><![CDATA[<raw>]]></m>");
  NodePtr document = CreateDocument();
  document->AppendChild(a.get());
  // The document does hold an element here, yet serialising the document node itself writes
  // nothing. Callers that want text must serialise the root element.
  EXPECT_EQ(Compact(*document), "");
}

TEST(SamlDom, NamespaceLookups) {
  ElementPtr root = Element("root");
  root->SetAttribute("xmlns", "urn:default");
  root->SetAttribute("xmlns:p", "urn:p");
  ElementPtr mid = Element("p:mid");
  mid->SetAttribute("xmlns:p", "urn:other");
  ElementPtr leaf = Element("leaf");
  leaf->SetAttribute("p:attr", "v");
  root->AppendChild(mid.get());
  mid->AppendChild(leaf.get());
  std::string uri;
  // The empty prefix asks for the default namespace. Neither leaf nor mid declares one, so the
  // search climbs to the root.
  ASSERT_TRUE(leaf->LookupNamespaceUri("", uri));
  EXPECT_EQ(uri, "urn:default");
  EXPECT_EQ(mid->GetQName().namespaceUri, "urn:other");
  // Not even the prefix xml is known without a declaration, and an unbound prefix in an element's
  // own name gives an empty URI instead of an error, as the next check shows.
  EXPECT_FALSE(leaf->LookupNamespaceUri("xml", uri));
  EXPECT_EQ(Element("q:x")->GetQName().namespaceUri, "");
  std::string value;
  // An attribute's prefix resolves to the nearest declaration only. mid binds p to urn:other,
  // which hides the root's urn:p, so the second look-up fails.
  EXPECT_TRUE(leaf->GetAttribute(QName{"urn:other", "attr"}, value));
  EXPECT_FALSE(leaf->GetAttribute(QName{"urn:p", "attr"}, value));
  // By QName: mid's own declaration says urn:other, but the root binds p to
  // urn:p in the scope of its parent, which also matches.
  EXPECT_EQ(root->GetFirstChildElement(QName{"urn:p", "mid"}), mid.get());
  EXPECT_EQ(root->GetFirstChildElement(QName{"urn:other", "mid"}), mid.get());
  EXPECT_EQ(root->GetFirstChildElement(QName{"urn:none", "mid"}), nullptr);
  // An unprefixed element always matches the empty URI.
  EXPECT_EQ(mid->GetFirstChildElement(QName{"", "leaf"}), leaf.get());
  EXPECT_EQ(mid->GetFirstChildElement("leaf"), leaf.get());
}

TEST(SamlDom, NilElements) {
  ElementPtr parent = Element("p");
  // No element here declares xsi, so the match is on the prefix as written and not on its
  // namespace. The values "1" and "true" count, in that exact case, and the name may be nil or
  // null.
  const std::pair<const char*, const char*> attributes[] = {
      {"xsi:nil", "1"},     {"xsi:nil", "true"}, {"xsi:null", "1"},
      {"xsi:nil", "false"}, {"xsi:nil", "TRUE"}, {"x:nil", "1"}};
  for (const auto& [name, value] : attributes) {
    ElementPtr child = Element("c");
    child->SetAttribute(name, value);
    parent->AppendChild(child.get());
  }
  std::vector<bool> nil;
  for (Node* n = parent->GetFirstChild(); n != nullptr; n = n->GetNextSibling()) {
    nil.push_back(IsNilElement(AsElement(n)));
  }
  EXPECT_EQ(nil, (std::vector<bool>{true, true, true, false, false, false}));
  // The first three children are nil, so the fourth one, with the value "false", is the answer.
  EXPECT_EQ(GetFirstNonNilChildElement(parent.get()),
            parent->GetFirstChild()->GetNextSibling()->GetNextSibling()->GetNextSibling());
}

// Far beyond any stack if released, written or walked recursively.
TEST(SamlDom, DeepAndWideTreesWithoutRecursion) {
  constexpr int kCount = 300000;
  ElementPtr top = Element("d");
  ElementNode* current = top.get();
  for (int i = 0; i < kCount; ++i) {
    ElementPtr child = Element("d");
    current->AppendChild(child.get());
    current = child.get();
  }
  ElementPtr keep(current);  // a held node survives the release of its tree
  Saml::StringWriter writer;
  top->Serialize(writer);
  // Each of the kCount outer elements writes "<d>" and "</d>", 7 bytes, and the innermost one is
  // the empty form "<d/>", 4 bytes: 2100004 in all.
  EXPECT_EQ(writer.GetString().size(), 7u * kCount + 4u);
  top.reset();
  // The release must also clear the parent link of a node that outlives its tree, or keep would
  // point to freed memory.
  EXPECT_EQ(keep->GetParent(), nullptr);

  ElementPtr wide = Element("w");
  // Here the chain runs through the siblings instead of the parents, so releasing one child
  // through the next would go just as deep.
  for (int i = 0; i < kCount; ++i) wide->AppendChild(Element("c").get());
  wide.reset();
}

}  // namespace
