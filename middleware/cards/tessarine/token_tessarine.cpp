// TessarineCard: detection by the access-control applet, construction, the applet's
// selection and the hooks whose family bodies are answers of "not on this card".

#include "middleware/cards/tessarine/token_tessarine.h"

#include <utility>

#include "common/logging.h"
#include "config/cache_registry.h"
#include "middleware/cards/tessarine/token_t4100.h"
#include "middleware/cards/tessarine/token_t6200.h"

namespace og {

namespace {

// The applet version under 6F / A5 / 01 of the ACA's SELECT answer; throws on a missing
// template or tag.
Bytes applet_version(const Bytes& answer) {
    const asn1::DERTLVMap top(answer);
    return top.nested_map(Bytes{0x6F}).nested_map(Bytes{0xA5}).at(Bytes{0x01});
}

} // namespace

// Selects the access-control applet through the reader and picks the card class from the first two
// bytes of the applet version. 10 04 gives a T6200Card and 10 03 gives a T4100Card. Any other
// version, a failed transmit, a bad status or an unparseable answer returns nullptr.
std::shared_ptr<TessarineCard> TessarineCard::create(std::shared_ptr<SCReader> reader) {
    OG_FUNC(log::MIDDLEWARE);
    auto answer = reader->transmit(select_apdu(tessarine::ACA_AID));
    if (!answer) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Error selecting ACA: {}", answer.error());
        return nullptr;
    }
    const auto& [data, status] = *answer;
    if (!status.ok()) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Error selecting ACA: {}", status);
        return nullptr;
    }
    try {
        const Bytes version = applet_version(data);
        // Only the first two bytes are compared. For example, version 10 04 02 still yields a
        // T6200Card, while a version shorter than two bytes falls through to "Unknown applet".
        if (version.size() >= 2 && version[0] == 0x10 && version[1] == 0x04) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Found Orvane Applet V4: {}", version);
            return std::make_shared<T6200Card>(reader);
        }
        if (version.size() >= 2 && version[0] == 0x10 && version[1] == 0x03) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Found Orvane Applet V3: {}", version);
            return std::make_shared<T4100Card>(reader);
        }
        OG_LOG(log::MIDDLEWARE, L_INFO, "Unknown applet: {}", version);
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing response: {}", e.what());
    }
    return nullptr;
}

TessarineCard::TessarineCard(std::shared_ptr<SCReader> r) : PIVCard(std::move(r), UsePIVCache::DISABLED) {
    OG_FUNC(log::MIDDLEWARE);
    // The family offers no RSA-1024 operation.
    std::erase_if(info.mechanisms, [](const Mechanism& m) { return m.algorithm.alg == crypto::Alg::RSA_1024; });
}

TessarineCard::~TessarineCard() { OG_FUNC(log::MIDDLEWARE); }

// Registers each (algorithm, size) pair as a native mechanism with usage ANY.
void TessarineCard::add_native_mechanisms(std::initializer_list<std::pair<crypto::Alg, uint64_t>> natives) {
    for (const auto& [alg, size] : natives) add_native_mechanism(AlgorithmInfo{alg, size, USAGE_ANY, 0});
}

Ret<Bytes, SCReader::Error> TessarineCard::select_aca() {
    OG_FUNC(log::MIDDLEWARE);
    return select_app(tessarine::ACA_AID);
}

Ret<Bytes, SCReader::Error> TessarineCard::reselect_aca() {
    OG_FUNC(log::MIDDLEWARE);
    return reselect_app(tessarine::ACA_AID);
}

Ret<void> TessarineCard::select_aca_logged() {
    if (auto s = select_aca(); !s) {
        auto text = fmt::format("Can't select the ACA applet: {}", s.error());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::COMMUNICATION_ERROR, std::move(text));
    }
    return {};
}

// Selects the ACA before every command, so the command never reaches whichever applet was selected
// last.
Ret<Bytes> TessarineCard::aca_exchange(const APDU& command) {
    if (auto s = select_aca_logged(); !s) return s.error();
    return call_apdu(command);
}

Ret<AuthData> TessarineCard::FACTORY_PIN() { return Error(Error::Code::UNSUPPORTED, ""); }

