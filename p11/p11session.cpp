/*
 * Implements one PKCS#11 session: object lookup and session info through a weak reference to its
 * slot, an object search and a single crypto operation. A search runs in three steps:
 * find_objects_init stores the matching handles, find_objects pages through them with a cursor,
 * and find_objects_final drops them. A crypto operation starts in cryptoop_init, which checks the
 * key kind and the mechanism against the token's list. Update and single-part calls check the
 * input length against the key and collect the data, and final_locked runs compute_locked once and
 * keeps the result, so a repeated call returns the same bytes. Every public method takes the
 * session lock, and the *_locked helpers expect it to be held.
 */
#include "p11/p11session.h"

#include <algorithm>
#include <mutex>

#include "authcache/authdata.h"
#include "common/logging.h"
#include "middleware/cards/card_factory.h"
#include "p11/p11_keys.h"
#include "p11/p11_log.h"
#include "p11/p11_names.h"
#include "p11/p11slot.h"

namespace og::p11 {

// A value outside the enum yields an empty view.
std::string_view enum_name(P11Session::State s) {
    switch (s) {
    case P11Session::State::READ_ONLY: return "State::READ_ONLY";
    case P11Session::State::READ_WRITE: return "State::READ_WRITE";
    }
    return {};
}

// The lock is built from the same C_Initialize arguments the slot passes to its own locks.
P11Session::P11Session(std::weak_ptr<P11Slot> slot, State state, const std::optional<CK_C_INITIALIZE_ARGS>& args)
    : slot_(std::move(slot)), state_(state), lock_(args) {}

std::shared_ptr<P11Object> P11Session::object(CK_OBJECT_HANDLE object_handle) {
    OG_FUNC(log::PKCS11, object_handle);
    std::lock_guard g(lock_);
    // The slot is held only weakly; once it is gone, every lookup through this session yields
    // null.
    auto slot = slot_.lock();
    if (!slot) {
        og::log_return_value(std::string_view("<shared_ptr>(null)"));
        return nullptr;
    }
    return slot->object(object_handle);
}

Ret<CK_SESSION_INFO, P11Error> P11Session::info() {
    std::lock_guard g(lock_);
    auto slot = slot_.lock();
    // A session whose slot has gone reports the device as removed.
    if (!slot) return P11Error(CKR_DEVICE_REMOVED, "");
    CK_SESSION_INFO si{};
    si.slotID = slot->id();
    const bool rw = state_ == State::READ_WRITE;
    // CKF_SERIAL_SESSION is set for every session; a read-write session adds CKF_RW_SESSION.
    si.flags = rw ? (CKF_RW_SESSION | CKF_SERIAL_SESSION) : CKF_SERIAL_SESSION;
    si.ulDeviceError = 0;
    // The state combines the slot's login with this session's mode, e.g. a read-only session with
    // USER logged in gives CKS_RO_USER_FUNCTIONS. SO maps only to the RW state because the slot
    // refuses read-only sessions while SO is logged in, and refuses an SO login while one exists.
    switch (slot->auth_state()) {
    case P11Slot::AuthState::PUBLIC: si.state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION; break;
    case P11Slot::AuthState::USER: si.state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS; break;
    case P11Slot::AuthState::SO: si.state = CKS_RW_SO_FUNCTIONS; break;
    }
    return si;
}

CK_RV P11Session::find_objects_init(const CK_ATTRIBUTE* tpl, CK_ULONG count) {
    std::lock_guard g(lock_);
    // A second Init without Final is refused, and the running search stays as it was.
    if (find_) return CKR_OPERATION_ACTIVE;
    auto slot = slot_.lock();
    if (!slot) return CKR_DEVICE_REMOVED;
    std::vector<P11Attribute> search;
    // A null template, or a count of zero, leaves the search list empty; all_of over an empty list
    // is true, so every object matches.
    if (tpl)
        for (CK_ULONG i = 0; i < count; ++i) search.emplace_back(tpl[i]);
    // The search becomes active only once its list is complete: an exception on the way
    // (an object whose attribute cannot be read) leaves no search behind that only a
    // C_FindObjectsFinal, which no application sends after a failed Init, would end.
    FindState found;
    // The slot's objects are refreshed first. The stored handles are a snapshot, so objects
    // appearing later are not returned by this search.
    slot->reload_objects();
    // objects_by_handle is sorted, so matches come back in ascending handle order.
    for (const auto& [handle, object] : slot->objects_by_handle()) {
        const bool all = std::all_of(search.begin(), search.end(),
                                     [&, &object = object](const P11Attribute& a) { return object->matches(a); });
        if (all) found.handles.push_back(handle);
    }
    OG_LOG(log::PKCS11, L_INFO, "Found {} objects.", found.handles.size());
    find_ = std::move(found);
    return CKR_OK;
}

CK_RV P11Session::find_objects(CK_OBJECT_HANDLE* out, CK_ULONG capacity, CK_ULONG* count_out) {
    std::lock_guard g(lock_);
    if (!find_) return CKR_OPERATION_NOT_INITIALIZED;
    // The cursor never passes the list's size, because it grows by at most the remaining count.
    // Example: 5 handles and a capacity of 2 give 2, 2, 1, then 0 on successive calls.
    const size_t n = std::min<size_t>(find_->handles.size() - find_->cursor, capacity);
    std::copy_n(find_->handles.begin() + static_cast<std::ptrdiff_t>(find_->cursor), n, out);
    find_->cursor += n;
    *count_out = n;
    OG_LOG(log::PKCS11, L_INFO, "Returning {} objects.", n);
    return CKR_OK;
}

CK_RV P11Session::find_objects_final() {
    std::lock_guard g(lock_);
    if (!find_) return CKR_OPERATION_NOT_INITIALIZED;
    // Only after this can a new find_objects_init start a search.
    find_.reset();
    return CKR_OK;
}

// Drops both states without checking which one is active, and without an error when neither is.
void P11Session::reset() {
    std::lock_guard g(lock_);
    find_.reset();
    crypto_.reset();
}

} // namespace og::p11

