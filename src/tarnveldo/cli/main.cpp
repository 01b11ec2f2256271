// The `tarnveldo` command.

#include <CLI/CLI.hpp>

#include <iostream>

#include "tarnveldo/cli/app.hpp"

int main(int argc, char** argv) { return tarnveldo::cli::run(argc, argv); }
