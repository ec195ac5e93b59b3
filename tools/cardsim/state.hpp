// The persistent state of a simulated card, read from a JSON fixture and written back as one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/cardsim/bytes.hpp"
#include "tools/cardsim/crypto.hpp"
#include "tools/cardsim/faults.hpp"

namespace og::cardsim {

// GlobalPlatform data of the card manager; absent elements answer 6A88.
struct GpState {
  Bytes aid;  // the card manager's AID
  Bytes fci;  // answer data of its SELECT
  std::optional<Bytes> card_data;  // full 66 element
  std::optional<Bytes> iin;        // full 42 element
  std::optional<Bytes> cin;        // full 45 element
  std::optional<Bytes> cplc;       // full 9F7F element
  std::optional<Bytes> mcd;        // answer of 80 00 00 7F; absent = 6D00
};

struct PinState {
  std::string value;
  unsigned tries_left = 3;
  unsigned max_tries = 3;
};

// When a private key may be used: "never" needs nothing, "once" a verified PIN, "always" a PIN
// verification right before each use.
enum class KeyPolicy { Never, Once, Always };

struct KeySlot {
  std::optional<PrivateKey> key;
  KeyPolicy policy = KeyPolicy::Once;
};

// Who may write data objects and generate keys: anyone, a verified PIN, or the holder of the
// administration key (9B) after a challenge-response.
enum class AdminPolicy { Always, Pin, AdminKey };

struct AdminKey {
  uint8_t alg = 0x08;  // 03 3DES, 08/0A/0C AES-128/192/256
  Bytes key;
};

struct DataObject {
  Bytes content;         // the value of the outer element (53, 7E or 7F61)
  bool pin_to_read = false;
  std::optional<uint16_t> sw;  // answer this status word instead of the object
};

struct PivState {
  Bytes aid;  // full application identifier
  std::string label;
  std::optional<uint16_t> select_sw;  // refuse SELECT with this status word
  std::map<uint8_t, PinState> pins;   // 80 application PIN, 81 PUK, 00 global PIN
  std::map<uint8_t, KeySlot> keys;    // every key slot, with or without a key
  std::map<uint32_t, DataObject> objects;
  AdminPolicy admin = AdminPolicy::Always;
  std::optional<AdminKey> admin_key;
  size_t capacity = 64 * 1024;        // bytes of object content the card can hold
};

struct CardState {
  Bytes atr;
  std::optional<Bytes> uid;            // answer of FF CA 00 00; absent: uid_sw
  uint16_t uid_sw = 0x6E00;
  std::optional<GpState> gp;
  std::optional<PivState> piv;
  std::vector<FaultRule> faults;
};

// Reads a fixture. PEM and certificate files named in it are relative to the fixture's folder.
// Throws std::runtime_error (or a JSON exception) naming what is wrong.
CardState load_fixture(const std::filesystem::path& path);
CardState state_from_json(const nlohmann::json& j, const std::filesystem::path& base_dir);
// The whole state as a self-contained fixture (keys inline as PEM, objects as hex).
nlohmann::json state_to_json(const CardState& state);
// Written to a temporary file and renamed, so a reader never sees half a state.
void save_state(const CardState& state, const std::filesystem::path& path);

// Resolves a fixture name ("typical") or a path to a fixture file.
std::filesystem::path resolve_fixture(const std::string& name_or_path);

// Default key policy of a PIV key reference: 9C always, 9E never, all others once.
KeyPolicy default_key_policy(uint8_t key_ref);
bool is_key_ref(uint8_t ref);
// Tags of every PIV data object (5FC101..5FC123, 7E, 7F61).
bool is_piv_object_tag(uint32_t tag);

}  // namespace og::cardsim
