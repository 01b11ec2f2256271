#pragma once
// Command-line entry: builds the command tree and runs the chosen command.

namespace tarnveldo::cli {

// Exit status: 0 complete, 1 error, 2 usage error, 3 partial result.
int run(int argc, char** argv);

}  // namespace tarnveldo::cli
