#pragma once
// The subcommands of `hazeon`. Each cmd_*.cpp defines one and registers it
// with a static `CommandRegistration`; main.cpp builds the CLI from the table.

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace hazeon_cli {

struct Command {
  // Adds the subcommand to the app and returns the function that runs it;
  // the function returns the process exit status. It judges its paths first,
  // then calls keepStandardStreamsForTheProgram before any work.
  std::function<std::function<int()>(CLI::App&)> install;
};

std::vector<Command>& commandTable();

struct CommandRegistration {
  explicit CommandRegistration(Command c) { commandTable().push_back(std::move(c)); }
};

}  // namespace hazeon_cli
