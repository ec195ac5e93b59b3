// The generation-3 extension applet: the family's own containers (cache freshness and CA
// bundle, PUK, PUK presence) in PIV GET DATA / PUT DATA form.
#pragma once

#include <map>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "tools/cardsim/applet.hpp"
#include "tools/cardsim/tessarine/family.hpp"
#include "tools/cardsim/tessarine/t4100_rules.hpp"

namespace og::cardsim::tessarine {

struct ExtensionState {
  std::map<uint32_t, Bytes> objects;
};

class ExtensionApplet : public Applet {
 public:
  ExtensionApplet(std::shared_ptr<Family> family, ExtensionState& state, std::shared_ptr<T4100Tables> tables);
  const Bytes& aid() const override { return EXTENSION_AID; }
  ResponseApdu select(const CommandApdu& cmd) override;
  ResponseApdu process(const CommandApdu& cmd) override;
  void reset() override { family_->clear_volatile(); }
  std::optional<uint32_t> fault_tag(ByteView data) const override;

  static bool is_extension_tag(uint32_t tag) { return tag == 0x5FC1F9 || tag == 0x5FC1FD || tag == 0x5FC1F7; }

 private:
  std::shared_ptr<Family> family_;
  ExtensionState& state_;
  std::shared_ptr<T4100Tables> tables_;
};

void load_extension(ExtensionState& state, const nlohmann::json& j, const std::string& base_dir);
nlohmann::json save_extension(const ExtensionState& state);

}  // namespace og::cardsim::tessarine
