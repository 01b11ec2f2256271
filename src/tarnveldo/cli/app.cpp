#include "tarnveldo/cli/app.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

#include "tarnveldo/version.hpp"

namespace tarnveldo::cli {

int run(int argc, char** argv) {
  CLI::App app{"Tarnveldo scans AWS accounts for cloud waste with read-only detection rules,\n"
               "prices what it finds and proposes remediations that it never runs.",
               "tarnveldo"};
  app.set_version_flag("--version", std::string("tarnveldo ") + kVersion);
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (app.get_subcommands().empty()) {
    std::cout << app.help();
  }
  return 0;
}

}  // namespace tarnveldo::cli
