// Reads arbitrary bytes as a token's Assertion is read (document step, the
// strict reader, the validity checks against a fixed clock and the value
// readers). Every refusal must be a Saml::Exception; nothing may crash.
#include <cstdint>
#include <memory>
#include <string>

#include "saml/Assertion.h"
#include "saml/Exceptions.h"
#include "saml/SamlToken.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Saml;
  try {
    Xml::NodePtr document;
    Xml::ElementNode* root = nullptr;
    ParseTokenDocument(std::string(reinterpret_cast<const char*>(data), size), document, root);
    AssertionData assertion;
    ParseAssertion(NodeCursor(root, std::make_shared<SkipWsAndCommentsFilter>()), assertion);
    try {
      ValidateAssertion(assertion, 600, [] { return int64_t{1893456060}; });
    } catch (const ParseException&) {
    }
    try {
      ParseUpn(assertion.subject.nameId);
    } catch (const ParseException&) {
    }
    if (assertion.attributeStatement) {
      for (const AttributeData& attribute : *assertion.attributeStatement) {
        try {
          ParseIsSolution(attribute);
          for (const std::string& value : attribute.values) ParseGroupIdentity(value);
        } catch (const ParseException&) {
        }
      }
    }
  } catch (const Exception&) {
  }
  return 0;
}
