// The 2.7-generation card edge: command builders and the GET PROPERTIES parsers.

#include "middleware/cards/t52/tessarine_v27.h"

#include <array>
#include <exception>

#include "common/logging.h"
#include "middleware/cards/instruction_names.h"

namespace og::v27 {

// Gives the qualified enumerator name for logs; a value outside TAGS and VALUES gets an empty
// view.
std::string_view enum_name(BufferType t) {
    switch (t) {
    case BufferType::TAGS: return "BufferType::TAGS";
    case BufferType::VALUES: return "BufferType::VALUES";
    }
    return "";
}

// The ACA's own GET PROPERTIES uses class 80 with P1 fixed at 40. The generic GET_PROPERTIES below
// sends class 00 and takes P1 from the caller. All of these builders expect up to 256 bytes back.
APDU ACA_GET_PROPERTIES() { return APDU(0x80, 0x56, 0x40, 0x00, 256); }
APDU GET_PROPERTIES(uint8_t p1) { return APDU(0x00, 0x56, p1, 0x00, 256); }
APDU GC_GET_PROPERTIES() { return APDU(0x80, 0x56, 0x01, 0x00, 256); }
APDU ACA_GET_ACR_TABLE() { return APDU(0x80, 0x4C, 0x40, 0x00, 256); }
APDU ACA_GET_OBJECT_ACR_TABLE() { return APDU(0x80, 0x4C, 0x50, 0x00, 256); }
APDU ACA_GET_APPLET_LIST() { return APDU(0x80, 0x4C, 0x61, 0x00, 256); }
// Asks the card for an eight-byte challenge (P2 01, Le 8), the same length _validate_auth requires
// of the challenge answer.
APDU ACA_GET_CHALLENGE() { return APDU(0x80, 0x84, 0x00, 0x01, 8); }

// The data is the old value followed directly by the new one, so the card must split them by known
// lengths. P1 is 01 when an old value is given and 81 when it is empty. For example, a 6-byte old
// PIN and an 8-byte new one give 14 data bytes with P1 01.
APDU ACA_CHANGE_REFERENCE_DATA(const Bytes& old_value, const Bytes& new_value) {
    Bytes data = old_value;
    data.insert(data.end(), new_value.begin(), new_value.end());
    return APDU(0x80, 0x24, old_value.empty() ? 0x81 : 0x01, 0x00, data, 256);
}

// P1 is 00 when an unblocking value precedes the new value and 02 when only the new value is sent.
// The one-argument overload below always takes the 02 form.
APDU ACA_RESET_RETRY_COUNTER(const Bytes& unblock_value, const Bytes& new_value) {
    Bytes data = unblock_value;
    data.insert(data.end(), new_value.begin(), new_value.end());
    return APDU(0x00, 0x2C, unblock_value.empty() ? 0x02 : 0x00, 0x00, data, 256);
}

APDU ACA_RESET_RETRY_COUNTER(const Bytes& new_value) { return ACA_RESET_RETRY_COUNTER(Bytes{}, new_value); }

// For an 8-byte key the data is 00 81 09 08, then the eight key bytes, then 00: thirteen bytes in
// all. Le 0 asks for no response data.
APDU ACA_PUT_XAUTH_KEY(const Bytes& key) {
    // The two length bytes come from the key's length alone, low eight bits each.
    Bytes data{0x00, 0x81, uint8_t((key.size() + 1) & 0xFF), uint8_t(key.size() & 0xFF)};
    data.insert(data.end(), key.begin(), key.end());
    // The key and this trailing byte together are key.size()+1 bytes, which is the value placed in
    // the third header byte.
    data.push_back(0x00);
    return APDU(0x80, 0xD8, 0x01, 0x00, data, 0);
}

APDU ACA_UPDATE_PROPERTIES() { return APDU(0x80, 0x26, 0x00, 0x00, Bytes{0x00}, 256); }

// The four caller bytes are sent as b1 b2 b3 01 b4 under P1 08. The fixed 01 always sits between
// the third and fourth arguments.
APDU ACA_UPDATE_XAUTH_PROPERTIES(uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4) {
    return APDU(0x80, 0x26, 0x08, 0x00, Bytes{b1, b2, b3, 0x01, b4}, 256);
}

APDU ACA_RESET_CARD() { return APDU(0x80, 0x38, 0x00, 0x00, 0); }
APDU GC_SELECT_OBJECT(const Bytes& oid) { return APDU(0x00, 0xA4, 0x02, 0x00, oid, 256); }

// The 16-bit offset is split big-endian across P1 and P2: offset 0x0123 gives P1 01 and P2 23. The
// data is the buffer type byte (01 tags, 02 values) followed by the byte count to read.
APDU GC_READ_BUFFER(uint16_t offset, BufferType type, uint8_t count) {
    return APDU(0x80, 0x52, uint8_t(offset >> 8), uint8_t(offset), Bytes{uint8_t(type), count}, 256);
}

// Same offset split as READ BUFFER. The chunk is prefixed with the one-byte buffer type, so the
// data is one byte longer than the chunk.
APDU GC_UPDATE_BUFFER(uint16_t offset, BufferType type, const Bytes& chunk) {
    Bytes data{uint8_t(type)};
    data.insert(data.end(), chunk.begin(), chunk.end());
    return APDU(0x80, 0x58, uint8_t(offset >> 8), uint8_t(offset), data, 256);
}

// Chaining is marked by P1 bit 80, not by the class byte.
APDU PKI_SIGN_DECRYPT(bool last, const Bytes& data) { return APDU(0x00, 0x42, last ? 0x00 : 0x80, 0x00, data, 256); }
APDU PKI_GENERATE_KEY() { return APDU(0x00, 0x46, 0x00, 0x07, Bytes{0x01, 0x00, 0x01}, 256); }
APDU PKI_GET_PUBLIC_KEY() { return APDU(0x00, 0x46, 0x01, 0x00, 256); }
APDU PKI_DESTROY_KEY() { return APDU(0x80, 0xD8, 0x00, 0x00, Bytes{0x00, 0xA4, 0x00, 0x00}, 256); }

namespace {

// Holds exactly the eighteen ACA_INSTRUCTIONS values, each under its enumerator's name, so
// enum_name finds an entry for every enumerator.
constexpr std::array ACA_INS{
    InstructionName{0x20, "ACA_INSTRUCTIONS::VERIFY"},
    InstructionName{0x24, "ACA_INSTRUCTIONS::CHANGE_REFERENCE_DATA"},
    InstructionName{0x26, "ACA_INSTRUCTIONS::UPDATE_PROPERTIES"},
    InstructionName{0x2C, "ACA_INSTRUCTIONS::RESET_RETRY_COUNTER"},
    InstructionName{0x2E, "ACA_INSTRUCTIONS::SET_APPLICATION_UID"},
    InstructionName{0x38, "ACA_INSTRUCTIONS::RESET_CARD"},
    InstructionName{0x48, "ACA_INSTRUCTIONS::REGISTER_APPLET"},
    InstructionName{0x4A, "ACA_INSTRUCTIONS::REGISTER_ACR"},
    InstructionName{0x4C, "ACA_INSTRUCTIONS::GET_ACR"},
    InstructionName{0x50, "ACA_INSTRUCTIONS::INITIALIZE_UPDATE"},
    InstructionName{0x56, "ACA_INSTRUCTIONS::GET_PROPERTIES"},
    InstructionName{0x5A, "ACA_INSTRUCTIONS::LOGOUT"},
    InstructionName{0x82, "ACA_INSTRUCTIONS::EXTERNAL_AUTHENTICATE"},
    InstructionName{0x84, "ACA_INSTRUCTIONS::GET_CHALLENGE"},
    InstructionName{0xA4, "ACA_INSTRUCTIONS::SELECT"},
    InstructionName{0xC0, "ACA_INSTRUCTIONS::GET_RESPONSE"},
    InstructionName{0xD8, "ACA_INSTRUCTIONS::PUT_KEY"},
    InstructionName{0xF0, "ACA_INSTRUCTIONS::SET_STATUS"},
};

// Holds exactly the seventeen GCPKISKI_INSTRUCTIONS values, one entry per enumerator.
constexpr std::array GC_INS{
    InstructionName{0x20, "GCPKISKI_INSTRUCTIONS::VERIFY"},
    InstructionName{0x34, "GCPKISKI_INSTRUCTIONS::SET_PROPERTIES"},
    InstructionName{0x42, "GCPKISKI_INSTRUCTIONS::SIGN_DECRYPT"},
    InstructionName{0x46, "GCPKISKI_INSTRUCTIONS::GENERATE_KEY"},
    InstructionName{0x50, "GCPKISKI_INSTRUCTIONS::INITIALIZE_UPDATE"},
    InstructionName{0x52, "GCPKISKI_INSTRUCTIONS::READ_BUFFER"},
    InstructionName{0x56, "GCPKISKI_INSTRUCTIONS::GET_PROPERTIES"},
    InstructionName{0x58, "GCPKISKI_INSTRUCTIONS::UPDATE_BUFFER"},
    InstructionName{0x82, "GCPKISKI_INSTRUCTIONS::EXTERNAL_AUTHENTICATE"},
    InstructionName{0x84, "GCPKISKI_INSTRUCTIONS::GET_CHALLENGE"},
    InstructionName{0x88, "GCPKISKI_INSTRUCTIONS::INTERNAL_AUTHENTICATE"},
    InstructionName{0xA4, "GCPKISKI_INSTRUCTIONS::SELECT"},
    InstructionName{0xB0, "GCPKISKI_INSTRUCTIONS::READ_BINARY"},
    InstructionName{0xC0, "GCPKISKI_INSTRUCTIONS::GET_RESPONSE"},
    InstructionName{0xCA, "GCPKISKI_INSTRUCTIONS::GET_DATA"},
    InstructionName{0xD8, "GCPKISKI_INSTRUCTIONS::PUT_KEY"},
    InstructionName{0xF0, "GCPKISKI_INSTRUCTIONS::SET_STATUS"},
};

// The tags compared are single bytes; a multi-byte tag matches none of them.
bool is_tag(const Bytes& tag, uint8_t t) { return tag.size() == 1 && tag[0] == t; }

// Reads two bytes little-endian, so the caller must ensure at+1 is in range. For bytes 10 00 at
// `at` the result is 16; for 00 02 it is 512.
uint64_t le16(const Bytes& b, size_t at) { return uint64_t(b[at]) | uint64_t(b[at + 1]) << 8; }

} // namespace

std::string_view enum_name(ACA_INSTRUCTIONS i) { return instruction_name(ACA_INS, static_cast<uint8_t>(i)); }
std::string_view aca_instruction_name(uint8_t ins) { return instruction_name(ACA_INS, ins); }
std::string_view gcpkiski_instruction_name(uint8_t ins) { return instruction_name(GC_INS, ins); }

} // namespace og::v27

