#pragma once
// Persistent card-data cache in the registry, shared by all processes of the machine
// (machine hive) or of the user (user hive).
//
// Each entry is a tag map stored under a key (usually the card's UUID plus a card-class
// suffix) and stamped with a version chosen by the caller. An entry is the key directory
// "<root>\<hex of key>" holding one BINARY value named by the hex of the version (the
// empty version is the default value) whose data is the map's DER encoding.
//
// Reads use the first hive in which the entry opens (machine, then user); writes go to
// the machine hive when the entry can be written there, to the user hive otherwise;
// erasing touches both. PERSISTENT_CACHE_DISABLED switches the whole cache off
// (NOT_AVAILABLE); it is read once per process.
//
// Writers lock the entry's key directory, so concurrent writers of one entry take
// turns and an entry never holds more than one value of theirs.

#include <optional>
#include <string>
#include <string_view>

#include "common/asn1/tlv.h"
#include "common/logtext.h"
#include "common/ret.h"

namespace og::cache {

// "SOFTWARE\Orvane Global\SharedStore\RemanentDataStore\{3C71E0A4-...}"
extern const std::string CACHE_ROOT;

// The map stored under exactly this version. NOT_FOUND when the entry is missing or
// holds another version, ACCESS_DENIED when it cannot be opened, INVALID_DATA when
// the stored data is no TLV sequence.
Ret<asn1::DERTLVMap> get(const Bytes& version, const Bytes& key);

// Stores the map under new_version. Without expected_version only a new (empty) entry
// is written; with it, only an entry whose stored version equals it. NOT_FOUND when the
// condition fails, ACCESS_DENIED when nothing can be written. The new value is written
// before the old one is removed, so a failure never leaves the entry empty.
Ret<void> put(const std::optional<Bytes>& expected_version, const Bytes& new_version, const Bytes& key,
              const asn1::DERTLVMap& map);

// Unconditional write: erase, then put without expected version.
Ret<void> replace(const Bytes& version, const Bytes& key, const asn1::DERTLVMap& map);

// Removes the entry in both hives; success whether or not it existed.
Ret<void> erase(const Bytes& key);

// Removes, in both hives, every entry whose key begins with the prefix.
Ret<void> erase_all_subkeys(const Bytes& prefix);

// The 16 bytes of the card's UUID followed by the suffix; throws
// std::bad_optional_access when the text is no UUID.
Bytes make_key(std::string_view uuid_text, const Bytes& suffix);
Bytes make_key(std::string_view uuid_text, std::string_view suffix);

// Building blocks, exposed for tests.
Ret<Bytes> get_with_version(const Bytes& version, const Bytes& key);
std::string cache_key_path(const Bytes& key);
std::string version_to_value_name(const Bytes& version);
std::optional<Bytes> value_name_to_version(std::string_view name);

} // namespace og::cache
