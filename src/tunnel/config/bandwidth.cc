/*
 * Parses bandwidth text into a byte count and keeps the trimmed text beside it. Each entry point
 * ends in UnmarshalString: FromJson after checking the JSON type, NewBandwidthQuantity on a fresh
 * object. There the text is trimmed, its unit picks the factor, ParseNumber reads the rest, and
 * the product is range-checked before either member is stored.
 */
#include "tunnel/config/bandwidth.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

namespace ph::tunnel_config {

namespace {

std::string_view Trim(std::string_view s) {
  const char* kSpace = " \t\n\r\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  // Text made only of white space gives an empty view, which UnmarshalString takes as nothing to
  // set.
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: for a shorter string the subtraction would wrap around.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Result<double> ParseNumber(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus sign, so one is dropped here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check rejects leftovers: "2 MB" arrives as "2 " and stops at the space.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Error("invalid bandwidth number \"" + std::string(text) + "\"");
  }
  return value;
}

}  // namespace

Status BandwidthQuantity::UnmarshalString(std::string_view text) {
  std::string_view trimmed = Trim(text);
  if (trimmed.empty()) return Status::Ok();
  int64_t factor = 0;
  if (EndsWith(trimmed, "MB")) {
    factor = kBandwidthMB;
  } else if (EndsWith(trimmed, "KB")) {
    factor = kBandwidthKB;
  } else {
    return Error("unit not support");
  }
  Result<double> number = ParseNumber(trimmed.substr(0, trimmed.size() - 2));
  if (!number.ok()) return number.error();
  // Truncation towards zero; values beyond 64 bits (and inf, nan) have no byte count.
  double bytes = std::trunc(*number * static_cast<double>(factor));
  // The bounds are 2^63 and -2^63, both exact as doubles. The upper one is excluded because the
  // largest int64_t is 2^63 - 1.
  if (!std::isfinite(bytes) || bytes >= 9223372036854775808.0 || bytes < -9223372036854775808.0) {
    return Error("bandwidth value out of range: " + std::string(trimmed));
  }
  text_ = std::string(trimmed);
  bytes_ = static_cast<int64_t>(bytes);
  return Status::Ok();
}

nlohmann::json BandwidthQuantity::ToJson() const { return text_; }

Status BandwidthQuantity::FromJson(const nlohmann::json& value) {
  if (value.is_null()) return Status::Ok();
  if (!value.is_string()) return Error("bandwidth quantity must be a JSON string");
  return UnmarshalString(value.get<std::string>());
}

std::pair<BandwidthQuantity, Status> NewBandwidthQuantity(std::string_view text) {
  BandwidthQuantity quantity;
  Status status = quantity.UnmarshalString(text);
  return {std::move(quantity), std::move(status)};
}

}  // namespace ph::tunnel_config
