#include "update/update.h"

#include <gtest/gtest.h>

#include <sstream>

#include "update/progress.h"

namespace ph::update {
namespace {

using namespace std::chrono_literals;

TEST(DecodeHexTest, DecodesDigestsAndNamesTheFault) {
  struct Case {
    std::string text;
    bool ok;
    std::string result;  // bytes, or the error
  };
  const Case cases[] = {
      {"00ff7A", true, std::string("\x00\xff\x7a", 3)},
      {"", true, ""},
      {"abc", false, "odd length hex string"},
      {"0g", false, "invalid byte: U+0067 'g'"},
      {"zz0", false, "invalid byte: U+007A 'z'"},
      {"ab cd", false, "invalid byte: U+0020 ' '"},
      {"a\n", false, "invalid byte: U+000A"},
  };
  for (const Case& c : cases) {
    auto r = DecodeHex(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *r : r.error().message, c.result) << c.text;
  }
}

TEST(UpdateTest, ExecutableNameIsPerPlatform) {
  console::ClientVersion v;
  v.Platform = "linux";
  v.Arch = "386";
  EXPECT_EQ(ExecutableName(v), "porthop-linux-386");
}

TEST(ProgressTest, RendersSizePercentageAndSpeed) {
  struct Case {
    uint64_t done;
    std::optional<uint64_t> total;
    std::chrono::nanoseconds elapsed;
    std::string line;
  };
  const Case cases[] = {
      {0, 10 << 20, 0s, "[          ]   0% 0 B / 10.0 MiB"},
      {3 << 20, 10 << 20, 2s, "[===>      ]  30% 3.0 MiB / 10.0 MiB  1.5 MiB/s"},
      {10 << 20, 10 << 20, 4s, "[==========] 100% 10.0 MiB / 10.0 MiB  2.5 MiB/s"},
      {1536, std::nullopt, 1s, "1.5 KiB  1.5 KiB/s"},
      {500, 0, 1s, "500 B  500 B/s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderProgress(c.done, c.total, c.elapsed, 10), c.line);
  }
}

TEST(ProgressTest, RedrawsOneLineAtMostTenTimesASecond) {
  auto now = std::chrono::steady_clock::time_point{};
  std::ostringstream out;
  ProgressBar bar(&out, [&] { return now; });
  bar.Start(4096);
  bar.Add(1024);  // same instant: no redraw
  now += 150ms;
  bar.Add(1024);
  bar.Finish();
  bar.Finish();
  std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 3) << "start, one redraw, finish";
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find(" 50% 2.0 KiB / 4.0 KiB"), std::string::npos) << text;

  ProgressBar silent(nullptr);
  silent.Start(10);
  silent.Add(10);
  silent.Finish();  // nothing to check but that it is harmless
}

}  // namespace
}  // namespace ph::update
