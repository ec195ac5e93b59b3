/*
 * Reads configuration keys from the machine hive of the registry. Each key's path and value name
 * come from a fixed table, or else from the fallback path with the key's own name as the value
 * name. Integer and boolean keys go through read_number, which opens the key, queries the value
 * type and reads a DWORD or QWORD. Text and mode keys read an SZ value through read_text, and a
 * list key with an empty value name enumerates the key's values instead. Each failure is logged by
 * failed and turned into the key's default, so callers only ever receive values.
 */
#include "config/config_registry.h"

#include <algorithm>
#include <unordered_map>

#include "common/logging.h"
#include "platform/registry.h"

namespace og::config {

namespace reg = platform::registry;

namespace {

// Shared parent paths of the Outlook and authentication policy keys; the table below builds full
// paths from them with std::string.
const std::string_view POLICIES_OUTLOOK =
    "SOFTWARE\\Policies\\Orvane Global\\Tessarine\\CertificateRegistration\\Outlook";
const std::string_view POLICIES_AUTH = "SOFTWARE\\Policies\\Orvane Global\\SharedStore\\Authentication";

// Maps a key name to its registry location. Names absent here, such as LOGGING_VERBOSITY or
// LOGGING_DIR, fall back to FALLBACK_KEY_PATH in registry_location. Entries with an empty value
// name, AUTHCACHE_PROCESS_BLACKLIST and READER_BLACKLIST, are list keys whose value names
// get_key<const char*> joins.
const std::unordered_map<std::string_view, RegistryLocation> CONFIG_KEY_LOCATIONS = {
    {"AGENT_CLEAR_CERTSTORE_ON_LOGOFF",
     {"SOFTWARE\\Policies\\Orvane Global\\Tessarine\\CertificateRegistration", "AutoUnRegOnLogOff"}},
    {"AGENT_CLEAR_CERTSTORE_ON_TOKEN_REMOVAL",
     {"SOFTWARE\\Policies\\Orvane Global\\Tessarine\\CertificateRegistration", "AutoUnRegOnRemove"}},
    {"AGENT_CMS_TOKEN_AUTOUPDATE_ENABLED", {"SOFTWARE\\Policies\\Orvane Global\\Tessarine\\CardAutoUpdate", "Enabled"}},
    {"AGENT_CMS_URL", {"SOFTWARE\\Policies\\Orvane Global\\Tessarine\\CardAutoUpdate", "CMSServerURL"}},
    {"AUTHCACHE_AUTH_ALWAYS_MODE", {std::string(POLICIES_AUTH), "PINCachingTypeForPINAlwaysConfiguredPrivateKeys"}},
    {"AUTHCACHE_DISABLE_CROSSPROCESS", {std::string(POLICIES_AUTH), "AllowPerProcess"}},
    {"AUTHCACHE_EXPIRY_MINUTES", {std::string(POLICIES_AUTH), "Timeout"}},
    {"AUTHCACHE_PROCESS_BLACKLIST", {std::string(POLICIES_AUTH) + "\\ExcludeList", ""}},
    {"LOGGING_ENABLED", {"SOFTWARE\\Orvane Global\\Logging\\Products\\Tessarine", "Enabled"}},
    {"LOGGING_MAX_FILE_COUNT", {"SOFTWARE\\Orvane Global\\Logging", "MaxFileBackups"}},
    {"LOGGING_MAX_FILE_SIZE", {"SOFTWARE\\Orvane Global\\Logging", "MaxFileSize"}},
    {"OUTLOOK_ALLOW_NAME_MISMATCH", {std::string(POLICIES_OUTLOOK), "AllowNameMismatch"}},
    {"OUTLOOK_AUTO_CONTACT_PATH", {std::string(POLICIES_OUTLOOK), "AutoContactStorage"}},
    {"OUTLOOK_AUTO_PUBLISH_TO_GAL", {std::string(POLICIES_OUTLOOK), "PublishToGAL"}},
    {"OUTLOOK_CRL_CHECK_MODE", {std::string(POLICIES_OUTLOOK), "CRLCheck"}},
    {"OUTLOOK_CRL_TIMEOUT", {std::string(POLICIES_OUTLOOK), "CRLTimeout"}},
    {"OUTLOOK_DISABLE_AUTOCONFIG", {std::string(POLICIES_OUTLOOK), "DisableAutoRegOutlook"}},
    {"OUTLOOK_ENCRYPTION_ALGORITHM", {std::string(POLICIES_OUTLOOK), "EncryptionAlgorithm"}},
    {"OUTLOOK_HASH_ALGORITHM", {std::string(POLICIES_OUTLOOK), "HashAlgorithm"}},
    {"OUTLOOK_HIDE_PUBLISH_TO_GAL", {"SOFTWARE\\Policies\\Orvane Global\\Tessarine\\UserConsole", "HidePublishToGal"}},
    {"PERSISTENT_CACHE_DISABLED", {"SOFTWARE\\Orvane Global\\Quillmark\\DiscoveryProvider", "DisableCaching"}},
    {"READER_BLACKLIST",
     {"SOFTWARE\\Policies\\Orvane Global\\Quillmark\\CommunicationProvider\\ReaderBlackList", ""}},
};

// The texts of the registry failures, as the readers have always logged them.
constexpr std::string_view E_OPEN = "RegOpenKeyExW failed.";
constexpr std::string_view E_TYPE = "Cannot get the value type: RegQueryValueExW failed.";
constexpr std::string_view E_DWORD = "Cannot get DWORD value: RegGetValueW failed.";
constexpr std::string_view E_QWORD = "Cannot get QWORD value: RegGetValueW failed.";
constexpr std::string_view E_SZ_SIZE = "Cannot get the size of the string value: RegGetValueW failed.";
constexpr std::string_view E_SZ = "Cannot get the string value: RegGetValueW failed.";
constexpr std::string_view E_ENUM_INFO = "RegQueryInfoKeyW failed while preparing for value enumeration.";

// Logs at info level and returns the key's default unchanged; for text keys that default is a
// const char*, which get_key<const char*> wraps in a std::string.
template <typename T>
T failed(const KeyT<T>& key, std::string_view what) {
    OG_LOG(log::COMMON, L_INFO, "Error reading configuration {}: {}, returning default", key.name, what);
    return key.default_value;
}

// The number of an integer or boolean key, or the text of the registry failure, or
// the type of a value that holds no number.
struct Number {
    // Widened to 64 bits so that a QWORD fits; a DWORD is zero-extended.
    uint64_t value = 0;
    // Non-empty only on a registry failure; it points at one of the E_ constants, which live for
    // the whole program.
    std::string_view failure;
    // Set when the value exists but is neither DWORD nor QWORD; it holds the numeric ValueType for
    // the error log.
    std::optional<uint32_t> bad_type;
};

// Carries only a failure text: value stays 0 and bad_type stays empty, so callers must test
// failure first.
Number number_failure(std::string_view what) {
    Number n;
    n.failure = what;
    return n;
}

// Queries the type before reading, so a value of another type, such as SZ, is reported as bad_type
// instead of as a read failure. Example: a QWORD 0x100000005 gives value 0x100000005, which
// get_key<int> cuts to 5 and get_key<bool> takes as true.
Number read_number(const RegistryLocation& loc) {
    auto key = reg::open_key(reg::Hive::MACHINE, loc.path);
    if (!key) return number_failure(E_OPEN);
    auto type = key->query_type(loc.value_name);
    if (!type) return number_failure(E_TYPE);
    Number n;
    if (*type == reg::ValueType::DWORD) {
        auto v = key->read_dword(loc.value_name);
        if (!v) return number_failure(E_DWORD);
        n.value = *v;
    } else if (*type == reg::ValueType::QWORD) {
        auto v = key->read_qword(loc.value_name);
        if (!v) return number_failure(E_QWORD);
        n.value = *v;
    } else {
        n.bad_type = static_cast<uint32_t>(*type);
    }
    return n;
}

// The SZ value of a location, or the text of the registry failure.
std::pair<std::string, std::string_view> read_text(const reg::Key& key, const std::string& name) {
    auto v = key.read_sz(name);
    // On success the failure view is empty, which callers use as their success test.
    if (v) return {std::move(*v), {}};
    // A missing value or one of another type fails at the size query already.
    bool at_size = v.code() == Error::Code::NOT_FOUND || v.code() == Error::Code::INVALID_DATA;
    return {std::string(), at_size ? E_SZ_SIZE : E_SZ};
}

} // namespace

// Returns an empty view for a value outside the three enumerators, such as one cast from 3.
std::string_view enum_name(AuthAlwaysCacheMode mode) {
    switch (mode) {
    case AuthAlwaysCacheMode::SINGLE_USE:
        return "AuthAlwaysCacheMode::SINGLE_USE";
    case AuthAlwaysCacheMode::USER_ACKNOWLEDGEMENT:
        return "AuthAlwaysCacheMode::USER_ACKNOWLEDGEMENT";
    case AuthAlwaysCacheMode::FULL_CACHING:
        return "AuthAlwaysCacheMode::FULL_CACHING";
    }
    return {};
}

RegistryLocation registry_location(std::string_view key_name) {
    auto it = CONFIG_KEY_LOCATIONS.find(key_name);
    if (it != CONFIG_KEY_LOCATIONS.end()) return it->second;
    // An unknown name such as LOGGING_DIR yields {FALLBACK_KEY_PATH, "LOGGING_DIR"}, so its value
    // name equals the key name.
    return {std::string(FALLBACK_KEY_PATH), std::string(key_name)};
}

// A read failure is logged at info level, but a value of the wrong type is logged at error level;
// both return the default.
template <>
int get_key<int>(const KeyT<int>& key) {
    auto n = read_number(registry_location(key));
    if (!n.failure.empty()) return failed(key, n.failure);
    if (n.bad_type) {
        OG_LOG(log::COMMON, L_ERROR, "Invalid type for int key: {}", *n.bad_type);
        return key.default_value;
    }
    // A DWORD 0xFFFFFFFF becomes -1 through the uint32_t step.
    return static_cast<int>(static_cast<uint32_t>(n.value)); // a QWORD gives its low 32 bits
}

// Any non-zero number is true, including a QWORD whose low 32 bits are all zero, such as
// 0x100000000, because no truncation happens here.
template <>
bool get_key<bool>(const KeyT<bool>& key) {
    auto n = read_number(registry_location(key));
    if (!n.failure.empty()) return failed(key, n.failure);
    if (n.bad_type) {
        OG_LOG(log::COMMON, L_ERROR, "Invalid type for bool key: {}", *n.bad_type);
        return key.default_value;
    }
    return n.value != 0;
}

// With a value name, returns the SZ data. Without one, lists the key's value names: DWORD values
// sort by their data read as signed 32-bit, so 0xFFFFFFFF sorts first, and other types count as
// order 0. Example: a=DWORD 2, b=SZ, c=DWORD 1 gives "b;c;a".
template <>
std::string get_key<const char*>(const KeyT<const char*>& key) {
    auto loc = registry_location(key);
    auto fail = [&](std::string_view what) { return std::string(failed(key, what)); };
    auto k = reg::open_key(reg::Hive::MACHINE, loc.path);
    if (!k) return fail(E_OPEN);
    if (!loc.value_name.empty()) {
        auto [text, failure] = read_text(*k, loc.value_name);
        if (!failure.empty()) return fail(failure);
        return text;
    }
    auto values = k->enum_values();
    if (!values) return fail(E_ENUM_INFO);
    std::vector<std::pair<int32_t, std::string>> entries;
    for (const auto& v : *values) {
        int32_t order = 0;
        if (v.type == reg::ValueType::DWORD) {
            auto d = k->read_dword(v.name);
            // A failure reading any single DWORD abandons the whole list and returns the default,
            // not a partial list.
            if (!d) return fail(E_DWORD);
            order = static_cast<int32_t>(*d);
        }
        entries.emplace_back(order, v.name);
    }
    // stable_sort keeps the enumeration order among names with equal order values.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    // Joins with ';' and adds no trailing separator; a key with no values gives an empty string,
    // not the default.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ';';
        out += entries[i].second;
    }
    return out;
}

// The text is matched exactly and case-sensitively. Any other text, including an empty one, gives
// SINGLE_USE rather than the default, while a read failure gives the default.
template <>
AuthAlwaysCacheMode get_key<AuthAlwaysCacheMode>(const KeyT<AuthAlwaysCacheMode>& key) {
    auto loc = registry_location(key);
    auto k = reg::open_key(reg::Hive::MACHINE, loc.path);
    if (!k) return failed(key, E_OPEN);
    auto [text, failure] = read_text(*k, loc.value_name);
    if (!failure.empty()) return failed(key, failure);
    if (text == "User Acknowledgement") return AuthAlwaysCacheMode::USER_ACKNOWLEDGEMENT;
    if (text == "Full Caching") return AuthAlwaysCacheMode::FULL_CACHING;
    return AuthAlwaysCacheMode::SINGLE_USE;
}

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == sep) {
            out.push_back(std::move(cur));
            // Cleared after the move because a moved-from string has an unspecified value.
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

} // namespace og::config
