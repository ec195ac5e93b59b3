// PIVCard construction, the card information, the lock of the card object and the
// transactions that take it.

#include "middleware/cards/piv/token_piv.h"

#include <unordered_map>

#include "common/logging.h"

namespace og {

namespace {

Token::Info initial_info() {
    Token::Info info;
    info.label = "Generic PIV Card";
    info.lifeCycle = LifeCycle::PERSONALIZED;
    for (auto [alg, size] : {std::pair{crypto::Alg::RSA_1024, uint64_t{128}}, std::pair{crypto::Alg::RSA_2048, uint64_t{256}}}) {
        Mechanism m;
        m.algorithm = AlgorithmInfo{alg, size, USAGE_ANY, 0};
        m.params.padding = crypto::Padding::NO_PADDING;
        m.native = true;
        info.mechanisms.insert(m);
    }
    return info;
}

} // namespace

PIVCard::PIVCard(std::shared_ptr<SCReader> r, UsePIVCache use) : SmartCard(std::move(r), initial_info()), use_piv_cache(use) {
    OG_FUNC(log::MIDDLEWARE, *reader);
    if (!load_info_from_card_impl()) throw CardNotDetected();
}

PIVCard::~PIVCard() { OG_FUNC(log::MIDDLEWARE); }

Token::Info PIVCard::_info() const {
    std::lock_guard lock(card_mutex);
    return SmartCard::_info();
}

// The member lock follows the reader transaction: taken once the reader is ours, released
// before the reader is given back, so no thread ever waits for the reader holding it. A
// level whose reader transaction did not begin holds no lock; the token model may still
// end it, so each thread counts the levels it locked and releases only those.
namespace {
thread_local std::unordered_map<const PIVCard*, int> locked_levels;
} // namespace

Ret<void> PIVCard::_begin_transaction() {
    auto r = SmartCard::_begin_transaction();
    if (!r) return r;
    card_mutex.lock();
    ++locked_levels[this];
    return {};
}

Ret<void> PIVCard::_end_transaction() {
    if (auto it = locked_levels.find(this); it != locked_levels.end()) {
        if (--it->second == 0) locked_levels.erase(it);
        card_mutex.unlock();
    }
    return SmartCard::_end_transaction();
}

Ret<void> PIVCard::load_info_from_card() { return load_info_from_card_impl(); }

Ret<void> PIVCard::load_info_from_card_impl() {
    OG_FUNC(log::MIDDLEWARE);
    if (auto s = select_piv_logged(); !s) return s.error();
    if (auto props = piv::parse_app_properties(select_response)) app_properties = std::move(*props);
    if (app_properties.label) info.label.assign(app_properties.label->begin(), app_properties.label->end());
    for (const auto& m : Token::_software_mechanisms(info.mechanisms)) info.mechanisms.insert(m);

    auto ccc = get_tag_buf_from_card(piv::object_tag(piv::Object::CCC));
    if (ccc) {
        known_contactless = false;
    } else if (ecard_status(ccc.error().status) == ECardStatus::ERROR_ACCESS_SECDOM) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Cannot read CCC, assuming contactless");
        known_contactless = true;
    }

    info_load_reads = asn1::DERTLVMap();
    if (auto buf = get_object_buf(piv::Object::DISCOVERY)) {
        info_load_reads.set(piv::object_tag(piv::Object::DISCOVERY), *buf);
        if (auto d = piv::parse_discovery_object(*buf)) discovery = std::move(*d);
    }

    auto buf = get_object_buf(piv::Object::CHUID);
    chuid_answer = buf;
    if (buf) info_load_reads.set(piv::object_tag(piv::Object::CHUID), *buf);
    if (!buf) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error reading CHUID object from card: {}", buf.error());
    } else if (auto parsed = piv::DataModel::CHUID::parse(*buf); !parsed) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing CHUID object on card: {}", parsed.error());
    } else {
        chuid = std::move(*parsed);
    }

    // A serial number always wins over the CHUID.
    if (!info.serial_number && chuid) info.uuid = chuid->guid;
    OG_LOG(log::MIDDLEWARE, L_INFO, "Card UUID: {}", info.uuid);
    return {};
}

bool PIVCard::contactless() {
    {
        std::lock_guard lock(card_mutex);
        if (known_contactless) return *known_contactless;
    }
    return SmartCard::contactless();
}

} // namespace og
