#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace ph::update {

// One line of the download progress bar: a bar and the percentage when the total size is
// known, the size so far and the mean speed. `width` is the number of cells of the bar.
// Example: "[=========>          ]  45% 4.5 MiB / 10.0 MiB  2.3 MiB/s".
std::string RenderProgress(uint64_t done, std::optional<uint64_t> total,
                           std::chrono::nanoseconds elapsed, int width = 30);

// A byte count in binary units with one decimal ("512 B", "1.5 KiB", "10.0 MiB").
std::string FormatBytes(uint64_t bytes);

// Draws RenderProgress on a terminal, redrawing the same line (carriage return) at most every
// kRedrawInterval. With a null stream it does nothing, so callers need not check for a terminal.
class ProgressBar {
 public:
  // 100 ms: ten redraws a second are smooth and cost nothing next to the download.
  static constexpr std::chrono::milliseconds kRedrawInterval{100};
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ProgressBar(std::ostream* out, Clock clock = std::chrono::steady_clock::now);

  // Starts counting; `total` is the declared size when known.
  void Start(std::optional<uint64_t> total);
  void Add(uint64_t bytes);
  // Draws the final state and ends the line; later calls do nothing.
  void Finish();

 private:
  void Draw();

  std::ostream* out_;
  Clock clock_;
  std::optional<uint64_t> total_;
  uint64_t done_ = 0;
  std::chrono::steady_clock::time_point start_, last_draw_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace ph::update
