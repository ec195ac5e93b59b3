/*
 * Builds the generation-3 card's published access-control tables and answers whether a command is
 * allowed. load fills the byte fields from the fixture or from defaults built here, then calls
 * index, which parses rule_table into rules_ and lists into entries_. allows looks up the entry
 * for an applet, OID and INS in entries_, and rule_met judges that entry's rule against the
 * family's security state. Checks read only the index, so any change to the byte fields takes
 * effect only after index runs again.
 */
#include "tools/cardsim/tessarine/t4100_rules.hpp"

#include <nlohmann/json.hpp>

#include "tools/cardsim/tessarine/family.hpp"

namespace og::cardsim::tessarine {

namespace {

// Rule types of the rule table.
enum : uint8_t {
  // Rule type values as they appear in the third byte of a rule-table record. rule_met's switch
  // gives each one its condition.
  ALWAYS = 0x00, NEVER = 0x01, XAUTH = 0x02, ADMIN = 0x03, SECURE_CHANNEL = 0x04, PIN_ALWAYS = 0x05, PIN = 0x06,
  XAUTH_AND_PIN = 0x0C, SC_OR_XAUTH = 0x10, SC_OR_PIN = 0x11,
};

// Rule ids of the typical table (the fixtures' default) that the entry lists use; the
// table's rules 01 (never) and 03 (XAUTH) are named by no default entry.
constexpr uint8_t ID_ALWAYS = 0x00, ID_ADMIN = 0x05, ID_PIN_ALWAYS = 0x06, ID_PIN = 0x07;
const char* const DEFAULT_RULE_TABLE =
    "0600000000000006010100010000080503009D011E0100070605003E01010006070600" "1E0100060302001D0100";

constexpr uint8_t INS_GET_DATA = 0xCB, INS_PUT_DATA = 0xDB, INS_GENERATE = 0x47, INS_GENERAL_AUTH = 0x87, INS_PUT_KEY = 0xD8;

// Instructions whose entries the host's encoder flags with 80.
bool marked(uint8_t ins) {
  // Marked entries get flag byte 80. Its low three bits are clear, so index still counts no
  // qualifier bytes for them and keeps their rule.
  return ins == 0x50 || ins == 0x82 || ins == INS_PUT_DATA || ins == INS_PUT_KEY || ins == 0x34 || ins == 0x2C || ins == INS_GENERATE;
}

struct Entry {
  uint8_t ins;
  uint8_t rule;
};

// Each entry is three bytes: INS, flag and rule id. There are never qualifier bytes, so index
// reads the rule right after the flag.
Bytes encode_entries(const std::vector<Entry>& entries) {
  Bytes out;
  for (const auto& e : entries) {
    out.push_back(e.ins);
    out.push_back(marked(e.ins) ? 0x80 : 0x00);
    out.push_back(e.rule);
  }
  return out;
}

// A record is its length byte, the two OID bytes and the entries, with the length counting OID and
// entries. Example: a two-entry list gives 2 + 6 = 8, and a four-entry key list gives 2 + 12 = 14.
void add_record(Bytes& block, uint8_t& count, Bytes oid, const std::vector<Entry>& entries) {
  const Bytes list = encode_entries(entries);
  block.push_back(static_cast<uint8_t>(2 + list.size()));
  append(block, oid);
  append(block, list);
  ++count;
}

// The PIV lists as the host's default tables give them for a contact card of `profile`.
Bytes default_piv_block(uint8_t applet_id, uint8_t profile) {
  Bytes records;
  uint8_t count = 0;
  const std::vector<Entry> plain{{INS_GET_DATA, ID_ALWAYS}, {INS_PUT_DATA, ID_ADMIN}};
  const std::vector<Entry> guarded{{INS_GET_DATA, ID_PIN}, {INS_PUT_DATA, ID_ADMIN}};
  auto key = [](uint8_t use) { return std::vector<Entry>{{INS_GET_DATA, ID_ALWAYS}, {INS_PUT_DATA, ID_ADMIN}, {INS_GENERATE, ID_ADMIN}, {INS_GENERAL_AUTH, use}}; };
  // Only profile 05 lets the C1 0A key be used with a plain verified PIN. Any other profile needs
  // the PIN-always rule.
  const uint8_t sig_use = profile == 0x05 ? ID_PIN : ID_PIN_ALWAYS;
  const std::vector<std::pair<Bytes, std::vector<Entry>>> objects = [&] {
    std::vector<std::pair<Bytes, std::vector<Entry>>> v{
        {{0xC1, 0x07}, plain},  // CCC
        {{0xC1, 0x02}, plain},  // CHUID
        {{0xC1, 0x05}, key(ID_PIN)},
        {{0xC1, 0x03}, guarded},  // fingerprints
        {{0xC1, 0x09}, guarded},  // printed information
        {{0xC1, 0x08}, guarded},  // facial image
        {{0xC1, 0x0A}, key(sig_use)},
        {{0xC1, 0x0B}, key(ID_PIN)},
        {{0xC1, 0x01}, {{INS_GET_DATA, ID_ALWAYS}, {INS_PUT_DATA, ID_ADMIN}, {INS_GENERAL_AUTH, ID_ALWAYS}}},
        {{0xC1, 0x06}, plain},  // security object
        {{0x00, 0x7E}, plain},  // discovery
        {{0xC1, 0x0C}, plain},  // key history
    };
    // Adds twenty key records, C1 0D through C1 20. Together with the twelve above, iris and FF
    // FF, that makes 34 records, within the one-byte count.
    for (uint8_t c = 0x0D; c <= 0x20; ++c) v.push_back({{0xC1, c}, key(ID_PIN)});
    v.push_back({{0xC1, 0x21}, plain});  // iris
    return v;
  }();
  for (const auto& [oid, entries] : objects) add_record(records, count, oid, entries);
  // The FF FF record is the applet-wide list that allows falls back to when an object's own list
  // has no entry for the instruction.
  add_record(records, count, {0xFF, 0xFF}, {{INS_GENERATE, ID_ADMIN}, {INS_PUT_KEY, ID_ADMIN}});
  // Block header: 00, applet id, record count. index reads the applet at offset 1 and the count at
  // offset 2, and skips the first byte.
  Bytes block{0x00, applet_id, count};
  append(block, records);
  return block;
}

Bytes default_extension_block(uint8_t applet_id) {
  Bytes records;
  uint8_t count = 0;
  add_record(records, count, {0xC1, 0xF9}, {{INS_GET_DATA, ID_ALWAYS}, {INS_PUT_DATA, ID_PIN}});
  add_record(records, count, {0xC1, 0xFD}, {{INS_GET_DATA, ID_PIN}, {INS_PUT_DATA, ID_PIN}});
  add_record(records, count, {0xC1, 0xF7}, {{INS_GET_DATA, ID_ALWAYS}, {INS_PUT_DATA, ID_PIN}});
  Bytes block{0x00, applet_id, count};
  append(block, records);
  return block;
}

Bytes default_registry(uint8_t piv_id, uint8_t ext_id) {
  const Bytes piv{0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
  // Registry entries are: applet id, 00, AID length, AID.
  Bytes out{piv_id, 0x00, static_cast<uint8_t>(piv.size())};
  append(out, piv);
  out.insert(out.end(), {ext_id, 0x00, static_cast<uint8_t>(EXTENSION_AID.size())});
  append(out, EXTENSION_AID);
  return out;
}

}  // namespace

// Rule-table records are a length byte followed by that many bytes, of which the first is the rule
// id and the second the type. Example: 03 05 03 xx stores rule 05 with type ADMIN and advances
// `pos` by 4. A record shorter than 2 is skipped but still stepped over.
void T4100Tables::index() {
  rules_.clear();
  entries_.clear();
  for (size_t pos = 0; pos + 2 < rule_table.size();) {
    const size_t length = rule_table[pos];
    if (length >= 2) rules_[rule_table[pos + 1]] = Rule{rule_table[pos + 2]};
    pos += 1 + length;
  }
  // Each block is a three-byte header followed by `count` records. Reading stops at the end of
  // `lists` even if fewer records were read.
  for (size_t pos = 0; pos + 3 <= lists.size();) {
    const uint8_t applet = lists[pos + 1];
    const size_t count = lists[pos + 2];
    pos += 3;
    for (size_t i = 0; i < count && pos < lists.size(); ++i) {
      const size_t length = lists[pos];
      // A malformed record stops the whole indexing. Everything read before it stays in force, and
      // later records and blocks are not indexed.
      if (length < 2 || pos + 1 + length > lists.size()) return;
      const Bytes oid(lists.begin() + static_cast<std::ptrdiff_t>(pos + 1), lists.begin() + static_cast<std::ptrdiff_t>(pos + 3));
      // operator[] creates an empty table even when no entry of this record is kept. allows then
      // finds that list without the INS and moves on to FF FF.
      auto& table = entries_[{applet, oid}];
      const size_t end = pos + 1 + length;
      for (size_t e = pos + 3; e + 2 < end + 1 && e + 1 < end;) {
        const uint8_t ins = lists[e];
        const uint8_t flags = lists[e + 1];
        // Each of the three low flag bits announces one qualifier byte before the rule id.
        // Example: flags 05 means two qualifiers, so the rule sits at e + 4. Flags 80 means none,
        // so the rule sits at e + 2.
        const size_t qualifiers = static_cast<size_t>(__builtin_popcount(flags & 0x07));
        const size_t rule_at = e + 2 + qualifiers;
        if (rule_at >= end) break;
        // The card does not interpret qualified entries.
        if (qualifiers == 0 && !table.count(ins)) table[ins] = lists[rule_at];
        e = rule_at + 1;
      }
      pos = end;
    }
  }
}

// Ids 00 and 01 are fixed to allow and deny whatever the table says. Any other id must be defined
// in the rule table, and an undefined id denies.
bool T4100Tables::rule_met(const Family& family, uint8_t rule_id) const {
  if (rule_id == 0x00) return true;
  if (rule_id == 0x01) return false;
  auto it = rules_.find(rule_id);
  if (it == rules_.end()) return false;
  const Security& s = family.security;
  switch (it->second.type) {
    case ALWAYS: return true;
    case XAUTH:
    case SC_OR_XAUTH: return s.xauth;
    case PIN:
    case SC_OR_PIN: return s.pin_verified;
    case PIN_ALWAYS: return s.pin_verified && s.pin_unused;
    case XAUTH_AND_PIN: return s.xauth && s.pin_verified;
    // A card still without its administration key (fresh from the factory) lets the
    // verified PIN stand in, so that it can receive its first objects and keys.
    case ADMIN: return s.admin_9b || s.xauth || (!family.secrets.xauth && s.pin_verified);
    default: return false;  // NEVER, SECURE_CHANNEL, SMA, unknown
  }
}

bool T4100Tables::allows(const Family& family, uint8_t applet_id, uint8_t ins, ByteView oid) const {
  // The object's own list comes first, then FF FF. The first list holding an entry for `ins`
  // decides. An empty `oid` matches no record, because every indexed OID is two bytes, so it goes
  // straight to FF FF.
  for (const Bytes& key : {Bytes(oid.begin(), oid.end()), Bytes{0xFF, 0xFF}}) {
    auto list = entries_.find({applet_id, key});
    if (list == entries_.end()) continue;
    auto entry = list->second.find(ins);
    if (entry != list->second.end()) return rule_met(family, entry->second);
  }
  // When neither list names the instruction, it is allowed.
  return true;
}

void T4100Tables::load(const nlohmann::json& j, uint8_t profile) {
  auto hex = [&j](const char* key) { return hex_or_throw(j.at(key).get<std::string>(), key); };
  // The cast keeps only the low byte, so 257 would become 01.
  if (j.contains("piv_applet_id")) piv_applet_id = static_cast<uint8_t>(j.at("piv_applet_id").get<unsigned>());
  if (j.contains("ext_applet_id")) ext_applet_id = static_cast<uint8_t>(j.at("ext_applet_id").get<unsigned>());
  applets = j.contains("applets") ? hex("applets") : Bytes{0x01};
  // The default registry uses the applet ids read just above, so those must be loaded first.
  registry = j.contains("registry") ? hex("registry") : default_registry(piv_applet_id, ext_applet_id);
  rule_table = j.contains("rule_table") ? hex("rule_table") : hex_or_throw(DEFAULT_RULE_TABLE, "rules");
  if (j.contains("lists")) {
    lists = hex("lists");
  } else {
    // Default lists are built only when the fixture gives none. They use the applet ids and the
    // PIV profile.
    lists = default_piv_block(piv_applet_id, profile);
    append(lists, default_extension_block(ext_applet_id));
  }
  // More blocks after the lists (negative cases: entries the card does not interpret).
  if (j.contains("extra_lists")) append(lists, hex("extra_lists"));
  // index runs last, after every field it reads is set.
  index();
}

// `lists` already holds any extra_lists appended by load, so a reload of this output reproduces
// the same bytes. rules_ and entries_ are not saved because load rebuilds them.
nlohmann::json T4100Tables::save() const {
  return {{"piv_applet_id", piv_applet_id}, {"ext_applet_id", ext_applet_id}, {"applets", to_hex(applets)},
          {"registry", to_hex(registry)},   {"rule_table", to_hex(rule_table)},  {"lists", to_hex(lists)}};
}

}  // namespace og::cardsim::tessarine
