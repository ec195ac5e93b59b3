// PIVCard data-object access: selecting the PIV application, GET DATA and PUT DATA of
// data objects, the two buffer caches and the card's persistent cache entry.

#include "middleware/cards/piv/token_piv.h"

#include "config/cache_registry.h"
#include "common/exception.h"
#include "common/logging.h"
#include "common/uuid.h"

namespace og {

namespace {

using CardRet = Ret<Bytes, SCReader::Error>;

const Bytes& pairing_code_tag() { return piv::object_tag(piv::Object::PAIRING_CODE); }

// The pairing code's container holds a secret: it is never cached, and no result
// text of a read shows it.
bool is_secret_tag(const Bytes& tag) { return tag == pairing_code_tag(); }

CardRet invalid_answer() { return SCReader::Error(Error::Code::INVALID_DATA, "", CardStatus()); }

constexpr CardStatus NOT_FOUND_STATUS{0x6A82};

// Whether the card itself answered that it holds no such object: every status word that the
// status table reads as "not found" (6A82, 6A88, 6981). A reader error, a cut answer or any
// other refusal has no card status of that kind and says nothing about the object.
bool card_reports_absent(const SCReader::Error& e) {
    return !e.status.ok() && error_code_from_status(ecard_status(e.status)) == Error::Code::NOT_FOUND;
}

} // namespace

Bytes piv_cache_key(const Bytes& tag) { return asn1::encode_to_tag(tag); }

Ret<Bytes, SCReader::Error> PIVCard::select_piv_app() { return select_app(piv::PIV_AID); }

Ret<void> PIVCard::select_piv_logged() { return select_app_logged(piv::PIV_AID, "PIV"); }

Ret<Bytes, SCReader::Error> PIVCard::select_buf_piv_app(Bytes) { return select_piv_app(); }

Ret<Bytes, SCReader::Error> PIVCard::get_tag_buf_from_card(Bytes tag) {
    log::FunctionLogScope scope(is_secret_tag(tag) || holds_secret(tag), std::source_location::current(),
                                log::MIDDLEWARE, log::logging_enabled() ? fmt::format("tag={},", tag) : std::string());
    try {
        if (auto s = select_buf_piv_app(tag); !s) return s.error();
        auto answer = reader->transmit(piv::GET_DATA(tag));
        if (!answer) return answer.error();
        auto& [data, status] = *answer;
        if (!status.ok()) return error_from_status(status);
        const asn1::DERTLVMap map(data);
        Bytes outer{0x53};
        if (tag == piv::object_tag(piv::Object::DISCOVERY))
            outer = tag;
        else if (tag == piv::object_tag(piv::Object::BIO_INFO_TEMPLATE))
            outer = tag;
        if (auto value = map.get(outer)) return std::move(*value);
        return invalid_answer();
    } catch (const Exception&) {
        return invalid_answer();
    }
}

Ret<Bytes, SCReader::Error> PIVCard::get_tag_buf(Bytes tag) {
    const bool secret = is_secret_tag(tag) || holds_secret(tag);
    log::FunctionLogScope scope(secret, std::source_location::current(), log::MIDDLEWARE,
                                log::logging_enabled() ? fmt::format("tag={},", tag) : std::string());
    if (use_piv_cache == UsePIVCache::DISABLED || secret) return get_tag_buf_from_card(tag);
    // What needs the PIN is read from the card each time; only its absence is remembered.
    const bool keep = cacheable(tag);
    const Bytes key = piv_cache_key(tag);
    if (keep)
        if (auto cached = object_data_cache.get(key)) return std::move(*cached);
    if (absence_data_cache.contains(key)) return error_from_status(NOT_FOUND_STATUS);
    auto r = get_tag_buf_from_card(tag);
    if (r) {
        if (keep) object_data_cache.set(key, *r);
    } else if (r.error().code == Error::Code::NOT_FOUND)
        absence_data_cache.set(key, {});
    return r;
}

Ret<Bytes, SCReader::Error> PIVCard::get_object_buf(piv::Object value) {
    return get_tag_buf(piv::object_tag(value));
}

Ret<Bytes, SCReader::Error> PIVCard::get_object_buf(const ObjectVariant& object) { return get_tag_buf(tag(object)); }

bool PIVCard::holds_secret(const Bytes&) const { return false; }

bool PIVCard::needs_pin_to_read(const Bytes& tag) {
    using PO = piv::Object;
    for (PO o : {PO::PRINTED_INFO, PO::CH_FACIAL_IMAGE, PO::CH_FINGERPRINTS, PO::CH_IRIS_IMAGE})
        if (tag == piv::object_tag(o)) return true;
    return false;
}

bool PIVCard::needs_pin_to_read(const ObjectVariant& object) const {
    const auto t = find_tag(object);
    return t && needs_pin_to_read(*t);
}

Ret<Bytes> PIVCard::pin_protected_contents(const ObjectVariant& object) {
    auto container = get_object_struct(object);
    if (!container) return Error(container.error().code, container.error().message);
    return container->encode();
}

bool PIVCard::cacheable(const Bytes& tag) const { return !is_secret_tag(tag) && !holds_secret(tag) && !needs_pin_to_read(tag); }

Ret<asn1::DERTLVMap, SCReader::Error> PIVCard::get_object_struct(ObjectVariant object) {
    const Bytes object_tag = tag(object);
    log::FunctionLogScope scope(is_secret_tag(object_tag) || holds_secret(object_tag), std::source_location::current(),
                                log::MIDDLEWARE, log::logging_enabled() ? fmt::format("object={},", object) : std::string());
    auto buf = get_tag_buf(object_tag);
    if (!buf) return buf.error();
    try {
        return asn1::DERTLVMap(*buf);
    } catch (const Exception&) {
        return SCReader::Error(Error::Code::INVALID_DATA, "", CardStatus());
    }
}

Ret<PIVCard::CardContainer> PIVCard::read_container_for_write(const ObjectVariant& object) {
    OG_FUNC(log::MIDDLEWARE, object);
    const Bytes object_tag = tag(object);
    // A refused SELECT must not pass for a missing object, nor leave the write to whatever
    // applet was selected before.
    if (auto s = select_buf_piv_app(object_tag); !s) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Can't select the applet holding {}: {}", object, s.error());
        return Error(s.error().code, s.error().message);
    }
    // Always the card's copy: a cached one may predate another process's write, and the
    // write would then bring back what that process removed or drop what it added.
    auto buf = get_tag_buf_from_card(object_tag);
    if (!buf) {
        if (card_reports_absent(buf.error())) return CardContainer{{}, true};
        // Refused, failed or cut short: the container is unknown, and writing the new tags
        // alone would erase what it holds.
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Cannot read the container of {} before writing it: {}", object, buf.error());
        return Error(buf.error().code, buf.error().message);
    }
    try {
        return CardContainer{asn1::DERTLVMap(*buf), false};
    } catch (const Exception&) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "The container of {} does not parse; it is written anew", object);
        return CardContainer{};
    }
}

