// The tag map over any bytes: both decoders, the partial decoder, re-encoding, nested
// maps and the tag encoding of byte strings.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "common/asn1/tlv.h"
#include "common/exception.h"

using og::Bytes;
namespace asn1 = og::asn1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes input(data, data + size);
    auto partial = asn1::DERTLVMap::parse(input, asn1::DERTLVMap::ParseOpts{true});
    if (!partial) __builtin_trap();  // a partial decode always yields a map
    try {
        asn1::DERTLVMap m(input);
        // What decodes encodes back to a sequence that decodes to the same map.
        asn1::DERTLVMap again(m.encode());
        if (again.tags() != m.tags()) __builtin_trap();
        for (const auto& tag : m.tags()) {
            (void)asn1::DERTLVMap::parse(m.at(tag));
            (void)asn1::decode_from_tag(tag);
        }
        if (!m.empty()) m.set(m.tags().front(), Bytes{0x01});
    } catch (const og::Exception&) {
    }
    (void)asn1::decode_from_tag(input);
    return 0;
}
