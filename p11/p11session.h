#pragma once
// One open session of a slot: read-only or read-write, a weak reference to the slot
// that opened it, and its object search. The slot's session table owns it; an entry
// point holds it by shared pointer for the length of one call.
//
// Every operation of a session holds the session's own lock, taken before any lock
// of the slot, so that two threads on one session see its search (and crypto) state
// one after the other. Closing a session never waits for that lock: a call still
// running finishes on its own shared pointer.

#include <memory>
#include <optional>
#include <vector>

#include "common/ret.h"
#include "p11/p11error.h"
#include "p11/p11mutex.h"
#include "p11/p11object.h"
#include "p11/pkcs11.h"

namespace og::p11 {

class P11Slot;

class P11Session {
public:
    enum class State : uint32_t { READ_ONLY = 0, READ_WRITE = 1 };

    struct FindState {
        std::vector<CK_OBJECT_HANDLE> handles;
        size_t cursor = 0;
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

private:
    std::weak_ptr<P11Slot> slot_;
    const State state_;
    P11Mutex lock_;
    std::optional<FindState> find_;
};

std::string_view enum_name(P11Session::State s);

} // namespace og::p11
