/*
 * Loads and saves the simulated card's state as JSON fixtures. load_fixture first resolves a chain
 * of "base" fixtures into one merged JSON through read_fixture_json, then state_from_json builds a
 * CardState, letting each registered applet kind read its own element. state_to_json and
 * save_state write the state back, and save_state replaces the target file by a rename. The
 * fixture helpers parse the hex tags, references and status words that the applet kinds share.
 */
#include "tools/cardsim/state.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "tools/cardsim/applets.hpp"

#ifndef OG_CARDSIM_FIXTURE_DIR
#define OG_CARDSIM_FIXTURE_DIR "."
#endif

namespace og::cardsim {

using nlohmann::json;
namespace fs = std::filesystem;

namespace fixture {

// Reads the whole file in binary mode, so bytes reach the JSON parser unchanged; throws if the
// file cannot be opened.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Folds the bytes big-endian, so "5FC105" gives 0x5FC105. A value of zero bytes or of more than
// three bytes throws.
uint32_t hex_key(const std::string& text) {
  const Bytes b = hex_or_throw(text, "fixture key \"" + text + "\"");
  if (b.empty() || b.size() > 3) throw std::runtime_error("bad tag or reference: " + text);
  uint32_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

std::optional<Bytes> optional_hex(const json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return hex_or_throw(j.at(key).get<std::string>(), key);
}

// A missing or null member gives nullopt; otherwise the text goes through hex_key.
std::optional<uint16_t> optional_sw(const json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return static_cast<uint16_t>(hex_key(j.at(key).get<std::string>()));
}

// Four uppercase, zero-padded hex digits (0x0123 gives "0123"), which optional_sw reads back.
std::string sw_text(uint16_t sw) { return fmt::format("{:04X}", sw); }

}  // namespace fixture

CardState state_from_json(const json& j, const fs::path& base) {
  using namespace fixture;
  CardState s;
  s.atr = hex_or_throw(j.at("atr").get<std::string>(), "atr");
  s.uid = optional_hex(j, "uid");
  s.uid_sw = optional_sw(j, "uid_sw").value_or(0x6E00);
  // Iterates the registered kinds rather than the JSON members, so applets come out in
  // registration order and members naming no kind are ignored.
  for (const auto& kind : applet_kinds())
    if (j.contains(kind.name) && !j.at(kind.name).is_null()) s.applets.push_back(kind.load(j.at(kind.name), base));
  if (j.contains("faults"))
    for (const auto& f : j.at("faults")) s.faults.push_back(FaultRule::from_json(f));
  return s;
}

namespace {

// base_dir is overwritten at each level, so it ends as the folder of the deepest base. Files at
// depths 0 to 8 may name a base, which limits a chain to ten files and stops a cycle of bases.
json read_with_base(const fs::path& path, fs::path& base_dir, int depth) {
  json j = json::parse(fixture::read_file(path));
  base_dir = path.parent_path();
  if (!j.is_object() || !j.contains("base")) return j;
  if (depth > 8) throw std::runtime_error("fixture bases nest too deep at " + path.string());
  const std::string base_name = j.at("base").get<std::string>();
  // Erased before the patch so that the child's "base" member is not copied into the merged
  // result.
  j.erase("base");
  json merged = read_with_base(resolve_fixture(base_name), base_dir, depth + 1);
  // Members of the child override the base's, and a null member removes the base's one.
  merged.merge_patch(j);
  return merged;
}

}  // namespace

json read_fixture_json(const fs::path& path, fs::path& base_dir) { return read_with_base(path, base_dir, 0); }

CardState load_fixture(const fs::path& path) {
  fs::path base_dir;
  const json j = read_fixture_json(path, base_dir);
  return state_from_json(j, base_dir);
}

json state_to_json(const CardState& s) {
  // uid_sw is written even when uid is present, so a reload keeps both.
  json j{{"atr", to_hex(s.atr)}, {"uid_sw", fixture::sw_text(s.uid_sw)}};
  if (s.uid) j["uid"] = to_hex(*s.uid);
  for (const auto& a : s.applets) j[std::string(a->kind())] = a->to_json();
  // Fault rules are a test's setting, not card state; they are not written back.
  return j;
}

void save_state(const CardState& state, const fs::path& path) {
  // The process id in the temporary name keeps two processes saving to the same path from writing
  // one temporary file.
  const fs::path tmp = path.string() + fmt::format(".tmp{}", ::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
    out << state_to_json(state).dump(2) << '\n';
    // A failed write throws here, before the rename, so the existing file stays as it was.
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

// An existing regular file wins. Otherwise the name plus ".json" is looked up in
// OG_CARDSIM_FIXTURES if that is set and non-empty, and else in the compiled-in directory.
fs::path resolve_fixture(const std::string& name_or_path) {
  if (fs::exists(name_or_path) && fs::is_regular_file(name_or_path)) return name_or_path;
  const char* env = std::getenv("OG_CARDSIM_FIXTURES");
  const fs::path dir = env && *env ? fs::path(env) : fs::path(OG_CARDSIM_FIXTURE_DIR);
  const fs::path candidate = dir / (name_or_path + ".json");
  if (fs::exists(candidate)) return candidate;
  throw std::runtime_error("no fixture named " + name_or_path + " (looked in " + dir.string() + ")");
}

}  // namespace og::cardsim
