/*
 * Formats byte counts and progress lines, and repaints such a line in place on a stream.
 * RenderProgress depends on its arguments alone; ProgressBar keeps the running count and the times
 * and decides when to call it. Start has to come first: Add and Finish do nothing before it, nor
 * after the bar is finished.
 */
#include "update/progress.h"

#include <fmt/format.h>

#include <algorithm>

namespace ph::update {

std::string FormatBytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Stops at the last unit, so larger counts only grow the number: 2048 TiB prints as "2048.0
  // TiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    unit++;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string RenderProgress(uint64_t done, std::optional<uint64_t> total,
                           std::chrono::nanoseconds elapsed, int width) {
  std::string line;
  double seconds = std::chrono::duration<double>(elapsed).count();
  // A declared size of 0 takes the branch for an unknown size, which avoids dividing by zero.
  if (total && *total > 0) {
    // Keeps the bar and percentage within 100% when more arrives than was declared; the text still
    // shows the real count.
    uint64_t shown = std::min(done, *total);
    // 128-bit products: exact for any 64-bit size.
    auto part = [&](int of) {
      // Rounds down, so 100% appears only when everything has arrived: 3 of 10 MiB at width 10
      // fills 3 cells.
      return static_cast<int>(static_cast<unsigned __int128>(shown) * static_cast<unsigned>(of) /
                              *total);
    };
    int filled = part(width);
    std::string bar(static_cast<size_t>(width), ' ');
    std::fill_n(bar.begin(), filled, '=');
    // A full bar has no cell left for the tip, and index width would lie outside the string.
    if (filled < width && shown > 0) bar[static_cast<size_t>(filled)] = '>';
    line =
        fmt::format("[{}] {:3d}% {} / {}", bar, part(100), FormatBytes(done), FormatBytes(*total));
  } else {
    line = FormatBytes(done);
  }
  if (seconds > 0) {
    line += fmt::format("  {}/s", FormatBytes(static_cast<uint64_t>(done / seconds)));
  }
  return line;
}

ProgressBar::ProgressBar(std::ostream* out, Clock clock) : out_(out), clock_(std::move(clock)) {}

void ProgressBar::Start(std::optional<uint64_t> total) {
  if (out_ == nullptr || started_) return;
  started_ = true;
  total_ = total;
  start_ = clock_();
  last_draw_ = start_;
  Draw();
}

void ProgressBar::Add(uint64_t bytes) {
  if (out_ == nullptr || !started_ || finished_) return;
  done_ += bytes;
  if (clock_() - last_draw_ >= kRedrawInterval) Draw();
}

void ProgressBar::Finish() {
  if (out_ == nullptr || !started_ || finished_) return;
  Draw();
  finished_ = true;
  *out_ << '\n';
  out_->flush();
}

void ProgressBar::Draw() {
  last_draw_ = clock_();
  // "\r" returns to the line's start; "\x1b[K" clears what a longer earlier line left.
  *out_ << '\r' << RenderProgress(done_, total_, last_draw_ - start_) << "\x1b[K";
  out_->flush();
}

}  // namespace ph::update
