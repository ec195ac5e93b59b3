#include "middleware/crypto/x509_min.h"

#include <cryptopp/asn.h>
#include <cryptopp/filters.h>
#include <cryptopp/queue.h>

namespace og::crypto {
namespace {

using CryptoPP::BERDecodeErr;
using CryptoPP::BERGeneralDecoder;
using CryptoPP::BERSequenceDecoder;
using CryptoPP::BufferedTransformation;

constexpr CryptoPP::byte CONTEXT_CONSTRUCTED = CryptoPP::CONTEXT_SPECIFIC | CryptoPP::CONSTRUCTED;

// Copies the next element (tag, length, value) of src.
Bytes take_element(BufferedTransformation& src) {
    CryptoPP::ByteQueue q;
    CryptoPP::DERReencode(src, q);
    Bytes out(static_cast<size_t>(q.MaxRetrievable()));
    q.Get(out.data(), out.size());
    return out;
}

void skip_element(BufferedTransformation& src) { CryptoPP::DERReencode(src, CryptoPP::TheBitBucket()); }

bool next_tag_is(const BERGeneralDecoder& d, CryptoPP::byte tag) { return !d.EndReached() && d.PeekByte() == tag; }

// keyUsage ::= BIT STRING; named bit i is bit (7 - i % 8) of byte i / 8.
uint16_t decode_key_usage(const CryptoPP::SecByteBlock& value) {
    CryptoPP::StringSource src(value.data(), value.size(), true);
    CryptoPP::SecByteBlock bits;
    unsigned int unused = 0;
    CryptoPP::BERDecodeBitString(src, bits, unused);
    uint16_t usage = 0;
    for (size_t i = 0; i < bits.size() * 8 && i < 16; ++i)
        if ((bits[i / 8] >> (7 - i % 8)) & 1) usage |= static_cast<uint16_t>(1u << i);
    return usage;
}

std::optional<uint16_t> read_key_usage(BufferedTransformation& extensions_field) {
    static const CryptoPP::OID key_usage_oid = CryptoPP::OID(2) + 5 + 29 + 15;
    std::optional<uint16_t> usage;
    BERGeneralDecoder explicit_tag(extensions_field, CONTEXT_CONSTRUCTED | 3);
    BERSequenceDecoder extensions(explicit_tag);
    while (!extensions.EndReached()) {
        BERSequenceDecoder ext(extensions);
        CryptoPP::OID id;
        id.BERDecode(ext);
        if (next_tag_is(ext, CryptoPP::BOOLEAN)) skip_element(ext);
        CryptoPP::SecByteBlock value;
        CryptoPP::BERDecodeOctetString(ext, value);
        ext.MessageEnd();
        if (id == key_usage_oid) {
            if (usage) throw BERDecodeErr("duplicate keyUsage extension");
            usage = decode_key_usage(value);
        }
    }
    extensions.MessageEnd();
    explicit_tag.MessageEnd();
    return usage;
}

CryptoPP::OID read_key_algorithm(const Bytes& spki) {
    CryptoPP::StringSource src(spki.data(), spki.size(), true);
    BERSequenceDecoder info(src);
    BERSequenceDecoder alg(info);
    CryptoPP::OID oid;
    oid.BERDecode(alg);
    alg.SkipAll();
    return oid;
}

} // namespace

X509Certificate::X509Certificate(const Bytes& der) {
    CryptoPP::StringSource src(der.data(), der.size(), true);
    BERSequenceDecoder cert(src);
    BERSequenceDecoder tbs(cert);
    if (next_tag_is(tbs, CONTEXT_CONSTRUCTED | 0)) skip_element(tbs);  // version
    skip_element(tbs);                                                  // serialNumber
    skip_element(tbs);                                                  // signature
    skip_element(tbs);                                                  // issuer
    skip_element(tbs);                                                  // validity
    skip_element(tbs);                                                  // subject
    spki_ = take_element(tbs);
    key_algorithm_ = read_key_algorithm(spki_);
    // issuerUniqueID [1] and subjectUniqueID [2] (primitive or constructed)
    while (!tbs.EndReached() && (tbs.PeekByte() & 0x1F) != 3) skip_element(tbs);
    if (next_tag_is(tbs, CONTEXT_CONSTRUCTED | 3)) key_usage_ = read_key_usage(tbs);
    tbs.MessageEnd();
    cert.SkipAll();
}

} // namespace og::crypto
