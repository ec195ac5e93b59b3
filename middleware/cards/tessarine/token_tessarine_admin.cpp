// TessarineCard administration: the card back to its factory state, and a key pair
// removed from the card.

#include "middleware/cards/tessarine/token_tessarine.h"

#include "common/logging.h"

namespace og {

Ret<void> TessarineCard::reset_to_factory_state() {
    OG_FUNC(log::MIDDLEWARE);
    if (auto answer = aca_exchange(tessarine::ACA_RESET_CARD()); !answer) return answer.error();
    // The reset card is as manufactured: it shows its own label again, here and elsewhere.
    forget_given_label();
    {
        std::lock_guard lock(card_mutex);
        info.lifeCycle = LifeCycle::MANUFACTURING;
    }
    (void)reload(ReloadMode::FULL);
    return {};
}

Ret<void> TessarineCard::_destroy(ObjectVariant& obj) {
    OG_FUNC(log::MIDDLEWARE, obj);
    if (!object_infos.count(obj)) return Error(Error::Code::NOT_FOUND, "");
    const auto* pub = std::get_if<PublicKey>(&obj);
    const auto* priv = std::get_if<PrivateKey>(&obj);
    if (!pub && !priv) return PIVCard::_destroy(obj);
    if (!has_key_reference(obj)) return Error(Error::Code::UNSUPPORTED, "");
    if (auto s = select_piv_logged(); !s) return s.error();
    if (auto answer = call_apdu(tessarine::PUT_KEY_EMPTY(key_reference(obj))); !answer) return answer.error();
    auto group = related(obj);
    if (group) {
        // The other key of the pair goes too; the container keeps no public key.
        if (pub && group->private_key) object_infos.erase(*group->private_key);
        if (priv && group->public_key) object_infos.erase(*group->public_key);
        const std::optional<PublicKey> public_key = pub ? std::optional<PublicKey>(*pub) : group->public_key;
        if (public_key && has_tag(*public_key)) {
            auto written = update_object_struct(*public_key, {{Bytes{0x68}, Bytes{}}});
            if (!written) return written.error();
        }
    }
    object_infos.erase(obj);
    return {};
}

} // namespace og
