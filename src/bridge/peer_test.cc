#include "bridge/peer.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace ph::bridge {
namespace {

TEST(BridgeLoggerTest, LevelBitsChooseTheLinesAndAnInnerLoggerGetsThePrefixOnly) {
  struct Case {
    uint32_t level;
    std::vector<std::string> lines;
  };
  for (const Case& c : {Case{kLogInfo, {"info [tcp2ws] new tcp peer failed: x"}},
                        Case{kLogDebug, {"debug [tcp2ws] ServeWS"}},
                        Case{kLogInfo | kLogDebug,
                             {"debug [tcp2ws] ServeWS", "info [tcp2ws] new tcp peer failed: x"}},
                        Case{0, {}}}) {
    std::vector<std::string> got;
    MyLogger logger("tcp2ws", c.level, [&got](bool debug, std::string_view line) {
      got.push_back((debug ? "debug " : "info ") + std::string(line));
    });
    logger.Debug("ServeWS");
    logger.Infof("new tcp peer failed: {}", "x");
    EXPECT_EQ(got, c.lines) << "level " << c.level;
  }
}

TEST(BridgeLoggerTest, StandardLogLineStartsWithLocalDateAndTime) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(StandardLogLine(when, "[ws2tcp][info] hi"), "2024/05/01 13:45:07 [ws2tcp][info] hi");
}

TEST(SplitHostPortTest, SplitsAtTheLastColon) {
  struct Case {
    std::string_view in;
    std::string host;
    uint16_t port;
  };
  for (const Case& c :
       {Case{"127.0.0.1:80", "127.0.0.1", 80}, Case{"[::1]:443", "::1", 443},
        Case{":2222", "", 2222}, Case{"host.example:65535", "host.example", 65535}}) {
    Result<std::pair<std::string, uint16_t>> got = SplitHostPort(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message;
    EXPECT_EQ(got->first, c.host) << c.in;
    EXPECT_EQ(got->second, c.port) << c.in;
  }
  struct Bad {
    std::string_view in, error;
  };
  for (const Bad& c : {Bad{"host", "address host: missing port in address"},
                       Bad{"host:", "address host:: invalid port"},
                       Bad{"host:65536", "address host:65536: invalid port"},
                       Bad{"host:8o", "address host:8o: invalid port"}}) {
    Result<std::pair<std::string, uint16_t>> got = SplitHostPort(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message, c.error);
  }
}

}  // namespace
}  // namespace ph::bridge
