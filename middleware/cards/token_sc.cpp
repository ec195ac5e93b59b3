/*
 * Implements the reader-facing half of a card token. The constructor fills Token::Info from the
 * ATR and GlobalPlatform data. Applet selection goes through select_app, which skips the SELECT
 * while the cached AID is current and the reader's external-access count still equals the snapshot
 * taken by set_currently_selected_app. Other commands go through call_apdu, which turns a card
 * status into an Error. Transactions are delegated to the reader. The diagnostics methods build
 * JSON from info and the reader, and the to_json functions at the end serialize the records.
 */
#include "middleware/cards/token_sc.h"

#include "common/jsonutil.h"
#include "common/logging.h"
#include "common/uuid.h"
#include "middleware/api/cryptoparams.h"
#include "middleware/crypto/x509_min.h"

namespace og {

APDU select_apdu(const Bytes& aid) { return APDU(0x00, 0xA4, 0x04, 0x00, aid, 256); }

SmartCard::SmartCard(std::shared_ptr<SCReader> r, const Token::Info& i) : info(i), reader(std::move(r)) {
    // A reader that reports no ATR leaves info.atr as the caller passed it.
    if (auto atr = reader->atr()) info.atr = *atr;
    auto gp = read_gp_data();
    // The serial number needs the GP data, and the UUID needs the serial number, so each failure
    // stops the chain. The token is still built, with the later fields left as passed in.
    if (!gp) return;
    info.gp_data = *gp;
    auto serial = compute_serial_number(info.atr, *info.gp_data);
    if (!serial) return;
    info.serial_number = *serial;
    // The card UUID: the first 16 bytes of the serial number's SHA-256, as UUID text.
    Bytes digest = crypto::digest(crypto::Hash::SHA_256, *serial);
    info.uuid = parse_uuid(Bytes(digest.begin(), digest.begin() + 16));
}

SmartCard::~SmartCard() { OG_FUNC(log::MIDDLEWARE); }

Token::Info SmartCard::_info() const { return info; }

// A token transaction reaches PC/SC only when a command goes to the card inside it: the many
// operations that the token answers from memory then cost no PC/SC call.
Ret<void> SmartCard::_begin_transaction() {
    auto r = reader->begin_deferred_transaction();
    if (!r) return Error(Error::Code::COMMUNICATION_ERROR, r.error().message);
    return {};
}

Ret<void> SmartCard::_end_transaction() {
    auto r = reader->end_transaction();
    if (!r) return Error(Error::Code::COMMUNICATION_ERROR, r.error().message);
    return {};
}

// Both counts only grow: their sum stands still exactly while neither moves, that is while
// no command went out through this reader and no access from elsewhere was noticed.
uint64_t SmartCard::_card_use_mark() { return reader->exchanges() + reader->external_accesses(); }

Ret<Bytes, SCReader::Error> SmartCard::select_app(const Bytes& aid) {
    OG_FUNC(log::MIDDLEWARE, aid);
    // Asked every time: a command that reached the card elsewhere may have changed the
    // selection, also when another question of this call noticed it first.
    bool elsewhere = reader->externally_accessed();
    elsewhere = elsewhere || reader->external_accesses() != selection_accesses;
    // An empty cache never matches, so after deselect_current_app the next call always sends
    // SELECT.
    if (!elsewhere && !currently_selected_app.empty() && aid == currently_selected_app)
        return Ret<Bytes, SCReader::Error>(select_response);
    auto r = reselect_app(aid);
    return Ret<Bytes, SCReader::Error>(r);
}

bool SmartCard::freshness_suspect(uint64_t& seen) {
    const bool noticed = reader->externally_accessed();
    seen = reader->external_accesses();
    // Before any freshness_read, freshness_accesses is empty and compares unequal to every count,
    // so the answer is true. After freshness_read(5), it is false while the reader still reports 5
    // accesses and has noticed nothing new.
    return noticed || freshness_accesses != seen;
}

Ret<Bytes, SCReader::Error> SmartCard::reselect_app(const Bytes& aid) {
    OG_FUNC(log::MIDDLEWARE, aid);
    auto r = reader->transmit(select_apdu(aid));
    if (!r) return r.error();
    auto& [data, status] = *r;
    // When SELECT fails, neither the cached response nor the current AID is updated.
    if (!status.ok()) return error_from_status(status);
    select_response = data;
    // This also snapshots the external-access count that select_app compares against later.
    set_currently_selected_app(aid);
    return Ret<Bytes, SCReader::Error>(select_response);
}

void SmartCard::set_currently_selected_app(const Bytes& aid) {
    OG_FUNC(log::MIDDLEWARE, aid);
    currently_selected_app = aid;
    selection_accesses = reader->external_accesses();
}

void SmartCard::deselect_current_app() {
    OG_FUNC(log::MIDDLEWARE);
    currently_selected_app.clear();
}

Ret<void> SmartCard::select_app_logged(const Bytes& aid, std::string_view name) {
    if (auto s = select_app(aid); !s) {
        auto text = fmt::format("Can't select the {} applet: {}", name, s.error());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::COMMUNICATION_ERROR, std::move(text));
    }
    return {};
}