Ret<Bytes, Role::ValidationError> TessarineCard::encode_pin(const Bytes& pin) const {
    // An empty PIN is refused as a validation error before any APDU is sent; any other PIN passes
    // unchanged.
    if (pin.empty()) return Role::ValidationError("An empty PIN is not sent to the card");
    return pin;
}

Ret<void> TessarineCard::should_select_aca(piv::Object) { return Error(Error::Code::UNSUPPORTED, ""); }

Ret<uint8_t> TessarineCard::get_role_id(piv::Object piv_changing_role) {
    OG_FUNC(log::MIDDLEWARE, piv_changing_role);
    return Error(Error::Code::UNSUPPORTED, "");
}

void TessarineCard::detect_lifecycle() {
    OG_LOG(log::MIDDLEWARE, L_ERROR, "Lifecycle detection on TessarineCard class is unsupported");
}

// Sends the ACA VERIFY status query. The result is true when the status equals 6A88, false for any
// other status, and nullopt when the transmit fails.
std::optional<bool> TessarineCard::aca_pin_not_initialised() {
    // The previous count is dropped first, so a failed or non-counting answer leaves no stale
    // count behind.
    loaded_pin_tries.reset();
    auto status = reader->transmit(tessarine::ACA_VERIFY_STATUS());
    if (!status) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to transmit VERIFY APDU, life cycle set to PERSONALIZED: {}",
               status.error());
        return std::nullopt;
    }
    // A 63Cx status carries the remaining tries in its low nibble: 63C3 stores 3. The count is
    // tagged with the reader's transaction count so _retry_counter can tell whether it belongs to
    // the current transaction.
    if (status->second.sw1() == 0x63 && (status->second.sw2() & 0xF0) == 0xC0)
        loaded_pin_tries = LoadedPinTries{status->second.sw2() & 0x0F, reader->transactions_begun()};
    return ecard_status(status->second) == static_cast<ECardStatus>(0x6A88);
}

// Hands out the stored CHUID answer once. The member is left empty, so a second call returns
// nullopt.
std::optional<Ret<Bytes, SCReader::Error>> TessarineCard::take_loaded_chuid() {
    return std::exchange(chuid_answer, std::nullopt);
}

// Uses the preloaded CHUID answer when given and reads CHUID otherwise. A present object with an
// uninitialised PIN gives PRE_PERSONALIZED, and a missing one gives MANUFACTURING. Every other
// outcome leaves lifeCycle unchanged.
void TessarineCard::lifecycle_from_chuid(bool pin_not_initialised, bool empty_chuid_is_missing,
                                         std::optional<Ret<Bytes, SCReader::Error>> loaded) {
    auto chuid = loaded ? std::move(*loaded) : get_object_buf(piv::Object::CHUID);
    // A successful read counts as missing only when it is empty and the caller asked for that. A
    // failed read counts as missing only when its code is NOT_FOUND.
    const bool missing = chuid ? empty_chuid_is_missing && chuid->empty() : chuid.error().code == Error::Code::NOT_FOUND;
    if (chuid && !missing) {
        if (pin_not_initialised) info.lifeCycle = LifeCycle::PRE_PERSONALIZED;
    } else if (missing) {
        if (pin_not_initialised) {
            OG_LOG(log::MIDDLEWARE, L_INFO,
                   "CHUID object not found and PIN is not initialized, life cycle set to MANUFACTURING.");
            info.lifeCycle = LifeCycle::MANUFACTURING;
        } else {
            OG_LOG(log::MIDDLEWARE, L_ERROR,
                   "CHUID object not found even though PIN is initialized, life cycle set to PERSONALIZED");
        }
    } else {
        OG_LOG(log::MIDDLEWARE, L_ERROR,
               "Unexpected error reading CHUID object from card, setting life cycle to PERSONALIZED: {}", chuid.error());
    }
}

// Copies the tags read during the info load into the persistent cache, skipping tags already
// cached or not cacheable. The exchange empties the source map, so a second call adds nothing.
void TessarineCard::seed_from_info_load() {
    const asn1::DERTLVMap reads = std::exchange(info_load_reads, asn1::DERTLVMap());
    for (const auto& t : reads.tags()) {
        if (persistent_cache.contains(t) || !cacheable(t)) continue;
        try {
            persistent_cache.set(t, asn1::DERTLVMap(reads.at(t)).encode());
        } catch (const std::exception&) {
            // Content that is no tag map is read again by the object load, which reports it.
        }
    }
}

