/*
 * Tests the parts both bridge directions share: log lines, address splitting and the joining of
 * two connections. The join tests run a client against JoinHarness, which accepts it as the
 * source, opens a target through a callback and hands both to JoinPeer. What the client and the
 * target's far end receive shows how data and stream ends cross, and the size of the harness's
 * PeerSet shows whether the pair is still joined. One test covers a target that can half-close,
 * the other a target that cannot.
 */
#include "bridge/peer.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "bridge/test_util.h"

namespace ph::bridge {
namespace {

using namespace ph::bridge::testing;

TEST(BridgeLoggerTest, LevelBitsChooseTheLinesAndAnInnerLoggerGetsThePrefixOnly) {
  struct Case {
    uint32_t level;
    std::vector<std::string> lines;
  };
  // The two bits are independent: level 2 alone gives debug output without info, and 0 silences
  // both. The expected lines carry no "[info]" tag, because an inner logger learns the level from
  // its bool argument.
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
  // A negative value lets mktime work out whether daylight saving applies on that date; 0 would
  // move the time by an hour in zones where it is in force.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time and StandardLogLine converts back with localtime_r, so
  // the expected text is the same in whatever zone the test runs.
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(StandardLogLine(when, "[ws2tcp][info] hi"), "2024/05/01 13:45:07 [ws2tcp][info] hi");
}

TEST(SplitHostPortTest, SplitsAtTheLastColon) {
  struct Case {
    std::string_view in;
    std::string host;
    uint16_t port;
  };
  // An empty host is accepted, as in ":2222", and 65535 is the highest port. "[::1]:443" is cut at
  // its last colon and then loses its brackets.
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
  // "host:" shows a double colon in its error because the address is quoted whole before ":
  // invalid port". 65536 has five digits, so it passes the length limit and is refused by the
  // range check.
  for (const Bad& c : {Bad{"host", "address host: missing port in address"},
                       Bad{"host:", "address host:: invalid port"},
                       Bad{"host:65536", "address host:65536: invalid port"},
                       Bad{"host:8o", "address host:8o: invalid port"}}) {
    Result<std::pair<std::string, uint16_t>> got = SplitHostPort(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message, c.error);
  }
}

// The plainest bridge, for the join alone: every connection accepted on a loopback port is joined
// to the stream `open_target` gives it.
class JoinHarness {
 public:
  using OpenTarget = std::function<asio::awaitable<Result<std::shared_ptr<net::Stream>>>()>;

  // The accept callback holds its own reference to the state, so a join still running when the
  // harness goes away keeps a valid PeerSet and logger.
  JoinHarness(asio::any_io_executor ex, OpenTarget open_target)
      : state_(std::make_shared<State>(std::move(open_target))),
        accept_(ex, [st = state_](std::shared_ptr<net::Stream> s) { return Join(st, s); }) {}

  const std::string& address() const { return accept_.address(); }
  size_t peer_count() const { return state_->peers.size(); }
  asio::awaitable<void> Close() { co_await accept_.Close(); }

 private:
  struct State {
    explicit State(OpenTarget open) : open_target(std::move(open)) {}
    OpenTarget open_target;
    PeerSet peers;
    MyLogger logger{"join"};
  };
  // Both pointers are taken by value, so the coroutine frame owns them across its suspensions;
  // JoinPeer holds only references to the set and the logger and relies on that.
  static asio::awaitable<void> Join(std::shared_ptr<State> st, std::shared_ptr<net::Stream> s) {
    Result<std::shared_ptr<net::Stream>> target = co_await st->open_target();
    CO_ASSERT_OK(target);
    co_await JoinPeer(std::make_shared<Peer>(s, *target), st->peers, st->logger);
  }