namespace og {

// The enum is declared in og rather than og::v27, so its enum_name lives here and forwards to the
// v27 table lookup.
std::string_view enum_name(GCPKISKI_INSTRUCTIONS i) {
    return v27::gcpkiski_instruction_name(static_cast<uint8_t>(i));
}

} // namespace og

namespace og::v27 {

namespace {

// Tags not listed below are ignored. A repeated tag overwrites the earlier value, so the last
// occurrence wins.
void aca_element(ACAProperties& p, const Bytes& tag, const Bytes& v) {
    if (is_tag(tag, 0x01)) {
        p.version = v;
    } else if (is_tag(tag, 0x20)) {
        // Only the second byte carries the challenge type. Value 00 01 gives type 1, while 00 05
        // is logged and leaves the field empty.
        if (v.size() < 2)
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid XAUTH_INFO: {}", v);
        else if (v[1] != 0x00 && v[1] != 0x01)
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Unknown XAuth challenge type: {}", v[1]);
        else
            p.xauth_challenge_type = v[1];
    } else if (is_tag(tag, 0x21)) {
        // A zero or empty value leaves the field empty rather than false. discover_roles then
        // keeps whatever xauth_usable it already had.
        if (!v.empty() && v[0] != 0x00) p.xauth_usable = true;
    } else if (is_tag(tag, 0x24)) {
        // First byte 01 or 02 means FIPS; any other first byte records false.
        if (v.empty())
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid FIPS_STATE: {}", v);
        else
            p.fips = v[0] == 0x01 || v[0] == 0x02;
    } else if (is_tag(tag, 0x25)) {
        // The low two bits of the second byte decide the mode. A second byte of 05 gives managed
        // true, 03 gives false. A first byte other than 01 leaves managed empty, and qualifies()
        // then rejects the card.
        if (v.size() >= 2 && v[0] == 0x01) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Card edge is GSC-IS 2.1");
            p.managed = (v[1] & 0x03) == 0x01;
        } else {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid CARD_EDGE: {}", v);
        }
    } else if (is_tag(tag, 0x26)) {
        // Keeps bits 7, 5 and 4 of the byte, shifted down. 0x80 gives 8 and 0x90 gives 9 (the
        // values discover_roles treats as contactless), while 0xF0 gives 11. A length other than
        // one byte leaves the field empty.
        if (v.size() == 1) p.interface_info = (v[0] >> 4) & 0x0B;
    } else if (is_tag(tag, 0x30)) {
        if (v.empty()) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid PIN length data: {}", v);
        } else {
            p.pin_length = v[0];
            OG_LOG(log::MIDDLEWARE, L_INFO, "PIN length is {}", v[0]);
        }
    } else if (is_tag(tag, 0x31)) {
        // Four bytes are required, but only the first two are read, as the minimum and maximum.
        if (v.size() < 4) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid PIN_POLICY: {}", v);
        } else {
            p.pin_min_length = v[0];
            p.pin_max_length = v[1];
        }
    }
}

