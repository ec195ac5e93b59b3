#include "p11/p11_x509.h"

#include <vector>

#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/rsa.h>

#include "common/asn1/tlv.h"
#include "common/exception.h"

namespace og::p11 {

namespace {

using asn1::Element;

const Bytes SEQUENCE{0x30};
const Bytes SET{0x31};
const Bytes INTEGER{0x02};
const Bytes BOOLEAN{0x01};
const Bytes OCTET_STRING{0x04};
const Bytes OID{0x06};
const Bytes EXPLICIT_0{0xA0};
const Bytes EXPLICIT_3{0xA3};
const Bytes OID_BASIC_CONSTRAINTS{0x55, 0x1D, 0x13};
const Bytes OID_SUBJECT_KEY_ID{0x55, 0x1D, 0x0E};

std::vector<Element> children(const Bytes& value) {
    std::vector<Element> out;
    for (asn1::TLVIterator it(value.begin(), value.end()), end(value.end(), value.end()); !(it == end); ++it)
        out.push_back(*it);
    return out;
}

[[noreturn]] void malformed(const char* what) {
    throw Exception(std::string("Malformed X.509 certificate: ") + what);
}

const Element& expect(const std::vector<Element>& list, size_t i, const Bytes& tag, const char* what) {
    if (i >= list.size() || list[i].tag != tag) malformed(what);
    return list[i];
}

// The name rebuilt from its parts: a SEQUENCE of one SET per relative distinguished
// name, each holding the DER of its attribute type and value.
Bytes rebuild_name(const Element& name) {
    Bytes content;
    for (const auto& rdn : children(name.value)) {
        if (rdn.tag != SET) malformed("name");
        Bytes parts;
        for (const auto& part : children(rdn.value)) {
            auto enc = part.encode();
            parts.insert(parts.end(), enc.begin(), enc.end());
        }
        auto enc = Element(SET, parts).encode();
        content.insert(content.end(), enc.begin(), enc.end());
    }
    return Element(SEQUENCE, content).encode();
}

X509Time read_time(const Element& e) {
    if (e.tag != Bytes{0x17} && e.tag != Bytes{0x18}) malformed("validity");
    return X509Time{e.tag[0], std::string(e.value.begin(), e.value.end())};
}

void read_extension(const Element& ext, X509View& view) {
    auto parts = children(ext.value);
    const auto& id = expect(parts, 0, OID, "extension");
    size_t i = 1;
    if (i < parts.size() && parts[i].tag == BOOLEAN) ++i;
    const auto& value = expect(parts, i, OCTET_STRING, "extension value");
    if (id.value == OID_BASIC_CONSTRAINTS) {
        auto seq = children(value.value);
        if (seq.empty() || seq[0].tag != SEQUENCE) malformed("basic constraints");
        auto bc = children(seq[0].value);
        view.is_ca = !bc.empty() && bc[0].tag == BOOLEAN && !bc[0].value.empty() && bc[0].value[0] != 0;
    } else if (id.value == OID_SUBJECT_KEY_ID) {
        auto inner = children(value.value);
        if (inner.empty() || inner[0].tag != OCTET_STRING) malformed("subject key identifier");
        if (!inner[0].value.empty()) view.subject_key_id = inner[0].value;
    }
}

Bytes unsigned_bytes(const CryptoPP::Integer& n) {
    Bytes out(n.MinEncodedSize());
    n.Encode(out.data(), out.size());
    return out;
}

} // namespace

Bytes der_octet_string(const Bytes& content) { return Element(OCTET_STRING, content).encode(); }

X509View X509View::parse(const Bytes& der) {
    auto top = children(der);
    const auto& cert = expect(top, 0, SEQUENCE, "certificate");
    auto cert_parts = children(cert.value);
    auto tbs = children(expect(cert_parts, 0, SEQUENCE, "to-be-signed part").value);

    X509View view;
    size_t i = 0;
    if (i < tbs.size() && tbs[i].tag == EXPLICIT_0) ++i;  // version
    view.serial = expect(tbs, i++, INTEGER, "serial number").encode();
    expect(tbs, i++, SEQUENCE, "signature algorithm");
    view.issuer = rebuild_name(expect(tbs, i++, SEQUENCE, "issuer"));
    auto validity = children(expect(tbs, i++, SEQUENCE, "validity").value);
    if (validity.size() != 2) malformed("validity");
    view.not_before = read_time(validity[0]);
    view.not_after = read_time(validity[1]);
    view.subject = rebuild_name(expect(tbs, i++, SEQUENCE, "subject"));
    view.spki = expect(tbs, i++, SEQUENCE, "subject public key info").encode();
    for (; i < tbs.size(); ++i) {
        if (tbs[i].tag != EXPLICIT_3) continue;
        auto wrapped = children(tbs[i].value);
        if (wrapped.empty() || wrapped[0].tag != SEQUENCE) malformed("extensions");
        for (const auto& ext : children(wrapped[0].value)) {
            if (ext.tag != SEQUENCE) malformed("extension");
            read_extension(ext, view);
        }
    }
    return view;
}

RsaPublicNumbers rsa_public_numbers(const Bytes& spki) {
    CryptoPP::RSA::PublicKey key;
    CryptoPP::StringSource src(spki.data(), spki.size(), true);
    key.BERDecode(src);
    return {unsigned_bytes(key.GetModulus()), unsigned_bytes(key.GetPublicExponent()),
            static_cast<size_t>(key.GetModulus().BitCount())};
}

EcPublicNumbers ec_public_numbers(const Bytes& spki) {
    CryptoPP::DL_PublicKey_EC<CryptoPP::ECP> key;
    CryptoPP::StringSource src(spki.data(), spki.size(), true);
    key.BERDecode(src);
    auto group = key.GetGroupParameters();
    group.SetEncodeAsOID(true);
    EcPublicNumbers out;
    CryptoPP::VectorSink params(out.params);
    group.DEREncode(params);
    group.SetPointCompression(false);
    Bytes point(group.GetEncodedElementSize(true));  // reversible: 04 X Y
    group.EncodeElement(true, key.GetPublicElement(), point.data());
    out.point = der_octet_string(point);
    return out;
}

} // namespace og::p11
