/*
 * Holds the process-wide list of applet kinds, seeded with the four built-in kinds, behind one
 * mutex; readers get a copy, so they can iterate without holding the lock.
 */
#include "tools/cardsim/applets.hpp"

#include <mutex>
#include <stdexcept>

#include "tools/cardsim/gp/card_manager.hpp"
#include "tools/cardsim/gscis/gscis_state.hpp"
#include "tools/cardsim/piv/piv_state.hpp"
#include "tools/cardsim/tessarine/tessarine_state.hpp"

namespace og::cardsim {

namespace {

std::mutex& kinds_mutex() {
  static std::mutex m;
  return m;
}

// One line per applet kind, in card order.
std::vector<AppletKind>& kinds() {
  // Built on the first call; this order decides which applet a partial-AID SELECT finds first and
  // which is the default.
  static std::vector<AppletKind> k = {
      card_manager_kind(),
      piv_kind(),
      tessarine_kind(),
      gscis_kind(),
  };
  return k;
}

}  // namespace

std::vector<AppletKind> applet_kinds() {
  std::lock_guard lock(kinds_mutex());
  return kinds();
}

void register_applet_kind(AppletKind kind) {
  if (kind.name.empty() || !kind.load) throw std::invalid_argument("an applet kind needs a name and a loader");
  std::lock_guard lock(kinds_mutex());
  // The duplicate check and the push happen under one lock, so two concurrent registrations of one
  // name cannot both succeed.
  for (const auto& k : kinds())
    if (k.name == kind.name) throw std::invalid_argument("applet kind registered twice: " + kind.name);
  kinds().push_back(std::move(kind));
}

}  // namespace og::cardsim