// An object counts as listed only while the discovery cache is active and holds its tag. An object
// with no tag is never listed.
bool TessarineCard::listed_by_card(const ObjectVariant& object) const {
    if (!discovery_cache_active) return false;
    const auto t = find_tag(object);
    return t && discovery_cache.count(*t) != 0;
}

Ret<int> TessarineCard::_retry_counter(const Role& role) {
    OG_FUNC(log::MIDDLEWARE, role);
    // A key reference has no PIN counter: VERIFY status on it only ever answers 6A88.
    if (key_reference(role) == piv::PIV_KEY_REFERENCES.at(piv::Object::ADMINISTRATION_KEY)) return Error::Code::UNSUPPORTED;
    // The count a load read answers the flag question of the same call only: a later call
    // (after a failed initialisation, say) asks the card.
    if (_is_default(role) && loaded_pin_tries) {
        // The loaded count is consumed whether or not it matches, so it answers at most once.
        const auto loaded = *std::exchange(loaded_pin_tries, std::nullopt);
        // The count is used only within the same reader transaction; otherwise the card is asked
        // through the base class.
        if (loaded.transaction == reader->transactions_begun()) return loaded.tries;
    }
    return PIVCard::_retry_counter(role);
}

// The cache is wiped first so the base load reads from the card. Freshness is recorded and the
// lifecycle detected only after the base load succeeds.
Ret<void> TessarineCard::load_info_from_card() {
    OG_FUNC(log::MIDDLEWARE);
    (void)PIVCard::wipe_cache();
    if (!PIVCard::load_info_from_card()) return {};
    if (auto freshness = _cache_freshness()) set_last_known_cache_freshness(*freshness);
    detect_lifecycle();
    return {};
}

// The family cache key is derived from the card UUID and FAMILY_CACHE_LABEL. An empty UUID or a
// failed key derivation gives nullopt.
std::optional<Bytes> TessarineCard::family_cache_key() const {
    const auto uuid = Token::info().uuid;
    if (uuid.empty()) return std::nullopt;
    try {
        return cache::make_key(uuid, FAMILY_CACHE_LABEL);
    } catch (const std::exception&) {
        // A card UUID that is no UUID has no cache entry.
        return std::nullopt;
    }
}

// Replaces this card's cached entry under the given version. Without a cache key nothing is saved,
// and a failed write is only logged.
void TessarineCard::save_family_entry(const Bytes& version, const asn1::DERTLVMap& entry) const {
    const auto key = family_cache_key();
    if (!key) return;
    if (auto r = cache::replace(version, *key, entry); !r)
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error saving cache: {}", r.error());
    else
        OG_LOG(log::MIDDLEWARE, L_INFO, "Cache saved");
}

// Skips the write when the entry's encoding equals the bytes already stored.
void TessarineCard::save_family_entry(const Bytes& version, const asn1::DERTLVMap& entry, const Bytes& stored) const {
    if (entry.encode() == stored) return;
    save_family_entry(version, entry);
}

Ret<Bytes> TessarineCard::load_ca_certificates_object() { return Error(Error::Code::UNSUPPORTED, ""); }

// Compares the tag against the PUK object's tag; a lookup that throws counts as no match.
bool TessarineCard::is_puk_tag(const Bytes& t) const {
    try {
        return t == tag(object_from_id(static_cast<int>(piv::Object::UNBLOCKING_PIN)));
    } catch (const std::exception&) {
        return false;
    }
}

// Under the card mutex, clears the base PIV cache, the persistent cache, the info-load reads, the
// stored lifecycle answer, the discovery cache and the family cache subkeys. Errors from the base
// wipe and the erase are discarded, so the call always returns success.
Ret<void> TessarineCard::wipe_cache() {
    OG_FUNC(log::MIDDLEWARE);
    std::lock_guard lock(card_mutex);
    (void)PIVCard::wipe_cache();
    persistent_cache = asn1::DERTLVMap();
    // What the last information load read is cached data too: the next load asks again.
    info_load_reads = asn1::DERTLVMap();
    lifecycle_aca_answer.reset();
    discovery_cache_active = false;
    discovery_cache.clear();
    if (const auto key = family_cache_key()) (void)cache::erase_all_subkeys(*key);
    return {};
}

} // namespace og
