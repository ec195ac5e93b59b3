#pragma once
// A session of a slot. The slot owns it; the module's session table only says
// which slot to ask. Its operations arrive with the session entry points.

#include <memory>

#include "p11/pkcs11.h"

namespace og::p11 {

class P11Slot;

class P11Session {
public:
    enum class State : uint32_t { READ_ONLY = 0, READ_WRITE = 1 };

    P11Session(std::weak_ptr<P11Slot> slot, State state) : slot_(std::move(slot)), state_(state) {}
    const std::weak_ptr<P11Slot>& slot() const { return slot_; }
    State state() const { return state_; }

private:
    std::weak_ptr<P11Slot> slot_;
    State state_;
};

} // namespace og::p11
