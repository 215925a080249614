// Exclusive canonicalisation: byte-exact against xmllint --exc-c14n (which
// keeps comments, so the table has none) where the library follows the
// standard, and the library's own bytes where it deliberately differs
// (CDATA, PrefixList on the apex only).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <typeinfo>

#include "saml/Canonicalizer.h"
#include "saml/Exceptions.h"
#include "saml/Identifiers.h"
#include "saml/XmlParser.h"
#include "saml/detail/SecurityExceptions.h"

namespace {

using namespace Saml::Xml;
using namespace Saml::Xml::Security;

// The handler and the parser end with this function, and only the document lives on, through the
// out-argument that Parse fills. The caller must hold the returned pointer for as long as it uses
// raw node pointers taken from the tree.
NodePtr ParseDocument(const std::string& text) {
  boost::intrusive_ptr<XMLHandler> handler(CreateXMLDocHandler(1 << 30, 1 << 21, 64));
  boost::intrusive_ptr<XMLParser> parser(CreateXMLParser(handler.get()));
  NodePtr document;
  parser->Parse(text, true, document);
  return document;
}

ElementNode* Root(const NodePtr& document) {
  // The cast to a reference throws std::bad_cast when the node is no Document, so a wrong argument
  // fails here rather than as a null pointer later.
  return dynamic_cast<Document&>(*document).GetRootElement();
}

std::string Canonical(Node* apex, std::shared_ptr<const NodeFilter> filter = nullptr,
                      const CanonicalizerInt& canonicalizer = C14NCanonicalizerExclusive()) {
  // A null filter means that no node is left out, so most cases can pass the apex alone.
  if (!filter) filter = std::make_shared<AcceptAllNodesFilter>();
  Saml::StringWriter writer;
  canonicalizer.Canonicalize(NodeCursor(apex, filter), writer);
  return writer.GetString();
}

std::string Xmllint(const std::string& document) {
  // mkstemp writes the chosen name over the six X characters, so the path has to be a writable
  // array and not a pointer to a literal.
  char path[] = "/tmp/saml-c14n-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  // The stream takes over the descriptor, and closing it flushes the bytes to disk before xmllint
  // opens the file by name.
  std::FILE* file = fdopen(fd, "w");
  std::fwrite(document.data(), 1, document.size(), file);
  std::fclose(file);
  std::string output;
  if (std::FILE* pipe = popen(("xmllint --exc-c14n " + std::string(path)).c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  // pclose has waited for xmllint to end, so the file can go only now.
  std::remove(path);
  return output;
}

TEST(SamlCanonicalizer, MatchesXmllintExcC14n) {
  // Declarations sort by prefix but attributes by namespace URI. The second entry shows the
  // difference: xmlns, xmlns:x, xmlns:y come first, then a, b, z without a namespace, then y:d
  // (urn:a) before x:c (urn:x).
  const char* documents[] = {
      // namespaces declared high, used low
      "<r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\" xmlns:unused=\"urn:u\"><x><a:y/></x>"
      "<b:z a:attr=\"1\"/></r>",
      // attributes and declarations in mixed order
      "<e z=\"1\" xmlns=\"urn:d\" b=\"2\" xmlns:x=\"urn:x\" x:c=\"3\" a=\"4\" "
      "xmlns:y=\"urn:a\" y:d=\"5\"/>",
      // escaping in attributes and text
      "<e a=\"q&quot;t&#9;l&#10;c&#13;&lt;&amp;&gt;'\">t&gt;&#13;\t\n\"&amp;&lt;'</e>",
      // a default namespace undone by a child, and one never written
      "<p xmlns=\"urn:d\"><c xmlns=\"\"><g/></c><d/></p>",
      "<p><c xmlns=\"\"/></p>",
      // a prefix rebound below, then bound back
      "<a:r xmlns:a=\"urn:1\"><a:c xmlns:a=\"urn:2\"><a:g xmlns:a=\"urn:1\"/></a:c>"
      "<a:c xmlns:a=\"urn:1\"/></a:r>",
      // an unused default between elements of another prefix
      "<r xmlns=\"urn:d\"><x:c xmlns:x=\"urn:x\"><d/></x:c></r>",
      // empty elements, whitespace text
      "<r>\n  <e></e>\n  <f/>text\n</r>",
      // the XML declaration before the root
      "<?xml version=\"1.0\"?>\n<r a=\"1\"/>",
      // an xml:-prefixed attribute sorts after those without namespace
      "<e xml:lang=\"en\" z=\"1\" a=\"2\"/>",
  };
  for (const char* text : documents) {
    const NodePtr document = ParseDocument(text);
    // One side starts at the root element and the other reads the whole document. They can agree
    // because an XML declaration is all that stands outside a root in the table, and canonical
    // form omits it.
    EXPECT_EQ(Canonical(Root(document)), Xmllint(text)) << text;
  }
}

TEST(SamlCanonicalizer, CDataAndProcessingInstructionsLeaveNoTrace) {
  // The standard would write the CDATA content as escaped text, while here the whole section
  // vanishes and its neighbours join to "ab". The expected bytes are therefore spelled out instead
  // of taken from xmllint.
  const NodePtr document =
      ParseDocument("<!-- head --><r>a<![CDATA[<hidden>]]>b<!--c-->\n<e/><!--d--></r>");
  EXPECT_EQ(Canonical(Root(document)), "<r>ab\n<e></e></r>");
}

TEST(SamlCanonicalizer, SubtreeApexTakesOnlyUtilizedAncestorDeclarations) {
  const NodePtr document = ParseDocument(
      "<r xmlns:p=\"urn:far\" xmlns:u=\"urn:unused\" xmlns=\"urn:d\">"
      "<m xmlns:p=\"urn:near\"><p:apex><p:c/><c xmlns:p=\"urn:other\"><p:g/></c></p:apex></m>"
      "</r>");
  Node* apex = Root(document)->GetFirstChild()->GetFirstChild();
  // The nearest binding of p wins, so urn:near is written and urn:far is not. The default
  // namespace first appears on c, the first element to use it, and urn:other moves down from c,
  // which declares it, to p:g, which uses it.
  EXPECT_EQ(Canonical(apex),
            "<p:apex xmlns:p=\"urn:near\"><p:c></p:c><c xmlns=\"urn:d\">"
            "<p:g xmlns:p=\"urn:other\"></p:g></c></p:apex>");
}

TEST(SamlCanonicalizer, ExcludedNodeAndItsSubtreeAreMissing) {
  const NodePtr document = ParseDocument("<r>\n  <sig><x/></sig>\n  <keep/>\n</r>");
  // The first child of r is whitespace text, so the element to exclude is its next sibling. The
  // whitespace on both sides of it stays, which leaves a line of two blanks in the result.
  NodePtr excluded = AsElement(Root(document)->GetFirstChild()->GetNextSibling());
  EXPECT_EQ(Canonical(Root(document), std::make_shared<ExcludeNodeFilter>(excluded)),
            "<r>\n  \n  <keep></keep>\n</r>");
}

TEST(SamlCanonicalizer, PrefixListActsOnTheApexOnly) {
  const NodePtr document = ParseDocument(
      "<r xmlns:xs=\"urn:xs\" xmlns:xsi=\"urn:xsi\"><a><b xmlns:q=\"urn:q\"/></a></r>");
  Node* apex = Root(document)->GetFirstChild();
  // Stray blanks and the order of the list do not matter. Both xs and xsi are written although
  // nothing uses them. The prefix q is declared only below the apex and not used there, so listing
  // it has no effect.
  const auto listed = MakeExclusiveCanonicalizer(kExclusiveC14N, " xsi  xs q #default ");
  EXPECT_EQ(Canonical(apex, nullptr, *listed),
            "<a xmlns:xs=\"urn:xs\" xmlns:xsi=\"urn:xsi\"><b></b></a>");
  for (const auto& [identifier, list] :
       {std::pair<std::string, std::string>{kExclusiveC14N, ""},
        {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315", "xs"}}) {
    try {
      MakeExclusiveCanonicalizer(identifier, list);
      ADD_FAILURE() << identifier;
    } catch (const UnsupportedCanonicalizationException& e) {
      EXPECT_EQ(std::string(e.what()), "The following canonicalization method is unsupported: " +
                                           identifier + " with parameter: " + list);
    }
  }
}

TEST(SamlCanonicalizer, ApexMustBeAnElement) {
  const NodePtr document = ParseDocument("<r>text</r>");
  EXPECT_THROW(Canonical(Root(document)->GetFirstChild()), Saml::TypeMismatchException);
  EXPECT_THROW(Canonical(document.get()), Saml::TypeMismatchException);
}

// Deep and wide inputs: no recursion, and no per-element copy of the
// namespace maps (each of the siblings below declares its own prefix).
TEST(SamlCanonicalizer, DeepAndWideTrees) {
  constexpr int kCount = 100000;
  boost::intrusive_ptr<ElementNode> top(CreateElement("", "d"));
  ElementNode* current = top.get();
  for (int i = 0; i < kCount; ++i) {
    boost::intrusive_ptr<ElementNode> child(CreateElement("", "d"));
    current->AppendChild(child.get());
    current = child.get();
  }
  // Each element is written as "<d></d>", 7 bytes, and there are kCount children plus the top:
  // 700007 bytes.
  EXPECT_EQ(Canonical(top.get()).size(), 7u * (kCount + 1));

  boost::intrusive_ptr<ElementNode> wide(CreateElement("", "w"));
  for (int i = 0; i < kCount; ++i) {
    boost::intrusive_ptr<ElementNode> child(CreateElement("p" + std::to_string(i), "c"));
    child->SetAttribute("xmlns:p" + std::to_string(i), "urn:" + std::to_string(i));
    wide->AppendChild(child.get());
  }
  const std::string canonical = Canonical(wide.get());
  // The closing tag of w is part of the search, so the match must be the last sibling at the very
  // end of the output.
  EXPECT_NE(canonical.find("<p99999:c xmlns:p99999=\"urn:99999\"></p99999:c></w>"),
            std::string::npos);
}

}  // namespace
