// The persistent state of a simulated card, read from a JSON fixture and written back as one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/cardsim/applet.hpp"
#include "tools/cardsim/bytes.hpp"
#include "tools/cardsim/faults.hpp"

namespace og::cardsim {

struct CardState {
  Bytes atr;
  std::optional<Bytes> uid;            // answer of FF CA 00 00; absent: uid_sw
  uint16_t uid_sw = 0x6E00;
  // The card's applications in the order of the registered kinds (applets.hpp).
  std::vector<std::unique_ptr<AppletState>> applets;
  std::vector<FaultRule> faults;

  // The state of the applet of this kind, or null.
  template <typename S>
  S* applet() const {
    for (const auto& a : applets)
      if (a->kind() == S::KIND) return static_cast<S*>(a.get());
    return nullptr;
  }
};

// Reads a fixture. PEM and certificate files named in it are relative to the fixture's folder.
// Throws std::runtime_error (or a JSON exception) naming what is wrong.
CardState load_fixture(const std::filesystem::path& path);
// A fixture's JSON as load_fixture reads it. A fixture may name a "base" fixture and override
// parts of it (JSON merge patch: null removes a member); `base_dir` gets the base's folder,
// to which the file names in the result are relative.
nlohmann::json read_fixture_json(const std::filesystem::path& path, std::filesystem::path& base_dir);
CardState state_from_json(const nlohmann::json& j, const std::filesystem::path& base_dir);
// The whole state as a self-contained fixture (keys inline as PEM, objects as hex).
nlohmann::json state_to_json(const CardState& state);
// Written to a temporary file and renamed, so a reader never sees half a state.
void save_state(const CardState& state, const std::filesystem::path& path);

// Resolves a fixture name ("typical") or a path to a fixture file.
std::filesystem::path resolve_fixture(const std::string& name_or_path);

// Reading and writing fixture elements, shared by the applet kinds.
namespace fixture {
std::string read_file(const std::filesystem::path& path);
// A hex tag, reference or status word of one to three bytes.
uint32_t hex_key(const std::string& text);
std::optional<Bytes> optional_hex(const nlohmann::json& j, const char* key);
std::optional<uint16_t> optional_sw(const nlohmann::json& j, const char* key);
std::string sw_text(uint16_t sw);
}  // namespace fixture

}  // namespace og::cardsim
