// What the applets of one Tessarine card share: the user PIN, the PUK, the XAUTH key, the
// generation-3 administration key (9B) and the card's settings (persistent), and the security
// state of the current power cycle (volatile). Selecting another applet changes none of it;
// power-off and reset clear the volatile part.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/cardsim/bytes.hpp"

namespace og::cardsim::tessarine {

enum class Generation { T6200, T4100 };

inline const Bytes ACA_AID{0xA0, 0x00, 0x00, 0x00, 0x79, 0x10, 0x00};
inline const Bytes EXTENSION_AID{0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0xFD};

// XAUTH key types as the install command names them.
inline constexpr uint8_t KEY_AES128 = 0x08;
inline constexpr uint8_t KEY_3DES = 0x03;

// Test values the fixed-challenge mode and the long-PIN encoding use (fixtures/README.md).
extern const Bytes FIXED_CHALLENGE_8;
extern const Bytes FIXED_CHALLENGE_16;
extern const Bytes LONG_PIN_DES_KEY;

struct Counter {
  unsigned tries = 3;
  unsigned max = 3;
  void refill() { tries = max; }
};

struct XauthKey {
  uint8_t type = KEY_AES128;
  Bytes key;
};

struct Secrets {
  Generation generation = Generation::T6200;
  Bytes pin;  // the reference the card compares: raw PIN (T6200) or its 8-byte encoding (T4100)
  bool pin_initialised = false;
  Counter pin_counter{3, 3};
  size_t pin_min = 6, pin_max = 8;
  bool pin_digits = true;
  std::optional<Bytes> puk;
  Counter puk_counter{3, 3};
  std::optional<XauthKey> xauth;
  Counter xauth_counter{5, 5};
  std::optional<Bytes> admin_9b;  // generation 3: the PIV 9B key that the ACA installs
  uint8_t admin_9b_number = 0x02;
  bool admin_9b_managed = false;  // published in the PIVExt answer
  uint8_t challenge_type = 0x01;  // generation 3: 00 fixed-challenge mode
  std::optional<size_t> challenge_length;  // forced length (negative cases)
  bool fips = false;
  bool managed = false;
  bool contactless = false;
  bool restricted = false;  // generation 3: contactless-restricted
  std::optional<Bytes> fci;         // raw SELECT answer data instead of the built one
  std::optional<Bytes> properties;  // generation 3: raw GET PROPERTIES answer instead of the built one
  // Generation 3: the issuer's values when they are not the shared test values.
  Bytes fixed_challenge_8 = FIXED_CHALLENGE_8;
  Bytes fixed_challenge_16 = FIXED_CHALLENGE_16;
  Bytes pin_encoding_key = LONG_PIN_DES_KEY;
};

struct Security {
  bool pin_verified = false;
  bool pin_unused = false;  // a verification no private-key operation has used yet
  bool xauth = false;
  bool admin_9b = false;
  Bytes challenge;        // outstanding XAUTH challenge
  Bytes admin_challenge;  // outstanding 9B challenge
  std::optional<Bytes> session_key;
};

class Family {
 public:
  Family(Generation generation, std::function<void()> changed);

  Secrets secrets;
  Security security;

  Generation generation() const { return secrets.generation; }
  bool t6200() const { return secrets.generation == Generation::T6200; }
  void changed() const { changed_(); }
  // Power-off, reset, removal.
  void clear_volatile();

  // ACA VERIFY with data and the PIV one: compares `reference` with the stored reference.
  uint16_t verify_pin(ByteView reference);
  // VERIFY without data; `aca` gives 6A88 while the PIN is not initialised.
  uint16_t pin_status(bool aca) const;
  // Checks a PIN against the stored reference without touching the verified state.
  uint16_t check_pin(ByteView reference);
  uint16_t check_puk(ByteView puk);
  // EXTERNAL AUTHENTICATE of the outstanding challenge (used up by the attempt).
  uint16_t check_xauth_response(ByteView response);
  Bytes new_challenge();
  bool pin_fits_policy(ByteView pin) const;
  void set_pin(ByteView reference);

  bool pin_or_xauth() const { return security.pin_verified || security.xauth; }
  // The access condition bytes of the rule records: 6982 unless met. `use` spends a PIN-always verification.
  bool condition_met(uint8_t condition) const;
  void use_pin_always() { security.pin_unused = false; }

  // Erases everything a factory reset erases; applets add what they keep themselves.
  void factory_reset();
  void on_factory_reset(std::function<void()> f) { reset_hooks_.push_back(std::move(f)); }

  static Bytes factory_pin(Generation g);
  // The T4100 reference of a PIN given in clear: FF padding, DES-CBC or (managed) PBKDF2 salted
  // with the lower-case hex text of the card's serial number.
  static Bytes encode_pin_t4100(ByteView pin, bool managed, const std::string& salt);
  static Bytes encode_pin_t4100(ByteView pin, bool managed, const std::string& salt, const Bytes& des_key);

  void load(const nlohmann::json& j);
  void set_changed(std::function<void()> changed) { changed_ = std::move(changed); }
  nlohmann::json save() const;

 private:
  std::function<void()> changed_;
  std::vector<std::function<void()>> reset_hooks_;
};

// CREATE DATA OBJECT of an object the card already holds.
inline constexpr uint16_t SW_EXISTS = 0x6A89;

inline uint16_t retries_sw(unsigned tries) { return static_cast<uint16_t>(0x63C0 | (tries > 15 ? 15 : tries)); }

}  // namespace og::cardsim::tessarine
