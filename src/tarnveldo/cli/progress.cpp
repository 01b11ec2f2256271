#include "tarnveldo/cli/progress.hpp"

#include <algorithm>

namespace tarnveldo::cli {

namespace {
constexpr std::size_t kWidth = 30;
}

ProgressBar::ProgressBar(core::Console& console, std::optional<std::size_t> total) : console_(console), total_(total) {
  std::lock_guard lock(mutex_);
  draw_locked();
}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::advance() {
  std::lock_guard lock(mutex_);
  ++done_;
  draw_locked();
}

void ProgressBar::account_done() {
  std::lock_guard lock(mutex_);
  ++accounts_done_;
  draw_locked();
}

void ProgressBar::set_accounts(std::size_t total) {
  std::lock_guard lock(mutex_);
  accounts_total_ = total;
  draw_locked();
}

void ProgressBar::finish() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  console_.clear_status();
}

std::string ProgressBar::text_locked() const {
  std::string text;
  if (total_ && *total_ > 0) {
    const std::size_t filled = std::min(kWidth, done_ * kWidth / *total_);
    text += '[';
    text.append(filled, '#');
    text.append(kWidth - filled, '-');
    text += "] ";
    text += std::to_string(done_);
    text += '/';
    text += std::to_string(*total_);
    text += " rule runs";
  } else {
    text += std::to_string(done_);
    text += " rule runs done";
  }
  if (accounts_total_) {
    text += ", ";
    text += std::to_string(accounts_done_);
    text += '/';
    text += std::to_string(*accounts_total_);
    text += " accounts";
  }
  return text;
}

void ProgressBar::draw_locked() {
  if (finished_) return;
  console_.set_status(text_locked());
}

}  // namespace tarnveldo::cli
