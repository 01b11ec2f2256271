#include "tarnveldo/cli/progress.hpp"

#include <algorithm>
#include <ostream>
#include <streambuf>

namespace tarnveldo::cli {

namespace {
constexpr std::size_t kWidth = 30;
}

// Collects characters and hands each complete line to the bar.
struct ProgressBar::LineStream : private std::streambuf, public std::ostream {
  explicit LineStream(ProgressBar& bar) : std::ostream(static_cast<std::streambuf*>(this)), bar_(bar) {}

  int overflow(int c) override {
    if (c == std::char_traits<char>::eof()) return std::char_traits<char>::not_eof(c);
    if (c == '\n') {
      bar_.print_line(pending_);
      pending_.clear();
    } else {
      pending_.push_back(static_cast<char>(c));
    }
    return c;
  }

  ProgressBar& bar_;
  std::string pending_;
};

ProgressBar::ProgressBar(std::ostream& out, std::optional<std::size_t> total)
    : out_(out), total_(total), lines_(std::make_unique<LineStream>(*this)) {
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

void ProgressBar::print_line(const std::string& line) {
  std::lock_guard lock(mutex_);
  out_ << "\r\033[K" << line << "\n";
  draw_locked();
}

void ProgressBar::finish() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  out_ << "\r\033[K" << std::flush;
}

std::ostream& ProgressBar::line_stream() { return *lines_; }

void ProgressBar::draw_locked() {
  if (finished_) return;
  std::string text = "\r\033[K";
  if (total_ && *total_ > 0) {
    std::size_t filled = std::min(kWidth, done_ * kWidth / *total_);
    // Appended piece by piece (GCC 12 at -O3 wrongly flags a chain of + as overlapping copies).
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
  out_ << text << std::flush;
}

}  // namespace tarnveldo::cli
