#pragma once
// The one lock type of the PKCS#11 object layer. Its discipline follows the
// application's CK_C_INITIALIZE_ARGS: the application's mutex callbacks, a native
// mutex, or no locking. It is lockable, so std::scoped_lock / std::unique_lock
// (whose multi-lock backs off and retries instead of deadlocking) work on it.

#include <memory>
#include <optional>

#include "p11/pkcs11.h"

namespace og::p11 {

class P11MutexImpl;

class P11Mutex {
public:
    // A failing CreateMutex throws CkRvException with its CK_RV; nothing is left behind.
    explicit P11Mutex(const std::optional<CK_C_INITIALIZE_ARGS>& args);
    ~P11Mutex();
    P11Mutex(const P11Mutex&) = delete;
    P11Mutex& operator=(const P11Mutex&) = delete;

    // Waits until the lock is held. A LockMutex callback that fails throws
    // CkRvException with its CK_RV, so no caller goes on without the lock; the
    // native mutex throws CkRvException(CKR_CANT_LOCK) when its owner locks it again.
    // Either way nothing of this mutex stays locked and UnlockMutex is not called.
    void lock();
    // False when another thread holds or awaits the lock. A LockMutex callback that
    // fails throws as in lock(), so a multi-lock gives up instead of retrying past it.
    bool try_lock();
    // A failing UnlockMutex is logged; a guard's release never throws.
    void unlock();

private:
    std::unique_ptr<P11MutexImpl> impl_;
};

} // namespace og::p11