Ret<asn1::DERTLVMap> PIVCard::update_object_struct(ObjectVariant object, const TagChanges& changes) {
    OG_FUNC(log::MIDDLEWARE, object);
    if (auto s = select_piv_logged(); !s) return s.error();
    auto current = read_container_for_write(object);
    if (!current) return current.error();
    asn1::DERTLVMap container = std::move(current->map);
    for (const auto& [t, value] : changes) {
        if (value.empty())
            container.erase(t);
        else
            container.set(t, value);
    }
    const Bytes encoded = container.encode();
    const Bytes object_tag = tag(object);
    if (auto answer = call_apdu(piv::PUT_DATA(object_tag, encoded)); !answer) return answer.error();
    if (use_piv_cache == UsePIVCache::ENABLED && !is_secret_tag(object_tag) && !holds_secret(object_tag)) {
        const Bytes key = piv_cache_key(object_tag);
        absence_data_cache.erase(key);
        if (cacheable(object_tag)) object_data_cache.set(key, encoded);
        // The stored entry must not bring the older value back at the next refresh.
        persist_cache();
    }
    return container;
}

bool PIVCard::token_uuid_valid() const { return !Token::info().uuid.empty(); }

namespace {

Bytes cache_version(const std::string& uuid) { return uuid_to_bytes(uuid); }
Bytes cache_entry_key(const std::string& uuid) { return cache::make_key(uuid, PIVCard::PIV_CACHE_LABEL); }

} // namespace

