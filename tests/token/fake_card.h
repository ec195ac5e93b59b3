/*
 * Provides test doubles for the token model. FakeCard implements the Token hooks from public
 * configuration fields and logs what the base class asks of it. FakeUI answers PIN and
 * confirmation dialogs from queues. UIScope installs a FakeUI and empties the process-wide
 * credential cache on entry and on exit. A test sets a FakeCard's fields, calls into handles built
 * with obj<T>(id), then inspects events, credentials, sign_calls and decrypt_calls. Signing and
 * decryption accept only raw parameters and run raw RSA when a key is loaded.
 */
#pragma once
// A card class for the token-model tests: it records every transaction, freshness
// update and credential it receives, answers authentication from a script, and
// performs raw RSA with a real key.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include "authcache/authcache.h"
#include "authcache/ui.h"
#include "common/uuid.h"
#include "middleware/api/token.h"
#include "middleware/cards/piv/piv_object.h"
#include "support/bytes.h"

namespace og::test {

// Ids of the PIV-style objects the fake card holds (piv::Object value + 1).
inline constexpr int USER_PIN = 2;            // APPLICATION_PIN
inline constexpr int PUK = 3;                 // UNBLOCKING_PIN
inline constexpr int SIG_SLOT = 20;           // SIG_SLOT
inline constexpr int KM_SLOT = 21;            // KEY_MANAGEMENT_SLOT
inline constexpr int SIG_CERT = 45;           // SIG_CERT
inline constexpr int SIG_PRIVATE_KEY = 70;    // SIG_PRIVATE_KEY
inline constexpr int KM_PRIVATE_KEY = 71;     // KEY_MANAGEMENT_PRIVATE_KEY
inline constexpr int SIG_PUBLIC_KEY = 94;     // SIG_PUBLIC_KEY

// Same value as FakeCard's default uuid, so a test can build cache keys for a default card without
// reading the instance.
inline const std::string FAKE_CARD_UUID = "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9";

// Copies the bytes verbatim with no encoding, so credential data can appear inside event text.
inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

class FakeCard : public Token {
public:
    // One scripted reply of _authenticate: OK succeeds, and any other code becomes an AuthError
    // that carries attempts_left, which is -1 unless a test sets it.
    struct AuthAnswer {
        Error::Code code = Error::Code::OK;
        int32_t attempts_left = -1;
    };

    // --- configuration ---
    std::string uuid = FAKE_CARD_UUID;
    std::string label = "Fake Card";
    // When set, _begin_transaction still records "begin" but fails with COMMUNICATION_ERROR and
    // leaves begin_depth unchanged.
    bool fail_begin = false;
    std::optional<Bytes> freshness;  // absent: the base's random value
    std::deque<AuthAnswer> auth_script;  // then: OK
    Error::Code object_op_answer = Error::Code::OK;
    // Algorithm per key id, read by _alg_info; ids absent here get RSA_2048, 256, USAGE_ANY with
    // property byte 0, so a key has special properties only when a test stores an entry for it.
    std::map<int, AlgorithmInfo> key_algs;
    // Returned unchanged by _allowed_roles for every private key and every action.
    std::vector<Role> key_roles;  // allowed to use private keys
    // _is_default counts only ids mapped to true, so the user PIN is a default role while the PUK
    // and any unlisted id are not.
    std::map<int, bool> default_roles{{USER_PIN, true}, {PUK, false}};
    // Sets both the order and the content of _objects; KM_SLOT and KM_PRIVATE_KEY are left out by
    // default but stay reachable through obj<T>.
    std::vector<int> object_ids{USER_PIN, PUK, SIG_SLOT, SIG_CERT, SIG_PRIVATE_KEY, SIG_PUBLIC_KEY};
    std::optional<CryptoPP::InvertibleRSAFunction> rsa;  // raw RSA with this key
    // Bytes served by _get_contents per object id; an id with no entry yields NOT_FOUND.
    std::map<int, Bytes> contents;

    // --- records ---
    mutable std::mutex mutex;
    // Written only while holding mutex, through record, take_events or the locked block in
    // _authenticate.
    std::vector<std::string> events;
    std::vector<AuthData> credentials;  // what _authenticate received
    // Each call's parameters and input, appended in call order.
    std::vector<std::pair<CryptoParams, Bytes>> sign_calls, decrypt_calls;
    int refresh_calls = 0;
    int wipe_calls = 0;
    // Incremented by each successful begin and decremented by each end, so zero means no
    // transaction is open.
    int begin_depth = 0;

