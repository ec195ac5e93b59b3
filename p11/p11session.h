#pragma once
// One open session of a slot: read-only or read-write, a weak reference to the slot
// that opened it, its object search and its one crypto operation. The slot's session table owns it; an entry
// point holds it by shared pointer for the length of one call.
//
// Every operation of a session holds the session's own lock, taken before any lock
// of the slot, so that two threads on one session see its search (and crypto) state
// one after the other. Closing a session never waits for that lock: a call still
// running finishes on its own shared pointer.

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/ret.h"
#include "p11/p11error.h"
#include "p11/p11mutex.h"
#include "p11/p11object.h"
#include "p11/p11_util.h"
#include "p11/pkcs11.h"

namespace og::p11 {

class P11Slot;

// Caller memory handed to a session for the length of one call; never kept.
template <typename T>
struct CRange {
    const T* data = nullptr;
    size_t size = 0;

    Bytes bytes() const { return data ? Bytes(data, data + size) : Bytes{}; }
};

std::string_view enum_name(CryptoOperation op);

class P11Session {
public:
    enum class State : uint32_t { READ_ONLY = 0, READ_WRITE = 1 };

    using CryptoOperation = p11::CryptoOperation;
    using Key = std::variant<PublicKey, PrivateKey, SymmetricKey>;

    struct FindState {
        std::vector<CK_OBJECT_HANDLE> handles;
        size_t cursor = 0;
    };

    // The one crypto operation of the session: all data is collected, the token is
    // asked once for the result, and the result is held until the entry point has
    // handed it out (two-call rule) and ends the operation.
    struct CryptoState {
        CryptoOperation operation;
        Mechanism mechanism;
        Key key;
        Bytes data;
        std::optional<Bytes> result;
        std::optional<Bytes> signature;
        bool single_part_allowed = true;
        // Hashed ECDSA: the host hashes the data and the token signs the digest.
        std::optional<crypto::Hash> host_hash;
        // The context-specific login of this operation: the role, its credential and where
        // the card stood right after the check.
        std::optional<KeyUseLogin> authenticated;
    };

    P11Session(std::weak_ptr<P11Slot> slot, State state,
               const std::optional<CK_C_INITIALIZE_ARGS>& args = std::nullopt);
    P11Session(const P11Session&) = delete;
    P11Session& operator=(const P11Session&) = delete;

    const std::weak_ptr<P11Slot>& slot() const { return slot_; }
    State state() const { return state_; }

    // The object of the handle in the session's slot; null for an unknown handle or a slot that has gone.
    std::shared_ptr<P11Object> object(CK_OBJECT_HANDLE object_handle);
    Ret<CK_SESSION_INFO, P11Error> info();

    CK_RV find_objects_init(const CK_ATTRIBUTE* tpl, CK_ULONG count);
    // The caller has checked both pointers.
    CK_RV find_objects(CK_OBJECT_HANDLE* out, CK_ULONG capacity, CK_ULONG* count_out);
    CK_RV find_objects_final();
    // Ends whatever search or operation is active.
    void reset();

    // Crypto operation. A refusal because none (or another kind) is active leaves the
    // state alone; every failure of the computation ends the operation.
    CK_RV cryptoop_init(CryptoOperation op, const CK_MECHANISM& mechanism, const std::shared_ptr<P11Object>& key);
    Ret<void, P11Error> cryptoop_update(CryptoOperation op, CRange<uint8_t> data);
    Ret<Bytes, P11Error> cryptoop_final(CryptoOperation op);
    Ret<Bytes, P11Error> cryptoop_single_part(CryptoOperation op, CRange<uint8_t> data);
    Ret<Bytes, P11Error> verify_single_part(CRange<uint8_t> data, CRange<uint8_t> signature);
    // Multi-part verification: the signature is given to an active verification, then
    // the operation is completed as by cryptoop_final.
    Ret<Bytes, P11Error> verify_final(CRange<uint8_t> signature);
    bool crypto_active();
    // The context-specific login of this session's operation. The session's lock is
    // taken before the slot's login locks (`with_slot_locks` runs under them).
    CK_RV authenticate_crypto_op(const Bytes& pin,
                                 const std::function<CK_RV(const std::function<CK_RV()>&)>& with_slot_locks);

private:
    Ret<Bytes, P11Error> final_locked(CryptoOperation op);
    // The input length against the key, for the mechanisms that do not hash their input:
    // `complete` when no more input can follow. A refusal ends the operation.
    Ret<void, P11Error> check_input_locked(size_t size, bool complete);
    Ret<Bytes, P11Error> compute_locked();
    bool verify_locked();
    Ret<Bytes> token_operation_locked();
    bool is_active_locked(CryptoOperation op) const { return crypto_ && crypto_->operation == op; }

    std::weak_ptr<P11Slot> slot_;
    const State state_;
    P11Mutex lock_;
    std::optional<FindState> find_;
    std::optional<CryptoState> crypto_;
};

std::string_view enum_name(P11Session::State s);

} // namespace og::p11
