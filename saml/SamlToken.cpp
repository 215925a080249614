/*
 * Turns the text of a SAML 2.0 assertion into a read-only token object. Construction runs in a
 * fixed order: parse the document, read the assertion into a record, check its rules and validity
 * period, verify the signature, and only then copy the results into the token. A step that throws
 * ends the construction, so a caller holds either a token that passed them all or none. The time
 * comes from a clock passed in, which lets the caller choose what counts as now.
 */
#include "saml/SamlToken.h"

#include <boost/format.hpp>
#include <chrono>
#include <limits>

#include "saml/Exceptions.h"
#include "saml/detail/Fail.h"
#include "saml/detail/SecurityExceptions.h"

namespace Saml {

namespace {

using detail::Fail;

// Clamps to the int64_t range instead of wrapping. Addition overflows only when both operands have
// the same sign, so the sign of b tells which end was passed: the maximum minus 5, plus 10, gives
// the maximum.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The ends are swapped compared with addition, since taking away a positive b can only pass the
// minimum.
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t difference;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// Orders two parsed dates as instants, milliseconds included. Both texts
// passed DateTime::Parse, so they start with the same fixed-width
// YYYY-MM-DDTHH:MM:SS form (four-digit years), which sorts as time does.
int CompareInstants(const DateTime& a, const DateTime& b) {
  // The first 19 characters run up to the seconds and settle the order unless they are equal.
  const int seconds = a.text.compare(0, 19, b.text, 0, 19);
  if (seconds != 0) return seconds;
  const auto millis = [](const std::string& text) {
    // A length of 24 means the 19 characters, a dot, three digits and a zone letter, so the digits
    // start at index 20. Other lengths count as "000", which makes 10:00:00Z equal to
    // 10:00:00.000Z; comparing the whole texts would tell them apart.
    return text.size() == 24 ? text.substr(20, 3) : std::string("000");
  };
  return millis(a.text).compare(millis(b.text));
}

// The fields are filled during construction and have no setters. Getters that return a reference
// or pointer stay valid as long as the token; the others overwrite the caller's object with a
// copy.
class SamlTokenImpl final : public SamlToken {
 public:
  SamlTokenImpl(const std::string& xml, const Xml::Security::KeyInfoResolver& resolver,
                int64_t clockTolerance, const Clock& clock);

  const std::string& GetId() const override { return id_; }
  const DateTime& GetStartTime() const override { return startTime_; }
  const DateTime& GetExpirationTime() const override { return expirationTime_; }
  const PrincipalId* GetSubject() const override { return subject_.get(); }
  bool IsRenewable() const override { return renewable_; }
  bool IsDelegable() const override { return delegable_; }
  bool IsSolution() const override { return isSolution_; }
  ConfirmationType GetConfirmationType() const override { return confirmationType_; }
  void GetPersonName(PersonName& name) const override {
    name.givenName = givenName_;
    name.surname = surname_;
  }
  void GetGroups(std::vector<PrincipalId>& groups) const override { groups = groups_; }
  void GetDelegationChain(std::vector<Delegate>& delegates) const override {
    delegates = delegates_;
  }
  void GetAudience(std::set<std::string>& audience) const override { audience = audience_; }
  void GetAdvice(std::vector<Advice>& advice) const override { advice = advice_; }
  const SharedCertificate& GetHokCertificate() const override { return hokCertificate_; }
  const std::string& GetXml() const override { return xml_; }

 private:
  void CopyResults(const AssertionData& data);

