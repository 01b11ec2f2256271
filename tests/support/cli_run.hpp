#pragma once
// Runs the real `tarnveldo` binary as a user would, with exact arguments (no shell) and an
// environment of its own, capturing its exit status and both output streams.

#include <map>
#include <string>
#include <vector>

namespace tarnveldo::testing {

struct CliRun {
  int status = -1;  // exit status; -1 when killed by a signal
  std::string out;
  std::string err;
};

// The binary runs with only PATH, HOME (a fresh temporary directory), AWS_CONFIG_FILE and
// AWS_SHARED_CREDENTIALS_FILE set to /dev/null and instance metadata switched off, then `env`
// on top (an empty value sets the variable to the empty text).
CliRun run_tarnveldo(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// Credentials, region and one attempt, with AWS pointed at a port where nothing listens: a command
// that gets past its input checks fails to connect (exit status 1), so a check that stops it first
// shows as its own exit status.
const std::map<std::string, std::string>& unreachable_aws_env();

// libfaketime, which the demo also uses, for a run whose clock must read otherwise; empty when it
// is not installed.
std::string faketime_library();

// The environment of a scan whose AWS requests go to `endpoint_url` (moto, or the project's fake
// endpoint): dummy credentials, `region` and one attempt per request; each service named in
// `services` by its endpoint variable's suffix ("BEDROCK", "CLOUDWATCH", "COST_EXPLORER"...) goes
// to its own URL instead.
std::map<std::string, std::string> endpoint_env(const std::string& endpoint_url,
                                                const std::map<std::string, std::string>& services = {},
                                                const std::string& region = "us-east-1");

// The same for any program: `argv[0]` is its full path (for instance a wrapper such as setpriv
// that runs the binary as another user).
CliRun run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

}  // namespace tarnveldo::testing