    void record(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    // Returns the log and empties it under one lock, so a test sees only the events since its
    // previous take.
    std::vector<std::string> take_events() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    // An empty uuid gives empty bytes instead of being passed to uuid_to_bytes.
    Bytes uuid_bytes() const { return uuid.empty() ? Bytes{} : uuid_to_bytes(uuid); }

    // The handle holds only a weak reference from weak_from_this, so the card must be owned by a
    // shared_ptr; the tests create cards with make_shared for this reason.
    template <typename T>
    T obj(int id) {
        return T(weak_from_this(), id);
    }

    // --- Token ---
    std::string diagnostics() override { return "{}"; }
    Info _info() const override {
        Info i;
        i.label = label;
        i.uuid = uuid;
        i.cache_freshness = {9, 9};
        return i;
    }
    Ret<void> _begin_transaction() override {
        record("begin");
        if (fail_begin) return Error(Error::Code::COMMUNICATION_ERROR, "reader gone");
        ++begin_depth;
        return {};
    }
    Ret<void> _end_transaction() override {
        record("end");
        --begin_depth;
        return {};
    }
    Ret<void> _update_cache_freshness() override {
        record("update_freshness");
        return {};
    }
    // A configured freshness value wins; otherwise the base implementation supplies the value.
    Ret<Bytes> _cache_freshness() override {
        if (freshness) return *freshness;
        return Token::_cache_freshness();
    }
    Ret<void> _refresh_token() override {
        ++refresh_calls;
        return {};
    }
    // Counts the call, then delegates, so the base class's wipe still runs.
    Ret<void> wipe_cache() override {
        ++wipe_calls;
        return Token::wipe_cache();
    }
    std::string _label(const ObjectVariant& o) override {
        return std::string(piv::enum_name(piv_object_of(o)));
    }
    std::string _uuid(const ObjectVariant& o) override { return object_uuid(o, uuid_bytes()); }
    // Builds a typed handle for each configured id; ids the switch does not name become plain
    // Object handles.
    std::vector<ObjectVariant> _objects() override {
        std::vector<ObjectVariant> out;
        for (int id : object_ids) {
            switch (id) {
            case USER_PIN:
            case PUK: out.emplace_back(obj<Role>(id)); break;
            case SIG_SLOT:
            case KM_SLOT: out.emplace_back(obj<Slot>(id)); break;
            case SIG_CERT: out.emplace_back(obj<Certificate>(id)); break;
            case SIG_PRIVATE_KEY:
            case KM_PRIVATE_KEY: out.emplace_back(obj<PrivateKey>(id)); break;
            case SIG_PUBLIC_KEY: out.emplace_back(obj<PublicKey>(id)); break;
            default: out.emplace_back(obj<Object>(id));
            }
        }
        return out;
    }
    bool _is_default(const Role& r) const override {
        auto it = default_roles.find(r.id());
        return it != default_roles.end() && it->second;
    }
    // The credential and an "authenticate:<role id>:<raw data>" event are logged in one locked
    // step, and the next scripted answer is popped in a second one. Example: with a script holding
    // one ACCESS_DENIED answer with attempts_left 2, the first call returns
    // AuthError(ACCESS_DENIED, "card says no", 2) and every later call succeeds.
    Ret<void, AuthError> _authenticate(const Role& role, const AuthData& auth) override {
        {
            std::lock_guard lock(mutex);
            credentials.push_back(auth);
            events.push_back("authenticate:" + std::to_string(role.id()) + ":" + str(auth.data));
        }
        std::lock_guard lock(mutex);
        if (auth_script.empty()) return {};
        auto a = auth_script.front();
        auth_script.pop_front();
        if (a.code == Error::Code::OK) return {};
        return AuthError(a.code, "card says no", a.attempts_left);
    }
    std::vector<Role> _allowed_roles(const PrivateKey&, PrivateKey::AnyAction) override { return key_roles; }
    AlgorithmInfo _alg_info(const CryptoKey& key) const override {
        auto it = key_algs.find(key.id());
        return it != key_algs.end() ? it->second : AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0};
    }
    Ret<Bytes> _get_contents(const ObjectVariant& o) override {
        auto it = contents.find(as_Object(o).id());
        if (it == contents.end()) return Error::Code::NOT_FOUND;
        return it->second;
    }
    // Every certificate or key reports SIG_SLOT, and none of the relation lookups below finds a
    // partner.
    Ret<Slot> _get_slot(const CertificateOrKey&) override { return obj<Slot>(SIG_SLOT); }
    Ret<PublicKey> _get_public_key(const PrivateKeyOrCertificate&) override { return Error::Code::NOT_FOUND; }
    Ret<PrivateKey> _get_private_key(const PublicKeyOrCertificate&) override { return Error::Code::NOT_FOUND; }
    Ret<Certificate> _get_certificate(const PublicOrPrivateKey&) override { return Error::Code::NOT_FOUND; }

    // Records the call, then hands it to raw_rsa, so the card itself serves only raw parameters.
    Ret<Bytes> _sign(const PrivateKey& key, const CryptoParams& params, const Bytes& data) override {
        record("sign:" + std::to_string(key.id()));
        sign_calls.emplace_back(params, data);
        return raw_rsa(params, data);
    }
    Ret<Bytes> _decrypt(const PrivateKey& key, const CryptoParams& params, const Bytes& data) override {
        record("decrypt:" + std::to_string(key.id()));
        decrypt_calls.emplace_back(params, data);
        return raw_rsa(params, data);
    }

