#pragma once
// Configuration keys: a fixed set of named settings read from the machine hive of the
// registry afresh at every read. A read never fails towards the caller: a registry
// failure is logged and yields the key's default.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace og::config {

// Caching of PINs for PIN-always keys. Stored as text: "User Acknowledgement" is
// USER_ACKNOWLEDGEMENT, "Full Caching" is FULL_CACHING, anything else SINGLE_USE.
enum class AuthAlwaysCacheMode : uint32_t {
    SINGLE_USE = 0,
    USER_ACKNOWLEDGEMENT = 1,
    FULL_CACHING = 2,
};
std::string_view enum_name(AuthAlwaysCacheMode mode);

// The constant record of a key. T is int, bool, const char* or AuthAlwaysCacheMode.
template <typename T>
struct KeyT {
    const char* name;
    const char* description;
    T default_value;
};

// Where a key lives in the machine hive; an empty value name marks a list key (its
// value names, ordered by their DWORD data, joined with ';').
struct RegistryLocation {
    std::string path;
    std::string value_name;
};

inline constexpr KeyT<bool> LOGGING_ENABLED{"LOGGING_ENABLED", "Enable Logging", false};
inline constexpr KeyT<int> LOGGING_VERBOSITY{
    "LOGGING_VERBOSITY", "Logging Verbosity (only messages above this level will be logged)", 1};
inline constexpr KeyT<const char*> LOGGING_DIR{"LOGGING_DIR",
                                               "Absolute path to the folder where log files will be created",
                                               "%HOME%/.local/state/Orvane Global/Logs/"};
inline constexpr KeyT<int> LOGGING_MAX_FILE_COUNT{"LOGGING_MAX_FILE_COUNT", "Maximum number of log files to keep", 3};
inline constexpr KeyT<int> LOGGING_MAX_FILE_SIZE{"LOGGING_MAX_FILE_SIZE", "Maximum size of log files", 20971520};
inline constexpr KeyT<int> AUTHCACHE_EXPIRY_MINUTES{
    "AUTHCACHE_EXPIRY_MINUTES",
    "Number of minutes auth credentials will be cached in memory or by the authcache service", 15};
inline constexpr KeyT<AuthAlwaysCacheMode> AUTHCACHE_AUTH_ALWAYS_MODE{
    "AUTHCACHE_AUTH_ALWAYS_MODE", "Caching mode for PIN-always protected keys", AuthAlwaysCacheMode::SINGLE_USE};
inline constexpr KeyT<const char*> READER_BLACKLIST{"READER_BLACKLIST",
                                                    "Ignore readers matching the provided ';'-separated patterns",
                                                    "Microsoft Virtual Smart Card;Windows Hello"};
inline constexpr KeyT<bool> PERSISTENT_CACHE_DISABLED{"PERSISTENT_CACHE_DISABLED", "Disable persistent cache", false};
inline constexpr KeyT<bool> T4100_ENFORCE_PUK_EXISTENCE{
    "T4100_ENFORCE_PUK_EXISTENCE", "Create PUK role on T4100 cards even if the marker objects does not exist", false};
// Values T4100 cards share with their issuer: the challenges of the fixed-challenge mode, the
// DES key (also its IV) that condenses long PINs on cards that are not managed, and the
// factory PIN. Hex text for the byte values; secrets of the card, never logged.
inline constexpr KeyT<const char*> T4100_FIXED_CHALLENGE_8{
    "T4100_FIXED_CHALLENGE_8", "XAUTH challenge of T4100 cards in fixed-challenge mode, 8 bytes as hex text",
    "3C1D7A52E809B46F"};
inline constexpr KeyT<const char*> T4100_FIXED_CHALLENGE_16{
    "T4100_FIXED_CHALLENGE_16", "XAUTH challenge of T4100 cards in fixed-challenge mode, 16 bytes as hex text",
    "5B21C4907E3A0DF618A762CE45B3098D"};
inline constexpr KeyT<const char*> T4100_PIN_ENCODING_KEY{
    "T4100_PIN_ENCODING_KEY", "DES key and IV encoding PINs longer than 8 bytes on T4100 cards, hex text",
    "6B3D0E92A754C1F8"};
inline constexpr KeyT<const char*> T4100_FACTORY_PIN{"T4100_FACTORY_PIN", "Factory PIN of T4100 cards", "73518264"};
// The transport PIN that T6200 cards are issued with, which card initialisation proves;
// 6 to 8 digits.
inline constexpr KeyT<const char*> T6200_FACTORY_PIN{"T6200_FACTORY_PIN", "Factory PIN of T6200 cards", "482915"};
// Card-family constants of the 2.7 generation; cards made with the defaults rely on them.
// The values are secrets: never logged, whatever their form.
inline constexpr KeyT<const char*> T52_FACTORY_PIN{
    "T52_FACTORY_PIN", "Factory default PIN of 2.7-generation cards (8 ASCII digits)", "31415926"};
