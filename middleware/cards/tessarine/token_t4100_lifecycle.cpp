// T4100 life cycle and medium, the cache-freshness value other processes watch, object
// removal and the card's diagnostics.

#include "middleware/cards/tessarine/token_t4100.h"

#include "common/logging.h"
#include "common/stringutil.h"

namespace og {

namespace {

using O = T4100Card::Object;

} // namespace

void T4100Card::detect_lifecycle() {
    OG_FUNC(log::MIDDLEWARE);
    EntryReadScope entry_scope(*this);
    auto loaded_chuid = take_loaded_chuid();
    lifecycle_aca_answer.reset();
    deselect_current_app();
    info.lifeCycle = LifeCycle::PERSONALIZED;
    if (auto s = select_aca(); !s) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to select ACA applet, life cycle set to PERSONALIZED: {}", s.error());
        return;
    }
    // The family entry of the unchanged card holds the answer; a card without one is asked,
    // and the object load then applies that answer instead of asking again.
    std::optional<Bytes> answer = family_entry().get(ACA_PROPERTIES_TAG);
    if (!answer) {
        auto properties = reader->transmit(ACA_GET_PROPERTIES());
        if (!properties) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error in ACA GET PROPERTIES: {}", properties.error());
            return;
        }
        answer = properties->first;
        // Only a real answer stands for the card's properties.
        if (properties->second.ok()) lifecycle_aca_answer = properties->first;
    }
    try {
        const asn1::DERTLVMap props(*answer);
        const Bytes& media = props.at(Bytes{0x27});
        if (media.size() == 1) known_contactless = (media[0] & 0xE0) == 0x80;
        const Bytes& mode = props.at(Bytes{0x25});
        if (mode.size() == 2) contactless_restricted = (mode[1] & 0x20) == 0;
    } catch (const std::exception&) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error detecting media from ACA response");
    }
    const auto pin_not_initialised = aca_pin_not_initialised();
    if (!pin_not_initialised) return;
    detect_admin_9b();
    // This generation leaves an empty CHUID where none was written.
    lifecycle_from_chuid(*pin_not_initialised, true, std::move(loaded_chuid));
}

Ret<Bytes> T4100Card::_cache_freshness() {
    OG_FUNC(log::MIDDLEWARE);
    return read_cache_freshness(FRESHNESS_AND_CA_TAG);
}

Ret<void> T4100Card::_update_cache_freshness() {
    OG_FUNC(log::MIDDLEWARE);
    const Bytes value = random_device_bytes(8);
    PivReauthGuard guard(*this, admin_9b && currently_selected_app == piv::PIV_AID);
    auto written =
        update_object_struct(object_from_id(static_cast<int>(O::CACHE_FRESHNESS_CONTAINER)), {{CACHE_FRESHNESS_TAG, value}});
    if (!written) {
        // The card may guard the container with a role the change did not need (the user
        // PIN, after a change made with the XAUTH key alone): the change stands, but other
        // processes go on trusting what they cached until the value moves again.
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Cache freshness not updated, other processes keep their cached card data: {}",
               written.error());
        if (written.error().code == Error::Code::ACCESS_DENIED) guard.active = false;
        return written.error();
    }
    set_last_known_cache_freshness(value);
    // The card holds what was just written: a later check has nothing to re-read until
    // the card is used elsewhere.
    freshness_read(reader->external_accesses());
    return {};
}

Ret<void> T4100Card::_destroy(ObjectVariant& obj) {
    OG_FUNC(log::MIDDLEWARE, obj);
    if (!object_infos.count(obj)) return Error(Error::Code::NOT_FOUND, "");
    Clear9bGuard guard(*this);
    if (admin_9b) {
        if (auto a = authenticate_9b(); !a) return a.error();
    } else {
        guard.armed = false;
    }
    return TessarineCard::_destroy(obj);
}

nlohmann::json T4100Card::_diagnostics() {
    OG_FUNC(log::MIDDLEWARE);
    nlohmann::json doc = TessarineCard::_diagnostics();
    std::lock_guard lock(card_mutex);
    doc["model"] = "4100";
    doc["tessarine_properties"]["xauth"]["challenge_type"] = challenge_type;
    log::record_return_value(std::source_location::current(), "Ret(v=<unformattable>{})");
    return doc;
}

} // namespace og
