#include "p11/p11_keys.h"

#include <algorithm>
#include <stdexcept>

#include <cryptopp/filters.h>

#include "common/asn1/tlv.h"
#include "common/exception.h"
#include "middleware/api/cryptoparams.h"

namespace og::p11 {

Ret<CryptoPP::OID, P11Error> oid_from_ec_params(const Bytes& params) {
    CryptoPP::OID oid;
    try {
        CryptoPP::StringSource source(params.data(), params.size(), true);
        oid.BERDecode(source);
    } catch (const CryptoPP::Exception&) {
        return P11Error(Error::Code::INVALID_DATA,
                        fmt::format("Failed to BER decode the OID {} ", crypto::oid_text(oid)));
    }
    return oid;
}

namespace {

Bytes unsigned_bytes(const Bytes& v) {
    auto first = std::find_if(v.begin(), v.end(), [](uint8_t b) { return b != 0; });
    return Bytes(first, v.end());
}

ECSignature parse_or_throw(const Bytes& der) {
    std::optional<Bytes> body;
    for (asn1::TLVIterator it(der.begin(), der.end()), end(der.end(), der.end()); !(it == end); ++it) {
        auto e = *it;
        if (e.tag == Bytes{0x30}) {
            body = e.value;
            break;
        }
    }
    if (!body) throw std::runtime_error("no SEQUENCE");
    ECSignature sig;
    int count = 0;
    for (asn1::TLVIterator it(body->begin(), body->end()), end(body->end(), body->end()); !(it == end); ++it) {
        auto e = *it;
        if (e.tag != Bytes{0x02}) throw std::runtime_error(fmt::format("Integer expected, got: {}", e.tag));
        if (++count > 2) throw std::runtime_error("Expected 2 integers, got >= 3");
        (count == 1 ? sig.r : sig.s) = e.value;
    }
    return sig;
}

} // namespace

Ret<ECSignature> ECSignature::parse_rfc5480(const Bytes& der) {
    try {
        return parse_or_throw(der);
    } catch (const std::exception& e) {
        return Error(Error::Code::INVALID_DATA, fmt::format("Failed to BER-decode RFC5480 ECDSA signature: {}", e.what()));
    }
}

Bytes ECSignature::to_raw(size_t field_len) const {
    Bytes ur = unsigned_bytes(r), us = unsigned_bytes(s);
    size_t len = std::max({ur.size(), us.size(), field_len});
    Bytes out(2 * len, 0);
    std::copy(ur.begin(), ur.end(), out.begin() + (len - ur.size()));
    std::copy(us.begin(), us.end(), out.begin() + (2 * len - us.size()));
    return out;
}

} // namespace og::p11

