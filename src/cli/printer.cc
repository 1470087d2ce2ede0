/*
 * Turns rows held as ordered JSON into a text table, a JSON array or a YAML sequence. Print
 * chooses the encoding by format name; for a table, RenderTable picks the columns, fills the cells
 * through Extract or a key path, measures them and then pads them. Rows, columns and keys keep the
 * order in which they were given, and no state is kept between calls.
 */
#include "cli/printer.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <iostream>

#include "net/time.h"

namespace ph::cli {
namespace {

using ojson = nlohmann::ordered_json;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter such as
// "é" counts as 1.
size_t DisplayWidth(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n++;  // count code points, not bytes
  }
  return n;
}

void EmitYaml(YAML::Emitter& out, const ojson& v) {
  if (v.is_object()) {
    out << YAML::BeginMap;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out << YAML::Key << it.key() << YAML::Value;
      EmitYaml(out, it.value());
    }
    out << YAML::EndMap;
  } else if (v.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& e : v) EmitYaml(out, e);
    out << YAML::EndSeq;
  } else if (v.is_string()) {
    out << v.get<std::string>();
  } else if (v.is_null()) {
    out << YAML::Null;
  } else {
    // Numbers and booleans are emitted as their JSON text, so 3 becomes a plain 3.
    out << v.dump();
  }
}

// The cell text of one value.
std::string CellText(const ojson& v, const std::string& style) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // Each string is tried as a timestamp, whatever its column, so a zero time gives an empty cell
    // even without the relative_time style.
    auto t = Time::ParseRFC3339(s);
    if (t.ok()) {
      if (t->IsZero()) return "";
      if (style == "relative_time") return RelativeTime(t->Unix() - Time::Now().Unix());
    }
    return s;
  }
  if (v.is_null()) return "";
  if (v.is_object()) {
    std::string out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!out.empty()) out += ",";
      // Strings are written bare and other values as JSON: {"a":"1","b":2} becomes a=1,b=2.
      out += it.key() + "=" + (it->is_string() ? it->get<std::string>() : it->dump());
    }
    return out;
  }
  return v.dump();
}

// Follows a dotted path one object at a time: "meta.gitCommit" finds "meta", then "gitcommit"
// inside it, and the first key that matches wins. A missing key gives an empty cell, but a step
// into something other than an object puts a message in the cell.
std::string Lookup(const ojson& row, const std::string& path, const std::string& style) {
  const ojson* cur = &row;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string step = Lower(path.substr(start, dot == std::string::npos ? dot : dot - start));
    if (!cur->is_object()) return "value at " + step + " is not a record";
    const ojson* next = nullptr;
    for (auto it = cur->begin(); it != cur->end(); ++it) {
      if (Lower(it.key()) == step) {
        next = &it.value();
        break;
      }
    }
    if (next == nullptr) return "";
    cur = next;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return CellText(*cur, style);
}

// "git_commit" becomes "GIT COMMIT"; blanks at either end are dropped, and a heading of
// underscores alone becomes empty.
std::string HeadingText(const std::string& heading) {
  std::string h = Upper(heading);
  std::replace(h.begin(), h.end(), '_', ' ');
  size_t b = h.find_first_not_of(' ');
  size_t e = h.find_last_not_of(' ');
  return b == std::string::npos ? "" : h.substr(b, e - b + 1);
}

}  // namespace

PrintRow TableData(const std::string& key, const nlohmann::ordered_json& value) {
  ojson j;
  j["key"] = key;
  j["value"] = value;
  return PrintRow{j, j};
}

// Uses the largest unit that fits and drops the remainder, so -90 gives "1 minute ago". A month
// counts as 30 days and a year as 365, which makes 364 days "12 months".
std::string RelativeTime(int64_t s) {
  bool future = s > 0;
  int64_t a = future ? s : -s;
  std::string amount;
  auto plural = [](int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (a < 60) amount = plural(a, "second");
  else if (a < 3600) amount = plural(a / 60, "minute");
  else if (a < 86400) amount = plural(a / 3600, "hour");
  else if (a < 86400 * 30) amount = plural(a / 86400, "day");
  else if (a < 86400 * 365) amount = plural(a / (86400 * 30), "month");
  else amount = plural(a / (86400 * 365), "year");
  if (a == 0) return "now";
  return future ? "in " + amount : amount + " ago";
}

std::string RenderTable(const std::vector<ColumnSpec>& columns, const std::vector<PrintRow>& data,
                        bool hide_headings, bool wide) {
  // These pointers refer into columns, which must not change during the call.
  std::vector<const ColumnSpec*> shown;
  for (const auto& c : columns) {
    if (!c.WideOnly || wide) shown.push_back(&c);
  }
  std::vector<std::string> headings;
  for (const auto* c : shown) headings.push_back(HeadingText(c->Heading));
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : data) {
    std::vector<std::string> line;
    for (const auto* c : shown) {
      if (c->Extract) {
        line.push_back(c->Extract(row));
      } else {
        line.push_back(Lookup(row.json, c->KeyPath.empty() ? c->Heading : c->KeyPath, c->Style));
      }
    }
    cells.push_back(std::move(line));
  }
  std::vector<size_t> width(shown.size(), 0);
  for (size_t i = 0; i < shown.size(); i++) {
    // Hidden headings do not widen a column; its cells alone then set the width.
    if (!hide_headings) width[i] = DisplayWidth(headings[i]);
    for (const auto& line : cells) width[i] = std::max(width[i], DisplayWidth(line[i]));
  }
  auto pad = [&](const std::string& s, size_t i) {
    // The width is at least that of each string padded here; a wider one would make this unsigned
    // subtraction wrap around.
    return s + std::string(width[i] - DisplayWidth(s), ' ');
  };
  std::string out;
  if (!hide_headings && !shown.empty()) {
    for (size_t i = 0; i < shown.size(); i++) {
      // The last heading is followed by one space, while the last cell of a data row is followed
      // by three.
      out += pad(headings[i], i) + (i + 1 == shown.size() ? " " : "   ");
    }
    out += "\n";
  }
  for (const auto& line : cells) {
    for (size_t i = 0; i < line.size(); i++) out += pad(line[i], i) + "   ";
    out += "\n";
  }
  return out;
}

void Print(std::ostream& w, const std::vector<ColumnSpec>& columns,
           const std::vector<PrintRow>& data, bool hide_headings, const std::string& format,
           bool pretty) {
  if (format == "json") {
    ojson arr = ojson::array();
    for (const auto& r : data) arr.push_back(r.json);
    try {
      // dump() builds the whole text first and throws on invalid UTF-8, so w then receives nothing
      // and the message goes to standard output, whatever w is.
      w << (pretty ? arr.dump(1) : arr.dump());
    } catch (const std::exception& e) {
      std::cout << "error on converting to json " << e.what() << "\n";
    }
  } else if (format == "yaml") {
    try {
      YAML::Emitter out;
      out << YAML::BeginSeq;
      for (const auto& r : data) EmitYaml(out, r.yaml);
      out << YAML::EndSeq;
      // An empty list is written as a literal, without relying on how the emitter lays out an
      // empty sequence.
      if (data.empty()) {
        w << "[]\n";
      } else {
        w << out.c_str() << "\n";
      }
    } catch (const std::exception& e) {
      std::cout << "error on converting to yaml " << e.what() << "\n";
    }
  } else if (format == "console" || format == "wide") {
    w << RenderTable(columns, data, hide_headings, format == "wide");
  }
  w.flush();
}

}  // namespace ph::cli
