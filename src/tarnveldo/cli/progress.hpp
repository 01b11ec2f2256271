#pragma once
// A one-line progress bar for a terminal: it counts rule runs (against a total when one is
// known) and stays below every other line written to standard error, as the console's status
// line (core::Console::set_status), so the bar never breaks a line.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "tarnveldo/core/console.hpp"

namespace tarnveldo::cli {

class ProgressBar {
 public:
  // `console` must write to a stream that supports a status line; `total` absent when the
  // number of runs is not known up front.
  ProgressBar(core::Console& console, std::optional<std::size_t> total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // One more rule run done (thread-safe).
  void advance();
  // Accounts finished, shown beside the rule runs of an organization scan (thread-safe).
  void account_done();
  void set_accounts(std::size_t total);
  // Clears the bar for good.
  void finish();

 private:
  std::string text_locked() const;
  void draw_locked();

  core::Console& console_;
  std::optional<std::size_t> total_;
  std::size_t done_ = 0;
  std::size_t accounts_done_ = 0;
  std::optional<std::size_t> accounts_total_;
  bool finished_ = false;
  std::mutex mutex_;
};

}  // namespace tarnveldo::cli
