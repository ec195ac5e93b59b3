/*
 * Serves the commands of one GSC-IS container applet, the one at index_ in card_->applets. The
 * container picked by SELECT with P1P2 0200 is kept in the card's shared Security, tagged with
 * this applet's index, so a selection made through another applet never reaches these commands,
 * and SELECT of the applet itself drops it. Each buffer, key and signing command first needs a
 * selected container, then checks the container's rules against the card's ACR table. Commands
 * that change persistent state call card_->changed(). Chained SIGN/DECRYPT input and staged PUT
 * KEY components stay in Security between commands.
 */
#include <algorithm>

#include "tools/cardsim/gscis/applets27.hpp"
#include "tools/cardsim/tessarine/family_crypto.hpp"
#include "tools/cardsim/tessarine/records.hpp"

namespace og::cardsim::gscis {

namespace {

constexpr uint8_t INS_SIGN_DECRYPT = 0x42;
constexpr uint8_t INS_GENERATE = 0x46;
constexpr uint8_t INS_READ_BUFFER = 0x52;
constexpr uint8_t INS_GET_PROPERTIES = 0x56;
constexpr uint8_t INS_UPDATE_BUFFER = 0x58;
constexpr uint8_t INS_PUT_KEY = 0xD8;

constexpr uint8_t TAG_P = 0xA4, TAG_Q = 0xA5, TAG_QINV = 0xA6, TAG_DP = 0xA7, TAG_DQ = 0xA8;
const Bytes DESTROY_KEY{0x00, 0xA4, 0x00, 0x00};
const Bytes KEYINFO_RSA2048{0x07, 0x20};
const Bytes E65537{0x01, 0x00, 0x01};

ResponseApdu status(uint16_t word) { return ResponseApdu::status(word); }

// Only the first two keyinfo bytes are compared, so 07 20 followed by anything counts as RSA-2048.
bool is_rsa2048(const Container& c) { return c.keyinfo.size() >= 2 && std::equal(KEYINFO_RSA2048.begin(), KEYINFO_RSA2048.end(), c.keyinfo.begin()); }

// Values padded to whole blocks by the host keep their numeric value: strip leading zeros.
Bytes unsigned_value(const Bytes& v) {
  // For example 00 00 C3 12 becomes C3 12, and an all-zero value becomes empty.
  auto first = std::find_if(v.begin(), v.end(), [](uint8_t b) { return b != 0; });
  return Bytes(first, v.end());
}

}  // namespace

ResponseApdu ContainerApplet::select(const CommandApdu&) {
  card_->security.selected.reset();
  return status(sw::OK);
}

std::optional<ResponseApdu> ContainerApplet::select_inside(const CommandApdu& cmd) {
  // A container is named by a 2-byte oid; any other P1P2 gets nullopt, so this handler gives no
  // answer.
  if (cmd.p1p2() != 0x0200) return std::nullopt;
  if (cmd.data.size() != 2) return status(sw::WRONG_DATA);
  auto& containers = applet().containers;
  for (size_t i = 0; i < containers.size(); ++i)
    if (containers[i].oid == cmd.data) {
      // The pair records this applet's index, so selected() in another applet treats it as no
      // selection.
      card_->security.selected = std::make_pair(index_, i);
      return status(sw::OK);
    }
  return status(sw::NOT_FOUND);
}

Container* ContainerApplet::selected() const {
  const auto& sel = card_->security.selected;
  if (!sel || sel->first != index_) return nullptr;
  return &applet().containers.at(sel->second);
}

Bytes ContainerApplet::selected_object() const {
  const Container* c = selected();
  return c ? c->oid : Bytes{};
}

std::optional<uint16_t> ContainerApplet::refused(const Container& c, uint8_t ins) const {
  // A table that does not parse gives no codes, so every rule that names an ACR code comes out
  // Refused.
  const auto codes = parse_acr_table(card_->acr_table).value_or(AcrCodes{});
  if (card_->allows(object_access(c.rules, ins, codes))) return std::nullopt;
  return sw::SECURITY_STATUS;
}

ResponseApdu ContainerApplet::process(const CommandApdu& cmd) {
  if (cmd.ins == INS_GET_PROPERTIES) {
    if (cmd.p1p2() != 0x0100) return status(sw::WRONG_P1P2);
    return ResponseApdu::ok(applet_properties(applet()));
  }
  switch (cmd.ins) {
    case INS_READ_BUFFER: return read_buffer(cmd);
    case INS_UPDATE_BUFFER: return update_buffer(cmd);
    case INS_SIGN_DECRYPT: return sign_decrypt(cmd);
    case INS_GENERATE: return generate(cmd);
    case INS_PUT_KEY: return put_key(cmd);
    default: return status(sw::INS_NOT_SUPPORTED);
  }
}

// 80 52 <offset> 02 <type> <count>: exactly `count` bytes of the image, never past its capacity.
ResponseApdu ContainerApplet::read_buffer(const CommandApdu& cmd) {
  // Checks run as selection, data form, then access, so with no container selected the answer is
  // CONDITIONS_NOT_SATISFIED whatever the data.
  Container* c = selected();
  if (!c) return status(sw::CONDITIONS_NOT_SATISFIED);
  if (cmd.data.size() != 2 || (cmd.data[0] != 0x01 && cmd.data[0] != 0x02)) return status(sw::WRONG_DATA);
  if (auto word = refused(*c, INS_READ_BUFFER)) return status(*word);
  // Type 01 reads the T buffer and 02 the V buffer; the raw image comes back with its length
  // prefix included.
  const Bytes& image = cmd.data[0] == 0x01 ? c->t.image : c->v.image;
  const size_t offset = cmd.p1p2(), count = cmd.data[1];
  // Count is one byte, so at most 255. For example, a 100-byte image with offset 90 and count 20
  // reaches 110 and is refused.
  if (offset + count > image.size()) return status(sw::WRONG_P1P2);
  return ResponseApdu::ok(Bytes(image.begin() + static_cast<std::ptrdiff_t>(offset),
                                image.begin() + static_cast<std::ptrdiff_t>(offset + count)));
}

// 80 58 <offset> Lc <type> <chunk>: written unchanged at the offset.
ResponseApdu ContainerApplet::update_buffer(const CommandApdu& cmd) {
  Container* c = selected();
  if (!c) return status(sw::CONDITIONS_NOT_SATISFIED);
  if (cmd.data.empty() || (cmd.data[0] != 0x01 && cmd.data[0] != 0x02)) return status(sw::WRONG_DATA);
  if (auto word = refused(*c, INS_UPDATE_BUFFER)) return status(*word);
  Bytes& image = cmd.data[0] == 0x01 ? c->t.image : c->v.image;
  const size_t offset = cmd.p1p2(), count = cmd.data.size() - 1;
  if (offset + count > image.size()) return status(sw::NOT_ENOUGH_MEMORY);
  std::copy(cmd.data.begin() + 1, cmd.data.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  card_->changed();
  return status(sw::OK);
}

// 00 42 80 00 <piece> ... 00 42 00 00 <last piece>: the raw RSA private operation of the whole input.
ResponseApdu ContainerApplet::sign_decrypt(const CommandApdu& cmd) {
  Security& sec = card_->security;
  Container* c = selected();
  if (cmd.p2 != 0x00 || (cmd.p1 != 0x80 && cmd.p1 != 0x00)) {
    sec.sign_input.clear();
    return status(sw::WRONG_P1P2);
  }
  if (!c) return status(sw::CONDITIONS_NOT_SATISFIED);
  if (auto word = refused(*c, INS_SIGN_DECRYPT)) {
    sec.sign_input.clear();
    return status(*word);
  }
  append(sec.sign_input, cmd.data);
  if (cmd.p1 == 0x80) {
    // Only intermediate pieces are capped, at 512 accumulated bytes; the final piece is checked
    // against the modulus size instead.
    if (sec.sign_input.size() > 512) {
      sec.sign_input.clear();
      return status(sw::WRONG_DATA);
    }
    return status(sw::OK);
  }
  const Bytes input = std::move(sec.sign_input);
  sec.sign_input.clear();
  sec.pin_unused = false;  // a PIN-always verification covers one operation
  if (!c->private_key) return status(sw::REF_NOT_FOUND);
  // For RSA-2048 the whole input must be exactly 256 bytes, for example 128 bytes with P1 80 and
  // then 128 bytes with P1 00.
  if (input.size() != c->private_key->modulus_bytes()) return status(sw::WRONG_DATA);
  auto result = c->private_key->rsa_private(input);
  if (!result) return status(sw::WRONG_DATA);
  return ResponseApdu::ok(*result);
}

// 00 46 00 07 01 00 01: a new RSA-2048 key; 00 46 01 00: the public key of the present one.
ResponseApdu ContainerApplet::generate(const CommandApdu& cmd) {
  Container* c = selected();
  if (!c) return status(sw::CONDITIONS_NOT_SATISFIED);
  // Reading the present public key skips the access check; only generation consults the rules.
  if (cmd.p1p2() == 0x0100) {
    if (!c->key || !c->private_key) return status(sw::REF_NOT_FOUND);
    return ResponseApdu::ok(public_key_template(*c->private_key));
  }
  // Generation needs P1P2 0007, data 01 00 01 (e = 65537), a key container and keyinfo 07 20; any
  // mismatch answers WRONG_P1P2.
  if (cmd.p1p2() != 0x0007 || cmd.data != E65537 || !c->key || !is_rsa2048(*c)) return status(sw::WRONG_P1P2);
  if (auto word = refused(*c, INS_GENERATE)) return status(*word);
  c->private_key = PrivateKey::generate(alg::RSA_2048);
  c->public_key = true;
  card_->changed();
  return ResponseApdu::ok(public_key_template(*c->private_key));
}

// Key components of layout 2 staged by P1 80 until P1 00, then rebuilt into one RSA-2048 key;
// the exact data 00 A4 00 00 with P1 00 destroys the key.
ResponseApdu ContainerApplet::put_key(const CommandApdu& cmd) {
  Security& sec = card_->security;
  Container* c = selected();
  if (cmd.p2 != 0x00 || (cmd.p1 != 0x80 && cmd.p1 != 0x00)) return status(sw::WRONG_P1P2);
  // A missing selection, a non-key container or an access refusal drops all staged components; a
  // bad P1/P2 above leaves them in place.
  if (!c || !c->key) {
    sec.staged.clear();
    return status(sw::CONDITIONS_NOT_SATISFIED);
  }
  if (auto word = refused(*c, INS_PUT_KEY)) {
    sec.staged.clear();
    return status(*word);
  }
  // Destruction applies only when nothing is staged, so the destroy bytes sent in the middle of a
  // chain are parsed as a component record.
  if (cmd.p1 == 0x00 && cmd.data == DESTROY_KEY && sec.staged.empty()) {
    c->private_key.reset();
    c->public_key = false;
    card_->changed();
    return status(sw::OK);
  }
  const auto record = tessarine::parse_component_record(cmd.data);
  if (!record || record->format != 0x00 || record->tag < TAG_P || record->tag > TAG_DQ) {
    sec.staged.clear();
    return status(sw::WRONG_DATA);
  }
  // A tag sent twice keeps the later value, and the map counts it once toward the five.
  sec.staged[record->tag] = unsigned_value(record->value);
  if (cmd.p1 == 0x80) return status(sw::OK);
  std::map<uint8_t, Bytes> parts = std::move(sec.staged);
  sec.staged.clear();
  // The tag range check above means five entries are exactly the tags A4 to A8.
  if (parts.size() != 5 || !is_rsa2048(*c)) return status(sw::WRONG_DATA);
  tessarine::RsaComponents comp{parts[TAG_P], parts[TAG_Q], parts[TAG_DP], parts[TAG_DQ], parts[TAG_QINV]};
  auto key = tessarine::rsa_from_components(comp, 2048);
  if (!key) return status(sw::WRONG_DATA);
  c->private_key = std::move(*key);
  c->public_key = true;
  card_->changed();
  return status(sw::OK);
}

}  // namespace og::cardsim::gscis