  std::string xml_;
  std::string id_;
  DateTime startTime_;
  DateTime expirationTime_;
  std::unique_ptr<const PrincipalId> subject_;
  bool renewable_ = false;
  bool delegable_ = false;
  bool isSolution_ = false;
  std::string givenName_;
  std::string surname_;
  std::vector<PrincipalId> groups_;
  std::vector<Delegate> delegates_;
  std::set<std::string> audience_;
  std::vector<Advice> advice_;
  ConfirmationType confirmationType_ = ConfirmationType::Bearer;
  SharedCertificate hokCertificate_;
};

SamlTokenImpl::SamlTokenImpl(const std::string& xml, const Xml::Security::KeyInfoResolver& resolver,
                             int64_t clockTolerance, const Clock& clock)
    : xml_(xml) {
  // The document outlives the record: cursors and the signature point into it.
  Xml::NodePtr document;
  Xml::ElementNode* root = nullptr;
  ParseTokenDocument(xml_, document, root);
  AssertionData data;
  ParseAssertion(NodeCursor(root, std::make_shared<SkipWsAndCommentsFilter>()), data);
  // The period is checked before the signature, so an expired token with a bad signature is
  // reported as expired.
  ValidateAssertion(data, clockTolerance, clock);
  // Needs data.signature to be set by ParseAssertion, as it is dereferenced without a test.
  VerifyTokenSignature(*data.signature, resolver);
  CopyResults(data);
}

void SamlTokenImpl::CopyResults(const AssertionData& data) {
  id_ = data.id;
  subject_ = std::make_unique<const PrincipalId>(ParseUpn(data.subject.nameId));
  startTime_ = data.conditions.notBefore;
  expirationTime_ = data.conditions.notOnOrAfter;
  confirmationType_ = data.subject.confirmation.type;
  hokCertificate_ = data.subject.confirmation.certificate;
  const auto& renew = data.conditions.renewRestriction;
  // True only if the restriction is there, carries a count, and the count is not 0; a missing
  // restriction or count means not renewable. The proxy restriction below is read the same way for
  // delegable_.
  renewable_ = renew && renew->count && *renew->count != 0;
  const auto& proxy = data.conditions.proxyRestriction;
  delegable_ = proxy && proxy->count && *proxy->count != 0;
  if (data.advice) advice_ = *data.advice;
  if (data.attributeStatement) {
    // Groups add up over repeated attributes and values. For the two name claims the first value
    // is taken, and a repeated attribute replaces the earlier result.
    for (const AttributeData& attribute : *data.attributeStatement) {
      if (attribute.name == kGroupIdentityAttribute) {
        for (const std::string& value : attribute.values) {
          groups_.push_back(ParseGroupIdentity(value));
        }
      } else if (attribute.name == kIsSolutionAttribute) {
        isSolution_ = ParseIsSolution(attribute);
      } else if (attribute.name == kGivenNameClaim) {
        givenName_ = attribute.values.empty() ? std::string() : attribute.values.front();
      } else if (attribute.name == kSurnameClaim) {
        surname_ = attribute.values.empty() ? std::string() : attribute.values.front();
      }
    }
  }
  if (data.conditions.delegationRestriction) {
    // The chain keeps the order of the assertion, so its last entry is the delegate that
    // ValidateAssertion compared with the subject confirmation.
    for (const DelegateData& delegate : *data.conditions.delegationRestriction) {
      PrincipalId principal = ParseUpn(delegate.nameId);
      delegates_.push_back(Delegate{std::move(principal.name), std::move(principal.domain),
                                    delegate.delegationInstant});
    }
  }
  // Without a restriction the set stays empty.
  if (data.conditions.audienceRestriction) audience_ = *data.conditions.audienceRestriction;
}

}  // namespace

int64_t SystemClock() { return DateTime::Now().seconds; }

std::shared_ptr<SamlToken> SamlToken::Create(const std::string& xml,
                                             const Xml::Security::KeyInfoResolver& resolver,
                                             int64_t clockTolerance, const Clock& clock) {
  return std::shared_ptr<SamlToken>(new SamlTokenImpl(xml, resolver, clockTolerance, clock));
}

// Applies the checks that need no key. The two clock checks throw ValidityException, which lets a
// caller tell a token outside its period from one that breaks another rule.
void ValidateAssertion(const AssertionData& data, int64_t clockTolerance, const Clock& clock) {
  const ConditionsData& conditions = data.conditions;
  const ConfirmationData& confirmation = data.subject.confirmation;
  if (data.version != "2.0") Fail("Invalid token version");
  if (data.id.empty() || data.id[0] != '_') Fail("Invalid token ID");
  // Equal bounds are refused as well, and the tolerance plays no part here.
  if (!(conditions.notBefore.seconds < conditions.notOnOrAfter.seconds)) {
    Fail("Unsatisfiable token validity conditions: NotBefore must be less than NotOnOrAfter.");
  }
  // Read once, so both bounds are tested against the same moment.
  const int64_t now = clock();
  // The tolerance widens the period at both ends. With bounds of 1000 and 2000 and a tolerance of
  // 10, times from 990 to 2009 pass and 2010 has expired. Saturating arithmetic keeps a very large
  // tolerance from wrapping round and turning the result over.
  if (!(SaturatingSub(conditions.notBefore.seconds, clockTolerance) <= now)) {
    throw ValidityException(
        (boost::format("Token start date is in the future: %1%") % conditions.notBefore.text)
            .str());
  }
  if (!(now < SaturatingAdd(conditions.notOnOrAfter.seconds, clockTolerance))) {
    throw ValidityException(
        (boost::format("The token has expired at: %1%") % conditions.notOnOrAfter.text).str());
  }
  // Compared as instants: the same instant may be written with or without
  // milliseconds.
  if (confirmation.type != ConfirmationType::HolderOfKey &&
      CompareInstants(confirmation.notOnOrAfter, conditions.notOnOrAfter) < 0) {
    // Reached when a confirmation other than holder-of-key ends before the conditions do; an equal
    // or later end passes.
    Fail("Invalid token subject validity");
  }
  const auto& delegation = conditions.delegationRestriction;
  // A delegate id and a delegation restriction must come together: either one alone is refused,
  // and neither is fine.
  if (confirmation.delegateId && !delegation) {
    Fail(
        "Token SubjectConfirmation contains delegate id, but no delegation restriction is "
        "present");
  }
  if (confirmation.delegateId && delegation) {
    // Only the last delegate in the chain is compared, and both format and value must be equal.
    const NameIdData& last = delegation->back().nameId;
    if (confirmation.delegateId->format != last.format ||
        confirmation.delegateId->value != last.value) {
      Fail("The SubjectConfirmation delegate id does not match the id of the last delegate");
    }
  }
  if (!confirmation.delegateId && delegation) {
    Fail(
        "Token has delegation restriction, but no delegate id is present in the "
        "SubjectConfirmation");
  }
}

// Verification can fail in two ways, by an XmlSecurityException or by a false result, and both
// reach the caller as InvalidSignatureException. Other exceptions pass through unchanged.
void VerifyTokenSignature(const Xml::Security::Signature& signature,
                          const Xml::Security::KeyInfoResolver& resolver) {
  bool verified = false;
  try {
    verified = signature.Verify(resolver, {});
  } catch (const Xml::Security::XmlSecurityException& e) {
    throw InvalidSignatureException(std::string("Signature verification error. ") + e.what());
  }
  if (!verified) {
    throw InvalidSignatureException(
        "Failed to verify signature: token might have been tampered with.");
  }
}

}  // namespace Saml