  // Must stay declared before accept_: members are initialised in declaration order, and the
  // callback given to accept_ copies this pointer.
  std::shared_ptr<State> state_;
  TcpService accept_;
};

// The address is taken by value so that it outlives the caller's string while the dial is
// suspended. Error and stream are returned separately to turn the result for a TcpStream into one
// for its base class.
asio::awaitable<Result<std::shared_ptr<net::Stream>>> DialStream(std::string address) {
  Result<std::shared_ptr<net::TcpStream>> tcp = co_await DialLoopback(address);
  if (!tcp.ok()) co_return tcp.error();
  co_return std::shared_ptr<net::Stream>(*tcp);
}

// The service ends its side first: the client reads everything, then the end, and what the client
// sends afterwards still reaches the service. The pair ends when both sides have.
TEST(JoinPeerTest, OneSidesEndCrossesWhileTheOtherDirectionFlows) {
  RunBounded([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto held = std::make_shared<Held>(ex);
    // 102400 bytes exceed three copy buffers of 32768 (98304 in all), so the greeting needs at
    // least four chunks and the order between chunks is tested too.
    const std::string greeting = RandomPayload(100 * 1024, 41);
    TcpService service(ex, [held, greeting](std::shared_ptr<net::Stream> s) {
      return GreetAndHalfClose(greeting, held, s);
    });
    JoinHarness join(ex, [address = service.address()] { return DialStream(address); });
    Result<std::shared_ptr<net::TcpStream>> client = co_await DialLoopback(join.address());
    CO_ASSERT_OK(client);

    std::string got;
    std::vector<uint8_t> buf(16 * 1024);
    Result<size_t> n;
    // The loop stops at the first failed read and leaves its error in n, which the next check uses
    // to tell a proper end of stream from a broken connection.
    while ((n = co_await (*client)->ReadSome(buf)).ok()) {
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE(net::IsEof(n.error())) << n.error().message;
    EXPECT_TRUE(got == greeting) << got.size() << " of " << greeting.size() << " bytes";
    // Only the target → source direction has finished, so Pipe's count of ended directions is at
    // most 1 and the pair stays in the set.
    EXPECT_EQ(join.peer_count(), 1u);

    CO_ASSERT_OK(co_await (*client)->Write(AsBytes("the reply comes late")));
    CO_ASSERT_OK(co_await (*client)->CloseWrite());
    EXPECT_TRUE(co_await held->ended.Wait());
    EXPECT_EQ(held->received, "the reply comes late");
    // The service sees the end before the join has finished and removed the pair, so the count is
    // polled, not read once.
    EXPECT_TRUE(co_await WaitUntil([&] { return join.peer_count() == 0; }));
    (void)co_await (*client)->Close();
    co_await join.Close();
    co_await service.Close();
  });
}

// A side that cannot end its sending side alone: the join falls back to closing the pair, so
// neither end waits on it.
TEST(JoinPeerTest, ASideThatCannotHalfCloseEndsThePair) {
  RunBounded([](asio::any_io_executor ex) -> asio::awaitable<void> {
    net::MemoryStreamPair memory = net::MakeMemoryStreamPair(ex);
    // This lambda is itself a coroutine and reads its capture from the closure. That closure lives
    // in State::open_target, which the pointer held by Join keeps alive meanwhile.
    JoinHarness join(
        ex, [target = memory.first]() -> asio::awaitable<Result<std::shared_ptr<net::Stream>>> {
          co_return target;
        });
    Result<std::shared_ptr<net::TcpStream>> client = co_await DialLoopback(join.address());
    CO_ASSERT_OK(client);
    CO_ASSERT_OK(co_await (*client)->Write(AsBytes("all there is")));
    CO_ASSERT_OK(co_await (*client)->CloseWrite());
    // The bytes arrive although the pair is about to close, because Pipe tries the half-close only
    // after its copy has written everything.
    EXPECT_EQ(co_await ReadBytes(*memory.second, 64), "all there is");
    // The test never closes the far memory end, so the end the client sees comes from Peer::Close
    // on the source.
    EXPECT_TRUE(co_await SeesEnd(**client));
    EXPECT_TRUE(co_await WaitUntil([&] { return join.peer_count() == 0; }));
    (void)co_await (*client)->Close();
    co_await join.Close();
  });
}

}  // namespace
}  // namespace ph::bridge
