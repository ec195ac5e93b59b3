// T52Card: detection, construction and the applet registry of the card's ACA.

#include "middleware/cards/t52/token_t52.h"

#include <exception>

#include "common/logging.h"
#include "middleware/cards/t52/token_piv_v27.h"

namespace og {

namespace {

// The Info every T52Card starts from: a fixed label and a PERSONALIZED life cycle, which the
// constructor's detect_lifecycle may later change.
Token::Info t52_info() {
    Token::Info i;
    i.label = "Tessarine v2.7 Card";
    i.lifeCycle = LifeCycle::PERSONALIZED;
    return i;
}

} // namespace

// Entries appear in the map's unordered iteration order, so two equal maps may print differently;
// an empty map gives "".
std::string applet_list_text(const T52Card::AppletMap& m) {
    std::string out;
    for (const auto& [aid, id] : m) {
        if (!out.empty()) out += ",";
        out += fmt::format("'{}':'{}'", aid, unsigned(id));
    }
    return out;
}

// Detection sends three commands in order: SELECT ACA, ACA GET PROPERTIES, then SELECT PIV. Any
// transport error or non-OK status word gives nullptr.
std::shared_ptr<SmartCard> T52Card::create(std::shared_ptr<SCReader> reader) {
    OG_FUNC(log::MIDDLEWARE, *reader);
    auto selected = reader->transmit(select_apdu(ACA_AID));
    if (!selected) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Error selecting ACA: {}", static_cast<const Error&>(selected.error()));
        return nullptr;
    }
    if (!selected->second.ok()) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Error selecting ACA: {}", selected->second);
        return nullptr;
    }
    auto answer = reader->transmit(v27::ACA_GET_PROPERTIES());
    if (!answer || !answer->second.ok()) return nullptr;
    try {
        auto props = v27::parse_aca_properties(answer->first);
        if (!props || !props->version) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Cannot parse 2.7 ACA properties");
            return nullptr;
        }
        const Bytes& version = *props->version;
        // Byte 3 is read further down, so at least four bytes are required. The first three must
        // match exactly; for example 10 02 07 00 passes, while 10 02 06 00 is rejected.
        if (version.size() < 4 || version[0] != 0x10 || version[1] != 0x02 || version[2] != 0x07) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Unknown applet: {}", version);
            return nullptr;
        }
        // The PIV probe runs for every recognised card, before the managed check needs its answer.
        const bool piv = has_piv(reader);
        OG_LOG(log::MIDDLEWARE, L_INFO, "Found Orvane Applet 2.7: {}", version);
        // All three conditions must hold: PIV answered, version byte 3 is zero, and the properties
        // say managed. A missing managed flag counts as false.
        if (piv && version[3] == 0x00 && props->managed.value_or(false)) {
            // The PIV-managed card is a card class of its own; it is never driven as a
            // plain 2.7-generation card, not even when that class declines it.
            OG_LOG(log::MIDDLEWARE, L_INFO, "Is a managed PIV 2.7 card");
            // The other class's answer is returned as it is, including nullptr.
            return DADI27Rude::create(reader);
        }
        // The raw properties answer goes along so the first role discovery does not send GET
        // PROPERTIES again.
        return std::make_shared<T52Card>(reader, answer->first);
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing response: {}", e.what());
        return nullptr;
    }
}

bool T52Card::has_piv(std::shared_ptr<SCReader> reader) {
    OG_FUNC(log::MIDDLEWARE, *reader);
    auto r = reader->transmit(select_apdu(PIV_AID));
    if (!r || !r->second.ok()) return false;
    OG_LOG(log::MIDDLEWARE, L_INFO, "PIV applet found");
    return true;
}

// The detection answer is kept only when non-empty. An empty one leaves detected_aca_properties
// unset, so discovery asks the card.
T52Card::T52Card(std::shared_ptr<SCReader> r, const Bytes& aca_properties) : SmartCard(std::move(r), t52_info()) {
    OG_FUNC(log::MIDDLEWARE, *reader);
    // Without the detection's answer the first role discovery asks the card.
    if (!aca_properties.empty()) detected_aca_properties = aca_properties;
    if (!info.serial_number) throw CardNotDetected();
    // What the card class does, whatever keys a card holds: RSA-2048 signing, decryption
    // and generation.
    add_native_mechanism(AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0});
    // If the freshness read fails, the last known freshness stays unset.
    if (auto fresh = _cache_freshness()) set_last_known_cache_freshness(*fresh);
    lifecycle_detected_at_construction = static_cast<bool>(detect_lifecycle());
    // After this SELECT the PIV applet stays selected, so later ACA work must select the ACA
    // again, as get_applet_list does on a cache miss.
    if (select_piv()) {
        has_piv_ep_applet = true;
        OG_LOG(log::MIDDLEWARE, L_INFO, "PIV EP Wrapper Applet found");
    }
}

