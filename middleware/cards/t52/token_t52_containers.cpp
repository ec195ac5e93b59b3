// T52Card containers: a T-buffer of tag and length entries indexing a V-buffer of values,
// read and written in chunks, kept in the applet data cache.

#include <algorithm>

#include "common/logging.h"
#include "common/stringutil.h"
#include "middleware/cards/t52/token_t52.h"

namespace og {

namespace {

constexpr size_t READ_CHUNK = 255;
constexpr size_t WRITE_CHUNK = 249;

Bytes with_length(const Bytes& content) {
    Bytes out{uint8_t(content.size() & 0xFF), uint8_t(content.size() >> 8)};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes structure_key(const Bytes& oid) {
    Bytes k = T52Card::STRUCTURES_KEY_PREFIX;
    k.insert(k.end(), oid.begin(), oid.end());
    return asn1::encode_to_tag(k);
}

bool is_prefix(const Bytes& a, const Bytes& b) { return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// A container from its T-buffer of one-byte tags and lengths and the V-buffer the lengths
// index (none: the tags only, with empty values). `secret` keeps the values out of the log.
Ret<asn1::DERTLVMap> decode_container(const Bytes& t, const Bytes* v, bool secret) {
    asn1::DERTLVMap structure;
    size_t at = 0, vpos = 0;
    while (t.size() - at >= 2) {
        const uint8_t tag = t[at];
        size_t length = t[at + 1];
        if (length == 0xFF) {
            if (t.size() - at < 4) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid long form tag length: {}", t);
                break;
            }
            length = size_t(t[at + 2]) | size_t(t[at + 3]) << 8;
            at += 4;
        } else {
            at += 2;
        }
        Bytes value;
        if (v) {
            if (vpos + length > v->size()) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid T-buffer reference past V-buffer: {} size {}", tag, length);
                return Error::Code::INVALID_DATA;
            }
            value.assign(v->begin() + vpos, v->begin() + vpos + length);
            vpos += length;
        } else {
            OG_LOG(log::MIDDLEWARE, L_INFO, "No values buffer, skipping value reading");
        }
        if (secret)
            OG_LOG(log::MIDDLEWARE, L_INFO, "New element {:x}: <masked>", tag);
        else
            OG_LOG(log::MIDDLEWARE, L_INFO, "New element {:x}: {}", tag, value);
        structure.set(Bytes{tag}, std::move(value));
    }
    return structure;
}

// One length-prefixed buffer (two bytes, low byte first) at `at`, which moves past it.
std::optional<Bytes> take_buffer(const Bytes& data, size_t& at) {
    if (data.size() - at < 2) return std::nullopt;
    const size_t n = size_t(data[at]) | size_t(data[at + 1]) << 8;
    if (data.size() - at - 2 < n) return std::nullopt;
    Bytes out(data.begin() + static_cast<std::ptrdiff_t>(at + 2), data.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
    at += 2 + n;
    return out;
}

// A cached container is kept in the card's own form (its T-buffer and V-buffer), so it
// decodes exactly as the card's answer did whatever its tag bytes are (a DER map would take
// a tag byte 1F for the start of a longer tag). Nothing for bytes that are not that form.
std::optional<asn1::DERTLVMap> decode_cached_container(const Bytes& stored, bool secret) {
    size_t at = 0;
    auto t = take_buffer(stored, at);
    if (!t) return std::nullopt;
    auto v = take_buffer(stored, at);
    if (!v || at != stored.size()) return std::nullopt;
    auto structure = decode_container(*t, &*v, secret);
    if (!structure) return std::nullopt;
    return std::move(*structure);
}

} // namespace

std::pair<Bytes, Bytes> encode_container(const asn1::DERTLVMap& structure) {
    Bytes t, v;
    for (const auto& tag : structure.tags()) {
        const Bytes& value = structure.at(tag);
        t.push_back(tag.at(0));
        if (value.size() <= 0xFE) {
            t.push_back(uint8_t(value.size()));
        } else {
            t.insert(t.end(), {0xFF, uint8_t(value.size() & 0xFF), uint8_t(value.size() >> 8)});
        }
        v.insert(v.end(), value.begin(), value.end());
    }
    return {with_length(t), with_length(v)};
}

bool T52Card::secret_container(const Bytes& aid, const Bytes& oid) {
    return aid == CARD_DATA_APPLET_AID && oid == UNLOCK_CODE_OID;
}

Ret<Bytes> T52Card::read_object_buffer(v27::BufferType type, uint64_t size) {
    // The buffer may be the unlock-code container's: its content never reaches the log.
    OG_FUNC_MASKED(log::MIDDLEWARE, type, size);
    Bytes out;
    uint64_t total = size;
    bool first = true;
    while (out.size() < total) {
        const size_t chunk = std::min<uint64_t>(READ_CHUNK, total - out.size());
        auto r = reader->transmit(v27::GC_READ_BUFFER(uint16_t(out.size()), type, uint8_t(chunk)));
        if (!r) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error transmitting READ OBJECT for type {} ({}/{} read): {}", type,
                   out.size(), total, static_cast<const Error&>(r.error()));
            return Error(r.error().code, r.error().message);
        }
        if (!r->second.ok()) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error in READ OBJECT for type {} ({}/{} read): {}", type, out.size(),
                   total, r->second);
            return Error(error_from_status(r->second));
        }
        if (r->first.size() != chunk) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Short read in READ OBJECT for type {} ({}/{} read): only {} out of {} read",
                   type, out.size(), total, r->first.size(), chunk);
            return Error::Code::INVALID_DATA;
        }
        out.insert(out.end(), r->first.begin(), r->first.end());
        if (first && out.size() >= 2) total = std::min<uint64_t>(size, (uint64_t(out[0]) | uint64_t(out[1]) << 8) + 2);
        first = false;
    }
    if (out.size() < 2) return out;
    const size_t declared = size_t(out[0]) | size_t(out[1]) << 8;
    out.resize(declared + 2, 0x00);
    return Bytes(out.begin() + 2, out.end());
}

