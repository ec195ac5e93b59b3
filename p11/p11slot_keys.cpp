// Key creation and destruction of a slot: key-pair generation, certificate and
// private-key import into a key container, and object destruction. Imported key
// values never reach a log line.

#include <algorithm>
#include <mutex>

#include "common/logging.h"
#include "middleware/crypto/x509_min.h"
#include "p11/p11_keys.h"
#include "p11/p11_log.h"
#include "p11/p11object.h"
#include "p11/p11slot.h"

namespace og::p11 {

namespace {

const P11Error NO_FREE_SLOT(CKR_DEVICE_MEMORY, "No free slots available for import");

// The container label that the template's CKA_ID names, when it has one.
Ret<std::optional<Bytes>, P11Error> id_of(const P11Template& tpl) {
    const auto* id = tpl.find(CKA_ID);
    if (!id) return std::optional<Bytes>();
    auto label = container_label_of_id(*id);
    if (!label) return label.error();
    return std::optional<Bytes>(Bytes(label->begin(), label->end()));
}

// A key the card class makes for no mechanism it lists is refused before any container is
// tried: a size of a kind it makes is out of range, another kind is no mechanism of it.
std::optional<P11Error> refuse_unlisted(const std::set<Mechanism>& mechanisms, const AlgorithmInfo& alg) {
    bool kind = false;
    for (const auto& m : mechanisms) {
        if (!m.native) continue;
        if (m.algorithm.alg == alg.alg) return std::nullopt;
        kind = kind || (crypto::is_rsa(m.algorithm) && crypto::is_rsa(alg)) ||
               (crypto::is_ecc(m.algorithm) && crypto::is_ecc(alg));
    }
    auto text = fmt::format("The card makes no key of {}", alg);
    OG_LOG(log::PKCS11, L_ERROR, "{}", text);
    return P11Error(kind ? CKR_KEY_SIZE_RANGE : CKR_MECHANISM_INVALID, std::move(text));
}

} // namespace

std::vector<Slot> P11Slot::candidate_slots(std::optional<Bytes> id, std::optional<Bytes> public_key) {
    if (!token_) return {};
    const auto containers = token_->objects<Slot>();
    if (id) {
        // The container whose objects carry that CKA_ID: a card may pad its labels, which
        // the id leaves out, so the label itself is no match.
        std::vector<Slot> named;
        std::copy_if(containers.begin(), containers.end(), std::back_inserter(named),
                     [&](const Slot& s) { return label_id(s) == *id; });
        if (!named.empty()) return named;
    }
    if (public_key) {
        for (const auto& key : token_->objects<PublicKey>()) {
            auto contents = key.contents();
            if (!contents || *contents != *public_key) continue;
            if (auto container = key.slot()) return {*container};
        }
    }
    std::vector<Slot> empty;
    std::copy_if(containers.begin(), containers.end(), std::back_inserter(empty),
                 [](const Slot& s) { return s.empty(); });
    return empty;
}

Ret<std::vector<Slot>, P11Error> P11Slot::permitted_slots(const std::vector<Slot>& candidates, Slot::Action action) {
    Role role = [&] {
        std::lock_guard g(auth_lock_);
        return auth_state_to_role(auth_state_);
    }();
    bool takes_keys = false;
    std::vector<Slot> permitted;
    for (const auto& s : candidates) {
        const auto roles = s.allowed_roles(Slot::AnyAction(action));
        if (contains(roles, role)) permitted.push_back(s);
        takes_keys = takes_keys || !roles.empty();
    }
    if (!permitted.empty()) return permitted;
    // Containers that no role may fill (a CA's, the card's own) are no room for the key: a
    // card with no other one left is full, whoever is logged in.
    if (!takes_keys) return NO_FREE_SLOT;
    return P11Error(CKR_USER_NOT_LOGGED_IN, "Current role does not have the required permission to perform this operation.");
}

Ret<Slot, P11Error> P11Slot::permitted_slot(const std::vector<Slot>& candidates, Slot::Action action) {
    auto permitted = permitted_slots(candidates, action);
    if (!permitted) return permitted.error();
    return permitted->front();
}

std::optional<P11Error> P11Slot::label_container(Slot& container, const std::optional<Bytes>& id) {
    if (!id) return std::nullopt;
    auto r = container.set_label(std::string(id->begin(), id->end()));
    if (r) return std::nullopt;
    OG_LOG(log::PKCS11, L_ERROR, "The new objects were created without their CKA_ID: {}", r.error());
    return P11Error(r.error());
}

Ret<P11Slot::KeyPairHandles, P11Error> P11Slot::generate_key_pair(AlgorithmInfo alg, P11Template tpl) {
    std::optional<P11Error> label_failure;
    KeyPair pair{PublicKey({}, 0), PrivateKey({}, 0)};
    auto id = id_of(tpl);
    if (!id) return id.error();
    {
        std::lock_guard g(token_lock_);
        if (!token_) return P11Error(CKR_DEVICE_REMOVED, "");
        if (!makes_key_pairs(*token_)) return P11Error(CKR_MECHANISM_INVALID, "The card makes no key pairs");
        if (auto refused = refuse_unlisted(token_->info().mechanisms, alg)) return *refused;
        auto candidates = candidate_slots(*id, std::nullopt);
        if (candidates.empty()) return NO_FREE_SLOT;
        auto containers = permitted_slots(candidates, Slot::Action::GENERATE_KEYPAIR);
        if (!containers) return containers.error();
        // A container made for keys of another kind (one size only, say) refuses before any
        // command: the next one is asked, and a card where none takes the key is full.
        std::optional<Slot> container;
        for (auto& candidate : *containers) {
            auto generated = candidate.generate_keypair(alg);
            if (!generated && generated.error().code == Error::Code::UNSUPPORTED) continue;
            if (!generated) return P11Error(generated.error());
            pair = *generated;
            container = candidate;
            break;
        }
        if (!container) return NO_FREE_SLOT;
        label_failure = label_container(*container, *id);
    }
    reload_objects();
    if (label_failure) return *label_failure;
    return KeyPairHandles{get_object_handle(pair.public_key), get_object_handle(pair.private_key)};
}

Ret<CK_OBJECT_HANDLE, P11Error> P11Slot::import_certificate(const P11Template& tpl) {
    std::optional<P11Error> label_failure;
    std::optional<Certificate> cert;
    auto id = id_of(tpl);
    if (!id) return id.error();
    {
        std::lock_guard g(token_lock_);
        const auto* value = tpl.find(CKA_VALUE);
        if (!value) return P11Error(CKR_TEMPLATE_INCOMPLETE, "Certificate contents not provided");
        Bytes der, spki;
        try {
            der = value->get_bytearray();
            spki = crypto::X509Certificate(der).subject_public_key_info();
        } catch (...) {
            return P11Error(CKR_TEMPLATE_INCONSISTENT, "");
        }
        auto candidates = candidate_slots(*id, spki);
        if (candidates.empty()) return NO_FREE_SLOT;
        auto container = permitted_slot(candidates, Slot::Action::IMPORT_CERTIFICATE);
        if (!container) return container.error();
        auto imported = container->import_certificate(der);
        if (!imported) return P11Error(imported.error());
        cert = *imported;
        label_failure = label_container(*container, *id);
    }
    reload_objects();
    if (label_failure) return *label_failure;
    return get_object_handle(*cert);
}

Ret<CK_OBJECT_HANDLE, P11Error> P11Slot::import_private_key(const P11Template& tpl) {
    std::optional<P11Error> label_failure;
    std::optional<PrivateKey> key;
    auto id = id_of(tpl);
    if (!id) return id.error();
    {
        std::lock_guard g(token_lock_);
        if (!tpl.find(CKA_KEY_TYPE)) return P11Error(CKR_TEMPLATE_INCOMPLETE, "CKA_KEY_TYPE not specified");
        auto pair = template_to_keypair(tpl);
        if (!pair) return pair.error();
        auto candidates = candidate_slots(*id, pair->public_key);
        if (candidates.empty()) return NO_FREE_SLOT;
        auto container = permitted_slot(candidates, Slot::Action::IMPORT_KEYPAIR);
        if (!container) return container.error();
        auto imported = container->import_keypair(*pair);
        if (!imported) return P11Error(imported.error());
        key = imported->private_key;
        label_failure = label_container(*container, *id);
    }
    reload_objects();
    if (label_failure) return *label_failure;
    return get_object_handle(*key);
}

P11Error P11Slot::destroy_object(CK_OBJECT_HANDLE object_handle) {
    OG_FUNC(log::PKCS11, object_handle);
    auto object = this->object(object_handle);
    if (!object || !object->object()) return P11Error(CKR_OBJECT_HANDLE_INVALID, "");
    {
        std::lock_guard g(token_lock_);
        ObjectVariant target = *object->object();
        if (auto r = as_ObjectPtr(target)->destroy(); !r) return P11Error(r.error());
    }
    reload_objects();
    return P11Error(CKR_OK, "");
}

} // namespace og::p11
