#pragma once
// `tarnveldo dashboard FILE`: serves the dashboard bundle with one scan file on 127.0.0.1 until
// Ctrl+C, from a private temporary copy that is removed when the process ends.

#include <filesystem>
#include <functional>
#include <string>

namespace tarnveldo::cli {

inline constexpr int DEFAULT_PORT = 6420;

// The bundle: "dashboard_dist" beside the real path of the executable, else
// "../share/tarnveldo/dashboard_dist" from it (an installed layout).
std::filesystem::path dashboard_dist();

// The first port from `start` to start + max_attempts - 1 that `bind` takes: it binds the
// server's own listening socket to 127.0.0.1 and that port and says whether that worked.
// RuntimeError "No available port in range {start}-{end}" when no port can be bound.
int find_available_port(int start, const std::function<bool(int)>& bind, int max_attempts = 10);

// Runs the command; returns the exit status (0 after Ctrl+C, 1 on a failure it reports).
int run_browser(const std::string& input_file, int port = DEFAULT_PORT, bool no_open = false,
                const std::filesystem::path& dist = dashboard_dist());

}  // namespace tarnveldo::cli
