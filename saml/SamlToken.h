// A validated, immutable SAML 2.0 token. It exists only when its Assertion
// parsed in the strict shape, its validity window holds now, and its
// enveloped signature verifies against the trusted keys; every failure is
// thrown as a Saml::Exception.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "saml/Assertion.h"
#include "saml/Signature.h"
#include "saml/detail/DateTime.h"
#include "saml/detail/Values.h"

namespace Saml {

struct Delegate {
  std::string name;
  std::string domain;
  DateTime delegationInstant;
};

// Seconds since 1970-01-01T00:00:00Z; read once per validation.
using Clock = std::function<int64_t()>;
int64_t SystemClock();

class SamlToken {
 public:
  virtual ~SamlToken() = default;

  // clockTolerance widens the validity window at both ends, in seconds.
  static std::shared_ptr<SamlToken> Create(const std::string& xml,
                                           const Xml::Security::KeyInfoResolver& resolver,
                                           int64_t clockTolerance = 600,
                                           const Clock& clock = SystemClock);

  virtual const std::string& GetId() const = 0;
  virtual const DateTime& GetStartTime() const = 0;
  virtual const DateTime& GetExpirationTime() const = 0;
  virtual const PrincipalId* GetSubject() const = 0;
  virtual bool IsRenewable() const = 0;
  virtual bool IsDelegable() const = 0;
  virtual bool IsSolution() const = 0;
  virtual ConfirmationType GetConfirmationType() const = 0;
  virtual void GetPersonName(PersonName& name) const = 0;
  virtual void GetGroups(std::vector<PrincipalId>& groups) const = 0;
  virtual void GetDelegationChain(std::vector<Delegate>& delegates) const = 0;
  virtual void GetAudience(std::set<std::string>& audience) const = 0;
  virtual void GetAdvice(std::vector<Advice>& advice) const = 0;
  // DER of the holder-of-key certificate; null for a bearer token.
  virtual const SharedCertificate& GetHokCertificate() const = 0;
  virtual const std::string& GetXml() const = 0;
};

// Attribute names of the identity provider's vocabulary and the claim types
// the token reads from the AttributeStatement.
inline constexpr char kGroupIdentityAttribute[] =
    "http://www.morvex.com/schemas/sso/2.0/claims/GroupIdentity";
inline constexpr char kIsSolutionAttribute[] =
    "http://www.morvex.com/schemas/sso/2.0/claims/IsSolution";
inline constexpr char kGivenNameClaim[] =
    "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/givenname";
inline constexpr char kSurnameClaim[] =
    "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/surname";

// The validity checks, in order; ParseException at the first that fails.
void ValidateAssertion(const AssertionData& data, int64_t clockTolerance, const Clock& clock);

// InvalidSignatureException when the signature does not verify.
void VerifyTokenSignature(const Xml::Security::Signature& signature,
                          const Xml::Security::KeyInfoResolver& resolver);

}  // namespace Saml
