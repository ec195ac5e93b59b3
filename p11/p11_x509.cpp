/*
 * Decodes a DER SubjectPublicKeyInfo with Crypto++ into the bytes that PKCS#11 public-key
 * attributes show. For RSA these are the minimal unsigned modulus and exponent. For EC they are
 * the curve as an OID and the uncompressed point in an OCTET STRING. BERDecode throws on malformed
 * input.
 */
#include "p11/p11_x509.h"

#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/rsa.h>

#include "common/asn1/tlv.h"

namespace og::p11 {

namespace {

Bytes unsigned_bytes(const CryptoPP::Integer& n) {
    // MinEncodedSize drops leading zeros: exponent 65537 encodes as the 3 bytes 01 00 01.
    Bytes out(n.MinEncodedSize());
    n.Encode(out.data(), out.size());
    return out;
}

} // namespace

Bytes der_octet_string(const Bytes& content) { return asn1::Element(Bytes{0x04}, content).encode(); }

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
    // Compression is off before sizing, so a P-256 point takes 65 bytes: 04 followed by two
    // 32-byte coordinates.
    group.SetPointCompression(false);
    Bytes point(group.GetEncodedElementSize(true));  // reversible: 04 X Y
    group.EncodeElement(true, key.GetPublicElement(), point.data());
    out.point = der_octet_string(point);
    return out;
}

} // namespace og::p11
