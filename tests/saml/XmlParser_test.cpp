// The expat-based parser: the tree it builds, its limits in secure mode, and
// hostile documents refused before they cost time or memory.
#include <gtest/gtest.h>

#include <string>

#include "saml/XmlParser.h"
#include "saml/detail/Dom.h"

namespace {

using namespace Saml::Xml;

// Turns the parser's exception into plain data that tests can compare. After a refusal document is
// still null, so check error before touching the tree.
struct Parsed {
  NodePtr document;
  std::string error;  // empty on success
  int32_t line = 0;
};

Parsed Parse(const std::string& text, bool secure, int64_t maxText = 1 << 30,
             int64_t maxNodes = 1 << 21, int64_t maxDepth = kMaxNestingDepth) {
  boost::intrusive_ptr<XMLHandler> handler(CreateXMLDocHandler(maxText, maxNodes, maxDepth));
  boost::intrusive_ptr<XMLParser> parser(CreateXMLParser(handler.get()));
  Parsed result;
  try {
    parser->Parse(text, secure, result.document);
  } catch (const XMLParseException& e) {
    result.error = e.what();
    result.line = e.GetLine();
  }
  return result;
}

// Call this only once error is known to be empty, since it dereferences document. The raw pointer
// holds no reference, so the Parsed must stay alive while the element is in use.
ElementNode* Root(const Parsed& parsed) {
  return dynamic_cast<Document&>(*parsed.document).GetRootElement();
}

TEST(SamlXmlParser, BuildsTheTreeAsWritten) {
  const Parsed parsed = Parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!--c--><p:root xmlns:p=\"urn:p\" b=\"2\" a=\"1\">"
      "one &amp; two<![CDATA[<x>]]>\n  <child/><!--split-->tail</p:root>",
      true);
  ASSERT_EQ(parsed.error, "");
  auto& document = dynamic_cast<Document&>(*parsed.document);
  EXPECT_EQ(document.GetVersion(), "1.0");
  EXPECT_EQ(document.GetEncoding(), "UTF-8");
  EXPECT_EQ(document.GetFirstChild()->GetNodeType(), NodeType::Comment);
  ElementNode* root = Root(parsed);
  EXPECT_EQ(root->GetPrefix(), "p");
  EXPECT_EQ(root->GetLocalName(), "root");
  EXPECT_EQ(root->GetLine(), 1u);
  // Lines count from 1 but columns from 0: the XML declaration takes 38 characters and the comment
  // 8, so 46 characters stand before the root's tag.
  EXPECT_EQ(root->GetColumn(), 46u);
  // Character data split by expat around the reference end in one text.
  Node* text = root->GetFirstChild();
  EXPECT_EQ(AsText(text)->GetText(), "one & two");
  Node* cdata = text->GetNextSibling();
  ASSERT_EQ(cdata->GetNodeType(), NodeType::CData);
  EXPECT_EQ(AsText(cdata->GetFirstChild())->GetText(), "<x>");
  EXPECT_EQ(AsText(cdata->GetNextSibling())->GetText(), "\n  ");
  // A comment splits the text around it into two nodes.
  Node* comment = root->GetLastChild()->GetPreviousSibling();
  EXPECT_EQ(comment->GetNodeType(), NodeType::Comment);
  EXPECT_EQ(AsText(root->GetLastChild())->GetText(), "tail");
  Saml::StringWriter writer;
  // Serializing is not a copy of the input: the comment is dropped, the attributes come out as a,
  // b, xmlns:p instead of in source order, and the ampersand is escaped again, while the CDATA
  // section keeps its form.
  root->Serialize(writer);
  EXPECT_EQ(writer.GetString(),
            "<p:root a=\"1\" b=\"2\" xmlns:p=\"urn:p\">one &amp; two<![CDATA[<x>]]>\n  "
            "<child/>tail</p:root>");
}

TEST(SamlXmlParser, MalformedAndRefusedShapes) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The first four messages are expat's own for malformed input. "parsing aborted" is what expat
  // reports when a callback stops it, so it marks input that is refused by a rule and not by the
  // XML grammar.
  const Case cases[] = {
      {"<a>", "no element found"},
      {"<a></b>", "mismatched tag"},
      {"<a b='1' b='2'/>", "duplicate attribute"},
      {"", "no element found"},
      {"<a><?pi data?></a>", "parsing aborted"},  // no PI inside an element
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.text, true).error, c.error) << c.text;
  }
}

TEST(SamlXmlParser, ParserIsReusableAfterAFailure) {
  boost::intrusive_ptr<XMLHandler> handler(CreateXMLDocHandler(1 << 20, 1000, 64));
  boost::intrusive_ptr<XMLParser> parser(CreateXMLParser(handler.get()));
  NodePtr document;
  // The failure comes while <a> is still open, so the second Parse passes only if nothing of the
  // unfinished tree is carried over in the shared handler.
  EXPECT_THROW(parser->Parse("<a><?pi?></a>", true, document), XMLParseException);
  EXPECT_EQ(document, nullptr);
  parser->Parse("<b/>", true, document);
  EXPECT_EQ(dynamic_cast<Document&>(*document).GetRootElement()->GetLocalName(), "b");
}

