// The scoped transaction: ends only what it began, and keeps a shared owner alive until then.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/ret.h"
#include "common/transaction.h"

namespace og {
namespace {

// Each call to begin, end and the destructor appends to the shared log, so a test can read back
// their order; with fail set, begin still logs but returns an error.
struct Owner {
    bool fail = false;
    std::vector<std::string>* events;
    explicit Owner(std::vector<std::string>* e) : events(e) {}
    ~Owner() { events->push_back("destroyed"); }
    Ret<void> begin() {
        events->push_back("begin");
        if (fail) return Error(Error::Code::COMMUNICATION_ERROR, "gone");
        return {};
    }
    Ret<void> end() {
        events->push_back("end");
        return {};
    }
};
using Guard = ScopedTransaction<Owner, &Owner::begin, &Owner::end>;

TEST(ScopedTransaction, EndsOnlyWhatBeganAndOutlivesNoOwner) {
    struct Case {
        bool fail;
        std::vector<std::string> expected;
    };
    // With a working begin the log must read begin, end, destroyed; with a failing begin, end
    // never appears, yet destruction still waits for the guard to go.
    for (const Case& c : {Case{false, {"begin", "end", "destroyed"}}, Case{true, {"begin", "destroyed"}}}) {
        std::vector<std::string> events;
        {
            auto owner = std::make_shared<Owner>(&events);
            owner->fail = c.fail;
            Guard guard(owner);
            owner.reset();  // the guard holds it until the level has ended
            EXPECT_EQ(guard.began(), !c.fail);
            // The guard's arrow operator reaches the owner it still holds after the caller's
            // reference is gone.
            EXPECT_EQ(guard->events, &events);
        }
        EXPECT_EQ(events, c.expected) << "failing begin: " << c.fail;
    }
    std::vector<std::string> events;
    {
        Owner owner(&events);
        // Built from a plain reference, the guard still ends the level; the owner is destroyed
        // only afterwards, when its own scope closes.
        Guard guard(owner);
        EXPECT_EQ(&*guard, &owner);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"begin", "end", "destroyed"}));
}

} // namespace
} // namespace og
