/*
 * Defines the "tessarine" applet kind. load reads the fixture JSON into a TessarineState: a Family
 * for the chosen generation, the PIV state, and for generation 3 the ACR tables and the extension
 * state. to_json writes the same sections back. make_applets installs the change callback on the
 * shared family and creates the applets, which all share that family and the tables pointer.
 */
#include "tools/cardsim/tessarine/tessarine_state.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tools/cardsim/tessarine/aca_applet.hpp"

namespace og::cardsim {

using nlohmann::json;
using namespace tessarine;

namespace {

Generation generation_of(const std::string& name) {
  if (name == "t6200") return Generation::T6200;
  if (name == "t4100") return Generation::T4100;
  // Any other family name stops loading with an error that lists the two accepted names.
  throw std::runtime_error("unknown card family: " + name + " (t6200 or t4100)");
}

std::unique_ptr<AppletState> load(const json& j, const std::filesystem::path& base) {
  auto s = std::make_unique<TessarineState>();
  const Generation g = generation_of(j.at("family").get<std::string>());
  // The family starts with a no-op change callback. make_applets replaces it through set_changed.
  s->family = std::make_shared<Family>(g, [] {});
  // A missing section loads as an empty object.
  s->family->load(j.value("aca", json::object()));
  // Generation 4 frames its certificate bundles with a marker byte, generation 3 does not.
  // Generation 3 publishes its public keys as unreadable unless the card says otherwise.
  s->piv.keys_readable = g == Generation::T6200;
  load_family_piv(s->piv, j.value("piv", json::object()), base.string(), g == Generation::T6200);
  if (g == Generation::T4100) {
    s->tables = std::make_shared<T4100Tables>();
    // This needs piv.profile, so it must run after load_family_piv. For T6200, `tables` stays null
    // and the applets receive a null pointer.
    s->tables->load(j.value("acr", json::object()), s->piv.profile);
    load_extension(s->extension, j.value("extension", json::object()), base.string());
  }
  return s;
}

}  // namespace

json TessarineState::to_json() const {
  // Only T4100 state has `tables`, so "acr" and "extension" appear in the output only for that
  // generation.
  json j{{"family", family->t6200() ? "t6200" : "t4100"}, {"aca", family->save()}, {"piv", save_family_piv(piv)}};
  if (tables) j["acr"] = tables->save();
  if (!family->t6200()) j["extension"] = save_extension(extension);
  return j;
}

std::unique_ptr<Applet> TessarineState::make_applet(std::function<void()> changed) {
  // Returns the first applet, the ACA one. The other applets built by the same call are destroyed
  // when the temporary vector goes out of scope.
  return std::move(make_applets(std::move(changed)).front());
}

std::vector<std::unique_ptr<Applet>> TessarineState::make_applets(std::function<void()> changed) {
  // The callback is installed before any applet is constructed.
  family->set_changed(std::move(changed));
  std::vector<std::unique_ptr<Applet>> out;
  out.push_back(std::make_unique<AcaApplet>(family, tables));
  out.push_back(std::make_unique<FamilyPivApplet>(family, piv, tables));
  if (!family->t6200()) out.push_back(std::make_unique<ExtensionApplet>(family, extension, tables));
  return out;
}

AppletKind tessarine_kind() { return {std::string(TessarineState::KIND), load}; }

}  // namespace og::cardsim