void T52Card::cache_structure(const Bytes& aid, const Bytes& oid, const asn1::DERTLVMap& structure) {
    // Of the unlock-code container only which tags it holds is kept, never a value.
    asn1::DERTLVMap kept = structure;
    if (secret_container(aid, oid))
        for (const auto& tag : kept.tags()) kept.set(tag, Bytes());
    const Bytes applet_key = asn1::encode_to_tag(aid);
    asn1::DERTLVMap nested;
    if (applet_data_cache.contains(applet_key)) {
        try {
            nested = applet_data_cache.nested_map(applet_key);
        } catch (const std::exception&) {
            nested = asn1::DERTLVMap();
        }
    }
    auto [t, v] = encode_container(kept);
    t.insert(t.end(), v.begin(), v.end());
    nested.set(structure_key(oid), std::move(t));
    applet_data_cache.set(applet_key, nested.encode());
}

Ret<asn1::DERTLVMap> T52Card::read_object_structures(const Bytes& aid, const Bytes& oid, uint64_t tags_size,
                                                     uint64_t values_size, bool from_card) {
    OG_FUNC(log::MIDDLEWARE, aid, oid, tags_size, values_size);
    const Bytes applet_key = asn1::encode_to_tag(aid);
    const bool secret = secret_container(aid, oid);
    // The cache holds no value of the unlock-code container: only its tags answer from it.
    if (!from_card && (!secret || values_size == 0) && applet_data_cache.contains(applet_key)) {
        try {
            auto nested = applet_data_cache.nested_map(applet_key);
            if (auto stored = nested.get(structure_key(oid))) {
                if (auto cached = decode_cached_container(*stored, secret)) return std::move(*cached);
                // An undecodable cached answer is dropped and read again from the card.
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Cached container {} does not decode, reading it from the card", oid);
                nested.erase(structure_key(oid));
                applet_data_cache.set(applet_key, nested.encode());
            }
        } catch (const std::exception&) {
            // An undecodable applet entry is read again from the card.
        }
    }
    auto sel = select_app(aid);
    if (!sel) return Error(sel.error().code, sel.error().message);
    auto r = call_apdu(v27::GC_SELECT_OBJECT(oid));
    if (!r) return r.error();

    auto t = read_object_buffer(v27::BufferType::TAGS, tags_size);
    if (!t) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error reading T-Buffer: {}", t.error());
        return t.error();
    }
    Bytes v;
    if (values_size) {
        auto rv = read_object_buffer(v27::BufferType::VALUES, values_size);
        if (!rv) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error reading V-Buffer: {}", rv.error());
            return rv.error();
        }
        v = std::move(*rv);
    }
    auto structure = decode_container(*t, values_size ? &v : nullptr, secret);
    if (structure && (values_size || secret)) cache_structure(aid, oid, *structure);
    return structure;
}

