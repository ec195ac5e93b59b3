/*
 * Implements the state shared by the applets of a Tessarine card: the PIN, PUK and XAUTH checks
 * with their retry counters, the access-condition test, factory reset, and JSON load and save of
 * the persistent secrets. Each check returns a status word: sw::OK, 63Cx with the tries left, or
 * AUTH_BLOCKED once a counter has reached zero. The checks, set_pin and factory_reset call
 * changed(), the callback given at construction, whenever they alter a counter or a secret; load
 * does not. Volatile Security is replaced only by clear_volatile and factory_reset.
 */
#include "tools/cardsim/tessarine/family.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tools/cardsim/apdu.hpp"
#include "tools/cardsim/crypto.hpp"
#include "tools/cardsim/tessarine/family_crypto.hpp"

namespace og::cardsim::tessarine {

using nlohmann::json;

// Defaults for the issuer values in Secrets; save writes an issuer's fixed challenges or encoding
// key only when they differ from these.
const Bytes FIXED_CHALLENGE_8{0x3C, 0x1D, 0x7A, 0x52, 0xE8, 0x09, 0xB4, 0x6F};
const Bytes FIXED_CHALLENGE_16{0x5B, 0x21, 0xC4, 0x90, 0x7E, 0x3A, 0x0D, 0xF6,
                               0x18, 0xA7, 0x62, 0xCE, 0x45, 0xB3, 0x09, 0x8D};
const Bytes LONG_PIN_DES_KEY{0x6B, 0x3D, 0x0E, 0x92, 0xA7, 0x54, 0xC1, 0xF8};

namespace {

// Compares lengths as well, so spans of different sizes are unequal and the shorter one is never
// read past its end.
bool equal(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// A wrong attempt: one try less, 63Cx with what is left (63C0 on the last one).
uint16_t count_down(Counter& c) {
  // Clamped at zero so the unsigned count cannot wrap; callers return AUTH_BLOCKED before reaching
  // here when tries is already zero.
  if (c.tries > 0) --c.tries;
  return retries_sw(c.tries);
}

// Copies the string's characters byte for byte, with no terminator; used for clear PINs, PUKs and
// the PBKDF2 salt.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// The reference starts as the generation's factory PIN in clear, and pin_initialised stays false
// until set_pin or load sets it. The T4100 value "73518264" is 8 bytes, so it is already its own
// T4100 encoding.
Family::Family(Generation generation, std::function<void()> changed) : changed_(std::move(changed)) {
  secrets.generation = generation;
  secrets.pin = factory_pin(generation);
}

// One assignment drops the verification, XAUTH and 9B flags, both outstanding challenges and the
// session key; Secrets and its counters are untouched.
void Family::clear_volatile() { security = Security{}; }

Bytes Family::factory_pin(Generation g) {
  return g == Generation::T6200 ? text_bytes("482915") : text_bytes("73518264");
}

Bytes Family::encode_pin_t4100(ByteView pin, bool managed, const std::string& salt) {
  return encode_pin_t4100(pin, managed, salt, LONG_PIN_DES_KEY);
}

Bytes Family::encode_pin_t4100(ByteView pin, bool managed, const std::string& salt, const Bytes& des_key) {
  // PINs of up to 8 bytes are used as they are, padded with FF: a 6-digit PIN becomes its six
  // ASCII bytes followed by FF FF.
  if (pin.size() <= 8) {
    Bytes out(pin.begin(), pin.end());
    out.resize(8, 0xFF);
    return out;
  }
  Bytes derived;
  // Longer PINs are reduced to 8 bytes. Managed cards use PBKDF2-SHA-256 over the salt with 10000
  // iterations; other cards keep the last cipher block of DES-CBC, with the key also used as the
  // IV.
  if (managed) {
    derived = pbkdf2_sha256(pin, text_bytes(salt), 10000, 8);
  } else {
    Bytes padded(pin.begin(), pin.end());
    // Zero-pads to whole DES blocks: a 10-byte PIN becomes 16 bytes and gives two cipher blocks,
    // of which only the second is kept.
    padded.resize((padded.size() + 7) / 8 * 8, 0x00);
    auto cipher = des_cbc_encrypt(des_key, des_key, padded);
    if (!cipher) throw std::runtime_error("DES-CBC encoding of a long PIN failed");
    derived.assign(cipher->end() - 8, cipher->end());
  }
  // After this a long-PIN reference contains no FF byte, the value that pads short references.
  std::replace(derived.begin(), derived.end(), uint8_t{0xFF}, uint8_t{0x00});
  return derived;
}

// Used by verify_pin and by callers that must not touch the session's verified flag. A blocked
// counter answers at once without comparing. A match refills the counter. A miss spends one try:
// with 3 tries left it answers 63C2.
uint16_t Family::check_pin(ByteView reference) {
  Counter& c = secrets.pin_counter;
  if (c.tries == 0) return sw::AUTH_BLOCKED;
  if (equal(reference, secrets.pin)) {
    // changed() is called only when a refill actually raised the count, so a success at full tries
    // reports nothing.
    if (c.tries != c.max) {
      c.refill();
      changed();
    }
    return sw::OK;
  }
  const uint16_t word = count_down(c);
  changed();
  return word;
}

uint16_t Family::verify_pin(ByteView reference) {
  const uint16_t word = check_pin(reference);
  // Any failure, including a blocked counter, clears an earlier verification. pin_unused marks the
  // fresh verification that condition 0x55 needs.
  security.pin_verified = word == sw::OK;
  security.pin_unused = security.pin_verified;
  return word;
}

// Answers a VERIFY without data and changes no state. The ACA gets REF_NOT_FOUND before
// initialisation; then come blocked, then OK if verified, else 63Cx with the tries left, capped at
// 15 by retries_sw.
uint16_t Family::pin_status(bool aca) const {
  if (aca && !secrets.pin_initialised) return sw::REF_NOT_FOUND;
  if (secrets.pin_counter.tries == 0) return sw::AUTH_BLOCKED;
  if (security.pin_verified) return sw::OK;
  return retries_sw(secrets.pin_counter.tries);
}

uint16_t Family::check_puk(ByteView puk) {
  // Follows the same pattern as check_pin, but answers REF_NOT_FOUND when no PUK is installed, and
  // a match sets no security flag.
  if (!secrets.puk) return sw::REF_NOT_FOUND;
  Counter& c = secrets.puk_counter;
  if (c.tries == 0) return sw::AUTH_BLOCKED;
  if (equal(puk, *secrets.puk)) {
    if (c.tries != c.max) {
      c.refill();
      changed();
    }
    return sw::OK;
  }
  const uint16_t word = count_down(c);
  changed();
  return word;
}

Bytes Family::new_challenge() {
  // The default length follows the XAUTH key's block size: 8 bytes for 3DES, and 16 for AES or
  // when there is no key. challenge_length overrides it. The challenge stays in security until one
  // response attempt uses it up.
  size_t length = secrets.xauth && secrets.xauth->type == KEY_3DES ? 8 : 16;
  if (secrets.challenge_length) length = *secrets.challenge_length;
  security.challenge = random_bytes(length);
  return security.challenge;
}

uint16_t Family::check_xauth_response(ByteView response) {
  if (!secrets.xauth) return sw::REF_NOT_FOUND;
  Counter& c = secrets.xauth_counter;
  if (c.tries == 0) return sw::AUTH_BLOCKED;
  if (security.challenge.empty()) return sw::CONDITIONS_NOT_SATISFIED;
  // Taking the challenge out first makes every attempt, right or wrong, consume it. clear() is
  // needed because a moved-from vector is only guaranteed to be valid, not empty.
  Bytes challenge = std::move(security.challenge);
  security.challenge.clear();
  // In fixed-challenge mode the card hands out a random challenge but expects the answer to
  // the constant of the same length.
  if (!t6200() && secrets.challenge_type == 0x00) {
    if (challenge.size() == 8) challenge = secrets.fixed_challenge_8;
    else if (challenge.size() == 16) challenge = secrets.fixed_challenge_16;
  }
  // The expected answer is the ECB encryption of the challenge under the XAUTH key. A cipher
  // failure (nullopt) counts as a wrong answer and spends a try.
  const auto expected = ecb_encrypt(secrets.xauth->type, secrets.xauth->key, challenge);
  if (expected && equal(*expected, response)) {
    security.xauth = true;
    if (c.tries != c.max) {
      c.refill();
      changed();
    }
    return sw::OK;
  }
  // A wrong answer also revokes an earlier XAUTH success in this power cycle.
  security.xauth = false;
  const uint16_t word = count_down(c);
  changed();
  return word;
}

bool Family::pin_fits_policy(ByteView pin) const {
  // The limits are inclusive: with the defaults 6 and 8, a 5- or 9-byte PIN is refused. With
  // pin_digits set, every byte must be an ASCII digit.
  if (pin.size() < secrets.pin_min || pin.size() > secrets.pin_max) return false;
  if (secrets.pin_digits)
    return std::all_of(pin.begin(), pin.end(), [](uint8_t b) { return b >= '0' && b <= '9'; });
  return true;
}

void Family::set_pin(ByteView reference) {
  // Stores the given bytes unchanged as the new reference, marks the PIN initialised and restores
  // full tries.
  secrets.pin.assign(reference.begin(), reference.end());
  secrets.pin_initialised = true;
  secrets.pin_counter.refill();
  changed();
}

bool Family::condition_met(uint8_t condition) const {
  // Maps a rule record's access-condition byte to the current security state. 0x55 needs a
  // verification that no private-key operation has spent yet (see use_pin_always).
  switch (condition) {
    case 0xA5: return true;
    case 0x22: return security.xauth;
    case 0x66: return security.pin_verified;
    case 0x55: return security.pin_verified && security.pin_unused;
    case 0x33:
    case 0x77: return security.pin_verified || security.xauth;
    default: return false;  // 5A never, 44 secure channel (not simulated), anything unknown
  }
}

// Restores the factory PIN and full counters and removes the PUK, XAUTH and 9B keys, but keeps the
// settings: policy, flags and challenge constants. The applets' hooks run before the single
// changed() call.
void Family::factory_reset() {
  Secrets& s = secrets;
  s.pin = factory_pin(s.generation);
  s.pin_initialised = false;
  s.pin_counter.refill();
  s.puk.reset();
  s.puk_counter.refill();
  s.xauth.reset();
  s.xauth_counter.refill();
  s.admin_9b.reset();
  security = Security{};
  for (auto& hook : reset_hooks_) hook();
  changed();
}

namespace {

// nlohmann's value() returns the fallback when the key is absent and throws when a present key has
// another type.
unsigned get_uint(const json& j, const char* key, unsigned fallback) { return j.value(key, fallback); }

// Reads a one-byte hex text field such as "08". An absent key gives the fallback; any other length
// throws.
uint8_t hex_byte(const json& j, const char* key, uint8_t fallback) {
  if (!j.contains(key)) return fallback;
  const Bytes b = hex_or_throw(j.at(key).get<std::string>(), key);
  if (b.size() != 1) throw std::runtime_error(std::string("one byte expected for ") + key);
  return b[0];
}

}  // namespace

// Absent keys leave the current fixed challenges, encoding key, PIN, PUK, XAUTH key, 9B key, FCI
// and properties in place. Absent counters and flags fall back to fixed defaults instead.
void Family::load(const json& j) {
  Secrets& s = secrets;
  s.managed = j.value("managed", false);
  if (j.contains("fixed_challenge_8")) s.fixed_challenge_8 = hex_or_throw(j.at("fixed_challenge_8").get<std::string>(), "fixed_challenge_8");
  if (j.contains("fixed_challenge_16"))
    s.fixed_challenge_16 = hex_or_throw(j.at("fixed_challenge_16").get<std::string>(), "fixed_challenge_16");
  // The encoding key must be read before the PIN, because a clear T4100 PIN is encoded with it a
  // few lines below.
  if (j.contains("pin_encoding_key")) s.pin_encoding_key = hex_or_throw(j.at("pin_encoding_key").get<std::string>(), "pin_encoding_key");
  // pin_hex, a stored reference, takes precedence over pin, a PIN given in clear.
  if (j.contains("pin_hex") && !j.at("pin_hex").is_null()) {
    s.pin = hex_or_throw(j.at("pin_hex").get<std::string>(), "pin_hex");
  } else if (j.contains("pin") && !j.at("pin").is_null()) {
    const Bytes clear = text_bytes(j.at("pin").get<std::string>());
    // T6200 keeps the clear bytes. T4100 stores the 8-byte encoding; pin_salt is used only on the
    // managed path.
    s.pin = t6200() ? clear : encode_pin_t4100(clear, s.managed, j.value("pin_salt", std::string{}), s.pin_encoding_key);
  }
  // Without an explicit flag, the presence of either PIN key makes the PIN count as initialised.
  s.pin_initialised = j.value("pin_initialised", j.contains("pin") || j.contains("pin_hex"));
  s.pin_counter.max = get_uint(j, "pin_max_tries", 3);
  // tries defaults to the max just loaded, so a file that gives only pin_max_tries starts with
  // full tries.
  s.pin_counter.tries = get_uint(j, "pin_tries", s.pin_counter.max);
  if (j.contains("policy")) {
    const json& p = j.at("policy");
    s.pin_min = p.value("min", s.pin_min);
    s.pin_max = p.value("max", s.pin_max);
    s.pin_digits = p.value("digits", s.pin_digits);
  }
  if (j.contains("puk")) s.puk = text_bytes(j.at("puk").get<std::string>());
  // puk_hex is read after puk, so it wins when both are present.
  if (j.contains("puk_hex")) s.puk = hex_or_throw(j.at("puk_hex").get<std::string>(), "puk_hex");
  s.puk_counter.max = get_uint(j, "puk_max_tries", 3);
  s.puk_counter.tries = get_uint(j, "puk_tries", s.puk_counter.max);
  if (j.contains("xauth")) {
    // type defaults to AES-128. Only AES-128 with 16 key bytes or 3DES with 24 is accepted;
    // anything else throws.
    XauthKey k{hex_byte(j.at("xauth"), "type", KEY_AES128), hex_or_throw(j.at("xauth").at("hex").get<std::string>(), "xauth")};
    if (k.key.size() != symmetric_key_size(k.type) || (k.type != KEY_AES128 && k.type != KEY_3DES))
      throw std::runtime_error("xauth: type 08 takes 16 key bytes, 03 takes 24");
    s.xauth = k;
  }
  s.xauth_counter.max = get_uint(j, "xauth_max_tries", 5);
  s.xauth_counter.tries = get_uint(j, "xauth_tries", s.xauth_counter.max);
  if (j.contains("admin_9b")) {
    s.admin_9b = hex_or_throw(j.at("admin_9b").get<std::string>(), "admin_9b");
    if (s.admin_9b->size() != 16) throw std::runtime_error("admin_9b: 16 bytes expected");
  }
  // save writes this number as two hex digits, so it is read back with hex_byte.
  s.admin_9b_number = hex_byte(j, "admin_9b_number", 0x02);
  s.admin_9b_managed = j.value("admin_9b_managed", false);
  // 1, the default, hands out a normal random challenge. 0 makes check_xauth_response expect the
  // answer to the fixed constants on non-T6200 cards.
  s.challenge_type = static_cast<uint8_t>(j.value("challenge_type", 1u));
  if (j.contains("challenge_length")) s.challenge_length = j.at("challenge_length").get<size_t>();
  s.fips = j.value("fips", false);
  s.contactless = j.value("contactless", false);
  s.restricted = j.value("restricted", false);
  if (j.contains("fci")) s.fci = hex_or_throw(j.at("fci").get<std::string>(), "fci");
  if (j.contains("properties")) s.properties = hex_or_throw(j.at("properties").get<std::string>(), "properties");
}

// Always writes the PIN as pin_hex, so a reload takes the stored reference as it is and never
// encodes it again. Optional parts are written only when set, and the three issuer values only
// when they differ from the defaults.
json Family::save() const {
  const Secrets& s = secrets;
  json j{{"pin_hex", to_hex(s.pin)},
         {"pin_initialised", s.pin_initialised},
         {"pin_tries", s.pin_counter.tries},
         {"pin_max_tries", s.pin_counter.max},
         {"policy", {{"min", s.pin_min}, {"max", s.pin_max}, {"digits", s.pin_digits}}},
         {"puk_tries", s.puk_counter.tries},
         {"puk_max_tries", s.puk_counter.max},
         {"xauth_tries", s.xauth_counter.tries},
         {"xauth_max_tries", s.xauth_counter.max},
         {"admin_9b_number", fmt::format("{:02X}", s.admin_9b_number)},
         {"admin_9b_managed", s.admin_9b_managed},
         {"challenge_type", s.challenge_type},
         {"fips", s.fips},
         {"managed", s.managed},
         {"contactless", s.contactless},
         {"restricted", s.restricted}};
  if (s.puk) j["puk_hex"] = to_hex(*s.puk);
  if (s.xauth) j["xauth"] = {{"type", fmt::format("{:02X}", s.xauth->type)}, {"hex", to_hex(s.xauth->key)}};
  if (s.admin_9b) j["admin_9b"] = to_hex(*s.admin_9b);
  if (s.challenge_length) j["challenge_length"] = *s.challenge_length;
  if (s.fci) j["fci"] = to_hex(*s.fci);
  if (s.properties) j["properties"] = to_hex(*s.properties);
  if (s.fixed_challenge_8 != FIXED_CHALLENGE_8) j["fixed_challenge_8"] = to_hex(s.fixed_challenge_8);
  if (s.fixed_challenge_16 != FIXED_CHALLENGE_16) j["fixed_challenge_16"] = to_hex(s.fixed_challenge_16);
  if (s.pin_encoding_key != LONG_PIN_DES_KEY) j["pin_encoding_key"] = to_hex(s.pin_encoding_key);
  return j;
}

}  // namespace og::cardsim::tessarine
