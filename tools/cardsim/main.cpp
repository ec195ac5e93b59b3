// og-cardsim: plugs a simulated card into pcscd through the vpcd reader driver.
//
//   og-cardsim --fixture typical [--reader 0|1 | --port N] [--host H] [--journal FILE]
//              [--state FILE] [--fault JSON]... [--reinsert-ms N] [--print-atr]
//
// SIGUSR1 pulls the card out of the reader, SIGUSR2 puts it back, SIGTERM/SIGINT end the program.
#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/cardsim/card.hpp"
#include "tools/cardsim/vpcd.hpp"

namespace {

// g_stop ends the program and g_removed says whether the card is pulled out; both are written from
// the signal handler and handed to run_vpcd.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_removed{false};

// SIGUSR1 and SIGUSR2 toggle removal; SIGTERM, SIGINT and SIGHUP, the other installed signals, all
// request a stop.
extern "C" void on_signal(int sig) {
  if (sig == SIGUSR1) g_removed = true;
  else if (sig == SIGUSR2) g_removed = false;
  else g_stop = true;
}

void install_handlers() {
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);
}

struct Options {
  std::string fixture;
  og::cardsim::VpcdOptions vpcd;
  std::string journal;
  std::string state;
  std::vector<std::string> faults;
  bool print_atr = false;
};

[[noreturn]] void usage(const std::string& problem) {
  fmt::print(stderr,
             "og-cardsim: {}\n"
             "usage: og-cardsim --fixture NAME|PATH [--reader 0|1] [--port N] [--host H] [--journal FILE]\n"
             "                  [--state FILE] [--fault JSON]... [--reinsert-ms N] [--print-atr]\n",
             problem);
  std::exit(2);
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as this option's value and advances i; with none left it exits with
    // usage status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + arg);
      return argv[++i];
    };
    // std::stoi and std::stoul throw invalid_argument or out_of_range, both logic_errors, and
    // either becomes a usage error. --reader N selects port 35963 + N, e.g. --reader 1 gives
    // 35964.
    try {
      if (arg == "--fixture") o.fixture = value();
      else if (arg == "--reader") o.vpcd.port = static_cast<uint16_t>(35963 + std::stoi(value()));
      else if (arg == "--port") o.vpcd.port = static_cast<uint16_t>(std::stoi(value()));
      else if (arg == "--host") o.vpcd.host = value();
      else if (arg == "--journal") o.journal = value();
      else if (arg == "--state") o.state = value();
      else if (arg == "--fault") o.faults.push_back(value());
      else if (arg == "--reinsert-ms") o.vpcd.reinsert_ms = static_cast<unsigned>(std::stoul(value()));
      else if (arg == "--print-atr") o.print_atr = true;
      else usage("unknown option " + arg);
    } catch (const std::logic_error&) {
      usage("bad number for " + arg);
    }
  }
  // --fixture is checked after all options, so their order does not matter; a repeated option
  // keeps its last value, except --fault, which accumulates.
  if (o.fixture.empty()) usage("--fixture is required");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace og::cardsim;
  const Options opts = parse_args(argc, argv);
  try {
    // A state file from an earlier run wins over the fixture, so the card remembers.
    const bool resume = !opts.state.empty() && std::filesystem::exists(opts.state);
    // When the state file exists, the card loads from it and the fixture is not read.
    Card card(resume ? std::filesystem::path(opts.state) : resolve_fixture(opts.fixture));
    // --print-atr prints the ATR and exits before faults, the journal, autosave or the reader
    // connection are set up.
    if (opts.print_atr) {
      fmt::print("{}\n", to_hex(card.atr()));
      return 0;
    }
    // Each --fault must be JSON; a parse error is caught below and exits with status 1.
    for (const auto& text : opts.faults) card.add_fault(FaultRule::from_json(nlohmann::json::parse(text)));
    if (!opts.journal.empty()) card.journal_to_file(opts.journal);
    if (!opts.state.empty()) card.autosave_to(opts.state);
    // Handlers go in only after the card is loaded and configured, just before the reader loop
    // that uses the flags.
    install_handlers();
    // The value run_vpcd returns becomes the exit status.
    return run_vpcd(card, opts.vpcd, g_stop, g_removed);
  } catch (const std::exception& e) {
    fmt::print(stderr, "og-cardsim: {}\n", e.what());
    return 1;
  }
}