inline constexpr KeyT<const char*> T52_PIN_ENCODING_KEY{
    "T52_PIN_ENCODING_KEY", "DES key and IV of the long-PIN encoding of 2.7-generation cards (16 hex digits)",
    "2F8A61D40B97E53C"};
inline constexpr KeyT<const char*> T52_UNLOCK_CODE_BLOCK{
    "T52_UNLOCK_CODE_BLOCK", "Plaintext block of the static unlock code of 2.7-generation cards (16 hex digits)",
    "A35C0E71D249B816"};
inline constexpr KeyT<int> OUTLOOK_ALLOW_NAME_MISMATCH{"OUTLOOK_ALLOW_NAME_MISMATCH",
                                                       "Allow certificate name mismatch with email address", 0};
inline constexpr KeyT<const char*> OUTLOOK_AUTO_CONTACT_PATH{
    "OUTLOOK_AUTO_CONTACT_PATH", "Outlook folder name for automatically stored contacts", "Contacts"};
inline constexpr KeyT<int> OUTLOOK_AUTO_PUBLISH_TO_GAL{"OUTLOOK_AUTO_PUBLISH_TO_GAL",
                                                       "Publish certificates to Global Address List", 0};
inline constexpr KeyT<int> OUTLOOK_CRL_CHECK_MODE{
    "OUTLOOK_CRL_CHECK_MODE",
    "0 ... disable CRL revocation checking; 1 ... enable CRL revocation checks in enforce mode; 2 ... enable CRL "
    "revocation checks in warn mode",
    1};
inline constexpr KeyT<int> OUTLOOK_CRL_TIMEOUT{"OUTLOOK_CRL_TIMEOUT",
                                               "CRL check timeout in milliseconds (default is 20000 ms)", 20000};
inline constexpr KeyT<int> OUTLOOK_DISABLE_AUTOCONFIG{
    "OUTLOOK_DISABLE_AUTOCONFIG", "Do not attempt to automatically configure Outlook profile on card insertion", 0};
inline constexpr KeyT<const char*> OUTLOOK_ENCRYPTION_ALGORITHM{
    "OUTLOOK_ENCRYPTION_ALGORITHM",
    "Default encryption algorithm for S/MIME; valid algorithms: 3DES, DES, RC2 (128-bit), RC2 (64-bit), RC2 "
    "(40-bit), AES (256-bit), AES (192-bit), AES (128-bit)",
    "AES (256-bit)"};
inline constexpr KeyT<const char*> OUTLOOK_HASH_ALGORITHM{
    "OUTLOOK_HASH_ALGORITHM",
    "Default hash algorithm for S/MIME signing; valid algorithms: MD5, SHA1, SHA-1, SHA512, SHA384, SHA256", "SHA256"};
inline constexpr KeyT<int> OUTLOOK_HIDE_PUBLISH_TO_GAL{"OUTLOOK_HIDE_PUBLISH_TO_GAL", "Hide Publish to GAL UI menu", 0};

// The fallback location of keys without an entry in the location table.
inline constexpr std::string_view FALLBACK_KEY_PATH = "SOFTWARE\\Orvane Global\\TessarineAPI\\Config";

RegistryLocation registry_location(std::string_view key_name);
template <typename T>
RegistryLocation registry_location(const KeyT<T>& key) {
    return registry_location(std::string_view(key.name));
}

template <typename T>
struct KeyValue {
    using type = T;
};
template <>
struct KeyValue<const char*> {
    using type = std::string;
};

// int: a DWORD, or the low 32 bits of a QWORD. bool: a non-zero DWORD or QWORD.
// text: an SZ value, or for a list key the joined value names. mode: an SZ value.
template <typename T>
typename KeyValue<T>::type get_key(const KeyT<T>& key);
template <>
int get_key<int>(const KeyT<int>& key);
template <>
bool get_key<bool>(const KeyT<bool>& key);
template <>
std::string get_key<const char*>(const KeyT<const char*>& key);
template <>
AuthAlwaysCacheMode get_key<AuthAlwaysCacheMode>(const KeyT<AuthAlwaysCacheMode>& key);

// Cuts at every separator: "a;;b" -> a, "", b; "a;" -> a; ";a" -> "", a; "" -> nothing.
std::vector<std::string> split(std::string_view text, char sep);

} // namespace og::config
