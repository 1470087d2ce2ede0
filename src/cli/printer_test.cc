/*
 * Pins the printer's exact output, including trailing spaces, so a change of padding or separators
 * shows up here. Columns and Row supply a small table whose key spelling differs from the column
 * paths, which exercises matching without regard to case.
 */
#include "cli/printer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ph::cli {
namespace {

using ojson = nlohmann::ordered_json;

std::vector<ColumnSpec> Columns() {
  // An empty KeyPath makes the heading serve as the path, so "name" finds the key "Name".
  return {{"name", "", "", false, nullptr},
          {"git_commit", "meta.gitCommit", "", false, nullptr},
          {"labels", "labels", "", true, nullptr}};
}

PrintRow Row(const std::string& name, const std::string& commit) {
  ojson j;
  j["Name"] = name;
  j["meta"] = {{"GITCOMMIT", commit}};
  j["labels"] = {{"a", "1"}, {"b", "2"}};
  j["created"] = "0001-01-01T00:00:00Z";
  return PrintRow{j, j};
}

TEST(PrinterTest, ConsoleTableLayout) {
  std::vector<PrintRow> rows = {Row("in-blr", "abc"), Row("us-east-longer", "d")};
  // "us-east-longer" makes the first column 14 wide, so "NAME" is followed by 10 spaces of padding
  // and 3 of separator. The labels column is left out because it is wide only.
  EXPECT_EQ(RenderTable(Columns(), rows, false, false),
            "NAME             GIT COMMIT \n"
            "in-blr           abc          \n"
            "us-east-longer   d            \n");
  // Without headings the second column shrinks from 10, the width of "GIT COMMIT", to 3.
  EXPECT_EQ(RenderTable(Columns(), rows, true, true),
            "in-blr           abc   a=1,b=2   \n"
            "us-east-longer   d     a=1,b=2   \n");
}

TEST(PrinterTest, CellsFromPathsExtractAndZeroTimes) {
  std::vector<ColumnSpec> columns = {
      {"missing", "no.such.path", "", false, nullptr},
      {"created", "", "", false, nullptr},
      {"computed", "", "", false, [](const PrintRow& r) { return "x" + r.json["Name"].get<std::string>(); }},
      {"bad", "name.deeper", "", false, nullptr}};
  std::string out = RenderTable(columns, {Row("n", "c")}, true, false);
  // The missing value and the zero time are both empty cells of width 0, which leaves just their
  // separators: six spaces. The last path stops at a string, so "deeper" cannot be looked up in
  // it.
  EXPECT_EQ(out, "      xn   value at deeper is not a record   \n");
}

TEST(PrinterTest, Formats) {
  std::vector<PrintRow> rows = {TableData("Plan Name", "pro"), TableData("Agents", 3)};
  std::ostringstream json, pretty, yaml, unknown, wide;
  Print(json, Columns(), rows, true, "json", false);
  EXPECT_EQ(json.str(), R"([{"key":"Plan Name","value":"pro"},{"key":"Agents","value":3}])");
  // The columns have no effect on JSON or YAML, which print each row whole.
  Print(pretty, Columns(), {rows[1]}, true, "json", true);
  EXPECT_EQ(pretty.str(), "[\n {\n  \"key\": \"Agents\",\n  \"value\": 3\n }\n]");
  Print(yaml, Columns(), rows, true, "yaml", false);
  EXPECT_EQ(yaml.str(), "- key: Plan Name\n  value: pro\n- key: Agents\n  value: 3\n");
  Print(unknown, Columns(), rows, true, "xml", false);
  EXPECT_EQ(unknown.str(), "");
}

TEST(PrinterTest, RelativeTime) {
  EXPECT_EQ(RelativeTime(-90), "1 minute ago");
  EXPECT_EQ(RelativeTime(7200), "in 2 hours");
  EXPECT_EQ(RelativeTime(0), "now");
}

}  // namespace
}  // namespace ph::cli
