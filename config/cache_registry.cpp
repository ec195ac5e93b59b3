/*
 * Stores versioned, DER-encoded tag maps as registry entries named by the hex of their key, each
 * entry holding one value named by the hex of its version. Every public operation first checks the
 * disable switch, and operations that take a key refuse an empty one. Reads open the entry in the
 * first hive that succeeds. A put opens or creates the entry in the first writable hive, locks it
 * and lets put_locked check the version and write, starting over when the entry disappears
 * underneath it. Erasing takes each entry's lock before deleting it in both hives.
 */
#include "config/cache_registry.h"

#include <unistd.h>

#include <array>

#include "config/config_registry.h"
#include "common/exception.h"
#include "common/logging.h"
#include "common/stringutil.h"
#include "common/uuid.h"
#include "platform/registry.h"

namespace og::cache {

namespace reg = platform::registry;

const std::string CACHE_ROOT =
    "SOFTWARE\\Orvane Global\\SharedStore\\RemanentDataStore\\{3C71E0A4-58B2-4D9F-A6C3-7E2B90D41F58}";

namespace {

// The order matters: reads and writes try the machine hive before the user hive.
constexpr std::array<reg::Hive, 2> HIVES = {reg::Hive::MACHINE, reg::Hive::USER};
// A put whose entry is erased by another process between opening and writing starts over.
constexpr int PUT_ATTEMPTS = 4;

// Each public operation keeps its own static copy of this value, so the switch is read at most
// once per operation and process, and later changes are not seen.
bool read_disabled_switch() { return config::get_key(config::PERSISTENT_CACHE_DISABLED); }

// An empty key would name the cache root itself; erasing it would wipe every entry.
Error empty_key_error() { return Error(Error::Code::INVALID_DATA, "Empty cache key"); }

// Like opening a registry key with write access: the entry must exist (or be created)
// and its directory must accept new files.
bool writable(const reg::Key& key) { return ::access(key.directory().c_str(), W_OK) == 0; }

Ret<reg::Key> open_for_writing(reg::Hive hive, const std::string& path) {
    // A missing entry is created; an entry whose directory refuses writing gives ACCESS_DENIED,
    // which makes put move on to the next hive.
    auto key = reg::create_key(hive, path);
    if (!key) return key.error();
    if (!writable(*key)) return Error::Code::ACCESS_DENIED;
    return key;
}

// Removes one entry directory, holding its lock so no writer is half-way in it.
void delete_entry(reg::Hive hive, const std::string& path) {
    auto key = reg::open_key(hive, path);
    // A missing entry means there is nothing to delete.
    if (!key) return;
    // The lock lives until return, so the deletion waits for any writer that holds it.
    auto lock = key->lock();
    (void)reg::delete_key(hive, path);
}

// The version check and the write, under the entry's lock. RETRY: the entry vanished.
Ret<void> put_locked(const reg::Key& entry, const std::optional<Bytes>& expected_version, const Bytes& new_version,
                     const Bytes& data) {
    std::optional<std::string> old_name;
    // Only the first value is examined; under the lock, an entry holds at most one value written
    // here.
    auto values = entry.enum_values();
    if (values && !values->empty()) {
        const std::string& stored_name = values->front().name;
        auto stored = value_name_to_version(stored_name);
        if (!stored) {
            // Not written by us: counts as a version that matches nothing; replace cleans it.
            if (!expected_version)
                return Error(Error::Code::NOT_FOUND,
                             fmt::format("Version stored in cache {} does not match expected <None>", stored_name));
            return Error::Code::NOT_FOUND;
        }
        // Without an expected version the entry must be empty, so any stored version fails the
        // check.
        if (!expected_version)
            return Error(Error::Code::NOT_FOUND,
                         fmt::format("Version stored in cache {} does not match expected <None>", *stored));
        if (*expected_version != *stored) return Error::Code::NOT_FOUND;
        // Rewriting the same version overwrites the value in place, so that value must not be
        // deleted afterwards.
        if (new_version != *stored) old_name = stored_name;
    }
    // The new value goes in first (atomically); only then does the old one go.
    auto written = entry.write_binary(version_to_value_name(new_version), data);
    if (!written) {
        // NOT_FOUND from the write means the entry directory was removed after it was opened, so
        // put starts over.
        if (written.code() == Error::Code::NOT_FOUND) return Error::Code::RETRY;
        return Error(Error::Code::ACCESS_DENIED, "Cannot store new cache value");
    }
    if (old_name) {
        // A value that is already gone counts as removed; other failures are only logged, because
        // the new value is already stored.
        if (auto removed = entry.delete_value(*old_name); !removed && removed.code() != Error::Code::NOT_FOUND)
            OG_LOG(log::COMMON, L_ERROR, "Cannot remove old cache value {}: {}", *old_name, removed.error());
    }
    return {};
}

} // namespace

// Key {0xAB, 0x01} gives CACHE_ROOT followed by a backslash and "ab01".
std::string cache_key_path(const Bytes& key) { return CACHE_ROOT + "\\" + hex_encode(key); }

// Version {0x01, 0x02} names the value "0102"; the empty version gives the empty name.
std::string version_to_value_name(const Bytes& version) { return hex_encode(version); }

std::optional<Bytes> value_name_to_version(std::string_view name) {
    // Uses the logging decoder, so a value name that is not hex, or has odd length, leaves a log
    // line and yields no version.
    auto bytes = hex_decode(name);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

Bytes make_key(std::string_view uuid_text, const Bytes& suffix) {
    // The 16 UUID bytes come first, then the suffix.
    Bytes key = uuid_to_bytes(uuid_text);
    key.insert(key.end(), suffix.begin(), suffix.end());
    return key;
}

Bytes make_key(std::string_view uuid_text, std::string_view suffix) {
    // Each suffix character is taken as one byte.
    return make_key(uuid_text, Bytes(suffix.begin(), suffix.end()));
}

Ret<Bytes> get_with_version(const Bytes& version, const Bytes& key) {
    if (key.empty()) return empty_key_error();
    const std::string path = cache_key_path(key);
    std::optional<reg::Key> entry;
    // After the loop, this holds the failure of the last hive tried, the user hive.
    Error::Code last_failure = Error::Code::NOT_FOUND;
    for (auto hive : HIVES) {
        auto opened = reg::open_key(hive, path);
        if (opened) {
            entry.emplace(*opened);
            break;
        }
        last_failure = opened.code();
    }
    if (!entry) {
        // NOT_FOUND is reported only when the user hive's failure was NOT_FOUND; any other failure
        // there gives ACCESS_DENIED.
        if (last_failure == Error::Code::NOT_FOUND) {
            OG_LOG(log::COMMON, L_ERROR, "Cache key not found: {}", path);
            return Error::Code::NOT_FOUND;
        }
        OG_LOG(log::COMMON, L_ERROR, "Cannot open cache key {}", path);
        return Error::Code::ACCESS_DENIED;
    }

    auto data = entry->read_binary(version_to_value_name(version));
    if (data) return std::move(*data);

    auto values = entry->enum_values();
    // Names the stored version for diagnosis only; the result is NOT_FOUND either way.
    if (values && !values->empty())
        OG_LOG(log::COMMON, L_ERROR, "Found other version: {}", values->front().name);
    return Error::Code::NOT_FOUND;
}

Ret<asn1::DERTLVMap> get(const Bytes& version, const Bytes& key) {
    static const bool disabled = read_disabled_switch();
    if (disabled) return Error::Code::NOT_AVAILABLE;
    auto data = get_with_version(version, key);
    if (!data) return data.error();
    try {
        // The constructor throws Exception on data that is no TLV sequence, and that becomes
        // INVALID_DATA.
        return asn1::DERTLVMap(*data);
    } catch (const Exception& e) {
        OG_LOG(log::COMMON, L_ERROR, "Failed to decode cache data: {}", e.what());
        return Error::Code::INVALID_DATA;
    }
}

Ret<void> put(const std::optional<Bytes>& expected_version, const Bytes& new_version, const Bytes& key,
              const asn1::DERTLVMap& map) {
    OG_FUNC(log::COMMON, expected_version, new_version, key);
    static const bool disabled = read_disabled_switch();
    if (disabled) return Error::Code::NOT_AVAILABLE;
    if (key.empty()) return empty_key_error();

    const std::string path = cache_key_path(key);
    // Encoded once, outside the loop, so every pass writes the same bytes.
    const Bytes data = map.encode();
    for (int attempt = 1;; ++attempt) {
        std::optional<reg::Key> entry;
        for (auto hive : HIVES) {
            // Takes the first hive in which the entry can be opened or created and written.
            auto opened = open_for_writing(hive, path);
            if (opened) {
                entry.emplace(*opened);
                break;
            }
        }
        if (!entry) {
            OG_LOG(log::COMMON, L_ERROR, "Failed to create cache key");
            return Error::Code::ACCESS_DENIED;
        }
        auto lock = entry->lock();
        // The lock is held for the rest of this pass, so the version check and the write form one
        // step for other writers.
        if (!lock) return Error(Error::Code::ACCESS_DENIED, "Cannot store new cache value");
        auto result = put_locked(*entry, expected_version, new_version, data);
        // RETRY allows at most PUT_ATTEMPTS passes in all, then gives ACCESS_DENIED; every other
        // result, NOT_FOUND included, is returned as it is.
        if (result.code() == Error::Code::RETRY) {
            if (attempt < PUT_ATTEMPTS) continue;
            return Error(Error::Code::ACCESS_DENIED, "Cannot store new cache value");
        }
        return Ret<void>(result);  // recorded as this function's result
    }
}

Ret<void> replace(const Bytes& version, const Bytes& key, const asn1::DERTLVMap& map) {
    (void)erase(key);
    return put(std::nullopt, version, key, map);
}

Ret<void> erase(const Bytes& key) {
    OG_FUNC(log::COMMON, key);
    static const bool disabled = read_disabled_switch();
    if (disabled) return Error::Code::NOT_AVAILABLE;
    if (key.empty()) return empty_key_error();
    const std::string path = cache_key_path(key);
    // delete_entry reports nothing, so erase succeeds whether or not anything was deleted.
    for (auto hive : HIVES) delete_entry(hive, path);
    return {};
}

Ret<void> erase_all_subkeys(const Bytes& prefix) {
    OG_FUNC(log::COMMON, prefix);
    static const bool disabled = read_disabled_switch();
    if (disabled) return Error::Code::NOT_AVAILABLE;
    // The prefix is compared as hex text: prefix {0xAB} gives "ab" and removes "ab01..." entries;
    // the empty prefix matches every entry.
    const std::string prefix_text = version_to_value_name(prefix);
    for (auto hive : HIVES) {
        auto root = reg::open_key(hive, CACHE_ROOT);
        // A hive whose root cannot be opened, written or listed is logged and skipped, and the
        // result is still success.
        if (!root || !writable(*root)) {
            OG_LOG(log::COMMON, L_ERROR, "Cannot open cache root key");
            continue;
        }
        auto names = root->enum_subkeys();
        if (!names) {
            OG_LOG(log::COMMON, L_ERROR, "Cannot enumerate cache keys");
            continue;
        }
        for (const auto& name : *names)
            if (name.starts_with(prefix_text)) delete_entry(hive, CACHE_ROOT + "\\" + name);
    }
    return {};
}

} // namespace og::cache
