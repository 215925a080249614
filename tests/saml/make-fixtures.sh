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
openssl x509 -in idp.pem -pubkey -noout | openssl rsa -pubin -RSAPublicKey_out -outform DER \
  -out idp.rsapub.der 2>/dev/null
touch stamp
