#pragma once
// A one-line progress bar on standard error for a terminal: it counts rule runs (against a
// total when one is known) and redraws itself below every console line printed through
// line_stream(), so the bar never breaks a line.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnveldo::cli {

class ProgressBar {
 public:
  // `out` must be a terminal; `total` absent when the number of runs is not known up front.
  ProgressBar(std::ostream& out, std::optional<std::size_t> total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // One more rule run done (thread-safe).
  void advance();
  // Accounts finished, shown beside the rule runs of an organization scan (thread-safe).
  void account_done();
  void set_accounts(std::size_t total);
  // Prints one finished line above the bar.
  void print_line(const std::string& line);
  // Clears the bar for good.
  void finish();

  // A stream whose complete lines are printed above the bar (for a Console to write to).
  std::ostream& line_stream();

 private:
  void draw_locked();

  std::ostream& out_;
  std::optional<std::size_t> total_;
  std::size_t done_ = 0;
  std::size_t accounts_done_ = 0;
  std::optional<std::size_t> accounts_total_;
  bool finished_ = false;
  std::mutex mutex_;
  struct LineStream;
  std::unique_ptr<LineStream> lines_;
};

}  // namespace tarnveldo::cli
