// The persistent state of the PIV card application: PINs, key slots, data objects and
// the administration policy, with its fixture form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tools/cardsim/applet.hpp"
#include "tools/cardsim/applets.hpp"
#include "tools/cardsim/bytes.hpp"
#include "tools/cardsim/crypto.hpp"

namespace og::cardsim {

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

struct PivState : AppletStateOf<PivState> {
  static constexpr std::string_view KIND = "piv";

  Bytes aid;  // full application identifier
  std::string label;
  std::optional<uint16_t> select_sw;  // refuse SELECT with this status word
  std::optional<Bytes> select_answer; // answer SELECT with this data instead of the property template
  unsigned long rsa_exponent = 65537; // public exponent of the RSA keys GENERATE makes
  std::map<uint8_t, PinState> pins;   // 80 application PIN, 81 PUK, 00 global PIN
  std::map<uint8_t, KeySlot> keys;    // every key slot, with or without a key
  std::map<uint32_t, DataObject> objects;
  AdminPolicy admin = AdminPolicy::Always;
  std::optional<AdminKey> admin_key;
  size_t capacity = 64 * 1024;        // bytes of object content the card can hold

  nlohmann::json to_json() const override;
  std::unique_ptr<Applet> make_applet(std::function<void()> changed) override;
};

// The "piv" kind: a PivState from its fixture element.
AppletKind piv_kind();

// Default key policy of a PIV key reference: 9C always, 9E never, all others once.
KeyPolicy default_key_policy(uint8_t key_ref);
bool is_key_ref(uint8_t ref);
// Tags of every PIV data object (5FC101..5FC123, 7E, 7F61).
bool is_piv_object_tag(uint32_t tag);

}  // namespace og::cardsim
