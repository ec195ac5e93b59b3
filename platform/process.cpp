#include "platform/process.h"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "common/logging.h"
#include "common/stringutil.h"

namespace og::platform {

namespace {

// Values that would not have fitted the bounded reader of the original platform
// (1,024 characters with the terminator) are refused the same way everywhere.
constexpr size_t ENV_VALUE_LIMIT = 1024;

std::optional<std::string> get_env_var(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::string(); // unset and empty are not told apart
    std::string value(v);
    if (value.size() + 1 > ENV_VALUE_LIMIT) {
        OG_LOG(log::COMMON, L_ERROR, "Error getting environment variable '{}'", name);
        return std::nullopt;
    }
    return value;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

} // namespace

std::string get_user_name() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        struct passwd pw {};
        struct passwd* res = nullptr;
        int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !res || !res->pw_name) return {};
        return res->pw_name;
    }
}

uint32_t get_current_process_id() { return static_cast<uint32_t>(::getpid()); }

namespace {

// The kernel's thread id, asked once per thread: every reader call and log line wants it,
// and each ask is a system call. A forked child's thread inherits its parent's copy, so the
// child asks again.
thread_local uint64_t cached_thread_id = 0;
[[maybe_unused]] const int forget_thread_id_in_child = ::pthread_atfork(nullptr, nullptr, [] { cached_thread_id = 0; });

} // namespace

uint64_t get_current_thread_id() {
    if (cached_thread_id == 0) cached_thread_id = static_cast<uint64_t>(::gettid());
    return cached_thread_id;
}

Ret<std::string> get_process_path(uint32_t pid) {
    std::string link = pid == get_current_process_id() ? std::string("/proc/self/exe") : fmt::format("/proc/{}/exe", pid);
    std::string buf;
    for (;;) {
        buf.resize(buf.size() * 2 + 1024);
        ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) {
            std::string msg = fmt::format("Error getting current process name: {}", last_error_message());
            OG_LOG(log::COMMON, L_ERROR, "{}", msg);
            return Error(Error::Code::NOT_AVAILABLE, std::move(msg));
        }
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
    }
}

Ret<std::string> get_process_name(uint32_t pid) {
    auto path = get_process_path(pid);
    if (!path) return path.error();
    return std::filesystem::path(*path).filename().string();
}

Ret<std::string> get_current_process_name() { return get_process_name(get_current_process_id()); }

std::string path_expand_env(std::string_view input) {
    OG_FUNC(log::COMMON, input);
    std::ostringstream out;
    size_t start = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        if (!is_separator(input[i])) continue;
        std::string_view comp = input.substr(start, i - start);
        if (comp.size() >= 3 && comp.front() == '%' && comp.back() == '%') {
            if (auto v = get_env_var(std::string(comp.substr(1, comp.size() - 2)))) out << *v;
        } else {
            out << comp;
        }
        out << input[i];
        start = i + 1;
    }
    out << input.substr(start);
    return out.str();
}

} // namespace og::platform