TEST(SamlXmlParser, SecureLimitsAreExact) {
  // Five nodes: root, text, comment, CDATA and its text.
  const std::string five = "<a>t<!--c--><![CDATA[x]]></a>";
  EXPECT_EQ(Parse(five, true, 1 << 20, 5).error, "");
  EXPECT_EQ(Parse(five, true, 1 << 20, 4).error, "parsing aborted");
  // The same limit of 4 that was just refused has no effect here, because the limits apply only in
  // secure mode.
  EXPECT_EQ(Parse(five, false, 1 << 20, 4).error, "");
  // Text bytes: names, values and texts; exactly the limit passes.
  const std::string text = "<ab c=\"de\">fgh</ab>";  // 2 + 3 + 3
  EXPECT_EQ(Parse(text, true, 8).error, "");
  EXPECT_EQ(Parse(text, true, 7).error, "parsing aborted");
  // Depth 2: three nested elements parse; anything inside the innermost fails.
  EXPECT_EQ(Parse("<a><b><c/></b></a>", true, 1 << 20, 100, 2).error, "");
  // With the root at depth 0, c sits at depth 2 and its text would be at 3. Four nodes and four
  // text bytes are far below the other two limits, so depth alone decides.
  EXPECT_EQ(Parse("<a><b><c>x</c></b></a>", true, 1 << 20, 100, 2).error, "parsing aborted");
}

TEST(SamlXmlParser, EntityDeclarationsOnlyOutsideSecureMode) {
  const std::string internal = "<!DOCTYPE a [<!ENTITY e \"v\">]><a>&e;</a>";
  const Parsed open = Parse(internal, false);
  ASSERT_EQ(open.error, "");
  EXPECT_EQ(AsText(Root(open)->GetFirstChild())->GetText(), "v");
  EXPECT_EQ(Parse(internal, true).error, "parsing aborted");
  // A bare document type declaration is refused in secure mode as well.
  EXPECT_EQ(Parse("<!DOCTYPE a><a/>", true).error, "parsing aborted");
}

std::string Repeat(const std::string& part, int count) {
  std::string text;
  text.reserve(part.size() * count);
  for (int i = 0; i < count; ++i) text += part;
  return text;
}

// Each is refused at its start: the reported line shows how little of the
// input was read.
TEST(SamlXmlParser, HostileDocumentsRefusedEarly) {
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"" +
              Repeat("&lol" + (i > 1 ? std::to_string(i - 1) : std::string()) + ";", 10) + "\">\n";
  }
  laughs += "]>\n<lolz>&lol9;</lolz>";
  struct Case {
    std::string name;
    std::string text;
    // The nested case has one element per line, so depth d is on line d + 1. The first element
    // past the cap has depth kMaxNestingDepth + 1 and so is on line kMaxNestingDepth + 2.
    int32_t maxLine;
  };
  const Case cases[] = {
      {"billion laughs", laughs, 2},
      {"external entity",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<a>&x;</a>",
       2},
      {"parameter entity",
       "<!DOCTYPE a [\n<!ENTITY % p SYSTEM \"http://127.0.0.1:1/evil.dtd\">\n%p;\n]><a/>", 1},
      {"external DTD", "<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/a.dtd\">\n<a/>", 1},
      {"100,000 nested elements", Repeat("<a>\n", 100000) + Repeat("</a>", 100000),
       static_cast<int32_t>(kMaxNestingDepth) + 2},
      {"100,000 attributes",
       "<a" +
           [] {
             std::string attributes;
             // The names differ, so this cannot fail as a duplicate attribute.
             for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i) + "=\"v\"";
             return attributes;
           }() +
           "/>",
       1},
  };
  for (const auto& c : cases) {
    const Parsed parsed = Parse(c.text, true);
    EXPECT_EQ(parsed.error, "parsing aborted") << c.name;
    // The line stays 0 when parsing succeeds, which would pass here, so the error check above is
    // needed too.
    EXPECT_LE(parsed.line, c.maxLine) << c.name;
  }
}

TEST(SamlXmlParser, HandlerDepthNeverExceedsTheCap) {
  const std::string deep = Repeat("<a>", 65) + Repeat("</a>", 65);
  // Asking for 8192 does not raise the cap: 65 nested elements fill depths 0 to 64 and pass, and
  // the 66th, at depth 65, is refused. The 1000-node limit is not reached either way.
  EXPECT_EQ(Parse(deep, true, 1 << 20, 1000, 8192).error, "");
  const std::string deeper = Repeat("<a>", 66) + Repeat("</a>", 66);
  EXPECT_EQ(Parse(deeper, true, 1 << 20, 1000, 8192).error, "parsing aborted");
}

}  // namespace
