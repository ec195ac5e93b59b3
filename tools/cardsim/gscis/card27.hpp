// What the applets of one 2.7-generation card share: the ACA's credentials and settings, the
// GSC-IS applets with their containers and rules (persistent), and the security state of the
// current power cycle (volatile). Selecting another applet changes none of it except the
// selected container; power-off, reset and removal clear the volatile part.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/cardsim/apdu.hpp"
#include "tools/cardsim/crypto.hpp"
#include "tools/cardsim/gscis/encoding.hpp"
#include "tools/cardsim/tessarine/family.hpp"

namespace og::cardsim::gscis {

inline const Bytes ACA_AID{0xA0, 0x00, 0x00, 0x00, 0x79, 0x10, 0x00};
inline const Bytes CARD_DATA_AID{0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0xFB};
inline const Bytes PIV_EP_AID{0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};

// Values this simulator shares with the host's tests (fixtures/README.md).
extern const Bytes FACTORY_PIN;    // "31415926"
extern const Bytes UNLOCK_BLOCK;   // the plaintext of the static XAUTH response
extern const Bytes LONG_PIN_DES_KEY;

using tessarine::Counter;
using tessarine::retries_sw;

enum class Family27 { T52, Dadi27 };

struct Credentials {
  Bytes version{0x10, 0x02, 0x07, 0x01};
  bool managed = false;
  bool fips = false;
  uint8_t interface_byte = 0x00;
  size_t pin_length = 8;
  size_t pin_min = 4, pin_max = 8;
  Bytes pin;  // the reference the card compares (pin_length bytes)
  Bytes factory_pin;
  bool pin_set = false;
  Counter pin_counter{3, 3};
  std::optional<Bytes> puk;
  Counter puk_counter{3, 3};
  std::optional<Bytes> xauth;  // 8, 16 or 24 bytes
  std::optional<Bytes> factory_xauth;  // the XAUTH key RESET CARD restores (none: no key)
  Counter xauth_counter{5, 5};
  uint8_t challenge_type = 0x01;
  Bytes update_properties;        // data of the last UPDATE PROPERTIES
  Bytes update_xauth_properties;  // data of the last UPDATE XAUTH PROPERTIES
  std::optional<Bytes> properties;  // a raw GET PROPERTIES answer instead of the built one
};

struct Buffer {
  Bytes image;  // exactly the capacity; the card never interprets it
  size_t capacity() const { return image.size(); }
};

struct Container {
  Bytes oid;
  Buffer t, v;
  Bytes rules;  // access-rule bytes of the object ACR table
  bool key = false;  // a PKI key container
  Bytes keyinfo{0x07, 0x20};
  std::optional<PrivateKey> private_key;
  bool public_key = false;
  bool sizes_published = true;  // false: GET PROPERTIES names the container without its sizes (42)
};

struct GscisApplet {
  uint8_t id = 0;
  Bytes aid;
  Bytes info{0x02, 0x01};  // applet info of GET PROPERTIES
  std::vector<Container> containers;
  std::optional<Bytes> properties;  // raw GET PROPERTIES answer (malformed cases)
};

// The PIV end-point applet: its properties layout and the oids behind the PIV key references.
struct PivEndpoint {
  uint8_t id = 0x10;
  PivEpLayout layout;
};

struct Security {
  bool pin_verified = false;
  bool pin_unused = false;  // a verification no SIGN/DECRYPT has used yet
  bool xauth = false;
  Bytes challenge;
  std::map<uint8_t, Bytes> staged;  // PUT KEY components by tag, until the last one
  Bytes sign_input;                 // SIGN/DECRYPT pieces joined so far
  std::optional<std::pair<size_t, size_t>> selected;  // applet index, container index
};

class Card27 {
 public:
  Family27 family = Family27::T52;
  Credentials cred;
  std::vector<GscisApplet> applets;  // card-data applet first, then the PKI applets
  std::optional<PivEndpoint> piv_ep;
  Bytes acr_table;                   // answer of GET ACR 40
  std::optional<Bytes> applet_list;  // raw answer of GET ACR 61 instead of the built one
  Security security;

  void changed() const {
    if (changed_) changed_();
  }
  void set_changed(std::function<void()> f) { changed_ = std::move(f); }
  void clear_volatile() { security = Security{}; }

  // ACA answers built from the state.
  Bytes aca_properties() const;
  Bytes built_applet_list() const;
  Bytes object_acr_table() const;

  // Credentials: the status word of each check, counters and security state updated.
  uint16_t verify_pin(ByteView reference);
  uint16_t check_pin(ByteView reference);
  uint16_t pin_status() const;
  uint16_t check_puk(ByteView puk);
  uint16_t external_authenticate(ByteView response);
  void set_pin(ByteView reference);
  bool pin_or_xauth() const { return security.pin_verified || security.xauth; }
  // Whether the security state meets `access`; a PIN-always rule is not used up here.
  bool allows(Access access) const;

  Container* find_container(ByteView oid);
  // Factory state: factory PIN not set, the factory XAUTH key (if any), full counters, empty
  // containers, no keys.
  void reset_card();

 private:
  std::function<void()> changed_;
};

// Fixture element and saved state (fixtures/README.md); `base` is the folder of PEM files.
std::shared_ptr<Card27> load_card27(const nlohmann::json& j, const std::string& base);
nlohmann::json save_card27(const Card27& card);

// GET PROPERTIES of a card-data or PKI applet, built from its containers.
Bytes applet_properties(const GscisApplet& applet);

// The answer of a key operation: 7F49 { 81 n, 82 e }.
Bytes public_key_template(const PrivateKey& key);

}  // namespace og::cardsim::gscis
