#!/usr/bin/env bash
# Real credentials for the token-authentication tests, made fresh per run.
#
#   make-token-fixture.sh OUTDIR
#
# Writes into OUTDIR:
#   idp.key idp.pem idp.der      RSA 2048 signer of every token (serve idp.pem
#                                from tests/auth/jwks_server.py --cert OUTDIR/idp.pem)
#   client-rsa.key/.pem          holder-of-key client, RSA 2048
#   client-ec.key/.pem           holder-of-key client, EC P-256
#   stranger-rsa.key             an RSA key that no token names
#   admin-bearer.xml             bearer token of alice@example.com, member of
#                                EXAMPLE\Tarnhold.Administrators
#   user-bearer.xml              bearer token of bob@example.com, member of
#                                EXAMPLE\tarnhold.administrators (letter case differs) only
#   admin-hok-rsa.xml            holder-of-key token of alice, client-rsa.pem confirmed
#   admin-hok-ec.xml             holder-of-key token of alice, client-ec.pem confirmed
#   user-hok-ec.xml              holder-of-key token of carol@example.com, no administrator
#                                (EXAMPLE\Readers), client-ec.pem confirmed
#   unknown-signer-bearer.xml    admin-bearer's claims, signed by other-idp.key/.pem,
#                                a signer that no proxy serves
# Tokens are signed with `xmlsec1 --sign` and valid from 5 minutes ago for one hour.
# A holder-of-key request is signed over its canonical text with
#   openssl dgst -sha256 -sign OUTDIR/client-rsa.key TEXTFILE | base64 -w0
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

rsa() {  # name subject
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 \
    -subj "$2" 2>/dev/null
}
rsa idp "/CN=Pylo Test Token Signer"
rsa other-idp "/CN=Pylo Test Unknown Signer"
openssl x509 -in idp.pem -outform DER -out idp.der
rsa client-rsa "/CN=Pylo Test RSA Client"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout client-ec.key \
  -out client-ec.pem -days 2 -subj "/CN=Pylo Test EC Client" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out stranger-rsa.key 2>/dev/null

stamp() { date -u -d "$1" +%Y-%m-%dT%H:%M:%S.000Z; }
from=$(stamp '-5 min')
until=$(stamp '+60 min')
uri=urn:oasis:names:tc:SAML:2.0:attrname-format:uri
groups=http://www.morvex.com/schemas/sso/2.0/claims/GroupIdentity
upn=http://schemas.xmlsoap.org/claims/UPN

bearer="<saml2:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:bearer\"><saml2:SubjectConfirmationData NotOnOrAfter=\"$until\"/></saml2:SubjectConfirmation>"
hok() {  # certificate.pem
  local der
  der=$(openssl x509 -in "$1" -outform DER | openssl base64 -A)
  echo "<saml2:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:holder-of-key\"><saml2:SubjectConfirmationData xsi:type=\"saml2:KeyInfoConfirmationDataType\"><ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:X509Data><ds:X509Certificate>$der</ds:X509Certificate></ds:X509Data></ds:KeyInfo></saml2:SubjectConfirmationData></saml2:SubjectConfirmation>"
}

token() {  # output subject group confirmation [signer]
  cat > "$1.tmpl.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<saml2:Assertion xmlns:saml2="urn:oasis:names:tc:SAML:2.0:assertion" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" ID="_$1" IssueInstant="$from" Version="2.0">
  <saml2:Issuer Format="urn:oasis:names:tc:SAML:2.0:nameid-format:entity">https://idp.example.com/sso</saml2:Issuer>
  <ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#">
    <ds:SignedInfo>
      <ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>
      <ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>
      <ds:Reference URI="#_$1">
        <ds:Transforms>
          <ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>
          <ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"><ec:InclusiveNamespaces xmlns:ec="http://www.w3.org/2001/10/xml-exc-c14n#" PrefixList="xsd xsi"/></ds:Transform>
        </ds:Transforms>
        <ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>
        <ds:DigestValue/>
      </ds:Reference>
    </ds:SignedInfo>
    <ds:SignatureValue/>
    <ds:KeyInfo><ds:X509Data/></ds:KeyInfo>
  </ds:Signature>
  <saml2:Subject>
    <saml2:NameID Format="$upn">$2</saml2:NameID>
    $4
  </saml2:Subject>
  <saml2:Conditions NotBefore="$from" NotOnOrAfter="$until"><saml2:AudienceRestriction><saml2:Audience>urn:pylo</saml2:Audience></saml2:AudienceRestriction></saml2:Conditions>
  <saml2:AuthnStatement AuthnInstant="$from"><saml2:AuthnContext><saml2:AuthnContextClassRef>urn:oasis:names:tc:SAML:2.0:ac:classes:PasswordProtectedTransport</saml2:AuthnContextClassRef></saml2:AuthnContext></saml2:AuthnStatement>
  <saml2:AttributeStatement>
    <saml2:Attribute Name="$groups" NameFormat="$uri"><saml2:AttributeValue xsi:type="xsd:string">$3</saml2:AttributeValue><saml2:AttributeValue xsi:type="xsd:string">EXAMPLE\Users</saml2:AttributeValue></saml2:Attribute>
  </saml2:AttributeStatement>
</saml2:Assertion>
XML
  local signer=${5:-idp}
  xmlsec1 --sign --privkey-pem "$signer.key,$signer.pem" \
    --id-attr:ID urn:oasis:names:tc:SAML:2.0:assertion:Assertion \
    --output "$1.xml" "$1.tmpl.xml"
  rm "$1.tmpl.xml"
}
token admin-bearer alice@example.com 'EXAMPLE\Tarnhold.Administrators' "$bearer"
token user-bearer bob@example.com 'EXAMPLE\tarnhold.administrators' "$bearer"
token admin-hok-rsa alice@example.com 'EXAMPLE\Tarnhold.Administrators' "$(hok client-rsa.pem)"
token admin-hok-ec alice@example.com 'EXAMPLE\Tarnhold.Administrators' "$(hok client-ec.pem)"
token user-hok-ec carol@example.com 'EXAMPLE\Readers' "$(hok client-ec.pem)"
token unknown-signer-bearer alice@example.com 'EXAMPLE\Tarnhold.Administrators' "$bearer" other-idp
