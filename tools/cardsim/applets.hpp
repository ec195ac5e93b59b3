// The applet kinds a simulated card can carry. A kind names its element in a fixture and
// reads its state from it; the state writes itself back and makes its applet.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/cardsim/applet.hpp"

namespace og::cardsim {

struct AppletKind {
  std::string name;  // its key in a fixture
  // Reads the state from the kind's element; files named in it are relative to base_dir.
  // Throws std::runtime_error (or a JSON exception) naming what is wrong.
  std::function<std::unique_ptr<AppletState>(const nlohmann::json& element, const std::filesystem::path& base_dir)>
      load;
};

// Every kind, in the order their applets sit on a card: SELECT by a partial AID takes the
// first match, and the first applet current at power-on is the default one.
std::vector<AppletKind> applet_kinds();
// Adds a kind after the others (for tools and tests with applets of their own).
// Throws std::invalid_argument when the name is empty or taken, or `load` is empty.
void register_applet_kind(AppletKind kind);

}  // namespace og::cardsim
