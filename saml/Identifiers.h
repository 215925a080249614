// Published W3C and RFC 4051 identifiers that signatures name.
#pragma once

namespace Saml::Xml::Security {

// XML Signature compares these identifiers as exact text, so letter case and a trailing '#' are
// part of the value.
inline constexpr char kDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr char kEnvelopedSignature[] =
    "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
inline constexpr char kExclusiveC14N[] = "http://www.w3.org/2001/10/xml-exc-c14n#";

inline constexpr char kDigestSha1[] = "http://www.w3.org/2000/09/xmldsig#sha1";
inline constexpr char kDigestSha256[] = "http://www.w3.org/2001/04/xmlenc#sha256";
// SHA-384 appears under three different URIs, here and in the two constants that end the group.
// They are unequal as strings, so a match on one does not cover the others.
inline constexpr char kDigestSha384Enc[] = "http://www.w3.org/2001/04/xmlenc#sha384";
inline constexpr char kDigestSha512[] = "http://www.w3.org/2001/04/xmlenc#sha512";
inline constexpr char kDigestSha384More[] = "http://www.w3.org/2001/04/xmldsig-more#sha384";
inline constexpr char kDigestSha384Dsig[] = "http://www.w3.org/2000/09/xmldsig#sha384";

// The SHA-1 form has a different base URI from the three below, so none can be built by swapping
// the suffix.
inline constexpr char kRsaSha1[] = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
inline constexpr char kRsaSha256[] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr char kRsaSha384[] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384";
inline constexpr char kRsaSha512[] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512";

}  // namespace Saml::Xml::Security
