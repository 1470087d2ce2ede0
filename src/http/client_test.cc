/*
 * Runs Client::Stream over real loopback sockets and checks what reaches its reader. Each case
 * gives a ScriptedServer the exact bytes to send, StreamFrom drives one request to its end, and a
 * Collector records the pieces handed over. The server answers from its own thread while the test
 * thread runs the client, so the Collector is touched by the test thread alone. Between them the
 * cases cover the ways a body can end: a length, a last chunk, a close, a cut and a refusal.
 */
#include "http/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

#include "net/run_sync.h"

namespace ph::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A one-connection server on 127.0.0.1:0 that reads one request head and answers with the
// scripted bytes, then closes the connection.
class ScriptedServer {
 public:
  // The acceptor is bound and listening before the thread starts, so url() knows the port at once
  // and a client may connect before accept() is reached.
  explicit ScriptedServer(std::string answer)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      timeval tv{20, 0};  // a client that never sends must not hang the test
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      asio::streambuf head;
      asio::read_until(socket, head, "\r\n\r\n", ec);
      asio::write(socket, asio::buffer(answer), ec);
      // Closing is part of the script: it ends the body that has neither a length nor chunks, and
      // cuts the ones that promise more.
      socket.shutdown(tcp::socket::shutdown_both, ec);
    });
  }
  // The thread uses io_ and acceptor_, so it must end before they are destroyed. It waits in
  // accept() first: a test has to connect once.
  ~ScriptedServer() { thread_.join(); }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/file";
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Collects what Stream hands over; refuses the body after `refuse_after` bytes when set.
class Collector : public BodyReader {
 public:
  size_t refuse_after = SIZE_MAX;
  int heads = 0;
  int status = 0;
  std::string body;
  size_t largest_piece = 0;

  Status OnHead(const ClientResponse& head) override {
    heads++;
    status = head.status_code;
    return Status::Ok();
  }
  Status OnData(std::string_view piece) override {
    body.append(piece);
    largest_piece = std::max(largest_piece, piece.size());
    // Checked after the append, so `body` also holds the piece that is refused.
    if (body.size() > refuse_after) return Error("no room left");
    return Status::Ok();
  }
};

Result<ClientResponse> StreamFrom(const ScriptedServer& server, Collector& collector) {
  ClientOptions options;
  options.timeout = kNoTimeout;
  options.connect_timeout = std::chrono::seconds(10);
  Client client(options);
  ClientRequest request;
  request.url = server.url();
  return RunSync<ClientResponse>([&] { return client.Stream(request, collector); });
}

// The period of 251 does not divide the chunk size (65536 % 251 is 25), so a lost, repeated or
// swapped chunk changes the bytes compared.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(HttpClientStreamTest, HandsOverBodiesInBoundedPieces) {
  const std::string big = Pattern(1 << 20);
  struct Case {
    const char* name;
    std::string answer;
    std::string body;
  };
  // The 1 MiB body is 16 times kStreamChunkBytes, so it cannot pass as one piece.
  const Case cases[] = {
      {"content-length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, big},
      {"chunked",
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "hello"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", "until the end"},
      {"empty", "HTTP/1.1 204 No Content\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.answer);
    Collector collector;
    auto r = StreamFrom(server, collector);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(collector.heads, 1) << c.name;
    EXPECT_EQ(collector.status, r->status_code) << c.name;
    EXPECT_TRUE(r->body.empty()) << c.name;
    // Not EXPECT_EQ, which would print both bodies on a mismatch.
    EXPECT_TRUE(collector.body == c.body) << c.name;
    EXPECT_LE(collector.largest_piece, kStreamChunkBytes) << c.name;
  }
}

TEST(HttpClientStreamTest, ReportsCutBodiesAndReaderRefusals) {
  {
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + Pattern(300));
    Collector collector;
    auto r = StreamFrom(server, collector);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "Get \"" + server.url() + "\": connection closed after 300 of 1000 body bytes");
    // Bytes that arrived before the cut still reach the reader.
    EXPECT_EQ(collector.body.size(), 300u);
  }
  {
    // The chunk announces 5 bytes and 3 arrive.
    ScriptedServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel");
    Collector collector;
    auto r = StreamFrom(server, collector);
    ASSERT_FALSE(r.ok()) << "a chunked body without its last chunk is cut";
  }
  {
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + Pattern(200000));
    Collector collector;
    collector.refuse_after = 1;
    auto r = StreamFrom(server, collector);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "no room left") << "the reader's error comes back unchanged";
  }
}

}  // namespace
}  // namespace ph::http
