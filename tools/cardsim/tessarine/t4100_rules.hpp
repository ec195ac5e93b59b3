// The generation-3 card's applet registry and access-control rules, as the ACA publishes them
// (GET ACR) and as the card itself enforces them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/cardsim/bytes.hpp"

namespace og::cardsim::tessarine {

class Family;

class T4100Tables {
 public:
  Bytes applets{0x01};  // the applet list value of the ACA properties (tag 01)
  Bytes registry;       // answer of GET ACR 61
  Bytes rule_table;     // answer of GET ACR 40
  Bytes lists;          // answer of GET ACR 50
  uint8_t piv_applet_id = 0x00;
  uint8_t ext_applet_id = 0x01;

  // Parses the rule table and the entry lists; malformed records end the reading quietly
  // (a negative fixture may publish them), so the card enforces what it could read.
  void index();
  // Whether the card allows `ins` on `oid` (two bytes, e.g. C1 05; empty for applet-wide) of the
  // applet `applet_id`: the object's list decides, else the applet-wide list (FF FF), else allowed.
  bool allows(const Family& family, uint8_t applet_id, uint8_t ins, ByteView oid) const;

  void load(const nlohmann::json& j, uint8_t profile);
  nlohmann::json save() const;

 private:
  struct Rule {
    uint8_t type = 0;
  };
  std::map<uint8_t, Rule> rules_;                                   // by rule id
  std::map<std::pair<uint8_t, Bytes>, std::map<uint8_t, uint8_t>> entries_;  // (applet, OID) -> INS -> rule id
  bool rule_met(const Family& family, uint8_t rule_id) const;
};

}  // namespace og::cardsim::tessarine
