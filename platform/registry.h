#pragma once
// The registry on Linux: one directory tree per hive.
//
// A key is a directory below the hive's root, a value is a file named by the value
// name plus its type suffix (".dword", ".qword", ".sz", ".binary"); the unnamed
// default value is "@". Key paths use backslashes like the Windows registry
// ("SOFTWARE\Orvane Global\Logging"). Names are percent-escaped ('/', '%', NUL and
// leading dots; a value named "@" too) so that no name can leave its root.
//
// Every write goes to a temporary file in the key's directory and is renamed into
// place, so a reader sees either the old or the new value. Conditional writes hold
// an exclusive lock (flock) on the key directory. The user hive is private to its
// owner: directories 0700, files 0600.
//
// Error codes:
//   NOT_FOUND        key or value does not exist
//   ACCESS_DENIED    the key cannot be opened/created/written here (permissions,
//                    read-only file system, a symbolic link inside the tree)
//   INVALID_DATA     stored value of another type or unreadable number, bad name
//   STALE_DATA       conditional write: the stored value is not the expected one
//   INSUFFICIENT_RESOURCE  no space left
//   NOT_AVAILABLE    any other system failure (no home directory, I/O error, ...)

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/logtext.h"
#include "common/ret.h"

namespace og::platform::registry {

enum class Hive : uint32_t {
    MACHINE = 0, // $OG_REGISTRY_MACHINE, else /etc/orvane-global/registry
    USER = 1,    // $OG_REGISTRY_USER, else $HOME/.config/orvane-global/registry
};
std::string_view enum_name(Hive hive);

// Numbered like the Windows registry types, so logs show the familiar numbers.
enum class ValueType : uint32_t {
    NONE = 0,
    SZ = 1,
    BINARY = 3,
    DWORD = 4,
    QWORD = 11,
};
std::string_view enum_name(ValueType type);

struct ValueInfo {
    std::string name; // unescaped; "" is the default value
    ValueType type;
};

// The file-system root of a hive (read from the environment at every call).
Ret<std::filesystem::path> hive_root(Hive hive);

// File-system name of a key or value name (without type suffix) and back.
std::string escape_name(std::string_view name, bool is_value);
std::optional<std::string> unescape_name(std::string_view file_name);

class Key;

// Exclusive lock on a key directory; released when destroyed.
class KeyLock {
public:
    KeyLock() = default;
    explicit KeyLock(int fd) : fd_(fd) {}
    KeyLock(KeyLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    KeyLock& operator=(KeyLock&& o) noexcept;
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;
    ~KeyLock();

private:
    int fd_ = -1;
};

// An open key. Copies share the same directory handle.
class Key {
public:
    Hive hive() const { return hive_; }
    // Backslash path below the hive root, without leading or trailing backslash.
    const std::string& path() const { return path_; }

    Ret<Key> open_subkey(std::string_view subpath) const;
    Ret<Key> create_subkey(std::string_view subpath) const;
    // Deletes the subkey and everything below it.
    Ret<void> delete_subkey(std::string_view subpath) const;
    Ret<std::vector<std::string>> enum_subkeys() const; // sorted

    Ret<ValueType> query_type(std::string_view name) const;
    Ret<uint32_t> read_dword(std::string_view name) const;
    Ret<uint64_t> read_qword(std::string_view name) const;
    Ret<std::string> read_sz(std::string_view name) const;
    Ret<Bytes> read_binary(std::string_view name) const;
    Ret<std::vector<ValueInfo>> enum_values() const; // sorted by name

    // A write replaces a value of the same name whatever its former type.
    Ret<void> write_dword(std::string_view name, uint32_t value) const;
    Ret<void> write_qword(std::string_view name, uint64_t value) const;
    Ret<void> write_sz(std::string_view name, std::string_view value) const;
    Ret<void> write_binary(std::string_view name, const Bytes& value) const;
    // Writes only when the stored BINARY value equals `expected`, or, with no
    // expected value, when the value is absent; STALE_DATA otherwise. Holds the
    // key's lock for the check and the write.
    Ret<void> write_binary_if(std::string_view name, const Bytes& value, const std::optional<Bytes>& expected) const;
    Ret<void> delete_value(std::string_view name) const; // NOT_FOUND when absent

    // Exclusive lock for compound updates (read, compare, write) against other
    // threads and processes that lock the same key.
    Ret<KeyLock> lock() const;

    // The key's directory (for diagnostics and tests).
    std::filesystem::path directory() const;

private:
    friend Ret<Key> open_key(Hive, std::string_view);
    friend Ret<Key> create_key(Hive, std::string_view);
    struct Handle;
    Key(std::shared_ptr<const Handle> h, Hive hive, std::string path)
        : handle_(std::move(h)), hive_(hive), path_(std::move(path)) {}
    Ret<Key> sub(std::string_view subpath, bool create) const;
    Ret<void> write_value(std::string_view name, ValueType type, std::string_view data,
                          const std::optional<Bytes>* expected) const;
    Ret<std::string> read_raw(std::string_view name, ValueType type) const;

    std::shared_ptr<const Handle> handle_;
    Hive hive_ = Hive::MACHINE;
    std::string path_;
};

// Opens an existing key; the empty path is the hive root.
Ret<Key> open_key(Hive hive, std::string_view path);
// Opens a key, creating it (and the hive root) when missing.
Ret<Key> create_key(Hive hive, std::string_view path);
// Deletes a key and everything below it; NOT_FOUND when it does not exist.
Ret<void> delete_key(Hive hive, std::string_view path);

namespace testing {
// Called after a value's temporary file is written and before it is renamed into
// place; lets tests interrupt a write at its most delicate moment.
extern void (*before_rename)();
} // namespace testing

} // namespace og::platform::registry

template <>
struct fmt::formatter<og::platform::registry::Key> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::platform::registry::Key& k, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(
            fmt::format("Key({}, {})", og::platform::registry::enum_name(k.hive()), k.path()), ctx);
    }
};
