// Exceptions of the XML-security layer (canonicalisation, signatures).
#pragma once

#include "saml/Exceptions.h"

namespace Saml::Xml::Security {

// Common base of the types the macro below declares, so that one handler can take them together.
class XmlSecurityException : public Exception {
 public:
  using Exception::Exception;
};

// The inherited constructors let a derived type be built with the same arguments as Exception;
// without the using line it could not take a message.
#define SAML_XML_SECURITY_EXCEPTION(Name)             \
  class Name : public XmlSecurityException {          \
   public:                                            \
    using XmlSecurityException::XmlSecurityException; \
  };

// No semicolon follows an invocation because the macro's text already ends the class with one.
SAML_XML_SECURITY_EXCEPTION(UnsupportedCanonicalizationException)
SAML_XML_SECURITY_EXCEPTION(UnsupportedHashAlgorithmException)
SAML_XML_SECURITY_EXCEPTION(UnsupportedSignAlgorithmException)
SAML_XML_SECURITY_EXCEPTION(DuplicateURIException)
SAML_XML_SECURITY_EXCEPTION(SignatureSyntaxException)
SAML_XML_SECURITY_EXCEPTION(SignatureVerificationException)
SAML_XML_SECURITY_EXCEPTION(SignatureGenerationException)
SAML_XML_SECURITY_EXCEPTION(MissingReferentException)

#undef SAML_XML_SECURITY_EXCEPTION

// An OpenSSL step failed. Deliberately outside the XmlSecurityException family.
class CryptoException : public Exception {
 public:
  // A step named "sign" gives the message "Crypto Exception: sign".
  explicit CryptoException(const std::string& step) : Exception("Crypto Exception: " + step) {}
};

}  // namespace Saml::Xml::Security