// ---- crypto operation

namespace og::p11 {

std::string_view enum_name(CryptoOperation op) {
    switch (op) {
    case CryptoOperation::Encrypt: return "CryptoOperation::Encrypt";
    case CryptoOperation::Decrypt: return "CryptoOperation::Decrypt";
    case CryptoOperation::Sign: return "CryptoOperation::Sign";
    case CryptoOperation::Verify: return "CryptoOperation::Verify";
    }
    return {};
}

namespace {

using crypto::Alg;
using crypto::Padding;

// The one message for every call whose operation is not the active one, whether none is active or
// another kind is.
constexpr std::string_view NOT_ACTIVE =
    "Operation not initialized or a different crypto operation already in progress:";
constexpr std::string_view SINGLE_AFTER_UPDATE =
    "Calling a single-part crypto method during a multipart operation not allowed.";

// The returned error never touches the session's state.
P11Error not_active() { return P11Error(CKR_OPERATION_ACTIVE, std::string(NOT_ACTIVE)); }

// The key kinds an operation accepts: encryption a public or symmetric key, decryption
// a private or symmetric key, signing a private key, verification a public key.
std::optional<P11Session::Key> key_for(CryptoOperation op, const ObjectVariant& o) {
    const bool pub = op == CryptoOperation::Encrypt || op == CryptoOperation::Verify;
    const bool priv = op == CryptoOperation::Decrypt || op == CryptoOperation::Sign;
    const bool sym = op == CryptoOperation::Encrypt || op == CryptoOperation::Decrypt;
    // A key matches exactly one alternative of the variant, so the order of these tests does not
    // matter; a kind the operation does not allow falls through to nothing.
    if (const auto* k = std::get_if<PublicKey>(&o); k && pub) return P11Session::Key(*k);
    if (const auto* k = std::get_if<PrivateKey>(&o); k && priv) return P11Session::Key(*k);
    if (const auto* k = std::get_if<SymmetricKey>(&o); k && sym) return P11Session::Key(*k);
    return std::nullopt;
}

// The reference points into the variant and stays valid only as long as that Key object lives.
const CryptoKey& crypto_key(const P11Session::Key& k) {
    return std::visit([](const auto& key) -> const CryptoKey& { return key; }, k);
}

// cryptoop_init uses this to refuse a non-EC key for an ECDSA mechanism.
bool is_ecdsa_mechanism(CK_MECHANISM_TYPE t) {
    return t == CKM_ECDSA || t == CKM_ECDSA_SHA1 || t == CKM_ECDSA_SHA256 || t == CKM_ECDSA_SHA384 ||
           t == CKM_ECDSA_SHA512;
}

// cryptoop_init uses this to refuse a non-RSA key for any of these mechanisms.
bool is_rsa_mechanism(CK_MECHANISM_TYPE t) {
    switch (t) {
    case CKM_RSA_PKCS: case CKM_RSA_X_509: case CKM_RSA_PKCS_OAEP: case CKM_RSA_PKCS_PSS:
    case CKM_SHA1_RSA_PKCS: case CKM_SHA256_RSA_PKCS: case CKM_SHA384_RSA_PKCS: case CKM_SHA512_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS_PSS: case CKM_SHA256_RSA_PKCS_PSS: case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS: return true;
    default: return false;
    }
}

// The byte length of each half of an ECDSA signature of the curve.
size_t ec_field_length(Alg a) {
    // Example: P-521 has 521-bit coordinates, which round up to 66 bytes. A non-EC algorithm gives
    // 0.
    switch (a) {
    case Alg::ECC_P256: return 32;
    case Alg::ECC_P384: return 48;
    case Alg::ECC_P521: return 66;
    default: return 0;
    }
}

// The token's mechanism that takes the operation: completed on the host first, then native.
std::optional<Mechanism> find_mechanism(const std::set<Mechanism>& mechs, Mechanism wanted) {
    // Returns `wanted` with its native flag set to the variant that matched, not the set's element
    // itself.
    for (bool native : {false, true}) {
        wanted.native = native;
        if (auto it = mechs.find(wanted); it != mechs.end()) return wanted;
    }
    return std::nullopt;
}

// The token takes the mechanism with keys of another size of the key's kind: what it
// cannot use is this key, not the mechanism.
bool listed_for_another_size(const std::set<Mechanism>& mechs, Mechanism wanted) {
    const bool rsa = crypto::is_rsa(wanted.algorithm);
    if (!rsa && !crypto::is_ecc(wanted.algorithm)) return false;
    // Example: an RSA_2048 key whose mechanism the token lists only for RSA_3072 returns true, and
    // cryptoop_init answers CKR_KEY_SIZE_RANGE instead of CKR_MECHANISM_INVALID.
    const auto sizes = rsa ? std::vector<Alg>{Alg::RSA_1024, Alg::RSA_2048, Alg::RSA_3072, Alg::RSA_4096}
                           : std::vector<Alg>{Alg::ECC_P256, Alg::ECC_P384, Alg::ECC_P521};
    for (Alg a : sizes) {
        // Only the local copy is changed; the caller's Mechanism stays as it was.
        wanted.algorithm.alg = a;
        if (find_mechanism(mechs, wanted)) return true;
    }
    return false;
}

// Digest sizes in bytes; a value outside the enum gives 0.
size_t digest_length(crypto::Hash h) {
    switch (h) {
    case crypto::Hash::SHA_1: return 20;
    case crypto::Hash::SHA_256: return 32;
    case crypto::Hash::SHA_384: return 48;
    case crypto::Hash::SHA_512: return 64;
    }
    return 0;
}

// The input lengths a mechanism that does not hash its input takes with a key of `k` bytes:
// [least, most]. Nothing for the mechanisms that hash (any length) and for secret keys.
struct InputRange {
    size_t least = 0;
    size_t most = 0;
};
std::optional<InputRange> raw_input_range(CryptoOperation op, const AlgorithmInfo& key, const CryptoParams& params,
                                          bool host_hash) {
    // k is the key size in bytes, e.g. 256 for RSA-2048.
    const size_t k = key.size;
    if (crypto::is_ecc(key)) {
        // CKM_ECDSA signs a digest: no digest is longer than SHA-512's.
        if (host_hash || op == CryptoOperation::Encrypt || op == CryptoOperation::Decrypt) return std::nullopt;
        // Plain CKM_ECDSA signing or verification takes 1 to 64 bytes.
        return InputRange{1, digest_length(crypto::Hash::SHA_512)};
    }
    // A non-RSA key of unknown size, and any key that is neither RSA nor EC, gets no length check.
    if (!crypto::is_rsa(key) || k == 0) return std::nullopt;
    // A ciphertext is one block of the modulus length.
    if (op == CryptoOperation::Decrypt) return InputRange{k, k};
    const auto padding = params.padding.value_or(Padding::NO_PADDING);
    switch (padding) {
    // Raw RSA takes up to the modulus length: 0 to 256 bytes for RSA-2048.
    case Padding::NO_PADDING: return InputRange{0, k};
    // PKCS#1 v1.5 padding needs at least 11 bytes, so RSA-2048 takes up to 245 bytes of data.
    case Padding::RSAES_PKCS_15: return InputRange{0, k >= 11 ? k - 11 : 0};
    case Padding::RSASSA_PKCS_15:
        // With a hash, the mechanism hashes its input, so any length is accepted.
        if (params.hash) return std::nullopt;
        return InputRange{0, k >= 11 ? k - 11 : 0};
    case Padding::RSAES_OAEP: {
        // OAEP leaves k - 2h - 2 bytes. RSA-2048 with the default SHA-1 gives 256 - 40 - 2 = 214;
        // with SHA-256 it gives 190.
        const size_t h = digest_length(params.hash.value_or(crypto::Hash::SHA_1));
        return InputRange{0, k >= 2 * h + 2 ? k - 2 * h - 2 : 0};
    }
    case Padding::RSASSA_PSS_NOHASH: {
        // The input is the digest of the parameter's hash, nothing else.
        const size_t h = params.hash ? digest_length(*params.hash) : 0;
        // Without a hash parameter h is 0, so only empty input passes.
        return InputRange{h, h};
    }
    // Other paddings are not length-checked here.
    default: return std::nullopt;
    }
}

} // namespace

bool P11Session::crypto_active() {
    std::lock_guard g(lock_);
    return crypto_.has_value();
}

CK_RV P11Session::cryptoop_init(CryptoOperation op, const CK_MECHANISM& mechanism,
                                const std::shared_ptr<P11Object>& key) {
    const std::string key_text = key ? fmt::format("<shared_ptr>({})", *key) : std::string("<shared_ptr>(null)");
    // The argument text is formatted only when logging is on.
    log::FunctionLogScope scope(false, std::source_location::current(), log::PKCS11,
                                log::logging_enabled()
                                    ? fmt::format("op={},mech={},key={},", op, mechanism, key_text)
                                    : std::string());
    std::lock_guard g(lock_);
    // One crypto operation per session: a second Init is refused and the active operation carries
    // on.
    if (crypto_) return CKR_OPERATION_ACTIVE;
    auto params = ck_mech_to_mw_params(op, mechanism);
    if (!params) {
        OG_LOG(log::PKCS11, L_ERROR, "Failed parsing mechanism parameters: {}", params.error());
        return params.error().rv();
    }
    // A null key, a key without an object, or a kind the operation does not take (e.g. a public
    // key for Sign) all give CKR_KEY_TYPE_INCONSISTENT.
    std::optional<Key> k = key && key->object() ? key_for(op, *key->object()) : std::nullopt;
    if (!k) return CKR_KEY_TYPE_INCONSISTENT;
    const AlgorithmInfo alg = crypto_key(*k).alg_info();
    // An ECDSA mechanism names an EC key, an RSA one an RSA key.
    if ((is_ecdsa_mechanism(mechanism.mechanism) && !crypto::is_ecc(alg)) ||
        (is_rsa_mechanism(mechanism.mechanism) && !crypto::is_rsa(alg)))
        return CKR_KEY_TYPE_INCONSISTENT;

    auto slot = slot_.lock();
    if (!slot) return CKR_DEVICE_REMOVED;
    // The token lock stays held until Init returns. It is taken after the session lock, in the
    // order the header requires.
    auto [token_lock, token] = slot->token();
    if (!token) return CKR_DEVICE_REMOVED;

    Mechanism wanted{alg, *params, false};
    std::optional<crypto::Hash> host_hash;
    // For example, CKM_ECDSA_SHA256 is matched against the token's plain no-padding EC mechanism,
    // because the token only signs the host's digest.
    if (crypto::is_ecc(alg) && params->hash) {
        // Hashed ECDSA: the token signs the digest the host made, as for CKM_ECDSA.
        host_hash = params->hash;
        wanted.params = CryptoParams{};
        wanted.params.padding = Padding::NO_PADDING;
    }
    const auto mechanisms = token->info().mechanisms;
    auto found = find_mechanism(mechanisms, wanted);
    // A key of a size the card class cannot use is refused here, not by its first operation.
    if (!found) return listed_for_another_size(mechanisms, wanted) ? CKR_KEY_SIZE_RANGE : CKR_MECHANISM_INVALID;
    // The stored mechanism gets the caller's full parameters back, so the length check and the
    // token call see the padding and hash that were asked for.
    found->params = *params;
    // Fields in CryptoState order: no data, result or signature yet, single-part calls allowed,
    // and no context-specific login.
    crypto_.emplace(CryptoState{op, *found, std::move(*k), {}, std::nullopt, std::nullopt, true, host_hash, std::nullopt});
    return CKR_OK;
}

Ret<void, P11Error> P11Session::cryptoop_update(CryptoOperation op, CRange<uint8_t> data) {
    std::lock_guard g(lock_);
    // A missing or different operation is refused without ending anything.
    if (!is_active_locked(op)) return not_active();
    // Once any update has been made, a later single-part call is refused and ends the operation.
    crypto_->single_part_allowed = false;
    // Only the upper bound is checked, since more data may follow. Example: PKCS#1 v1.5 encryption
    // with RSA-2048 taking 200 bytes and then 100 fails at 300 > 245 and ends the operation.
    if (auto checked = check_input_locked(crypto_->data.size() + data.size, false); !checked) return checked.error();
    // A null pointer adds no bytes, though its size still counted in the check.
    if (data.data) crypto_->data.insert(crypto_->data.end(), data.data, data.data + data.size);
    return {};
}

Ret<void, P11Error> P11Session::check_input_locked(size_t size, bool complete) {
    const CryptoState& c = *crypto_;
    const auto range =
        raw_input_range(c.operation, crypto_key(c.key).alg_info(), c.mechanism.params, c.host_hash.has_value());
    // Passes when the mechanism has no range, or the size is at most `most` and, once the input is
    // complete, at least `least`.
    if (!range || (size <= range->most && (!complete || size >= range->least))) return {};
    // Read before the reset, because the reset destroys the state `c` refers to.
    const bool decrypt = c.operation == CryptoOperation::Decrypt;
    crypto_.reset();
    auto line = fmt::format("Input of {} bytes, the key takes {} to {}", size, range->least, range->most);
    OG_LOG(log::PKCS11, L_ERROR, "{}", line);
    // Ciphertext that is too long or too short has its own return value; all other input gets
    // CKR_DATA_LEN_RANGE.
    return P11Error(decrypt ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE, std::move(line));
}

Ret<Bytes, P11Error> P11Session::cryptoop_final(CryptoOperation op) {
    std::lock_guard g(lock_);
    return final_locked(op);
}

Ret<Bytes, P11Error> P11Session::final_locked(CryptoOperation op) {
    if (!is_active_locked(op)) return not_active();
    // A kept result is handed out again without recomputing, and the operation stays active.
    if (crypto_->result) return *crypto_->result;
    // Here the lower bound also applies: an RSA-2048 decryption must get exactly 256 bytes.
    if (auto checked = check_input_locked(crypto_->data.size(), true); !checked) return checked.error();
    try {
        // Exceptions from the computation end the operation and are then rethrown.
        return compute_locked();
    } catch (...) {
        // PKCS#11 ends an operation whose computation failed, an exception included.
        crypto_.reset();
        throw;
    }
}

Ret<Bytes, P11Error> P11Session::cryptoop_single_part(CryptoOperation op, CRange<uint8_t> data) {
    std::lock_guard g(lock_);
    if (!is_active_locked(op)) return not_active();
    // A repeated call after a length query returns the kept result, and the new data is ignored.
    if (crypto_->result) return *crypto_->result;
    if (!crypto_->single_part_allowed) {
        crypto_.reset();
        return P11Error(CKR_OPERATION_ACTIVE, std::string(SINGLE_AFTER_UPDATE));
    }
    crypto_->single_part_allowed = false;
    // The input is measured against the key before a byte of it is copied.
    if (auto checked = check_input_locked(data.size, true); !checked) return checked.error();
    if (data.data) crypto_->data.insert(crypto_->data.end(), data.data, data.data + data.size);
    return final_locked(op);
}

Ret<Bytes, P11Error> P11Session::verify_single_part(CRange<uint8_t> data, CRange<uint8_t> signature) {
    std::lock_guard g(lock_);
    if (!is_active_locked(CryptoOperation::Verify)) return not_active();
    if (crypto_->result) return *crypto_->result;
    if (!crypto_->single_part_allowed) {
        crypto_.reset();
        return P11Error(CKR_OPERATION_ACTIVE, std::string(SINGLE_AFTER_UPDATE));
    }
    const auto& alg = crypto_->mechanism.algorithm;
    // An RSA signature must be exactly the modulus length, e.g. 256 bytes for RSA-2048; an EC
    // signature is not length-checked here.
    if (crypto::is_rsa(alg) && signature.size != alg.size) {
        crypto_.reset();
        return P11Error(CKR_SIGNATURE_LEN_RANGE, "Invalid signature length.");
    }
    crypto_->single_part_allowed = false;
    if (auto checked = check_input_locked(data.size, true); !checked) return checked.error();
    // A signature that is already stored is kept.
    if (!crypto_->signature) crypto_->signature = signature.bytes();
    if (data.data) crypto_->data.insert(crypto_->data.end(), data.data, data.data + data.size);
    return final_locked(CryptoOperation::Verify);
}

Ret<Bytes, P11Error> P11Session::verify_final(CRange<uint8_t> signature) {
    std::lock_guard g(lock_);
    // The signature is stored only for an active verification, and each call replaces it. Without
    // one, final_locked answers not_active.
    if (is_active_locked(CryptoOperation::Verify)) crypto_->signature = signature.bytes();
    return final_locked(CryptoOperation::Verify);
}

bool P11Session::verify_locked() {
    const CryptoState& c = *crypto_;
    // key_for allows only a public key for Verify, so this get cannot throw.
    const auto& pub = std::get<PublicKey>(c.key);
    // A verification that never got a signature fails as an invalid signature.
    if (!c.signature) return false;
    if (c.host_hash) {
        CryptoParams ecdsa;
        ecdsa.padding = Padding::ECDSA;
        ecdsa.hash = c.host_hash;
        // Hashed ECDSA verifies over the whole data, with the hash that the mechanism named.
        return pub.verify(ecdsa, c.data, *c.signature);
    }
    if (crypto::is_ecc(c.mechanism.algorithm)) {
        // CKM_ECDSA: the data is the digest itself.
        auto spki = pub.contents();
        return spki && verify_ecdsa_digest(*spki, c.data, *c.signature);
    }
    return pub.verify(c.mechanism.params, c.data, *c.signature);
}

Ret<Bytes> P11Session::token_operation_locked() {
    const CryptoState& c = *crypto_;
    const auto& params = c.mechanism.params;
    // A public key reaches here only for Encrypt, because compute_locked handles Verify before
    // this call.
    if (const auto* pub = std::get_if<PublicKey>(&c.key)) return pub->encrypt(params, c.data);
    if (const auto* priv = std::get_if<PrivateKey>(&c.key)) {
        // The private key gets the context-specific login that authenticate_crypto_op stored, or
        // nothing.
        if (c.operation == CryptoOperation::Decrypt) return priv->decrypt(params, c.data, c.authenticated);
        // The card signs an EC digest as it is; the hashed mechanisms hash on the host first.
        if (crypto::is_ecc(c.mechanism.algorithm))
            return priv->sign(CryptoParams{}, c.host_hash ? crypto::digest(*c.host_hash, c.data) : c.data,
                              c.authenticated);
        return priv->sign(params, c.data, c.authenticated);
    }
    // Only a symmetric key is left. Encryption goes through the token the key refers to, and a
    // token that has gone throws, which final_locked turns into an ended operation.
    const auto& sym = std::get<SymmetricKey>(c.key);
    if (c.operation == CryptoOperation::Decrypt) return sym.decrypt(params, c.data);
    auto token = sym.token_ref().lock();
    if (!token) throw Exception("");
    return token->_symmetric_encrypt(sym, params, c.data);
}

Ret<Bytes, P11Error> P11Session::compute_locked() {
    CryptoState& c = *crypto_;
    const auto& alg = c.mechanism.algorithm;
    // A successful verification keeps an empty result, so a repeated call succeeds again without
    // checking anything.
    if (c.operation == CryptoOperation::Verify) {
        if (!verify_locked()) {
            crypto_.reset();
            return P11Error(CKR_SIGNATURE_INVALID, "");
        }
        c.result = Bytes{};
        return *c.result;
    }
    auto out = token_operation_locked();
    if (!out) {
        // The error and the kind of operation are copied out before the reset destroys the state.
        const Error err = out.error();
        const bool decrypt = c.operation == CryptoOperation::Decrypt;
        crypto_.reset();
        // Input the key refuses is a ciphertext only to a decryption.
        if (err.code == Error::Code::INVALID_DATA)
            return P11Error(decrypt ? CKR_ENCRYPTED_DATA_INVALID : CKR_DATA_LEN_RANGE, "");
        OG_LOG(log::PKCS11, L_ERROR, "Operation failed with error: {}", err);
        return P11Error(err);
    }
    Bytes result = std::move(*out);
    // The token's EC signature is parsed in its RFC 5480 encoding and rewritten as two halves of
    // the field length, e.g. 2 × 32 = 64 bytes for P-256. A signature that cannot be converted
    // ends the operation with CKR_DEVICE_ERROR.
    if (c.operation == CryptoOperation::Sign && crypto::is_ecc(alg)) {
        auto sig = ECSignature::parse_rfc5480(result);
        auto raw = sig ? sig->to_fixed(ec_field_length(alg.alg)) : Ret<Bytes>(sig.error());
        if (!raw) {
            auto line = fmt::format("Token returned invalid EC signature: {}", raw.error());
            OG_LOG(log::PKCS11, L_ERROR, "{}", line);
            crypto_.reset();
            return P11Error(CKR_DEVICE_ERROR, std::move(line));
        }
        result = std::move(*raw);
    }
    // The result is kept until the operation ends, so a second call of the two-call pattern
    // returns the same bytes.
    c.result = std::move(result);
    return *c.result;
}

CK_RV P11Session::authenticate_crypto_op(
    const Bytes& pin, const std::function<CK_RV(const std::function<CK_RV()>&)>& with_slot_locks) {
    OG_FUNC(log::PKCS11, og::log::impl::masked);
    // Wrapped in a lambda so the return value is logged once, whichever path returns.
    CK_RV rv = [&]() -> CK_RV {
        std::lock_guard g(lock_);
        // A login needs an active operation of any kind.
        if (!crypto_) return CKR_OPERATION_NOT_INITIALIZED;
        // with_slot_locks takes the slot's locks and runs this body under them, after the session
        // lock is held.
        return with_slot_locks([&]() -> CK_RV {
            auto auth = AuthData::parse(pin);
            if (!auth) return CKR_PIN_INVALID;
            const CryptoState& c = *crypto_;
            std::vector<Role> roles;
            // A private key's roles are those allowed to decrypt or sign with it, depending on the
            // operation; any other key uses its READ roles.
            if (const auto* priv = std::get_if<PrivateKey>(&c.key)) {
                roles = priv->allowed_roles(PrivateKey::AnyAction(c.operation == CryptoOperation::Decrypt
                                                                      ? PrivateKey::Action::DECRYPT
                                                                      : PrivateKey::Action::SIGN));
            } else {
                roles = crypto_key(c.key).allowed_roles(Object::Action::READ);
            }
            auto role = select_user_role(roles, *auth);
            if (!role) {
                OG_LOG(log::PKCS11, L_ERROR,
                       "Failed to select a suitable role to authenticate the active crypto operation ({}): {} ",
                       c.operation, role.error());
                // The PIN cannot be matched to any role allowed to use this key.
                return CKR_GENERAL_ERROR;
            }
            auto login = role->authenticate_key_use(*auth);
            const Ret<void, AuthError> r = login ? Ret<void, AuthError>() : Ret<void, AuthError>(login.error());
            // The slot's PIN flags follow the card's answer, success or refusal; this step is
            // skipped if the slot has gone.
            if (auto slot = slot_.lock()) slot->follow_pin_answer_locked(*role, r);
            // Any earlier login of this operation is dropped before the outcome is known, so a
            // failed retry leaves the operation unauthenticated.
            crypto_->authenticated.reset();
            if (login) {
                crypto_->authenticated = std::move(*login);
                return CKR_OK;
            }
            const AuthError& err = login.error();
            OG_LOG(log::PKCS11, L_ERROR, "Login failed: {}", err);
            // A card pulled during the login says nothing about the PIN.
            if (err.code == Error::Code::COMMUNICATION_ERROR) return error_to_ckr(err.code);
            // No tries left means the PIN is now locked; any other refusal is an incorrect PIN.
            return err.attempts_left == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
        });
    }();
    og::log_return_value(ckr_name(rv));
    return rv;
}

} // namespace og::p11