// Both logs the exception and turns it into INVALID_DATA carrying the exception text. This lets
// both parsers report a broken top-level TLV the same way.
Error properties_error(const std::exception& e) {
    OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing GET PROPERTIES response: {}", e.what());
    return Error(Error::Code::INVALID_DATA, fmt::format("Error parsing GET PROPERTIES response : {} ", e.what()));
}

// Reads a nested TLV with the object id under 41 and its sizes under 42. Byte 0 of the sizes is
// skipped. Sizes 00 10 00 00 02 give tags 16 and values 512. An exception here, such as a missing
// tag, is logged and drops only this element; it never fails the whole parse. A repeated id
// overwrites the earlier entry.
void gc_buffer_element(GCPKIProperties& p, const Bytes& value) {
    try {
        const asn1::DERTLVMap m(value);
        const Bytes& oid = m.at(Bytes{0x41});
        const Bytes& sizes = m.at(Bytes{0x42});
        if (sizes.size() < 5) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid G buffers properties data: {}", sizes);
            return;
        }
        p.gc_buffers[oid] = BufferSizes{le16(sizes, 1), le16(sizes, 3)};
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing GC object properties '{}': {}", value, e.what());
    }
}

// Tag 43 carries the algorithm id, the key-size id, a private-key flag and a public-key flag, in
// that order. The info and sizes checks run before keyinfo2algorithm, so that function is called
// only when both are long enough.
void pki_element(GCPKIProperties& p, const Bytes& value) {
    try {
        const asn1::DERTLVMap m(value);
        const Bytes& oid = m.at(Bytes{0x41});
        const Bytes& info = m.at(Bytes{0x43});
        if (info.size() < 4) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid PKI properties data: {}", info);
            return;
        }
        const Bytes& sizes = m.at(Bytes{0x42});
        // Sizes too short to hold both numbers: the container is left out rather than
        // read past its element.
        if (sizes.size() < 5) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid PKI properties data: {}", sizes);
            return;
        }
        auto alg = keyinfo2algorithm(info[0], info[1]);
        if (!alg) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "PKI object {} with unsupported crypto mech: alg={}, size={}", oid,
                   info[0], info[1]);
            return;
        }
        // Info 07 20 01 00 with sizes 00 10 00 00 01 gives RSA 2048, a private key, no public key,
        // tags 16 and values 256.
        PKIObjectProperties o{*alg, info[2] != 0, info[3] != 0, le16(sizes, 1), le16(sizes, 3)};
        OG_LOG(log::MIDDLEWARE, L_INFO, "Object buffers: TAGS: {}, VALUES: {}", o.tags_size, o.values_size);
        p.pki_objects[oid] = o;
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing PKI object properties '{}': {}", value, e.what());
    }
}

} // namespace