T52Card::~T52Card() { OG_FUNC(log::MIDDLEWARE); }

// A contactless flag learned from the card overrides the reader's answer.
bool T52Card::contactless() { return known_contactless ? *known_contactless : SmartCard::contactless(); }

Ret<Bytes, SCReader::Error> T52Card::select_aca() { return select_app(ACA_AID); }
Ret<Bytes, SCReader::Error> T52Card::select_piv() { return select_app(PIV_AID); }

Ret<void> T52Card::select_aca_logged() { return select_app_logged(ACA_AID, "ACA"); }

// The answer is read from the ACA cache or the card; a card answer is cached before parsing. Each
// record is: short id, one skipped byte, AID length n, then n AID bytes. For a duplicate AID,
// emplace keeps the first id. The result is returned without being stored in applet_map.
Ret<T52Card::AppletMap> T52Card::get_applet_list() {
    OG_FUNC(log::MIDDLEWARE);
    Bytes answer;
    if (auto cached = aca_data_cache.get(APPLET_LIST_TAG)) {
        answer = *cached;
    } else {
        if (auto s = select_aca_logged(); !s) return s.error();
        auto r = call_apdu(v27::ACA_GET_APPLET_LIST());
        if (!r) return r.error();
        answer = *r;
        aca_data_cache.set(APPLET_LIST_TAG, answer);
    }
    AppletMap out;
    size_t offset = 0;
    // offset never passes size, because end is checked first, so the subtraction cannot wrap. A
    // tail shorter than 4 bytes is ignored. For example, 05 00 02 A0 01 gives id 5 with AID A0 01,
    // and offset becomes 5.
    while (answer.size() - offset >= 4) {
        const uint8_t id = answer[offset];
        const size_t n = answer[offset + 2];
        const size_t end = offset + 3 + n;
        // A truncated record stops parsing; the records already read are still returned.
        if (end > answer.size()) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "AID length overflows the buffer (need {}, have {})", n,
                   answer.size() - offset - 3);
            break;
        }
        Bytes aid(answer.begin() + offset + 3, answer.begin() + end);
        out.emplace(aid, id);
        OG_LOG(log::MIDDLEWARE, L_INFO, "Found applet {}, id {}", aid, unsigned(id));
        offset = end;
    }
    return out;
}

// The ACA id is answered without a lookup. Other ids are searched linearly in applet_map, and if
// two AIDs share an id, either may be returned.
Ret<Bytes> T52Card::get_applet_aid(uint8_t applet_short_id) {
    OG_FUNC(log::MIDDLEWARE, applet_short_id);
    if (applet_short_id == ACA_APPLET_ID) return ACA_AID;
    for (const auto& [aid, id] : applet_map)
        if (id == applet_short_id) return aid;
    OG_LOG(log::MIDDLEWARE, L_ERROR, "Applet with ID {} not found", applet_short_id);
    return Error::Code::NOT_FOUND;
}

// The cache key is the AID encoded as a tag, whose nested map holds the properties under the
// PROPERTIES_KEY tag.
std::optional<Bytes> T52Card::cached_applet_properties(const Bytes& aid) const {
    const Bytes applet_key = asn1::encode_to_tag(aid);
    if (!applet_data_cache.contains(applet_key)) return std::nullopt;
    std::optional<Bytes> answer;
    try {
        answer = applet_data_cache.nested_map(applet_key).get(asn1::encode_to_tag(PROPERTIES_KEY));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // An empty cached answer also counts as a miss, so the caller asks the card again.
    if (answer && answer->empty()) return std::nullopt;
    return answer;
}

// Builds a new map holding only the properties and stores it, encoded, as the applet's whole
// entry.
void T52Card::cache_applet_properties(const Bytes& aid, const Bytes& answer) {
    asn1::DERTLVMap entry;
    entry.set(asn1::encode_to_tag(PROPERTIES_KEY), answer);
    applet_data_cache.set(asn1::encode_to_tag(aid), entry.encode());
}

// Cache first. On a miss it selects the applet, sends GET PROPERTIES and caches the raw answer
// before parsing, so a parse error leaves the answer cached.
Ret<v27::GCPKIProperties> T52Card::get_applet_properties(const Bytes& applet_id) {
    OG_FUNC(log::MIDDLEWARE, applet_id);
    std::optional<Bytes> answer = cached_applet_properties(applet_id);
    if (!answer) {
        auto sel = select_app(applet_id);
        if (!sel) return Error(sel.error().code, sel.error().message);
        auto r = call_apdu(v27::GC_GET_PROPERTIES());
        if (!r) return r.error();
        answer = *r;
        cache_applet_properties(applet_id, *answer);
    }
    return v27::parse_gcpki_properties(applet_id, *answer);
}

} // namespace og
