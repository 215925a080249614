#!/usr/bin/env bash
# Makes the keys, certificates and xmlsec1-signed assertions that the SAML
# library's tests and benchmark verify. Usage: make-fixtures.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

key() {  # name bits subject
  openssl req -x509 -newkey "rsa:$2" -nodes -keyout "$1.key" -out "$1.pem" -days 3650 \
    -subj "$3" 2>/dev/null
  openssl x509 -in "$1.pem" -outform DER -out "$1.der"
  # The form the library signs with: DER PKCS#1 RSAPrivateKey.
  openssl rsa -in "$1.key" -outform DER -traditional -out "$1.rsapriv.der" 2>/dev/null
}
key idp 2048 "/CN=Pylo Test IdP"
key other 2048 "/CN=Pylo Test IdP"   # same subject, another key
key small 1024 "/CN=Pylo Small IdP"

attributes=""
for i in $(seq 1 6); do
  attributes+="<saml:Attribute Name=\"http://example.com/claims/group-$i\" NameFormat=\"urn:oasis:names:tc:SAML:2.0:attrname-format:uri\"><saml:AttributeValue xsi:type=\"xs:string\">Group number $i &amp; friends</saml:AttributeValue></saml:Attribute>
"
done

template() {  # digest signature keyinfo
  cat <<XML
<?xml version="1.0" encoding="UTF-8"?>
<saml:Assertion xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" ID="_a1" IssueInstant="2026-01-01T00:00:00.000Z" Version="2.0">
  <saml:Issuer ID="_issuer">https://idp.example.com/sso</saml:Issuer>
  <ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#">
    <ds:SignedInfo>
      <ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>
      <ds:SignatureMethod Algorithm="$2"/>
      <ds:Reference URI="${4:-#_a1}">
        <ds:Transforms>
          <ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>
          <ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"><ec:InclusiveNamespaces xmlns:ec="http://www.w3.org/2001/10/xml-exc-c14n#" PrefixList="xs xsi"/></ds:Transform>
        </ds:Transforms>
        <ds:DigestMethod Algorithm="$1"/>
        <ds:DigestValue/>
      </ds:Reference>
    </ds:SignedInfo>
    <ds:SignatureValue/>
    $3
  </ds:Signature>
  <saml:Subject>
    <saml:NameID Format="urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified">alice@example.com</saml:NameID>
    <saml:SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:bearer"><saml:SubjectConfirmationData NotOnOrAfter="2036-01-01T00:00:00.000Z"/></saml:SubjectConfirmation>
  </saml:Subject>
  <saml:Conditions NotBefore="2026-01-01T00:00:00.000Z" NotOnOrAfter="2036-01-01T00:00:00.000Z"><saml:AudienceRestriction><saml:Audience>pylo</saml:Audience></saml:AudienceRestriction></saml:Conditions>
  <saml:AuthnStatement AuthnInstant="2026-01-01T00:00:00.000Z"><saml:AuthnContext><saml:AuthnContextClassRef>urn:oasis:names:tc:SAML:2.0:ac:classes:PasswordProtectedTransport</saml:AuthnContextClassRef></saml:AuthnContext></saml:AuthnStatement>
  <saml:AttributeStatement>
$attributes  </saml:AttributeStatement>
</saml:Assertion>
XML
}

sign() {  # output key digest signature keyinfo [reference]
  template "$3" "$4" "$5" "${6:-}" > "$1.tmpl.xml"
  xmlsec1 --sign --privkey-pem "$2.key,$2.pem" \
    --id-attr:ID urn:oasis:names:tc:SAML:2.0:assertion:Assertion \
    --id-attr:ID urn:oasis:names:tc:SAML:2.0:assertion:Issuer \
    --output "$1.xml" "$1.tmpl.xml"
  rm "$1.tmpl.xml"
}

