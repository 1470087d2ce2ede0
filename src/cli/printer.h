#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ph::cli {

// One row handed to the table printer, in the two encodings a row can be printed in. The console
// table reads cells from `json` by key path (each step matched ignoring case).
struct PrintRow {
  nlohmann::ordered_json json;
  nlohmann::ordered_json yaml;
};

// A key/value row ("key", "value" in both encodings).
PrintRow TableData(const std::string& key, const nlohmann::ordered_json& value);

struct ColumnSpec {
  std::string Heading;
  std::string KeyPath;  // empty: Heading
  std::string Style;    // "relative_time" shows a time relative to now
  bool WideOnly = false;
  std::function<std::string(const PrintRow&)> Extract;
};

// Prints rows in `format`: "json" (compact, or one space per level when pretty; no trailing line
// end), "yaml", "console" or "wide" (a borderless table); any other format prints nothing.
void Print(std::ostream& w, const std::vector<ColumnSpec>& columns,
           const std::vector<PrintRow>& data, bool hide_headings, const std::string& format,
           bool pretty);

// The console table alone (exposed for tests).
std::string RenderTable(const std::vector<ColumnSpec>& columns, const std::vector<PrintRow>& data,
                        bool hide_headings, bool wide);

// Seconds between two instants in words, as "3 minutes ago" / "in 2 hours".
std::string RelativeTime(int64_t seconds_from_now);

}  // namespace ph::cli
