/*
 * Reads the fields of a DER X.509 certificate with Crypto++ decoders, after check_der_structure
 * has walked the first DER element of the input without recursion. The constructor steps through
 * TBSCertificate in order. It copies the serial, the names and SubjectPublicKeyInfo whole through
 * take_element, and reads the validity bounds as tag and text. It then hands the extensions field
 * to read_extensions, which decodes three extensions into members. parse wraps the constructor and
 * turns any thrown std::exception into an INVALID_DATA result.
 */
#include "middleware/crypto/x509_min.h"

#include <cryptopp/asn.h>
#include <cryptopp/filters.h>
#include <cryptopp/queue.h>

#include <exception>
#include <vector>

#include "common/logging.h"

namespace og::crypto {
namespace {

using CryptoPP::BERDecodeErr;
using CryptoPP::BERGeneralDecoder;
using CryptoPP::BERSequenceDecoder;
using CryptoPP::BufferedTransformation;

// Tag byte of an explicitly tagged field once the tag number is or-ed in: 0xA0 for version [0],
// 0xA3 for extensions [3].
constexpr CryptoPP::byte CONTEXT_CONSTRUCTED = CryptoPP::CONTEXT_SPECIFIC | CryptoPP::CONSTRUCTED;

// Copies the next element (tag, length, value) of src.
Bytes take_element(BufferedTransformation& src) {
    CryptoPP::ByteQueue q;
    // DERReencode reads one whole element from src and writes it as DER, so the copy holds the
    // element's full encoding, header included, and the caller's decoder moves past it.
    CryptoPP::DERReencode(src, q);
    Bytes out(static_cast<size_t>(q.MaxRetrievable()));
    q.Get(out.data(), out.size());
    return out;
}

// Consumes the next element and discards it, for fields that are only passed over.
void skip_element(BufferedTransformation& src) { CryptoPP::DERReencode(src, CryptoPP::TheBitBucket()); }

bool next_tag_is(const BERGeneralDecoder& d, CryptoPP::byte tag) { return !d.EndReached() && d.PeekByte() == tag; }

// keyUsage ::= BIT STRING; named bit i is bit (7 - i % 8) of byte i / 8.
uint16_t decode_key_usage(const CryptoPP::SecByteBlock& value) {
    CryptoPP::StringSource src(value.data(), value.size(), true);
    CryptoPP::SecByteBlock bits;
    unsigned int unused = 0;
    CryptoPP::BERDecodeBitString(src, bits, unused);
    uint16_t usage = 0;
    // Only the first 16 named bits are kept, the width of the result. Example: content 03 02 05 A0
    // gives bits {A0} = 1010 0000, so i = 0 and i = 2 are set and the result is 0x0005.
    for (size_t i = 0; i < bits.size() * 8 && i < 16; ++i)
        if ((bits[i / 8] >> (7 - i % 8)) & 1) usage |= static_cast<uint16_t>(1u << i);
    return usage;
}

X509Time read_time(BufferedTransformation& src) {
    const Bytes element = take_element(src);
    if (element.size() < 2 || (element[0] != 0x17 && element[0] != 0x18)) throw BERDecodeErr("validity");
    // Two header bytes for a short length, plus the count of length bytes in long form; e.g. 17 0D
    // followed by thirteen characters gives header 2 and those thirteen characters as text.
    const size_t header = 2 + (element[1] & 0x80 ? element[1] & 0x7F : 0);
    if (header > element.size()) throw BERDecodeErr("validity");
    return X509Time{element[0], std::string(element.begin() + static_cast<std::ptrdiff_t>(header), element.end())};
}

bool read_basic_constraints_ca(const CryptoPP::SecByteBlock& value) {
    CryptoPP::StringSource src(value.data(), value.size(), true);
    BERSequenceDecoder seq(src);
    bool ca = false;
    // cA is optional, so its absence leaves false; any pathLenConstraint after it is passed over
    // by SkipAll.
    if (next_tag_is(seq, CryptoPP::BOOLEAN)) {
        CryptoPP::byte b = 0;
        CryptoPP::BERDecodeUnsigned<CryptoPP::byte>(seq, b, CryptoPP::BOOLEAN, 0, 255);
        ca = b != 0;
    }
    seq.SkipAll();
    return ca;
}

std::optional<Bytes> read_key_identifier(const CryptoPP::SecByteBlock& value) {
    CryptoPP::StringSource src(value.data(), value.size(), true);
    CryptoPP::SecByteBlock id;
    CryptoPP::BERDecodeOctetString(src, id);
    // An empty OCTET STRING counts as no key identifier.
    if (id.empty()) return std::nullopt;
    return Bytes(id.begin(), id.end());
}

CryptoPP::OID read_key_algorithm(const Bytes& spki) {
    CryptoPP::StringSource src(spki.data(), spki.size(), true);
    BERSequenceDecoder info(src);
    // SubjectPublicKeyInfo is SEQUENCE { AlgorithmIdentifier SEQUENCE { OID, parameters }, BIT
    // STRING }; only the OID is kept and the parameters are skipped.
    BERSequenceDecoder alg(info);
    CryptoPP::OID oid;
    oid.BERDecode(alg);
    alg.SkipAll();
    // Ends the outer sequence too: a decoder left with unread content raises (and catches)
    // an exception when it is destroyed.
    info.SkipAll();
    return oid;
}

[[noreturn]] void der_error(std::string_view what) { throw BERDecodeErr("DER: " + std::string(what)); }

// Reads one identifier and length at `pos` inside [pos, end); returns whether the element
// is constructed and leaves `pos` at its content, `length` its content length.
bool read_der_header(const Bytes& der, size_t& pos, size_t end, size_t& length) {
    if (pos >= end) der_error("element truncated");
    const uint8_t id = der[pos++];
    // All five low bits set mark a multi-byte tag number; at most four digit bytes are accepted,
    // and reaching a fifth raises.
    if ((id & 0x1F) == 0x1F) {
        // High tag number: base-128 digits up to the first with bit 7 clear.
        for (size_t digits = 0;; ++digits) {
            if (pos >= end) der_error("tag truncated");
            if (digits == 4) der_error("tag number too large");
            if (!(der[pos++] & 0x80)) break;
        }
    }
    if (pos >= end) der_error("length truncated");
    const uint8_t first = der[pos++];
    // 0x80 would announce an indefinite length, which DER does not allow.
    if (first == 0x80) der_error("indefinite length");
    if (first < 0x80) {
        length = first;
    } else {
        // Long form: the low seven bits count the length bytes, at most four; e.g. 82 01 2C gives
        // n = 2 and length 0x012C = 300.
        const size_t n = first & 0x7F;
        if (n > 4) der_error("length field too long");
        if (end - pos < n) der_error("length truncated");
        length = 0;
        for (size_t i = 0; i < n; ++i) length = (length << 8) | der[pos++];
    }
    // Measured against the enclosing element's end rather than the buffer's, so no child reaches
    // past its parent.
    if (length > end - pos) der_error("length beyond the enclosing element");
    return (id & 0x20) != 0;
}

} // namespace

void check_der_structure(const Bytes& der, size_t max_depth) {
    size_t pos = 0, length = 0;
    // Ends of the constructed elements that enclose `pos`, innermost last.
    std::vector<size_t> open;
    // Only the first element is walked; a primitive one has already had its length checked against
    // the buffer and needs nothing more.
    if (!read_der_header(der, pos, der.size(), length)) return;
    open.push_back(pos + length);
    while (!open.empty()) {
        // Each header read keeps its content within open.back(), so pos lands exactly on each end
        // instead of passing it.
        if (pos == open.back()) {
            open.pop_back();
            continue;
        }
        if (read_der_header(der, pos, open.back(), length)) {
            // The outermost element counts as one level, so with the default of 32 at most 31
            // levels nest inside it.
            if (open.size() >= max_depth) der_error(fmt::format("nesting deeper than {} levels", max_depth));
            open.push_back(pos + length);
        } else {
            // Primitive content is stepped over unread.
            pos += length;
        }
    }
}

Ret<X509Certificate> X509Certificate::parse(const Bytes& der) {
    try {
        return X509Certificate(der);
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to decode certificate: {}", e.what());
        return Error(Error::Code::INVALID_DATA, "Failed to decode certificate");
    }
}

X509Certificate::X509Certificate(const Bytes& der) {
    check_der_structure(der);
    CryptoPP::StringSource src(der.data(), der.size(), true);
    BERSequenceDecoder cert(src);
    BERSequenceDecoder tbs(cert);
    // version [0] is optional and its value is not kept.
    if (next_tag_is(tbs, CONTEXT_CONSTRUCTED | 0)) skip_element(tbs);  // version
    if (!next_tag_is(tbs, CryptoPP::INTEGER)) throw BERDecodeErr("serial number");
    serial_ = take_element(tbs);
    skip_element(tbs);  // signature
    issuer_ = take_element(tbs);
    {
        BERSequenceDecoder validity(tbs);
        not_before_ = read_time(validity);
        not_after_ = read_time(validity);
        // MessageEnd raises when the validity sequence holds anything after the two times.
        validity.MessageEnd();
    }
    subject_ = take_element(tbs);
    spki_ = take_element(tbs);
    key_algorithm_ = read_key_algorithm(spki_);
    // issuerUniqueID [1] and subjectUniqueID [2] (primitive or constructed)
    while (!tbs.EndReached() && (tbs.PeekByte() & 0x1F) != 3) skip_element(tbs);
    if (next_tag_is(tbs, CONTEXT_CONSTRUCTED | 3)) read_extensions(tbs);
    tbs.MessageEnd();
    // signatureAlgorithm and signatureValue are passed over without being read.
    cert.SkipAll();
}

void X509Certificate::read_extensions(BufferedTransformation& extensions_field) {
    static const CryptoPP::OID key_usage_oid = CryptoPP::OID(2) + 5 + 29 + 15;
    static const CryptoPP::OID basic_constraints_oid = CryptoPP::OID(2) + 5 + 29 + 19;
    static const CryptoPP::OID subject_key_id_oid = CryptoPP::OID(2) + 5 + 29 + 14;
    // Consumes the explicit [3] wrapper around the Extensions SEQUENCE.
    BERGeneralDecoder explicit_tag(extensions_field, CONTEXT_CONSTRUCTED | 3);
    BERSequenceDecoder extensions(explicit_tag);
    while (!extensions.EndReached()) {
        BERSequenceDecoder ext(extensions);
        CryptoPP::OID id;
        id.BERDecode(ext);
        // The optional critical flag is dropped.
        if (next_tag_is(ext, CryptoPP::BOOLEAN)) skip_element(ext);
        CryptoPP::SecByteBlock value;
        CryptoPP::BERDecodeOctetString(ext, value);
        ext.MessageEnd();
        if (id == key_usage_oid) {
            // A second keyUsage is rejected, while a repeated basicConstraints or
            // subjectKeyIdentifier simply overwrites the earlier value.
            if (key_usage_) throw BERDecodeErr("duplicate keyUsage extension");
            key_usage_ = decode_key_usage(value);
        } else if (id == basic_constraints_oid) {
            is_ca_ = read_basic_constraints_ca(value);
        } else if (id == subject_key_id_oid) {
            subject_key_id_ = read_key_identifier(value);
        }
    }
    extensions.MessageEnd();
    explicit_tag.MessageEnd();
}

} // namespace og::crypto
