// hazeon: finds faces and number plates in photos and blurs them, on this machine.
#include <sstream>

#include "Command.hpp"
#include "Interruption.hpp"
#include "Session.hpp"

namespace hazeon_cli {
std::vector<Command>& commandTable() {
  static std::vector<Command> table;
  return table;
}
}  // namespace hazeon_cli

namespace {

// Help goes the way a result goes: a standard output that is closed (and held
// by /dev/null) or full fails the run with the same line, rather than the help
// being lost without a word.
int printHelp(const CLI::App& app, const CLI::Error& call) {
  std::ostringstream help;
  const int status = app.exit(call, help);
  return hazeon_cli::printOutput(help.str()) ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  hazeon_cli::occupyClosedStandardDescriptors();
  CLI::App app{"hazeon: find faces and number plates in photos and videos, and blur them"};
  app.require_subcommand(1);
  std::vector<std::pair<CLI::App*, std::function<int()>>> runners;
  for (auto& command : hazeon_cli::commandTable()) {
    size_t before = app.get_subcommands({}).size();
    auto run = command.install(app);
    auto subs = app.get_subcommands({});
    if (subs.size() > before) runners.emplace_back(subs.back(), std::move(run));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return printHelp(app, e);
  } catch (const CLI::CallForAllHelp& e) {
    return printHelp(app, e);
  } catch (const CLI::ParseError& e) {
    // One line, as every other failure.
    hazeon_cli::reportError(std::string(e.what()) + " (see hazeon --help)");
    return e.get_exit_code();
  }
  // Each command points the standard streams away itself, once it has judged its paths.
  const hazeon_cli::RunGuard guard;
  for (auto& [sub, run] : runners) {
    if (sub->parsed()) return run();
  }
  return 1;
}