x509='<ds:KeyInfo><ds:X509Data/></ds:KeyInfo>'
sha256=http://www.w3.org/2001/04/xmlenc#sha256
rsa256=http://www.w3.org/2001/04/xmldsig-more#rsa-sha256
sign signed idp "$sha256" "$rsa256" "$x509"
sign signed-nokeyinfo idp "$sha256" "$rsa256" ""
sign signed-other other "$sha256" "$rsa256" "$x509"
sign signed-small small "$sha256" "$rsa256" "$x509"
sign signed-sha1 idp http://www.w3.org/2000/09/xmldsig#sha1 \
  http://www.w3.org/2000/09/xmldsig#rsa-sha1 "$x509"
sign signed-sha1-digest idp http://www.w3.org/2000/09/xmldsig#sha1 "$rsa256" "$x509"
sign signed-rsa-sha1 idp "$sha256" http://www.w3.org/2000/09/xmldsig#rsa-sha1 "$x509"
sign signed-issuer-only idp "$sha256" "$rsa256" "$x509" "#_issuer"

# Tokens in the strict shape the token reader accepts, valid from
# 2030-01-01T00:00:00Z for one hour (tests judge them with their own clock).
# Variables override parts of the template: SUBJECT_FORMAT, SUBJECT,
# CONFIRMATION, NOT_ON_OR_AFTER, CONDITIONS, ATTRIBUTES.
upn=http://schemas.xmlsoap.org/claims/UPN
claims=http://www.morvex.com/schemas/sso/2.0/claims
ws=http://schemas.xmlsoap.org/ws/2005/05/identity/claims
uri=urn:oasis:names:tc:SAML:2.0:attrname-format:uri
attribute() {  # name value...
  local name=$1
  shift
  printf '    <saml2:Attribute Name="%s" NameFormat="%s">' "$name" "$uri"
  for value in "$@"; do
    printf '<saml2:AttributeValue xsi:type="xsd:string">%s</saml2:AttributeValue>' "$value"
  done
  printf '</saml2:Attribute>\n'
}
bearer='<saml2:SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:bearer"><saml2:SubjectConfirmationData NotOnOrAfter="2030-01-01T01:00:00.000Z"/></saml2:SubjectConfirmation>'
conditions='<saml2:ProxyRestriction Count="2"/><saml2:Condition xmlns:ext="http://www.morvex.com/schemas/sso/2.0/ext" xsi:type="ext:RenewRestrictionType" Count="1"/><saml2:AudienceRestriction><saml2:Audience>urn:pylo:b</saml2:Audience><saml2:Audience>urn:pylo:a</saml2:Audience><saml2:Audience>urn:pylo:b</saml2:Audience></saml2:AudienceRestriction>'
attributes=$(attribute "$claims/GroupIdentity" 'EXAMPLE\Tarnhold.Administrators' 'EXAMPLE\Users\Remote'
  attribute "$ws/givenname" Alice
  attribute "$ws/surname" Liddell
  attribute "$claims/IsSolution" True
  attribute "$claims/GroupIdentity" 'OTHER\Operators'
  attribute http://example.com/claims/department Research)
token() {  # output
  cat > "$1.tmpl.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<saml2:Assertion xmlns:saml2="urn:oasis:names:tc:SAML:2.0:assertion" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" ID="_9f1c2e" IssueInstant="2030-01-01T00:00:00.000Z" Version="2.0">
  <saml2:Issuer Format="urn:oasis:names:tc:SAML:2.0:nameid-format:entity">https://idp.example.com/sso</saml2:Issuer>
  <ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#">
    <ds:SignedInfo>
      <ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>
      <ds:SignatureMethod Algorithm="$rsa256"/>
      <ds:Reference URI="#_9f1c2e">
        <ds:Transforms>
          <ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>
          <ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"><ec:InclusiveNamespaces xmlns:ec="http://www.w3.org/2001/10/xml-exc-c14n#" PrefixList="xsd xsi"/></ds:Transform>
        </ds:Transforms>
        <ds:DigestMethod Algorithm="$sha256"/>
        <ds:DigestValue/>
      </ds:Reference>
    </ds:SignedInfo>
    <ds:SignatureValue/>
    <ds:KeyInfo><ds:X509Data/></ds:KeyInfo>
  </ds:Signature>
  <saml2:Subject>
    <saml2:NameID Format="${SUBJECT_FORMAT:-$upn}">${SUBJECT:-alice@example.com}</saml2:NameID>
    ${CONFIRMATION:-$bearer}
  </saml2:Subject>
  <saml2:Conditions NotBefore="2030-01-01T00:00:00.000Z" NotOnOrAfter="${NOT_ON_OR_AFTER:-2030-01-01T01:00:00.000Z}">${CONDITIONS:-$conditions}</saml2:Conditions>
  <saml2:Advice><ext:RSAAdvice xmlns:ext="http://www.morvex.com/schemas/sso/2.0/ext" AdviceSource="urn:pylo:source"><saml2:Attribute Name="urn:pylo:advice" NameFormat="$uri"><saml2:AttributeValue>one</saml2:AttributeValue><saml2:AttributeValue>two</saml2:AttributeValue></saml2:Attribute></ext:RSAAdvice></saml2:Advice>
  <saml2:AuthnStatement AuthnInstant="2030-01-01T00:00:00.000Z"><saml2:AuthnContext><saml2:AuthnContextClassRef>urn:oasis:names:tc:SAML:2.0:ac:classes:PasswordProtectedTransport</saml2:AuthnContextClassRef></saml2:AuthnContext></saml2:AuthnStatement>
  <saml2:AttributeStatement>
${ATTRIBUTES:-$attributes}
  </saml2:AttributeStatement>
</saml2:Assertion>
XML
  xmlsec1 --sign --privkey-pem idp.key,idp.pem \
    --id-attr:ID urn:oasis:names:tc:SAML:2.0:assertion:Assertion \
    --output "$1.xml" "$1.tmpl.xml"
  rm "$1.tmpl.xml"
}
hokCertificate=$(openssl base64 -A -in other.der)
hok() {  # delegate NameID format
  echo "<saml2:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:holder-of-key\"><saml2:NameID Format=\"$1\">bob@example.com</saml2:NameID><saml2:SubjectConfirmationData xsi:type=\"saml2:KeyInfoConfirmationDataType\"><ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:X509Data><ds:X509Certificate>$hokCertificate</ds:X509Certificate></ds:X509Data></ds:KeyInfo></saml2:SubjectConfirmationData></saml2:SubjectConfirmation>"
}
delegation() {  # last delegate's NameID format
  echo "<saml2:Condition xmlns:del=\"urn:oasis:names:tc:SAML:2.0:conditions:delegation\" xsi:type=\"del:DelegationRestrictionType\"><del:Delegate DelegationInstant=\"2030-01-01T00:00:01Z\"><saml2:NameID Format=\"$upn\">carol@example.com</saml2:NameID></del:Delegate><del:Delegate DelegationInstant=\"2030-01-01T00:00:02.500Z\"><saml2:NameID Format=\"$1\">bob@example.com</saml2:NameID></del:Delegate></saml2:Condition>"
}
unspecified=urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified
token token-bearer
CONFIRMATION=$(hok "$upn") CONDITIONS=$(delegation "$upn") ATTRIBUTES=$(attribute "$ws/givenname") \
  token token-hok
# The same instant written with and without milliseconds.
NOT_ON_OR_AFTER=2030-01-01T01:00:00Z token token-same-instant
# Failures that only show once the signature has been checked.
SUBJECT_FORMAT=$unspecified token token-subject-format
SUBJECT=@example.com token token-subject-upn
CONFIRMATION=$(hok "$unspecified") CONDITIONS=$(delegation "$unspecified") token token-delegate-format
ATTRIBUTES=$(attribute "$claims/GroupIdentity" 'EXAMPLE\Users' 'Administrators') token token-group
ATTRIBUTES=$(attribute "$claims/IsSolution" true false) token token-solution-two
ATTRIBUTES=$(attribute "$claims/IsSolution") token token-solution-none
openssl x509 -in idp.pem -pubkey -noout | openssl rsa -pubin -RSAPublicKey_out -outform DER \
  -out idp.rsapub.der 2>/dev/null
touch stamp