Ret<Bytes> SmartCard::call_apdu(const APDU& apdu) {
    auto r = reader->transmit(apdu);
    // Reader errors keep their own code and message. A non-9000 status is mapped by
    // error_from_status, and its code and message are copied over.
    if (!r) return Error(r.error().code, r.error().message);
    auto& [data, status] = *r;
    if (!status.ok()) {
        auto e = error_from_status(status);
        return Error(e.code, e.message);
    }
    return std::move(data);
}

void SmartCard::add_native_mechanism(const AlgorithmInfo& alg) {
    Mechanism m;
    m.algorithm = alg;
    m.params.padding = crypto::Padding::NO_PADDING;
    m.native = true;
    info.mechanisms.insert(m);
    // The native entry is inserted first. Then the software variants that
    // Token::_software_mechanisms derives from it are inserted into the same set.
    for (const auto& sw : Token::_software_mechanisms({m})) info.mechanisms.insert(sw);
}

Ret<void> SmartCard::destroy_contents(Slot::Contents& contents) {
    auto destroy = [](auto& member) -> Ret<void> {
        if (!member) return {};
        auto r = member->destroy();
        // NOT_FOUND counts as already destroyed. Any other failure returns at once, so the members
        // after it are not attempted.
        if (!r && r.code() != Error::Code::NOT_FOUND) return r.error();
        return {};
    };
    if (auto r = destroy(contents.private_key); !r) return r;
    if (auto r = destroy(contents.public_key); !r) return r;
    return destroy(contents.certificate);
}

Ret<std::pair<Bytes, AlgorithmInfo>> SmartCard::certificate_key(const Bytes& der) {
    try {
        const crypto::X509Certificate x509(der);
        return std::pair<Bytes, AlgorithmInfo>{x509.subject_public_key_info(), AlgorithmInfo::from_x509_cert(x509)};
    } catch (const std::exception&) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing certificate");
        return Error(Error::Code::INVALID_DATA, "");
    }
}

bool SmartCard::contactless() {
    OG_FUNC(log::MIDDLEWARE);
    auto r = reader->contactless();
    // A reader that cannot answer the question counts as contact-based.
    bool result = r && *r;
    log_return_value(result);
    return result;
}

nlohmann::json SmartCard::_diagnostics() {
    OG_FUNC(log::MIDDLEWARE);
    nlohmann::json j;
    j["class"] = std::string(_class_name());
    j["info"] = Token::info();
    j["reader"] = reader->name();
    j["reader_contactless"] = contactless();
    // "model" would come from the card database, which knows no ATR.
    if (auto atr = reader->atr()) j["atr"] = *atr;
    // Only a fixed marker is logged as the return value, not the JSON itself.
    log::record_return_value(std::source_location::current(), "Ret(v=<unformattable>{})");
    return j;
}

std::string SmartCard::diagnostics() {
    OG_FUNC(log::MIDDLEWARE);
    // The output is compact, with no indentation. Invalid UTF-8 in any string is replaced instead
    // of making dump throw.
    std::string text = _diagnostics().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    log_return_value(text);
    return text;
}

void to_json(nlohmann::json& j, const Token::Info::GPData& gp) {
    j = nlohmann::json::object();
    // A fixed type name keeps the document independent of compiler type names, as _class_name does
    // for the card class.
    j["typeid"] = "struct og::Token::Info::GPData";
    j["CARD_DATA"] = optional_json(gp.CARD_DATA);
    j["IIN"] = optional_json(gp.IIN);
    j["CIN"] = optional_json(gp.CIN);
    j["CPLC_DATA"] = optional_json(gp.CPLC_DATA);
    j["OBERTHUR_CPUID"] = optional_json(gp.OBERTHUR_CPUID);
    j["MCDID"] = optional_json(gp.MCDID);
    j["YUBICO_DEVICE_INFO"] = optional_json(gp.YUBICO_DEVICE_INFO);
    j["SAFENET_STATUS"] = optional_json(gp.SAFENET_STATUS);
}

void to_json(nlohmann::json& j, const Token::Info& info) {
    j = nlohmann::json::object();
    j["typeid"] = "struct og::Token::Info";
    j["label"] = info.label;
    j["uuid"] = info.uuid;
    j["serial_number"] = optional_json(info.serial_number);
    nlohmann::json mechs = nlohmann::json::array();
    for (const auto& m : info.mechanisms) mechs.push_back(m);
    j["mechanisms"] = std::move(mechs);
    j["lifeCycle"] = std::string(enum_name(info.lifeCycle));
    j["cache_freshness"] = info.cache_freshness;
    j["gp_data"] = optional_json(info.gp_data);
}

} // namespace og
