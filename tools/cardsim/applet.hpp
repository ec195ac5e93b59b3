// An application on the simulated card, chosen by SELECT with its AID, and the persistent
// state it works on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/cardsim/apdu.hpp"

namespace og::cardsim {

class Applet {
 public:
  virtual ~Applet() = default;
  virtual const Bytes& aid() const = 0;
  virtual ResponseApdu select(const CommandApdu& cmd) = 0;
  // A whole command (chained pieces already joined), other than SELECT and GET RESPONSE.
  virtual ResponseApdu process(const CommandApdu& cmd) = 0;
  // Power-off and reset: forget verified PINs and everything else that is not persistent.
  virtual void reset() = 0;
  // Current after power-on and reset, before any SELECT (a card manager).
  virtual bool selected_at_power_on() const { return false; }
  // The data-object tag a command body names, matched against a fault rule's "tag" while
  // this applet is selected; none by default.
  virtual std::optional<uint32_t> fault_tag(ByteView /*data*/) const { return std::nullopt; }
  // A SELECT other than by AID (P1 not 04) inside the selected applet, e.g. of a container by
  // its object id; nullopt leaves it to the card, which refuses it.
  virtual std::optional<ResponseApdu> select_inside(const CommandApdu& /*cmd*/) { return std::nullopt; }
  // The object selected inside the applet (a container's oid), named in the journal and
  // matched by a fault rule's "oid"; empty when none.
  virtual Bytes selected_object() const { return {}; }
};

// The persistent part of one application: read from its element of a fixture, written
// back as one, and the applet that works on it. Each kind is registered in applets.cpp.
class AppletState {
 public:
  virtual ~AppletState() = default;
  // The kind's name, which is also its key in a fixture ("gp", "piv").
  virtual std::string_view kind() const = 0;
  virtual nlohmann::json to_json() const = 0;
  // The applet working on this state; `changed` runs after every change of the state.
  virtual std::unique_ptr<Applet> make_applet(std::function<void()> changed) = 0;
  // The applets working on this state, in card order: one, unless the state is shared by
  // several applications of one card (a card family's applets and their common secrets).
  virtual std::vector<std::unique_ptr<Applet>> make_applets(std::function<void()> changed) {
    std::vector<std::unique_ptr<Applet>> out;
    out.push_back(make_applet(std::move(changed)));
    return out;
  }
};

// The kind's name for a state type S with `static constexpr std::string_view KIND`.
template <typename S>
class AppletStateOf : public AppletState {
 public:
  std::string_view kind() const override { return S::KIND; }
};

}  // namespace og::cardsim