Ret<void> T52Card::write_object_buffer(v27::BufferType type, const Bytes& data) {
    OG_FUNC(log::MIDDLEWARE, type, data.size());
    size_t offset = 0;
    for (auto chunk : split_chunks(std::span<const uint8_t>(data), WRITE_CHUNK)) {
        auto r = call_apdu(v27::GC_UPDATE_BUFFER(uint16_t(offset), type, Bytes(chunk.begin(), chunk.end())));
        if (!r) return r.error();
        offset += chunk.size();
    }
    return {};
}

Ret<void> T52Card::write_object_structures(const Bytes& aid, const Bytes& oid, const asn1::DERTLVMap& structure,
                                           const std::optional<asn1::DERTLVMap>& old) {
    OG_FUNC(log::MIDDLEWARE, oid);
    auto [t, v] = encode_container(structure);
    // Appending keeps the old entries and values where they are, so the old T-buffer stays
    // valid over the growing V-buffer; anything else first empties the T-buffer.
    bool appending = false;
    Bytes old_t_length{0x00, 0x00};
    if (old) {
        auto [ot, ov] = encode_container(*old);
        appending = is_prefix(Bytes(ot.begin() + 2, ot.end()), Bytes(t.begin() + 2, t.end())) &&
                    is_prefix(Bytes(ov.begin() + 2, ov.end()), Bytes(v.begin() + 2, v.end()));
        if (appending) old_t_length = Bytes(ot.begin(), ot.begin() + 2);
    }
    auto sel = select_app(aid);
    if (!sel) return Error(sel.error().code, sel.error().message);
    auto r = call_apdu(v27::GC_SELECT_OBJECT(oid));
    if (!r) return r.error();

    if (!appending)
        if (auto w = write_object_buffer(v27::BufferType::TAGS, Bytes{0x00, 0x00}); !w) return w;
    if (auto w = write_object_buffer(v27::BufferType::VALUES, v); !w) return w;
    if (t.size() <= WRITE_CHUNK) {
        // One command: the new length and entries arrive together.
        if (auto w = write_object_buffer(v27::BufferType::TAGS, t); !w) return w;
    } else {
        // The entries under the length the buffer holds now, the new length last.
        Bytes body = t;
        body[0] = old_t_length[0];
        body[1] = old_t_length[1];
        if (auto w = write_object_buffer(v27::BufferType::TAGS, body); !w) return w;
        if (auto w = write_object_buffer(v27::BufferType::TAGS, Bytes(t.begin(), t.begin() + 2)); !w) return w;
    }
    cache_structure(aid, oid, structure);
    persist_cache();
    return {};
}

Ret<asn1::DERTLVMap> T52Card::update_object_structures(const Bytes& aid, const Bytes& oid, uint64_t tags_size,
                                                       uint64_t values_size, const asn1::TagValueMap& new_tags) {
    OG_FUNC(log::MIDDLEWARE, aid, oid, tags_size, values_size);
    // The card's copy, not the cache's: another process may have written the container since.
    auto current = read_object_structures(aid, oid, tags_size, values_size, true);
    // Writing the new tags alone would replace what a failed read hid.
    if (!current) return current.error();
    asn1::DERTLVMap merged = *current;
    merged.update(new_tags);
    auto [t, v] = encode_container(merged);
    if (t.size() > tags_size || v.size() > values_size) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Container {} too small: {} tag and {} value bytes for {}/{}", oid, t.size(),
               v.size(), tags_size, values_size);
        return Error::Code::INSUFFICIENT_RESOURCE;
    }
    if (auto w = write_object_structures(aid, oid, merged, *current); !w) return w.error();
    return merged;
}

Ret<asn1::DERTLVMap> T52Card::update_slot_struct(const Slot& slot, const asn1::TagValueMap& new_tags) {
    OG_FUNC(log::MIDDLEWARE, slot);
    const ObjectInfo* r = slot_record(slot);
    if (!r) return Error::Code::NOT_FOUND;
    return update_object_structures(r->aid, r->oid, r->tags_size, r->values_size, new_tags);
}

} // namespace og
