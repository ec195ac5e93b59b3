#include "p11/p11mutex.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "common/logging.h"
#include "p11/p11error.h"

namespace og::p11 {

// The native mutex remembers its owner, so that a relock by the owner is reported
// instead of deadlocking the thread.
class OwnedMutex {
public:
    void lock() {
        if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) throw CkRvException(CKR_CANT_LOCK);
        m_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_release);
    }
    bool try_lock() {
        if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) throw CkRvException(CKR_CANT_LOCK);
        if (!m_.try_lock()) return false;
        owner_.store(std::this_thread::get_id(), std::memory_order_release);
        return true;
    }
    void unlock() {
        owner_.store(std::thread::id(), std::memory_order_release);
        m_.unlock();
    }

private:
    std::mutex m_;
    std::atomic<std::thread::id> owner_{};
};

class P11MutexImpl {
public:
    std::unique_ptr<OwnedMutex> native;
    void* lock_mutex = nullptr;
    CK_LOCKMUTEX lock_cb = nullptr;
    CK_UNLOCKMUTEX unlock_cb = nullptr;
    CK_DESTROYMUTEX destroy_cb = nullptr;
    std::atomic<int32_t> lockers{0};
    void* trylock_mutex = nullptr;

    bool callback_mode() const { return lock_mutex != nullptr; }

    void release_trylock() {
        if (CK_RV rv = unlock_cb(trylock_mutex); rv != CKR_OK)
            OG_LOG(log::PKCS11, L_ERROR, "Failed to release trylock mutex, possible deadlock imminent: {}", rv);
    }

    // Counts the calling thread as a locker, under the trylock mutex. A LockMutex that
    // fails leaves nothing held and nothing counted, and its CK_RV goes to the caller.
    void guarded_inc_lockers() {
        if (CK_RV rv = lock_cb(trylock_mutex); rv != CKR_OK) {
            OG_LOG(log::PKCS11, L_ERROR, "Failed to acquire trylock mutex: {}", rv);
            throw CkRvException(rv);
        }
        lockers.fetch_add(1);
        release_trylock();
    }
};

P11Mutex::P11Mutex(const std::optional<CK_C_INITIALIZE_ARGS>& args) : impl_(std::make_unique<P11MutexImpl>()) {
    if (args && args->CreateMutex) {
        void* first = nullptr;
        if (CK_RV rv = args->CreateMutex(&first); rv != CKR_OK) throw CkRvException(rv);
        void* second = nullptr;
        if (CK_RV rv = args->CreateMutex(&second); rv != CKR_OK) {
            if (CK_RV drv = args->DestroyMutex(first); drv != CKR_OK)
                OG_LOG(log::PKCS11, L_ERROR, "Failed to destroy mutex: {}", drv);
            throw CkRvException(rv);
        }
        impl_->lock_mutex = first;
        impl_->trylock_mutex = second;
        impl_->lock_cb = args->LockMutex;
        impl_->unlock_cb = args->UnlockMutex;
        impl_->destroy_cb = args->DestroyMutex;
        return;
    }
    if (args && !(args->flags & CKF_OS_LOCKING_OK)) return;  // the application wants no locking
    impl_->native = std::make_unique<OwnedMutex>();
}

P11Mutex::~P11Mutex() {
    if (!impl_->callback_mode()) return;
    for (void* m : {impl_->lock_mutex, impl_->trylock_mutex})
        if (CK_RV rv = impl_->destroy_cb(m); rv != CKR_OK)
            OG_LOG(log::PKCS11, L_ERROR, "Failed to destroy mutex: {}", rv);
}

// A LockMutex that fails is never taken as held: its CK_RV is thrown before the caller
// touches what the lock guards, with nothing of this mutex left locked or counted. The
// guards of the object layer (std::lock_guard, std::unique_lock, std::scoped_lock) then
// release only what they took, and the entry point answers the CK_RV.
void P11Mutex::lock() {
    auto& d = *impl_;
    if (d.native) return d.native->lock();
    if (!d.callback_mode()) return;
    d.guarded_inc_lockers();
    if (CK_RV rv = d.lock_cb(d.lock_mutex); rv != CKR_OK) {
        OG_LOG(log::PKCS11, L_ERROR, "Failed to unconditionally acquire lock, possible deadlock imminent: {}", rv);
        d.lockers.fetch_sub(1);
        throw CkRvException(rv);
    }
}

bool P11Mutex::try_lock() {
    auto& d = *impl_;
    if (d.native) return d.native->try_lock();
    if (!d.callback_mode()) return true;
    if (d.lockers.load() > 0) return false;
    if (CK_RV rv = d.lock_cb(d.trylock_mutex); rv != CKR_OK) {
        OG_LOG(log::PKCS11, L_ERROR, "Failed to lock trylock mutex: {}", rv);
        throw CkRvException(rv);
    }
    if (d.lockers.load() != 0) {
        d.release_trylock();
        return false;
    }
    // Nobody holds or awaits the lock mutex, and every increment happens under the
    // trylock mutex that this thread holds: LockMutex does not wait.
    if (CK_RV rv = d.lock_cb(d.lock_mutex); rv != CKR_OK) {
        OG_LOG(log::PKCS11, L_ERROR, "Failed to acquire lock: {}", rv);
        d.release_trylock();
        throw CkRvException(rv);
    }
    d.lockers.fetch_add(1);
    d.release_trylock();
    return true;
}

void P11Mutex::unlock() {
    auto& d = *impl_;
    if (d.native) return d.native->unlock();
    if (!d.callback_mode()) return;
    if (CK_RV rv = d.unlock_cb(d.lock_mutex); rv != CKR_OK) {
        OG_LOG(log::PKCS11, L_ERROR, "Failed to release lock, possible deadlock imminent: {}", rv);
        return;
    }
    d.lockers.fetch_sub(1);
}

} // namespace og::p11
