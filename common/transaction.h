#pragma once
// One transaction level on a token or a reader for the length of a scope. The guard
// begins it and ends it at scope exit only when it began, so a failed begin is never
// answered by an end that would close a level somebody else holds.

#include <memory>
#include <utility>

namespace og {

// T: the token or reader; Begin and End: its member functions that begin and end one level
// (each answers something with has_value()).
template <typename T, auto Begin, auto End>
class ScopedTransaction {
public:
    // Holds the owner until the transaction has ended.
    explicit ScopedTransaction(std::shared_ptr<T> owner) : held_(std::move(owner)), owner_(held_.get()) { begin(); }
    // The caller keeps the owner alive.
    explicit ScopedTransaction(T& owner) : owner_(&owner) { begin(); }
    ~ScopedTransaction() {
        if (began_) (void)(owner_->*End)();
    }
    ScopedTransaction(const ScopedTransaction&) = delete;
    ScopedTransaction& operator=(const ScopedTransaction&) = delete;

    bool began() const { return began_; }
    T* operator->() const { return owner_; }
    T& operator*() const { return *owner_; }

private:
    void begin() { began_ = (owner_->*Begin)().has_value(); }

    std::shared_ptr<T> held_;  // released after the transaction has ended
    T* owner_;
    bool began_ = false;
};

} // namespace og