Ret<void> PIVCard::load_cache() {
    OG_FUNC(log::MIDDLEWARE);
    std::lock_guard lock(card_mutex);
    object_data_cache = asn1::DERTLVMap();
    absence_data_cache = asn1::DERTLVMap();
    if (use_piv_cache == UsePIVCache::DISABLED) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "PIV cache disabled");
        return {};
    }
    if (!token_uuid_valid()) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Token UUID not valid, skipping cache load");
        return Error::Code::NOT_FOUND;
    }
    const auto uuid = Token::info().uuid;
    const Bytes key = cache_entry_key(uuid);
    auto unusable = [&] {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Cached data not loaded");
        (void)cache::erase(key);
        object_data_cache = asn1::DERTLVMap();
        absence_data_cache = asn1::DERTLVMap();
        return Ret<void>(Error::Code::NOT_FOUND);
    };
    auto entry = cache::get(cache_version(uuid), key);
    if (!entry) return unusable();
    // An entry whose inner maps do not decode is as unusable as one that is missing.
    try {
        if (entry->contains(PIV_CACHE_OBJECT_DATA_TAG)) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Have cached object data");
            object_data_cache = entry->nested_map(PIV_CACHE_OBJECT_DATA_TAG);
            // An entry written before such objects were kept out may still hold them.
            for (const auto& t : object_data_cache.tags())
                if (auto read = asn1::decode_from_tag(t); read && !cacheable(*read)) object_data_cache.erase(t);
        }
        if (entry->contains(PIV_CACHE_ABSENCE_DATA_TAG)) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Have cached absence data");
            absence_data_cache = entry->nested_map(PIV_CACHE_ABSENCE_DATA_TAG);
        }
    } catch (const Exception&) {
        return unusable();
    }
    return {};
}

void PIVCard::persist_cache() {
    OG_FUNC(log::MIDDLEWARE);
    std::lock_guard lock(card_mutex);
    if (use_piv_cache == UsePIVCache::DISABLED) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "PIV cache disabled");
        return;
    }
    if (!token_uuid_valid()) return;
    const auto uuid = Token::info().uuid;
    const Bytes key = cache_entry_key(uuid);
    const Bytes version = cache_version(uuid);
    asn1::DERTLVMap content;
    if (auto stored = cache::get(version, key)) content = std::move(*stored);
    content.set(PIV_CACHE_OBJECT_DATA_TAG, object_data_cache.encode());
    content.set(PIV_CACHE_ABSENCE_DATA_TAG, absence_data_cache.encode());
    if (auto r = cache::replace(version, key, content); !r)
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error saving cache: {}", r.error());
    else
        OG_LOG(log::MIDDLEWARE, L_INFO, "Cache saved");
}

Ret<void> PIVCard::wipe_cache() {
    OG_FUNC(log::MIDDLEWARE);
    std::lock_guard lock(card_mutex);
    absence_data_cache = asn1::DERTLVMap();
    object_data_cache = asn1::DERTLVMap();
    if (token_uuid_valid()) (void)cache::erase_all_subkeys(cache_entry_key(Token::info().uuid));
    return {};
}

Ret<void> PIVCard::_refresh_token() {
    OG_FUNC(log::MIDDLEWARE);
    if (auto r = load_info_from_card(); !r) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Card disappeared during reload: {}", r.error());
        return r.error();
    }
    object_infos.clear();
    load_objects_from_card();
    return {};
}

} // namespace og
