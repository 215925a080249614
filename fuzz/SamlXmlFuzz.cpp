// Parses arbitrary bytes as a token would be parsed (secure mode, token
// limits) and canonicalises and serialises whatever parses: no input may
// crash, hang or make the output of one pass differ from the next.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "saml/Canonicalizer.h"
#include "saml/XmlParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Saml::Xml;
  boost::intrusive_ptr<XMLHandler> handler(CreateXMLDocHandler(1 << 20, 1 << 14, 64));
  boost::intrusive_ptr<XMLParser> parser(CreateXMLParser(handler.get()));
  NodePtr document;
  try {
    parser->Parse(std::string(reinterpret_cast<const char*>(data), size), true, document);
  } catch (const Saml::Exception&) {
    return 0;
  }
  ElementNode* root = dynamic_cast<Document&>(*document).GetRootElement();
  if (root == nullptr) std::abort();
  const Security::C14NCanonicalizerExclusive canonicalizer;
  const Saml::NodeCursor cursor(root, std::make_shared<Security::AcceptAllNodesFilter>());
  Saml::StringWriter first;
  Saml::StringWriter second;
  canonicalizer.Canonicalize(cursor, first);
  canonicalizer.Canonicalize(cursor, second);
  if (first.GetString() != second.GetString()) std::abort();
  Saml::StringWriter serialized;
  root->SerializeIndented(serialized);
  return 0;
}