    // Object operations answer object_op_answer and record themselves.
    Ret<void> _destroy(ObjectVariant& o) override { return object_op("destroy", as_Object(o).id()); }
    Ret<void> _set_label(ObjectVariant& o, const std::string&) override {
        return object_op("set_label", as_Object(o).id());
    }
    // On success the new certificate is always the SIG_CERT handle, whichever slot was given.
    Ret<Certificate> _import_certificate(const Slot& s, const Bytes&) override {
        auto r = object_op("import_certificate", s.id());
        if (!r) return r.error();
        return obj<Certificate>(SIG_CERT);
    }
    // The algorithm is stored before object_op runs, so it is kept even when the operation is told
    // to fail.
    Ret<KeyPair> _generate_keypair(const Slot& s, AlgorithmInfo alg) override {
        generated_alg = alg;
        auto r = object_op("generate_keypair", s.id());
        if (!r) return r.error();
        return KeyPair{obj<PublicKey>(SIG_PUBLIC_KEY), obj<PrivateKey>(SIG_PRIVATE_KEY)};
    }
    Ret<KeyPair> _import_keypair(const Slot& s, const DEREncodedKeyPair&) override {
        auto r = object_op("import_keypair", s.id());
        if (!r) return r.error();
        return KeyPair{obj<PublicKey>(SIG_PUBLIC_KEY), obj<PrivateKey>(SIG_PRIVATE_KEY)};
    }
    std::optional<AlgorithmInfo> generated_alg;

private:
    // Records "<name>:<id>" first, so even a failing operation appears in events.
    Ret<void> object_op(const std::string& name, int id) {
        record(name + ":" + std::to_string(id));
        if (object_op_answer == Error::Code::OK) return {};
        return object_op_answer;
    }
    // Non-raw parameters give UNSUPPORTED. With no key loaded, the result is the single byte 0x5A.
    // Otherwise the input is read as a big-endian integer and CalculateInverse applies the private
    // exponent, and the result is encoded big-endian with leading zeros to the modulus length; a
    // 2048-bit modulus always gives 256 bytes.
    Ret<Bytes> raw_rsa(const CryptoParams& params, const Bytes& data) {
        if (!params.is_raw()) return Error::Code::UNSUPPORTED;
        if (!rsa) return Bytes{0x5A};
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::Integer m(data.data(), data.size());
        auto out = rsa->CalculateInverse(rng, m);
        Bytes block(rsa->GetModulus().ByteCount());
        out.Encode(block.data(), block.size());
        return block;
    }
};

// A user interface that answers from scripts and records what it was asked.
class FakeUI : public UI::Provider {
public:
    // One recorded dialog request: its kind and the options it was shown with.
    struct Asked {
        std::string kind;  // "pin" or "confirm"
        authcache::UIOptions options;
    };
    std::deque<std::string> typed;    // then: the library's "no UI" answer
    std::deque<bool> confirmations;   // then: the library's "no UI" answer
    std::vector<Asked> asked;

    // The request is recorded before any answer is chosen, so asked also lists prompts that
    // failed; the optional number is ignored.
    Ret<Bytes> get_auth_data_dlg(const authcache::UIOptions& desc, std::optional<uint32_t>) override {
        asked.push_back({"pin", desc});
        if (typed.empty()) return Error(Error::Code::UNSUPPORTED, "default UI not available");
        auto s = typed.front();
        typed.pop_front();
        return bytes_of(s);
    }
    // Works like get_auth_data_dlg but pops from confirmations, so refusals and failures are
    // recorded too.
    Ret<bool> confirm_dlg(const authcache::UIOptions& desc, std::optional<uint32_t>) override {
        asked.push_back({"confirm", desc});
        if (confirmations.empty()) return Error(Error::Code::UNSUPPORTED, "default UI not available");
        bool b = confirmations.front();
        confirmations.pop_front();
        return b;
    }
};

// Installs a FakeUI for the scope and empties the credential cache around it.
class UIScope {
public:
    // The cache is emptied before the FakeUI goes in, so a test never sees credentials left by an
    // earlier test; the previous provider is kept for the destructor.
    UIScope() : ui(std::make_shared<FakeUI>()) {
        clear_cache();
        previous_ = UI::install_ui(ui);
    }
    // Undoes the constructor's steps in reverse order: the old provider comes back first, then the
    // cache is emptied.
    ~UIScope() {
        UI::install_ui(previous_);
        clear_cache();
    }
    // An ItemSpec with no fields set works as a filter over every entry; the hammer test relies on
    // entry_count reaching 0 after this call.
    static void clear_cache() { (void)authcache::erase_auth_data(authcache::ItemSpec{}); }
    std::shared_ptr<FakeUI> ui;

private:
    std::shared_ptr<UI::Provider> previous_;
};

} // namespace og::test
