// The PIV applet of a Tessarine card: the PIV card edge whose PIN is the card's shared user
// PIN, with the generation's extensions. Generation 4 (T6200): access rules per data object
// and per key slot, GET PROPERTIES, CREATE DATA OBJECT, PUT ACR, PUT KEY (plain or wrapped
// under a session key), GET PUBLIC KEY, generic slots B0-BF and the SKI key pair F0.
// Generation 3 (T4100): the ACA's access lists, the PIVExt properties object, the 9B key that
// the ACA installs, and PUT KEY in its own record layout.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "tools/cardsim/applet.hpp"
#include "tools/cardsim/crypto.hpp"
#include "tools/cardsim/tessarine/family.hpp"
#include "tools/cardsim/tessarine/records.hpp"
#include "tools/cardsim/tessarine/t4100_rules.hpp"

namespace og::cardsim::tessarine {

inline constexpr Rules DEFAULT_OBJECT_RULES{0x77, 0x01, 0xA5, 0x01, 0xA5, 0x01};
inline constexpr Rules PUK_CONTAINER_RULES{0x66, 0x01, 0x66, 0x01, 0x66, 0x01};
inline constexpr Rules DEFAULT_SLOT_RULES{0x77, 0x01, 0x66, 0x01, 0x66, 0x01};
inline constexpr uint8_t SKI_REF = 0xF0;
inline constexpr uint32_t PUK_CONTAINER_TAG = 0x5FC15F;

struct FamilyObject {
  Bytes content;
  Rules rules = DEFAULT_OBJECT_RULES;
};

struct FamilySlot {
  std::optional<PrivateKey> key;
  Rules access = DEFAULT_SLOT_RULES;
  std::optional<bool> readable;  // the public key may be read back; else the card's setting
};

struct FamilyPivState {
  Bytes aid{0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
  std::string label;
  uint8_t profile = 0x05;
  Bytes version{0x04, 0x00};  // PIVExt version
  bool keys_readable = true;   // whether public keys may be read back, unless a slot says
  std::map<uint32_t, FamilyObject> objects;
  std::map<uint8_t, FamilySlot> slots;
  std::optional<Bytes> properties;  // raw GET PROPERTIES / PIVExt answer instead of the built one
};

std::optional<uint32_t> named_object(ByteView data);

class FamilyPivApplet : public Applet {
 public:
  FamilyPivApplet(std::shared_ptr<Family> family, FamilyPivState& state, std::shared_ptr<T4100Tables> tables);
  const Bytes& aid() const override { return state_.aid; }
  ResponseApdu select(const CommandApdu& cmd) override;
  ResponseApdu process(const CommandApdu& cmd) override;
  void reset() override;
  std::optional<uint32_t> fault_tag(ByteView data) const override { return named_object(data); }

  Bytes t6200_properties() const;
  Bytes t4100_pivext() const;

 private:
  ResponseApdu verify(const CommandApdu& cmd);
  ResponseApdu get_data(const CommandApdu& cmd);
  ResponseApdu put_data(const CommandApdu& cmd);
  ResponseApdu create_object(const CommandApdu& cmd);
  ResponseApdu generate(const CommandApdu& cmd);
  ResponseApdu read_public_key(const CommandApdu& cmd);
  ResponseApdu general_authenticate(const CommandApdu& cmd);
  ResponseApdu import_session_key(const CommandApdu& cmd);
  ResponseApdu admin_authenticate(const CommandApdu& cmd);
  ResponseApdu put_key(const CommandApdu& cmd);
  ResponseApdu put_acr(const CommandApdu& cmd);
  ResponseApdu put_key_t6200(const CommandApdu& cmd);
  ResponseApdu put_key_t4100(const CommandApdu& cmd);
  ResponseApdu store_rsa_component(uint8_t ref, uint8_t alg_id, uint8_t tag, Bytes value, bool last);
  ResponseApdu delete_key(uint8_t ref);

  bool t6200() const { return family_->t6200(); }
  bool is_key_ref(uint8_t ref) const;
  bool is_object_tag(uint32_t tag) const;
  // Whether the current security state allows `ins` on the slot or object; consumes a
  // PIN-always verification when a private-key operation passes.
  bool slot_allows(uint8_t ins, uint8_t ref, bool personalise);
  bool object_allows(uint8_t ins, uint32_t tag, const FamilyObject& obj, bool write);
  FamilySlot& slot(uint8_t ref) { return state_.slots[ref]; }
  void changed() { family_->changed(); }

  std::shared_ptr<Family> family_;
  FamilyPivState& state_;
  std::shared_ptr<T4100Tables> tables_;
  // Volatile import state: the chunks of the component being received, and the components of
  // an RSA key that are in but not yet complete, per key reference.
  struct Staging {
    uint8_t alg_id = 0;
    Bytes chunks;
    std::map<uint8_t, Bytes> components;
  };
  std::map<uint8_t, Staging> staging_;
};

// The data-object tag a GET DATA / PUT DATA / CREATE body names.
std::optional<uint32_t> named_object(ByteView data);

// The key-info size byte of the properties answers.
uint8_t size_id(uint8_t alg_id);

// Content of a fixture object: "hex", "container", "ca_bundle", "pattern" or "fields".
Bytes object_content(const nlohmann::json& o, const std::filesystem::path& base,
                     const std::map<uint8_t, FamilySlot>& slots, bool marker_bundles);
Bytes certificate_bundle(ByteView der, const std::string& label, bool marker);

// Fixture form: {"label", "profile", "version", "properties", "objects": {tag: {...}}, "keys": {ref: {...}}}.
void load_family_piv(FamilyPivState& state, const nlohmann::json& j, const std::string& base_dir, bool marker_bundles);
nlohmann::json save_family_piv(const FamilyPivState& state);

}  // namespace og::cardsim::tessarine
