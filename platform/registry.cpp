/*
 * Maps registry keys and values onto a directory tree: each key is a directory reached by opening
 * escaped path components one at a time, each relative to the previous directory descriptor, and
 * each value is a file whose suffix carries its type. Copies of a Key share one directory
 * descriptor through a shared handle, so subkey opens, listings and value file operations use *at
 * calls relative to it instead of full paths. Every write goes through write_value, which writes a
 * randomly named temporary file, syncs it, renames it over the value file and then unlinks
 * same-named files of the other types. Conditional writes first take the key's flock through
 * lock() and compare the stored binary value. Reads open the typed file and, when it is missing,
 * probe the other suffixes to report a type mismatch instead of absence.
 */
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>

namespace og::platform::registry {

namespace testing {
// Null by default, so ordinary writes skip the call.
void (*before_rename)() = nullptr;
}

namespace {

constexpr std::string_view MACHINE_ROOT = "/etc/orvane-global/registry";
constexpr std::string_view USER_ROOT_BELOW_HOME = ".config/orvane-global/registry";
// Temporary names start with a dot, and escape_name never produces a leading dot, so list_dir's
// dot filter hides them and they cannot collide with key or value names.
constexpr std::string_view TEMP_PREFIX = ".tmp-";

struct TypeSuffix {
    ValueType type;
    std::string_view suffix;
};
// Order matters: query_type returns the first suffix whose file exists, and enum_values takes the
// first suffix a file name ends with.
constexpr std::array<TypeSuffix, 4> SUFFIXES = {{
    {ValueType::DWORD, ".dword"},
    {ValueType::QWORD, ".qword"},
    {ValueType::SZ, ".sz"},
    {ValueType::BINARY, ".binary"},
}};

// NONE has no entry, so it yields the empty suffix.
std::string_view suffix_of(ValueType type) {
    for (const auto& s : SUFFIXES)
        if (s.type == type) return s.suffix;
    return {};
}

// Relies on the GNU strerror_r, which returns the message pointer, and that pointer need not be
// buf.
std::string errno_text(int err) {
    char buf[256];
    return std::string(strerror_r(err, buf, sizeof buf));
}

// ELOOP counts as ACCESS_DENIED because the O_NOFOLLOW opens fail with it when a path component is
// a symbolic link.
Error::Code code_for_errno(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return Error::Code::NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
    case EISDIR:
        return Error::Code::ACCESS_DENIED;
    case ENAMETOOLONG:
    case EINVAL:
        return Error::Code::INVALID_DATA;
    case ENOSPC:
    case EDQUOT:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
        return Error::Code::INSUFFICIENT_RESOURCE;
    default:
        return Error::Code::NOT_AVAILABLE;
    }
}

// Message shape: what, the quoted where, then the errno text, e.g. Cannot open key 'A\B': No such
// file or directory.
Error sys_error(int err, std::string_view what, std::string_view where) {
    return Error(code_for_errno(err), fmt::format("{} '{}': {}", what, where, errno_text(err)));
}

// Move-only owner of a descriptor, since declaring the move constructor deletes the copies. It
// closes on destruction or reset, and release() hands ownership out and leaves -1 behind.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Backslash path -> its non-empty components.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// An empty base adds no leading separator, so join_path("", {A, B}) gives A\B.
std::string join_path(std::string_view base, const std::vector<std::string_view>& parts) {
    std::string out(base);
    for (auto p : parts) {
        if (!out.empty()) out += '\\';
        out += p;
    }
    return out;
}

// The user hive stays private to its owner; the machine hive is readable by everyone.
mode_t dir_mode(Hive hive) { return hive == Hive::USER ? 0700 : 0755; }
mode_t file_mode(Hive hive) { return hive == Hive::USER ? 0600 : 0644; }

// O_NOFOLLOW refuses a symbolic link as the component, and EINTR retries the open. Returns -1 with
// errno set on failure.
int open_dir_at(int dirfd, const std::string& name) {
    int fd;
    do {
        fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// mkdir -p for the hive root; missing components get the hive's directory mode.
Ret<void> make_root(const std::filesystem::path& root, Hive hive) {
    std::filesystem::path prefix;
    for (const auto& part : root) {
        prefix /= part;
        // "/" itself cannot be created, so it is skipped. EEXIST is accepted below, so existing
        // parents and concurrent creators do no harm, and existing directories keep their modes.
        if (prefix == prefix.root_path()) continue;
        if (::mkdir(prefix.c_str(), dir_mode(hive)) != 0 && errno != EEXIST)
            return sys_error(errno, "Cannot create registry root", prefix.string());
    }
    return {};
}

// Per-thread generator seeded once; the 16 hex digits form the temporary name, e.g.
// .tmp-0123456789abcdef.
std::string random_suffix() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    return fmt::format("{:016x}", gen());
}

// Accepts decimal, or hex after 0x or 0X, with surrounding whitespace. It rejects signs, trailing
// text and overflow. E.g. " 0x1F\n" gives 31. For "0x" the size is 2, so the base stays 10,
// from_chars stops at x, and nullopt is returned.
std::optional<uint64_t> parse_number(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

// Rejects anything that is not a regular file before reading. The fstat size only reserves space:
// the loop reads to EOF, so a file whose size changes meanwhile is still read whole.
Ret<std::string> read_all(int fd, const std::string& where) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sys_error(errno, "Cannot read value", where);
    if (!S_ISREG(st.st_mode)) return Error(Error::Code::INVALID_DATA, fmt::format("Not a value file: '{}'", where));
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys_error(errno, "Cannot read value", where);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

// write may be short, so it loops until the data is used up; EINTR retries the same chunk.
Ret<void> write_all(int fd, std::string_view data, const std::string& where) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys_error(errno, "Cannot write value", where);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Removes the directory `name` below `dirfd` and all it holds, without following links.
Ret<void> remove_tree(int dirfd, const std::string& name, const std::string& where) {
    // Depth-first: collects the entries with their lstat kind, removes files, recurses into
    // subdirectories and then removes the directory. Entries that vanish meanwhile are ignored. If
    // the final rmdir finds new entries, it starts over, up to five passes in all.
    for (int attempt = 0;; ++attempt) {
        Fd fd(open_dir_at(dirfd, name));
        if (!fd) return sys_error(errno, "Cannot open key", where);
        // fdopendir takes ownership of its descriptor, so it gets a duplicate, which closedir
        // later closes. fd stays open for fstatat and unlinkat.
        Fd list_fd(::dup(fd.get()));
        if (!list_fd) return sys_error(errno, "Cannot open key", where);
        DIR* dir = ::fdopendir(list_fd.get());
        if (!dir) return sys_error(errno, "Cannot list key", where);
        list_fd.release();
        std::vector<std::pair<std::string, bool>> entries;
        while (dirent* e = ::readdir(dir)) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            struct stat st {};
            // Entries that cannot be stat'ed are skipped. Symbolic links are not directories under
            // AT_SYMLINK_NOFOLLOW, so they are unlinked, never followed.
            if (::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            entries.emplace_back(e->d_name, S_ISDIR(st.st_mode));
        }
        ::closedir(dir);
        for (const auto& [n, is_dir] : entries) {
            if (is_dir) {
                auto r = remove_tree(fd.get(), n, where + "\\" + n);
                if (!r && r.code() != Error::Code::NOT_FOUND) return r;
            } else if (::unlinkat(fd.get(), n.c_str(), 0) != 0 && errno != ENOENT) {
                return sys_error(errno, "Cannot delete value", where);
            }
        }
        if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) return {};
        // A concurrent writer may have dropped a new file in meanwhile: clear again.
        if ((errno != ENOTEMPTY && errno != EEXIST) || attempt >= 4) return sys_error(errno, "Cannot delete key", where);
    }
}

} // namespace

// Holds the key's directory descriptor; the shared_ptr lets Key copies share it and closes it with
// the last copy.
struct Key::Handle {
    Fd fd;
};

std::string_view enum_name(Hive hive) {
    switch (hive) {
    case Hive::MACHINE:
        return "Hive::MACHINE";
    case Hive::USER:
        return "Hive::USER";
    }
    return {};
}

std::string_view enum_name(ValueType type) {
    switch (type) {
    case ValueType::NONE:
        return "ValueType::NONE";
    case ValueType::SZ:
        return "ValueType::SZ";
    case ValueType::BINARY:
        return "ValueType::BINARY";
    case ValueType::DWORD:
        return "ValueType::DWORD";
    case ValueType::QWORD:
        return "ValueType::QWORD";
    }
    return {};
}

// Lookup order: the hive's environment variable when non-empty, then the fixed machine path, or
// for USER $HOME, then the effective uid's passwd entry. Any getpwuid_r failure ends in
// NOT_AVAILABLE.
Ret<std::filesystem::path> hive_root(Hive hive) {
    const char* env = std::getenv(hive == Hive::MACHINE ? "OG_REGISTRY_MACHINE" : "OG_REGISTRY_USER");
    if (env && *env) return std::filesystem::path(env);
    if (hive == Hive::MACHINE) return std::filesystem::path(MACHINE_ROOT);
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / USER_ROOT_BELOW_HOME;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* res = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
        return std::filesystem::path(res->pw_dir) / USER_ROOT_BELOW_HOME;
    return Error(Error::Code::NOT_AVAILABLE, "No home directory for the user hive");
}

// Percent-encodes '/', '%', NUL and every dot of a leading run of dots, so ".", ".." and hidden
// names cannot arise. E.g. "..a.b" becomes %2E%2Ea.b. For values, the empty name maps to '@' and a
// real "@" to %40.
std::string escape_name(std::string_view name, bool is_value) {
    if (is_value && name.empty()) return "@";
    if (is_value && name == "@") return "%40";
    std::string out;
    out.reserve(name.size());
    bool leading = true;
    for (char c : name) {
        if (c != '.') leading = false;
        if (c == '/' || c == '%' || c == '\0' || (c == '.' && leading))
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

// Each '%' needs two hex digits after it, or the result is nullopt, which the enum_* methods use
// to skip names they cannot read. E.g. "%4" fails because i + 2 reaches the size.
std::optional<std::string> unescape_name(std::string_view file_name) {
    if (file_name == "@") return std::string();
    std::string out;
    out.reserve(file_name.size());
    for (size_t i = 0; i < file_name.size(); ++i) {
        if (file_name[i] != '%') {
            out += file_name[i];
            continue;
        }
        if (i + 2 >= file_name.size()) return std::nullopt;
        unsigned v = 0;
        auto [p, ec] = std::from_chars(file_name.data() + i + 1, file_name.data() + i + 3, v, 16);
        if (ec != std::errc() || p != file_name.data() + i + 3) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

// Closes the descriptor already held, which drops the lock it carried, before taking over the
// other's.
KeyLock& KeyLock::operator=(KeyLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

KeyLock::~KeyLock() {
    if (fd_ >= 0) ::close(fd_); // closing the last descriptor releases the flock
}

// Never creates anything: opens the hive root and walks the path with sub(). The root Key has an
// empty path.
Ret<Key> open_key(Hive hive, std::string_view path) {
    auto root = hive_root(hive);
    if (!root) return root.error();
    Fd fd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return sys_error(errno, "Cannot open registry root", root->string());
    Key base(std::make_shared<const Key::Handle>(Key::Handle{std::move(fd)}), hive, std::string());
    return base.sub(path, false);
}

// Only ENOENT on the root triggers make_root, followed by a second open. sub(path, true) then
// creates the missing keys.
Ret<Key> create_key(Hive hive, std::string_view path) {
    auto root = hive_root(hive);
    if (!root) return root.error();
    Fd fd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
        auto made = make_root(*root, hive);
        if (!made) return made.error();
        fd = Fd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd) return sys_error(errno, "Cannot open registry root", root->string());
    Key base(std::make_shared<const Key::Handle>(Key::Handle{std::move(fd)}), hive, std::string());
    return base.sub(path, true);
}

// Opens the parent of the last component without creating it and removes the last key's tree
// there; a missing parent fails with NOT_FOUND from open_key.
Ret<void> delete_key(Hive hive, std::string_view path) {
    auto parts = split_path(path);
    if (parts.empty()) return Error(Error::Code::INVALID_DATA, "The hive root cannot be deleted");
    auto last = parts.back();
    parts.pop_back();
    auto parent = open_key(hive, join_path("", parts));
    if (!parent) return parent.error();
    return parent->delete_subkey(last);
}

// Each escaped component is opened relative to the previous descriptor, so a symbolic link
// anywhere in the walk fails. Intermediate descriptors close as held is replaced, and only the
// last one goes into the new Key.
Ret<Key> Key::sub(std::string_view subpath, bool create) const {
    auto parts = split_path(subpath);
    std::string path = join_path(path_, parts);
    // An empty or all-backslash subpath returns a copy that shares this key's handle.
    if (parts.empty()) return *this;
    int cur = handle_->fd.get();
    Fd held;
    for (auto part : parts) {
        std::string name = escape_name(part, false);
        Fd next(open_dir_at(cur, name));
        // Another creator may win the race: EEXIST is accepted and the directory is opened again.
        if (!next && errno == ENOENT && create) {
            if (::mkdirat(cur, name.c_str(), dir_mode(hive_)) != 0 && errno != EEXIST)
                return sys_error(errno, "Cannot create key", path);
            next = Fd(open_dir_at(cur, name));
        }
        if (!next) return sys_error(errno, create ? "Cannot create key" : "Cannot open key", path);
        held = std::move(next);
        cur = held.get();
    }
    return Key(std::make_shared<const Handle>(Handle{std::move(held)}), hive_, std::move(path));
}

Ret<Key> Key::open_subkey(std::string_view subpath) const { return sub(subpath, false); }
Ret<Key> Key::create_subkey(std::string_view subpath) const { return sub(subpath, true); }

// E.g. "A\B" opens A below this key and removes the tree of B there.
Ret<void> Key::delete_subkey(std::string_view subpath) const {
    auto parts = split_path(subpath);
    if (parts.empty()) return Error(Error::Code::INVALID_DATA, "No subkey named");
    auto last = parts.back();
    parts.pop_back();
    auto parent = sub(join_path("", parts), false);
    if (!parent) return parent.error();
    return remove_tree(parent->handle_->fd.get(), escape_name(last, false), join_path(parent->path_, {last}));
}

// Names the directory through its descriptor, so the path works only while a Key copy keeps the
// handle open and /proc is mounted.
std::filesystem::path Key::directory() const {
    return std::filesystem::path(fmt::format("/proc/self/fd/{}", handle_->fd.get()));
}

namespace {
template <bool Dirs>
Ret<std::vector<std::string>> list_dir(int dirfd, const std::string& where) {
    // Opens "." afresh because fdopendir takes ownership of the descriptor and readdir moves its
    // offset; the shared key descriptor stays untouched.
    Fd fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return sys_error(errno, "Cannot list key", where);
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return sys_error(errno, "Cannot list key", where);
    fd.release();
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue; // ".", "..", temporary files; escaped names never start with a dot
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Dirs selects subdirectories (keys) or regular files (values); links and other kinds are
        // left out. Names come back still escaped.
        if (Dirs ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return names;
}
} // namespace

// Names that unescape_name rejects are dropped; the sort is bytewise on the unescaped names.
Ret<std::vector<std::string>> Key::enum_subkeys() const {
    auto files = list_dir<true>(handle_->fd.get(), path_);
    if (!files) return files.error();
    std::vector<std::string> names;
    for (const auto& f : *files)
        if (auto n = unescape_name(f)) names.push_back(std::move(*n));
    std::sort(names.begin(), names.end());
    return names;
}

// A file is a value only if it is longer than a suffix and ends with it; the first match wins.
// E.g. "%40.sz" gives an SZ value named "@", and "@.dword" gives the default DWORD.
Ret<std::vector<ValueInfo>> Key::enum_values() const {
    auto files = list_dir<false>(handle_->fd.get(), path_);
    if (!files) return files.error();
    std::vector<ValueInfo> values;
    for (const auto& f : *files) {
        for (const auto& s : SUFFIXES) {
            if (f.size() <= s.suffix.size() || !std::string_view(f).ends_with(s.suffix)) continue;
            if (auto n = unescape_name(std::string_view(f).substr(0, f.size() - s.suffix.size())))
                values.push_back({std::move(*n), s.type});
            break;
        }
    }
    // A name stored under several suffixes stays as separate entries ordered by type number, e.g.
    // SZ (1) before DWORD (4).
    std::sort(values.begin(), values.end(), [](const ValueInfo& a, const ValueInfo& b) {
        return a.name != b.name ? a.name < b.name : a.type < b.type;
    });
    return values;
}

// Probes the suffixes in SUFFIXES order without following links; any stat failure counts as
// absent.
Ret<ValueType> Key::query_type(std::string_view name) const {
    std::string base = escape_name(name, true);
    for (const auto& s : SUFFIXES) {
        struct stat st {};
        std::string file = base + std::string(s.suffix);
        if (::fstatat(handle_->fd.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            return s.type;
    }
    return Error(Error::Code::NOT_FOUND, fmt::format("No value '{}' in '{}'", name, path_));
}

Ret<std::string> Key::read_raw(std::string_view name, ValueType type) const {
    std::string file = escape_name(name, true) + std::string(suffix_of(type));
    std::string where = path_ + "\\" + std::string(name);
    // O_NOFOLLOW refuses a linked value file, O_NONBLOCK keeps a FIFO from blocking the open, and
    // read_all then rejects anything not regular.
    Fd fd(::openat(handle_->fd.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // errno is saved because query_type makes further calls. A name stored under another type
        // gives INVALID_DATA naming both types; otherwise the open's errno decides.
        int err = errno;
        if (err == ENOENT) {
            auto other = query_type(name);
            if (other)
                return Error(Error::Code::INVALID_DATA,
                             fmt::format("Value '{}' has type {}, not {}", where, *other, type));
        }
        return sys_error(err, "Cannot read value", where);
    }
    return read_all(fd.get(), where);
}

Ret<uint32_t> Key::read_dword(std::string_view name) const {
    auto raw = read_raw(name, ValueType::DWORD);
    if (!raw) return raw.error();
    auto v = parse_number(*raw);
    // Parsed as 64 bits and then range-checked, so 4294967296 is rejected instead of wrapping to
    // 0.
    if (!v || *v > 0xFFFFFFFFull)
        return Error(Error::Code::INVALID_DATA, fmt::format("Value '{}\\{}' is no DWORD number", path_, name));
    return static_cast<uint32_t>(*v);
}

Ret<uint64_t> Key::read_qword(std::string_view name) const {
    auto raw = read_raw(name, ValueType::QWORD);
    if (!raw) return raw.error();
    auto v = parse_number(*raw);
    if (!v) return Error(Error::Code::INVALID_DATA, fmt::format("Value '{}\\{}' is no QWORD number", path_, name));
    return *v;
}

Ret<std::string> Key::read_sz(std::string_view name) const {
    auto raw = read_raw(name, ValueType::SZ);
    if (!raw) return raw.error();
    // Written with one trailing line break (so that `cat` shows it well and `echo` can
    // write it); that one line break is not part of the value.
    if (!raw->empty() && raw->back() == '\n') raw->pop_back();
    return std::move(*raw);
}

Ret<Bytes> Key::read_binary(std::string_view name) const {
    auto raw = read_raw(name, ValueType::BINARY);
    if (!raw) return raw.error();
    // Returns the stored bytes unchanged; binary values carry no line break.
    return Bytes(raw->begin(), raw->end());
}

Ret<void> Key::write_value(std::string_view name, ValueType type, std::string_view data,
                           const std::optional<Bytes>* expected) const {
    const int dirfd = handle_->fd.get();
    const std::string where = path_ + "\\" + std::string(name);
    KeyLock held;
    // The lock lives in held until return, covering the compare, rename and cleanup. A value
    // stored under another type reads as INVALID_DATA and fails the write.
    if (expected) {
        auto l = lock();
        if (!l) return l.error();
        held = std::move(*l);
        auto current = read_binary(name);
        if (!current && current.code() != Error::Code::NOT_FOUND) return current.error();
        // Absent matches only an empty expected; e.g. expected {0x01} against stored {0x01}
        // matches, while nullopt against any stored value gives STALE_DATA.
        bool matches = current ? (expected->has_value() && **expected == *current) : !expected->has_value();
        if (!matches)
            return Error(Error::Code::STALE_DATA, fmt::format("Value '{}' is not the expected one", where));
    }

    const std::string base = escape_name(name, true);
    const std::string file = base + std::string(suffix_of(type));
    std::string tmp;
    Fd fd;
    // Up to 16 random names. O_EXCL ensures a new file; only EEXIST retries, and any other error
    // stops at once.
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        tmp = std::string(TEMP_PREFIX) + random_suffix();
        fd = Fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode(hive_)));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) return sys_error(errno, "Cannot write value", where);
    // Unlinks the temporary file so that a failed write leaves none behind; the unlink's own
    // result is ignored.
    auto fail = [&](int err) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return sys_error(err, "Cannot write value", where);
    };
    if (auto w = write_all(fd.get(), data, where); !w) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return w;
    }
    // The data is synced before the rename. close is checked too, since it can report deferred
    // write errors.
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (testing::before_rename) testing::before_rename();
    if (::renameat(dirfd, tmp.c_str(), dirfd, file.c_str()) != 0) return fail(errno);
    // One name holds one value: drop the value's former incarnations of other types.
    for (const auto& s : SUFFIXES)
        if (s.type != type) ::unlinkat(dirfd, (base + std::string(s.suffix)).c_str(), 0);
    return {};
}

Ret<void> Key::write_dword(std::string_view name, uint32_t value) const {
    // Stored as decimal text with a line break, which parse_number trims when reading, e.g. 42
    // becomes "42\n".
    return write_value(name, ValueType::DWORD, fmt::format("{}\n", value), nullptr);
}
Ret<void> Key::write_qword(std::string_view name, uint64_t value) const {
    return write_value(name, ValueType::QWORD, fmt::format("{}\n", value), nullptr);
}
Ret<void> Key::write_sz(std::string_view name, std::string_view value) const {
    std::string data(value);
    data += '\n';
    return write_value(name, ValueType::SZ, data, nullptr);
}
Ret<void> Key::write_binary(std::string_view name, const Bytes& value) const {
    return write_value(name, ValueType::BINARY,
                       std::string_view(reinterpret_cast<const char*>(value.data()), value.size()), nullptr);
}
// Passing the address of expected selects write_value's locked compare path; plain writes pass
// nullptr.
Ret<void> Key::write_binary_if(std::string_view name, const Bytes& value, const std::optional<Bytes>& expected) const {
    return write_value(name, ValueType::BINARY,
                       std::string_view(reinterpret_cast<const char*>(value.data()), value.size()), &expected);
}

// Unlinks the name under every suffix. Any error other than ENOENT stops at once, maybe after some
// files are already gone.
Ret<void> Key::delete_value(std::string_view name) const {
    const std::string base = escape_name(name, true);
    bool found = false;
    for (const auto& s : SUFFIXES) {
        std::string file = base + std::string(s.suffix);
        if (::unlinkat(handle_->fd.get(), file.c_str(), 0) == 0)
            found = true;
        else if (errno != ENOENT)
            return sys_error(errno, "Cannot delete value", path_ + "\\" + std::string(name));
    }
    if (!found) return Error(Error::Code::NOT_FOUND, fmt::format("No value '{}' in '{}'", name, path_));
    return {};
}

// Locks a fresh open of the directory, not the shared descriptor: flock belongs to the open file
// description, so separate lock() calls exclude each other even within one process. Blocks until
// granted.
Ret<KeyLock> Key::lock() const {
    Fd fd(::openat(handle_->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return sys_error(errno, "Cannot lock key", path_);
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return sys_error(errno, "Cannot lock key", path_);
    return KeyLock(fd.release());
}

} // namespace og::platform::registry
