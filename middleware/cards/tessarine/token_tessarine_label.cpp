// The token label given at initialisation. The card has no place for it, so this host keeps
// it beside the card-data cache, under the UUID of the card's CHUID: a card initialised
// again (here or elsewhere) gets a new CHUID, hence a new UUID, and no longer meets the
// label kept for its previous life.

#include "middleware/cards/tessarine/token_tessarine.h"

#include "common/logging.h"
#include "config/cache_registry.h"

namespace og {

namespace {

// "TOKENLABEL": with the card UUID, the key of the kept label. It is no prefix of the
// family's cache key, so wiping the card-data caches leaves the label in place.
const Bytes LABEL_CACHE_SUFFIX{0x54, 0x4F, 0x4B, 0x45, 0x4E, 0x4C, 0x41, 0x42, 0x45, 0x4C};
const Bytes LABEL_TAG{0x50};

std::optional<Bytes> label_key(const std::string& uuid) {
    if (uuid.empty()) return std::nullopt;
    try {
        return cache::make_key(uuid, LABEL_CACHE_SUFFIX);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

void TessarineCard::keep_given_label() {
    std::lock_guard lock(card_mutex);
    if (!initialised_label || info.lifeCycle == LifeCycle::MANUFACTURING) return;
    const auto key = label_key(info.uuid);
    if (!key) return;
    asn1::DERTLVMap entry;
    entry.set(LABEL_TAG, Bytes(initialised_label->begin(), initialised_label->end()));
    if (auto r = cache::replace(Bytes{}, *key, entry); !r)
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Token label not kept, other processes show the card's own label: {}",
               r.error());
}

void TessarineCard::forget_given_label() {
    std::lock_guard lock(card_mutex);
    initialised_label.reset();
    if (const auto key = label_key(info.uuid)) (void)cache::erase(*key);
}

void TessarineCard::show_given_label() {
    std::lock_guard lock(card_mutex);
    if (initialised_label) {
        info.label = *initialised_label;
        return;
    }
    if (info.lifeCycle == LifeCycle::MANUFACTURING) return;
    const auto key = label_key(info.uuid);
    if (!key) return;
    auto entry = cache::get(Bytes{}, *key);
    if (!entry) return;
    if (const auto kept = entry->get(LABEL_TAG)) info.label.assign(kept->begin(), kept->end());
}

} // namespace og
