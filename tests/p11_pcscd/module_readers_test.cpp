// The loaded module with the harness's readers attached (scripts/harness.sh start):
// slot construction inside C_Initialize, repeated lifecycles, and process exit.

#include <dirent.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "support/logging_registry.h"

#include "support/p11_module.h"

namespace og::p11test {
namespace {

class ModuleWithReaders : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_ULONG n = 0;
        ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
        ASSERT_GE(n, 2u) << "the harness's pcscd with its two readers is needed";
        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
};

TEST_F(ModuleWithReaders, FailingCreateMutexOfASlotLeavesTheModuleUninitialised) {
    // The last CreateMutex of C_Initialize belongs to a slot, built after the module
    // object is already in place.
    AppMutexes::reset();
    auto args = AppMutexes::args();
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    const int last = AppMutexes::created;
    ASSERT_GT(last, 6);
    AppMutexes::reset();
    AppMutexes::fail_create_at = last;
    EXPECT_EQ(f->C_Initialize(&args), CKR_HOST_MEMORY);
    EXPECT_EQ(AppMutexes::destroyed, AppMutexes::created);
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK) << "a later C_Initialize is not refused";
}

size_t count_entries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Points the loaded module at a registry tree with logging on, for the life of the object.
class ModuleLogging {
public:
    ModuleLogging() { registry_.apply(); }
    ~ModuleLogging() {
        ::unsetenv("OG_REGISTRY_MACHINE");
        ::unsetenv("OG_REGISTRY_USER");
    }
    const test::LoggingRegistry& registry() const { return registry_; }

private:
    test::LoggingRegistry registry_{1};
};

TEST_F(ModuleWithReaders, RepeatedInitializeAndFinalizeLeaveNoThreadOrHandle) {
    for (bool logging : {false, true}) {
        std::optional<ModuleLogging> logs;
        if (logging) logs.emplace();
        // A first round loads whatever the module keeps for the life of the process
        // (with logging on, its log file).
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
        size_t threads = count_entries("/proc/self/task");
        size_t fds = count_entries("/proc/self/fd");
        // Heap in use: a leak of even a few bytes per round shows after 1000 rounds.
        const size_t heap = mallinfo2().uordblks;
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
            CK_ULONG n = 0;
            ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
            ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
        }
        EXPECT_EQ(count_entries("/proc/self/task"), threads) << "logging " << logging;
        EXPECT_EQ(count_entries("/proc/self/fd"), fds) << "logging " << logging;
        const size_t heap_after = mallinfo2().uordblks;
        EXPECT_LT(heap_after, heap + 8192) << "logging " << logging << ": heap grew by "
                                         << static_cast<long long>(heap_after) - static_cast<long long>(heap)
                                         << " bytes over 1000 rounds";
        if (logging) {
            EXPECT_NE(logs->registry().all_logs().find("|C_Finalize Returning: Ret(v=CKR_OK)"), std::string::npos);
        }
    }
}

// Runs `body` in a child process and returns its wait status.
int in_child(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        std::exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(ModuleWithReaders, ProcessExitsCleanlyWithoutFinalize) {
    int status = in_child([this] { f->C_Initialize(nullptr); });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    status = in_child([this] {
        f->C_Initialize(nullptr);
        CK_ULONG n = 0;
        f->C_GetSlotList(CK_FALSE, nullptr, &n);
        dlclose(module_handle());
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
} // namespace og::p11test
