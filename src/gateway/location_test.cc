/*
 * Checks the address lookups against a loopback server and loopback sockets. Geo picks its canned
 * answer by path, Locate runs the coroutine to its end and returns the result, and failures are
 * provoked with bad answers, a port expected to have no listener and malformed probe addresses.
 * The last test goes through the process settings instead of passing the targets in.
 */
#include "gateway/location.h"

#include <gtest/gtest.h>

#include <sstream>

#include "gateway/test_util.h"
#include "net/run_sync.h"

namespace ph::gateway {
namespace {

namespace asio = boost::asio;
using testing::ServerHarness;

asio::awaitable<void> Geo(http::Context& ctx) {
  const std::string& path = ctx.request().path;
  if (path == "/geo") {
    (void)co_await ctx.response().Send(
        200,
        R"({"ip":"203.0.113.7","city":"Bengaluru","region":"Karnataka","country":"IN",)"
        R"("loc":"12.97,77.59","org":"AS64500 Example","postal":"560001",)"
        R"("timezone":"Asia/Kolkata","extra":1})",
        "application/json");
  } else if (path == "/partial") {
    // The status is not looked at; absent keys stay empty.
    (void)co_await ctx.response().Send(503, R"({"ip":"198.51.100.1"})", "application/json");
  } else if (path == "/number") {
    (void)co_await ctx.response().Send(200, R"({"ip":5})", "application/json");
  } else {
    (void)co_await ctx.response().Send(200, "<html>", "text/html");
  }
}

// The lambda keeps its own copy of `url`, and GetLocation copies it again into its frame, so
// nothing refers to the caller's string.
Result<GeoLocationAPIResponse> Locate(std::string url) {
  return RunSync<GeoLocationAPIResponse>([url] { return GetLocation(url); });
}

TEST(GetLocationTest, DecodesTheAnswerAndReportsFailures) {
  ServerHarness h(Geo);
  auto geo = Locate(h.url() + "/geo");
  ASSERT_TRUE(geo.ok()) << geo.error().message;
  EXPECT_EQ(geo->IP, "203.0.113.7");
  EXPECT_EQ(geo->City, "Bengaluru");
  EXPECT_EQ(geo->Region, "Karnataka");
  EXPECT_EQ(geo->Country, "IN");
  EXPECT_EQ(geo->Loc, "12.97,77.59");
  EXPECT_EQ(geo->Org, "AS64500 Example");
  EXPECT_EQ(geo->Postal, "560001");
  EXPECT_EQ(geo->Timezone, "Asia/Kolkata");

  geo = Locate(h.url() + "/partial");
  ASSERT_TRUE(geo.ok()) << geo.error().message;
  EXPECT_EQ(geo->IP, "198.51.100.1");
  EXPECT_EQ(geo->City, "");

  // Both fail in the same catch block: "/number" parses but its ip is no string, "/html" does not
  // parse at all.
  for (const char* bad : {"/number", "/html"}) {
    geo = Locate(h.url() + bad);
    EXPECT_FALSE(geo.ok()) << bad;
  }
  geo = Locate("http://127.0.0.1:9/geo");
  ASSERT_FALSE(geo.ok());
  EXPECT_NE(geo.error().message.find("127.0.0.1:9"), std::string::npos) << geo.error().message;
}

TEST(GetOutboundIPTest, LearnsTheLocalAddressOfTheRoute) {
  auto ip = GetOutboundIP("127.0.0.1:80");
  ASSERT_TRUE(ip.ok()) << ip.error().message;
  EXPECT_EQ(*ip, "127.0.0.1");
  // One input for each check: no colon, a host name where an IP address is needed, a port that is
  // not digits, and five digits above 65535.
  for (const char* bad : {"127.0.0.1", "example:80", "127.0.0.1:http", "127.0.0.1:70000"}) {
    auto r = GetOutboundIP(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().message.rfind(std::string("dial udp ") + bad + ": ", 0), 0u)
        << r.error().message;
  }
}

TEST(LookupAgentAddressesTest, PrintsFailuresAndLeavesTheAddressEmpty) {
  // The process settings are read once; this is the only test here that reads them.
  setenv("PORTHOP_GEOLOCATION_URL", "http://127.0.0.1:9/geo", 1);
  // The probe succeeds on loopback while the geolocation query fails, so one call covers both
  // outcomes.
  setenv("PORTHOP_OUTBOUND_PROBE_ADDRESS", "127.0.0.1:80", 1);
  std::ostringstream out;
  // RunSync works with a Result, so the plain addresses are wrapped in one; it is ok even though a
  // lookup failed.
  auto addresses = RunSync<AgentAddresses>([&]() -> asio::awaitable<Result<AgentAddresses>> {
    co_return co_await LookupAgentAddresses(out);
  });
  ASSERT_TRUE(addresses.ok());
  EXPECT_EQ(addresses->wan_ip, "");
  EXPECT_EQ(addresses->lan_ip, "127.0.0.1");
  EXPECT_EQ(out.str().rfind(
                "error on getting client outbound wan ip, Get \"http://127.0.0.1:9/geo\": ", 0),
            0u)
      << out.str();
  EXPECT_EQ(out.str().find("lan ip"), std::string::npos);
}

}  // namespace
}  // namespace ph::gateway
