// T52Card card-answer caches: one persistent entry per card, versioned by the freshness
// value that the card keeps in its card-data applet.

#include "common/logging.h"
#include "common/stringutil.h"
#include "config/cache_registry.h"
#include "middleware/cards/t52/token_t52.h"

namespace og {

namespace {

constexpr uint64_t FRESHNESS_READ_TAGS = 100;
constexpr uint64_t FRESHNESS_UPDATE_TAGS = 511;
constexpr uint64_t FRESHNESS_VALUES = 2047;
// A card whose T-buffer is smaller than the size asked answers short; smaller sizes are
// tried down to this one.
constexpr uint64_t SMALLEST_TAGS_TRY = 32;

// The freshness container's buffer sizes as discovery recorded them, else the given defaults.
std::pair<uint64_t, uint64_t> freshness_sizes(const T52Card& card, uint64_t tags) {
    const auto& infos = card.object_infos;
    if (auto it = infos.find(card.object_from_id(T52Card::Object::CACHE_FRESHNESS_CONTAINER)); it != infos.end())
        return {it->second.tags_size, it->second.values_size};
    return {tags, FRESHNESS_VALUES};
}

} // namespace

Ret<void> T52Card::load_cache() {
    OG_FUNC(log::MIDDLEWARE);
    aca_data_cache = asn1::DERTLVMap();
    applet_data_cache = asn1::DERTLVMap();
    const auto i = Token::info();
    if (i.uuid.empty()) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Token UUID not valid, skipping cache load");
        return Error::Code::NOT_FOUND;
    }
    const Bytes key = cache::make_key(i.uuid, CACHE_SUFFIX);
    auto unusable = [&] {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Cached data not loaded");
        (void)cache::erase(key);
        aca_data_cache = asn1::DERTLVMap();
        applet_data_cache = asn1::DERTLVMap();
        return Ret<void>(Error::Code::NOT_FOUND);
    };
    auto entry = cache::get(i.cache_freshness, key);
    if (!entry) return unusable();
    try {
        if (entry->contains(CACHED_ACA_DATA_TAG)) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Have cached ACA data");
            aca_data_cache = entry->nested_map(CACHED_ACA_DATA_TAG);
        }
        if (entry->contains(CACHED_GCPKI_DATA_TAG)) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Have cached GC/PKI data");
            applet_data_cache = entry->nested_map(CACHED_GCPKI_DATA_TAG);
        }
    } catch (const std::exception&) {
        return unusable();
    }
    return {};
}

void T52Card::persist_cache() {
    OG_FUNC(log::MIDDLEWARE);
    const auto i = Token::info();
    if (i.uuid.empty()) return;
    const Bytes key = cache::make_key(i.uuid, CACHE_SUFFIX);
    asn1::DERTLVMap content;
    if (auto stored = cache::get(i.cache_freshness, key)) content = std::move(*stored);
    content.set(CACHED_GCPKI_DATA_TAG, applet_data_cache.encode());
    content.set(CACHED_ACA_DATA_TAG, aca_data_cache.encode());
    if (auto r = cache::replace(i.cache_freshness, key, content); !r)
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error saving cache: {}", r.error());
    else
        OG_LOG(log::MIDDLEWARE, L_INFO, "Cache saved");
}

Ret<void> T52Card::wipe_cache() {
    OG_FUNC(log::MIDDLEWARE);
    (void)Token::wipe_cache();
    aca_data_cache = asn1::DERTLVMap();
    applet_data_cache = asn1::DERTLVMap();
    applet_map.clear();
    object_infos.clear();
    piv_ep_mapping.clear();
    pki_slot_counter = 0;
    const auto i = Token::info();
    if (!i.uuid.empty()) (void)cache::erase(cache::make_key(i.uuid, CACHE_SUFFIX));
    return {};
}

Ret<Bytes> T52Card::_cache_freshness() {
    OG_FUNC(log::MIDDLEWARE);
    uint64_t seen = 0;
    const bool accessed = freshness_suspect(seen);
    const auto known = Token::info().cache_freshness;
    if (!accessed && !known.empty()) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Reader not externally accessed, skipping cache freshness re-read");
        return known;
    }
    // Another program may have changed the card: the container is read from the card,
    // never from the applet data cache.
    auto [tags, values] = freshness_sizes(*this, FRESHNESS_READ_TAGS);
    for (;;) {
        auto s = read_object_structures(CARD_DATA_APPLET_AID, CACHE_FRESHNESS_OID, tags, values, true);
        if (!s) {
            if (s.error().code == Error::Code::INVALID_DATA && tags > SMALLEST_TAGS_TRY) {
                tags /= 2;
                continue;
            }
            return s.error();
        }
        freshness_read(seen);
        if (auto v = s->get(FRESHNESS_TAG)) return *v;
        return Error::Code::NOT_AVAILABLE;
    }
}

Ret<void> T52Card::_update_cache_freshness() {
    OG_FUNC(log::MIDDLEWARE);
    const auto [tags, values] = freshness_sizes(*this, FRESHNESS_UPDATE_TAGS);
    std::optional<asn1::DERTLVMap> old;
    if (auto s = read_object_structures(CARD_DATA_APPLET_AID, CACHE_FRESHNESS_OID, tags, values, true))
        old = *s;
    asn1::DERTLVMap next = old.value_or(asn1::DERTLVMap());
    const Bytes fresh = random_device_bytes(8);
    next.update(asn1::TagValueMap{{FRESHNESS_TAG, fresh}});
    if (auto w = write_object_structures(CARD_DATA_APPLET_AID, CACHE_FRESHNESS_OID, next, old); !w) return w;
    set_last_known_cache_freshness(fresh);
    // The card holds what was just written: a later check has nothing to re-read until
    // the card is used elsewhere.
    freshness_read(reader->external_accesses());
    return {};
}

Ret<void> T52Card::_refresh_token() {
    OG_FUNC(log::MIDDLEWARE);
    load_objects_from_card();
    return {};
}

} // namespace og
