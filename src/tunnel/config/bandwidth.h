#pragma once

// A bandwidth limit written as a number and a unit, "1.5MB" or "100KB" (upper-case units only).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "net/result.h"

namespace ph::tunnel_config {

inline constexpr int64_t kBandwidthMB = 1024 * 1024;
inline constexpr int64_t kBandwidthKB = 1024;

class BandwidthQuantity {
 public:
  // The zero quantity: empty text, 0 bytes.
  BandwidthQuantity() = default;

  // Parses `text` (surrounding white space ignored). Empty text leaves the quantity unchanged.
  // Fails with "unit not support" for a missing or unknown unit, with the number parser's error
  // for a bad number, and for values that do not fit in 64 bits; on failure nothing changes.
  Status UnmarshalString(std::string_view text);

  const std::string& String() const { return text_; }
  int64_t Bytes() const { return bytes_; }
  bool Equal(const BandwidthQuantity& other) const { return bytes_ == other.bytes_; }

  // JSON form: the text as a JSON string. Reading accepts null (unchanged) or a string.
  nlohmann::json ToJson() const;
  Status FromJson(const nlohmann::json& value);

 private:
  std::string text_;
  int64_t bytes_ = 0;
};

// A fresh quantity parsed from `text`, and the parse error if any.
std::pair<BandwidthQuantity, Status> NewBandwidthQuantity(std::string_view text);

}  // namespace ph::tunnel_config
