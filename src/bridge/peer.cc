#include "bridge/peer.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <ctime>
#include <vector>

#include "tunnel/wire/buffer_pool.h"

namespace ph::bridge {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string StandardLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(stamp, n) + std::string(message);
}

void MyLogger::Write(uint32_t bit, std::string_view message) const {
  if ((level_ & bit) == 0) return;
  const bool debug = bit == kLogDebug;
  if (inner_) {
    inner_(debug, "[" + prefix_ + "] " + std::string(message));
    return;
  }
  std::string line = StandardLogLine(
      std::chrono::system_clock::now(),
      "[" + prefix_ + "][" + (debug ? "debug" : "info") + "] " + std::string(message));
  if (!line.ends_with('\n')) line += '\n';
  // One write per line, so lines of concurrent tasks never interleave.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("address " + std::string(address) + ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  bool ok = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) {
    if (c < '0' || c > '9') ok = false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || port > 65535) return Error("address " + std::string(address) + ": invalid port");
  return std::make_pair(std::move(host), static_cast<uint16_t>(port));
}

asio::awaitable<void> Peer::Close() {
  if (closing_) co_return;
  closing_ = true;
  (void)co_await source_->Close();
  (void)co_await target_->Close();
}

void PeerSet::Add(const std::shared_ptr<Peer>& peer) { peers_.insert(peer); }

void PeerSet::Remove(const std::shared_ptr<Peer>& peer) { peers_.erase(peer); }

size_t PeerSet::size() const { return peers_.size(); }

asio::awaitable<void> PeerSet::CloseAll() {
  // A copy: Close suspends, and pairs leave the set meanwhile.
  const std::vector<std::shared_ptr<Peer>> open(peers_.begin(), peers_.end());
  for (const std::shared_ptr<Peer>& peer : open) co_await peer->Close();
}

asio::awaitable<Status> CopyStream(net::Stream& from, net::Stream& to) {
  wire::Buffer buffer;
  Status result;
  for (;;) {
    if (buffer.empty()) {
      Status readable = co_await from.WaitReadable();
      if (!readable.ok()) {
        result = readable;
        break;
      }
      buffer = wire::GetBuf(kCopyBufferSize);
    }
    Result<size_t> n = co_await from.ReadSome(buffer);
    if (!n.ok()) {
      if (!net::IsEof(n.error())) result = n.error();
      break;
    }
    Result<size_t> written = co_await to.Write(std::span<const uint8_t>(buffer.data(), *n));
    if (!written.ok()) {
      result = written.error();
      break;
    }
    if (*n < buffer.size()) {
      // Drained for now: an idle pair holds no buffer.
      wire::PutBuf(std::move(buffer));
      buffer = wire::Buffer();
    }
  }
  if (!buffer.empty()) wire::PutBuf(std::move(buffer));
  co_return result;
}

namespace {

// One direction of a pair: source → target, or target → source. At the end of its stream it ends
// the other side's sending side and leaves the pair to the other direction; `ended` counts the
// directions that got there. The last of them, a failed copy or a failed half-close closes the
// pair.
asio::awaitable<void> Pipe(std::shared_ptr<Peer> peer, bool from_source, const MyLogger& logger,
                           int& ended) {
  net::Stream& from = from_source ? *peer->source() : *peer->target();
  net::Stream& to = from_source ? *peer->target() : *peer->source();
  Status copied = co_await CopyStream(from, to);
  if (copied.ok() && !peer->closing()) {
    Status passed_on = co_await to.CloseWrite();
    if (passed_on.ok() && ++ended < 2) co_return;
  }
  // An error caused by our own close of the pair is not news.
  if (!copied.ok() && !peer->closing() &&
      copied.error().message.find(net::kClosedMessage) == std::string::npos) {
    if (from_source) {
      logger.Infof("copy source({}) => target({}) failed: {}",
                   peer->source()->RemoteAddress().ToString(),
                   peer->target()->RemoteAddress().ToString(), copied.error().message);
    } else {
      logger.Infof("copy target({}) => source({}) failed: {}",
                   peer->target()->RemoteAddress().ToString(),
                   peer->source()->RemoteAddress().ToString(), copied.error().message);
    }
  }
  co_await peer->Close();
}

}  // namespace

asio::awaitable<void> JoinPeer(std::shared_ptr<Peer> peer, PeerSet& peers, const MyLogger& logger) {
  struct Membership {
    PeerSet& peers;
    std::shared_ptr<Peer> peer;
    ~Membership() { peers.Remove(peer); }
  } membership{peers, peer};
  peers.Add(peer);
  int ended = 0;
  co_await (Pipe(peer, true, logger, ended) && Pipe(peer, false, logger, ended));
}

}  // namespace ph::bridge
