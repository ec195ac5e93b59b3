// TessarineCard initialisation: the default role gets its first credential (or the factory
// PIN proves the card is ours), and a card still in manufacturing receives a fresh CHUID and
// an empty Printed Information object.

#include "middleware/cards/tessarine/token_tessarine.h"

#include <chrono>

#include "common/logging.h"
#include "common/uuid.h"

namespace og {

namespace {

// The FASC-N every card initialised here carries.
const Bytes INIT_FASCN{0xD4, 0xE7, 0x39, 0xDA, 0x73, 0x9C, 0xED, 0x39, 0xCE, 0x73, 0x9D, 0xA1, 0x68,
                       0x58, 0x21, 0x08, 0x42, 0x10, 0x84, 0x21, 0xC8, 0x42, 0x10, 0xC3, 0xE7};
// Written as the whole content of the Printed Information object when a card still in
// manufacturing is initialised.
const Bytes EMPTY_PRINTED_INFORMATION{0xFE, 0x00};

// Logs the text and returns an error carrying the same text, so the log and the caller's message
// agree.
Error failed(Error::Code code, std::string text) {
    OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
    return Error(code, std::move(text));
}

} // namespace

// 6 × 365.2425 is 2191.455 days, so the extra 0.455 day (about 10.9 hours) can carry past
// midnight. An instant at 20:00 lands near 06:55, and floor<days> then takes the later day. Days
// are those of system_clock, that is UTC.
piv::Date chuid_expiry(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Six years of 365.2425 days after the instant, cut to the day.
    const auto expiry = now + duration_cast<system_clock::duration>(duration<double, days::period>(6 * 365.2425));
    const year_month_day ymd{floor<days>(expiry)};
    return piv::Date{static_cast<int16_t>(int(ymd.year())), static_cast<uint8_t>(unsigned(ymd.month())),
                     static_cast<uint8_t>(unsigned(ymd.day()))};
}

Ret<void> TessarineCard::initialize(const InitOptions& options) {
    OG_FUNC(log::MIDDLEWARE);
    // The lifecycle is read once, before anything is written, so the CHUID branch below follows
    // the state the card had on entry.
    const LifeCycle found = _info().lifeCycle;
    if (found == LifeCycle::PERSONALIZED) return failed(Error::Code::INVALID_DATA, "Card already initialized");
    {
        // The label is remembered before any card step so that keep_given_label can persist it at
        // the end. A missing label becomes the empty string, which is still kept.
        std::lock_guard lock(card_mutex);
        info.label = options.label.value_or(std::string());
        initialised_label = info.label;
    }
    if (auto r = initialize_default_role(options); !r) return r;
    if (found == LifeCycle::MANUFACTURING) {
        const std::string guid = options.uuid.value_or(random_uuid());
        piv::DataModel::CHUID fresh;
        fresh.fascn = INIT_FASCN;
        fresh.guid = guid;
        fresh.expiry = chuid_expiry(clock());
        OG_LOG(log::MIDDLEWARE, L_INFO, "Writing the CHUID buffer (card uuid: {})", guid);
        auto encoded = fresh.encode();
        if (!encoded) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to encode CHUID: {}", encoded.error());
            return encoded.error();
        }
        {
            std::lock_guard lock(card_mutex);
            // The member takes the new CHUID before it is written to the card.
            chuid = fresh;
        }
        if (auto r = put_piv_object(piv::Object::CHUID, *encoded); !r) return r;
        OG_LOG(log::MIDDLEWARE, L_INFO, "Writing the Printed Information buffer (card uuid: {})", guid);
        if (auto r = put_piv_object(piv::Object::PRINTED_INFO, EMPTY_PRINTED_INFORMATION); !r) return r;
    }
    // The lifecycle check and the full reload must come before keep_given_label. That call needs
    // the card's UUID and keeps nothing while the lifecycle still reads MANUFACTURING. The
    // reload's result is ignored.
    detect_lifecycle();
    (void)reload(ReloadMode::FULL);
    keep_given_label();
    return {};
}

Ret<void> TessarineCard::_refresh_token() {
    // The PIV refresh sets the label from the card, and showing the given label afterwards
    // replaces it. The refresh result is returned whether or not it succeeded.
    auto refreshed = PIVCard::_refresh_token();
    show_given_label();
    return refreshed;
}

// With a given default role, the card's role with the same UUID is initialised with the credential
// and then authenticated with it. Otherwise, including when the given role is not a default one,
// the first default role on the card must accept the factory PIN.
Ret<void> TessarineCard::initialize_default_role(const InitOptions& options) {
    if (options.default_role && options.default_role->first.is_default()) {
        const auto& [wanted, credential] = *options.default_role;
        Condition same;
        same.uuid = wanted.uuid();
        auto found = select_matching(objects<Role>(), same);
        if (found.empty())
            return failed(Error::Code::NOT_FOUND, fmt::format("Role {} not found on card, cannot initialize it.", wanted));
        Role role = found.front();
        if (auto r = role.initialize(credential); !r)
            return failed(r.error().code, fmt::format("Failed to initialize default role {}: {}", role, r.error()));
        if (auto r = role.authenticate(credential); !r)
            return failed(r.error().code, fmt::format("Failed to authenticate default role {}: {}", role, r.error()));
        return {};
    }
    std::vector<Role> defaults;
    for (const auto& role : objects<Role>())
        if (role.is_default()) defaults.push_back(role);
    if (defaults.empty()) return failed(Error::Code::NOT_FOUND, "Card does not have a default PIN.");
    auto factory = FACTORY_PIN();
    if (!factory) return factory.error();
    if (auto r = defaults.front().authenticate(*factory); !r)
        return failed(Error::Code::ACCESS_DENIED, fmt::format("Could not authenticate with the factory PIN: {}", r.error()));
    return {};
}

Ret<void> TessarineCard::put_piv_object(piv::Object object, const Bytes& content) {
    if (auto s = select_piv_logged(); !s) return s.error();
    // PIV_OBJECT_TAGS.at throws std::out_of_range for an object without a tag. The result of the
    // cache freshness update is ignored.
    if (auto answer = call_apdu(piv::PUT_DATA(piv::PIV_OBJECT_TAGS.at(object), content)); !answer) return answer.error();
    (void)_update_cache_freshness();
    return {};
}

} // namespace og