// Walks the top-level TLVs in order and hands each one to aca_element. Empty input yields a record
// with every field empty. Only an exception from the TLV walk itself reaches the catch.
Ret<ACAProperties> parse_aca_properties(const Bytes& aca_properties) {
    OG_FUNC(log::MIDDLEWARE, aca_properties);
    try {
        ACAProperties p;
        for (asn1::TLVIterator it(aca_properties.begin(), aca_properties.end()), end(aca_properties.end(), aca_properties.end()); !(it == end); ++it) {
            const auto e = *it;
            aca_element(p, e.tag, e.value);
        }
        return p;
    } catch (const std::exception& e) {
        return properties_error(e);
    }
}

// Unlike the ACA parser, elements 50 and 51 are parsed inside their own try blocks. A bad nested
// object therefore never turns the whole answer into an error.
Ret<GCPKIProperties> parse_gcpki_properties(const Bytes& /*applet_id*/, const Bytes& gcpki_properties) {
    OG_FUNC(log::MIDDLEWARE, gcpki_properties);
    try {
        GCPKIProperties p;
        for (asn1::TLVIterator it(gcpki_properties.begin(), gcpki_properties.end()),
             end(gcpki_properties.end(), gcpki_properties.end());
             !(it == end); ++it) {
            const auto e = *it;
            if (is_tag(e.tag, 0x01)) {
                OG_LOG(log::MIDDLEWARE, L_INFO, "Applet info: {}", e.value);
                p.applet_info = e.value;
            } else if (is_tag(e.tag, 0x40)) {
                if (e.value.empty())
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid object number info (when parsing GET PROPERTIES): {}",
                           e.value);
            } else if (is_tag(e.tag, 0x50)) {
                gc_buffer_element(p, e.value);
            } else if (is_tag(e.tag, 0x51)) {
                pki_element(p, e.value);
            }
        }
        return p;
    } catch (const std::exception& e) {
        return properties_error(e);
    }
}

// An unknown algorithm id and a known id with an unmatched size both return INVALID_DATA; only the
// logged text differs. For example, 06 with 20 fails.
Ret<AlgorithmInfo> keyinfo2algorithm(uint8_t algorithm_id, uint8_t key_size_id) {
    OG_FUNC(log::MIDDLEWARE, algorithm_id, key_size_id);
    if (algorithm_id != 0x06 && algorithm_id != 0x07) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Unknown algorithm ID {}", algorithm_id);
        return Error::Code::INVALID_DATA;
    }
    if (algorithm_id == 0x06 && key_size_id == 0x10) return AlgorithmInfo{crypto::Alg::RSA_1024, 128, USAGE_ANY, 0};
    if (algorithm_id == 0x07 && key_size_id == 0x20) return AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0};
    OG_LOG(log::MIDDLEWARE, L_ERROR, "Key size {} not matched to algo {}", key_size_id, algorithm_id);
    return Error::Code::INVALID_DATA;
}

} // namespace og::v27
