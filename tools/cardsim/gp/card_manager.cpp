/*
 * Builds the GlobalPlatform card-manager applet from its fixture element and answers its commands
 * from that stored state. gp_from_json fills a GpState and to_json writes it back. make_applet
 * hands out a CardManagerApplet that reads the same GpState by reference, and no command here
 * changes that state.
 */
#include "tools/cardsim/gp/card_manager.hpp"

#include <nlohmann/json.hpp>

#include "tools/cardsim/state.hpp"
#include "tools/cardsim/tlv.hpp"

namespace og::cardsim {

using nlohmann::json;
using fixture::optional_hex;

namespace {

std::unique_ptr<AppletState> gp_from_json(const json& g, const std::filesystem::path&) {
  auto state = std::make_unique<GpState>();
  GpState& gp = *state;
  // Without an "aid" the card manager gets a default eight-byte AID. Optional elements that are
  // not given stay absent, and get_data then answers REF_NOT_FOUND for them.
  gp.aid = optional_hex(g, "aid").value_or(Bytes{0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00});
  gp.fci = optional_hex(g, "fci").value_or(Bytes{});
  gp.card_data = optional_hex(g, "card_data");
  gp.iin = optional_hex(g, "iin");
  gp.cin = optional_hex(g, "cin");
  gp.cplc = optional_hex(g, "cplc");
  gp.mcd = optional_hex(g, "mcd");
  return state;
}

}  // namespace

AppletKind card_manager_kind() { return {std::string(GpState::KIND), gp_from_json}; }

json GpState::to_json() const {
  // Absent optional elements are left out of the JSON, so loading the result again keeps them
  // absent.
  json g{{"aid", to_hex(aid)}, {"fci", to_hex(fci)}};
  auto put = [&g](const char* key, const std::optional<Bytes>& v) {
    if (v) g[key] = to_hex(*v);
  };
  put("card_data", card_data);
  put("iin", iin);
  put("cin", cin);
  put("cplc", cplc);
  put("mcd", mcd);
  return g;
}

std::unique_ptr<Applet> GpState::make_applet(std::function<void()>) { return std::make_unique<CardManagerApplet>(*this); }

ResponseApdu CardManagerApplet::select(const CommandApdu&) {
  // A configured FCI is returned as stored; the built template is used only when the FCI is empty.
  if (!gp_.fci.empty()) return ResponseApdu::ok(gp_.fci);
  // 6F { 84 AID, A5 { 9F 65 01 FF } }: the usual minimal FCI of a card manager.
  Bytes body = tlv::encode(0x84, gp_.aid);
  append(body, tlv::encode(0xA5, tlv::encode(0x9F65, Bytes{0xFF})));
  return ResponseApdu::ok(tlv::encode(0x6F, body));
}

ResponseApdu CardManagerApplet::process(const CommandApdu& cmd) {
  // The chaining bit of CLA is ignored, so 90 CA behaves like 80 CA.
  const uint8_t cla = cmd.cla & 0xEF;
  if (cmd.ins == 0xCA && (cla == 0x80 || cla == 0x00)) return get_data(cmd);
  // The MCD command answers only when mcd is set; otherwise it falls through to INS_NOT_SUPPORTED
  // like any unknown command.
  if (cmd.ins == 0x00 && cla == 0x80 && cmd.p1p2() == 0x007F) {
    if (gp_.mcd) return ResponseApdu::ok(*gp_.mcd);
  }
  return ResponseApdu::status(sw::INS_NOT_SUPPORTED);
}

ResponseApdu CardManagerApplet::get_data(const CommandApdu& cmd) const {
  // GET DATA must carry no command data. P1P2 picks the stored element, which is returned whole
  // with its tag.
  if (!cmd.data.empty()) return ResponseApdu::status(sw::WRONG_LENGTH);
  const std::optional<Bytes>* item = nullptr;
  switch (cmd.p1p2()) {
    case 0x0066: item = &gp_.card_data; break;
    case 0x0042: item = &gp_.iin; break;
    case 0x0045: item = &gp_.cin; break;
    case 0x9F7F: item = &gp_.cplc; break;
    default: return ResponseApdu::status(sw::REF_NOT_FOUND);
  }
  if (!*item) return ResponseApdu::status(sw::REF_NOT_FOUND);
  return ResponseApdu::ok(**item);
}

}  // namespace og::cardsim
