/*
 * Runs a tunnel server: clients log in over TCP, TLS or WebSocket, with or without yamux, register
 * proxies, and supply work connections that carry outside traffic. A client's path is
 * AcceptTunnel, Handshake, then ServeStream, whose first message picks login or work connection;
 * an outside connection goes from AcceptOutside through AcquireWork to wire::Join. The two sides
 * meet in a session's waiters and idle queues. State holds what the tasks share, under one mutex,
 * and the tasks keep it alive. So destroying the handle does not stop the server; Close has to be
 * awaited for that.
 */
#include "devstack/tunnel/tunnel_server.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <variant>

#include "devstack/tunnel/auth_key.h"
#include "devstack/tunnel/streams.h"
#include "devstack/tunnel/vhost.h"
#include "http/server.h"
#include "net/encoding.h"
#include "net/stream.h"
#include "net/sync.h"
#include "porthop/build_settings.h"
#include "tunnel/transport/dial.h"
#include "tunnel/transport/websocket_conn.h"
#include "tunnel/transport/yamux.h"
#include "tunnel/wire/codec.h"
#include "tunnel/wire/crypto.h"
#include "tunnel/wire/join.h"
#include "tunnel/wire/msg.h"
#include "tunnel/wire/snappy_stream.h"

namespace ph::devstack::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net::kUseTuple;

namespace {

// 8 random bytes: a 16-digit run id.
constexpr size_t kRunIdBytes = 8;
// Run ids a client brings back are ours (16 hex digits); anything up to this length is kept.
constexpr size_t kMaxRunIdLength = 64;
// 256 proxies per client: far beyond the agent's three.
constexpr size_t kMaxProxiesPerSession = 256;
// Work connections offered for one outside connection before it gives up (each failed offer
// means the client closed that work connection already).
constexpr int kMaxWorkConnOffers = 8;
// 30 s for one message to the client; a client that stops reading is dropped.
constexpr std::chrono::seconds kControlWriteTimeout{30};
// 2 s for a refused client to read the answer and hang up.
constexpr std::chrono::seconds kRefusalLinger{2};
// 100 ms pause after a failed accept (out of descriptors), so the loop does not spin.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// Close waits at most 300 x 10 ms for the tasks to end.
constexpr int kCloseWaitSteps = 300;
constexpr std::chrono::milliseconds kCloseWaitStep{10};
// Longest text taken from a client into one log line.
constexpr size_t kMaxLoggedText = 128;
// Copy buffer of each direction of an outside connection: one yamux frame of the largest size
// this server sends, so bulk transfers cost few frames and system calls.
constexpr size_t kRelayBufferSize = 64 * 1024;

constexpr std::string_view kErrTypeNotSupported = "proxy type not supported by devstack";

// A text from a client, made safe for one log line.
std::string Printable(std::string_view s) {
  // Control bytes and DEL turn into '?', so a name with a line feed between a and b is logged as
  // a?b. The cast matters where char is signed: bytes from 0x80 up would compare as negative and
  // be replaced too. A text of 200 bytes keeps its first 128 and gains "...".
  std::string out;
  for (char c : s.substr(0, kMaxLoggedText)) {
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  }
  if (s.size() > kMaxLoggedText) out += "...";
  return out;
}

// The id becomes a map key and goes into log lines as it is, so it must be 1 to 64 visible ASCII
// characters, 0x21 to 0x7e; a space is refused. ServeLogin deals with the empty id itself, by
// making a new one.
bool ValidRunId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxRunIdLength &&
         std::all_of(id.begin(), id.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string IpOf(const net::Address& a) { return a.ip ? a.ip->to_string() : std::string(); }

// Takes the pointer by value: the coroutine frame then owns the stream while it is suspended,
// whatever the caller lets go of. Null is allowed and does nothing.
asio::awaitable<void> CloseStream(std::shared_ptr<net::Stream> stream) {
  if (stream) (void)co_await stream->Close();
}

asio::awaitable<void> CloseMux(std::shared_ptr<transport::MuxSession> mux) {
  if (mux) (void)co_await mux->Close();
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(kUseTuple);
}

// Reads and drops whatever arrives until the stream fails or, with a deadline, until it passes.
asio::awaitable<void> Drain(std::shared_ptr<net::Stream> stream, net::Deadline deadline) {
  (void)stream->SetReadDeadline(deadline);
  uint8_t buf[4096];
  for (;;) {
    Result<size_t> n = co_await stream->ReadSome(buf);
    if (!n.ok()) co_return;
  }
}

}  // namespace

struct Session;

// A proxy a client registered.
struct Proxy {
  wire::NewProxy msg;
  std::string remote_addr;
  // Weak, because the session owns the proxy through its map; a strong pointer would keep both
  // alive in a cycle.
  std::weak_ptr<Session> session;
  std::shared_ptr<tcp::acceptor> listener;  // "tcp" proxies; used on listener_executor only
  asio::any_io_executor listener_executor;
  size_t pending = 0;  // outside connections waiting for a work connection
  bool closed = false;
};

// A work connection ready to be used, and who may close it until then.
struct WorkConn {
  std::shared_ptr<net::Stream> stream;
  uint64_t track = 0;  // in State::tracked while idle (connections of their own); 0 for streams
  asio::any_io_executor executor;  // where it may be closed while idle
};

// An outside connection waiting for a work connection.
struct Waiter {
  std::shared_ptr<Proxy> proxy;
  asio::any_io_executor executor;  // the waiting task's; the timer lives there
  std::shared_ptr<asio::steady_timer> timer;
  std::optional<WorkConn> work;  // set under the mutex when one is handed over
  // Together with work it tells the outcome: done with work is served, done without it means that
  // the proxy or session closed, and not done after the wait means that the deadline passed.
  bool done = false;             // out of the queue (served, failed or timed out)
};

// One logged-in client.
struct Session {
  std::string run_id;
  wire::Login login;
  std::string remote_addr;
  Time connected;
  asio::any_io_executor executor;  // the control connection's
  std::shared_ptr<transport::MuxSession> mux;
  std::shared_ptr<net::Stream> control;
  std::unique_ptr<net::Queue<wire::Message>> out;  // to the client, through the writer task
  std::map<std::string, std::shared_ptr<Proxy>> proxies;
  // Oldest first. A waiter sits here while it is not done, and each entry is counted in its
  // proxy's pending.
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::deque<WorkConn> idle;
  size_t pool_cap = 0;
  bool closed = false;
};

// Shared by the server's tasks and the public methods. The mutex is not recursive, and Spawn,
// Track, TrackMux, Untrack, Record and CloseSession take it themselves, so calling one of them
// with it held would deadlock. CloseProxyLocked is the reverse and needs it held. The settings are
// filled in by Start before the first task runs and are read without the lock.
struct TunnelServer::State : std::enable_shared_from_this<TunnelServer::State> {
  asio::any_io_executor executor;
  TunnelSettings settings;
  std::shared_ptr<const net::TlsConfig> tls;
  LogSink log;
  DomainSource domain_source;
  std::string host;
  uint16_t port = 0;
  uint16_t http_port = 0;
  std::shared_ptr<tcp::acceptor> tunnel_acceptor;
  std::shared_ptr<tcp::acceptor> http_acceptor;

  // A connection Close must end: a multiplexed one through its session, others on the executor
  // that uses them.
  struct Tracked {
    std::weak_ptr<net::Stream> stream;
    asio::any_io_executor executor;
    std::weak_ptr<transport::MuxSession> mux;
  };

  // Guards the members below, and also the changing parts of sessions and proxies: their closed
  // flags, the waiters and idle queues, the proxy maps and the pending counts.
  mutable std::mutex mu;
  bool closing = false;
  TunnelFaults faults;
  std::map<std::string, std::shared_ptr<Session>> sessions;  // by run id
  std::map<std::string, std::shared_ptr<Proxy>> proxies;     // by name, all clients
  VhostRoutes routes;
  std::deque<LoginRecord> logins;
  std::map<uint64_t, Tracked> tracked;  // connections closed by Close
  // Starts at 1, as 0 stands for a connection that is not tracked.
  uint64_t next_track = 1;
  size_t tunnel_conns = 0;
  size_t outside_conns = 0;
  int tasks = 0;

  void Log(std::string_view line) const {
    if (log) log(line);
  }

  // Runs `task` on `ex` as one of the server's tasks.
  void Spawn(asio::any_io_executor ex, asio::awaitable<void> task) {
    {
      // Counted before the task starts, so Close cannot see 0 between the two steps.
      std::lock_guard lock(mu);
      tasks++;
    }
    asio::co_spawn(std::move(ex), std::move(task),
                   [self = shared_from_this()](std::exception_ptr e) {
                     // An exception derived from std::exception is logged here, so that it does
                     // not travel out of the executor's run loop.
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         self->Log(std::string("tunnel: task failed: ") + ex.what());
                       }
                     }
                     std::lock_guard lock(self->mu);
                     self->tasks--;
                   });
  }

  uint64_t Track(std::shared_ptr<net::Stream> stream, asio::any_io_executor ex) {
    std::lock_guard lock(mu);
    uint64_t id = next_track++;
    tracked.emplace(id, Tracked{stream, std::move(ex), {}});
    return id;
  }
  // From now on the connection is ended through `mux`, whose tasks use it.
  void TrackMux(uint64_t id, const std::shared_ptr<transport::MuxSession>& mux) {
    std::lock_guard lock(mu);
    if (auto it = tracked.find(id); it != tracked.end()) it->second.mux = mux;
  }
  void Untrack(uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu);
    tracked.erase(id);
  }

  void Record(LoginRecord record) {
    std::lock_guard lock(mu);
    // The oldest record makes room, so the list holds the latest kMaxLoginRecords.
    if (logins.size() >= kMaxLoginRecords) logins.pop_front();
    logins.push_back(std::move(record));
  }

  // Wakes a waiter from any thread; its timer is only touched on its own executor.
  static void Wake(const std::shared_ptr<Waiter>& w) {
    // Cancelling the timer is the wake-up signal: WaitWork sleeps on it and then looks at the
    // waiter's work and done to learn what happened. Those are therefore set first, under the
    // mutex.
    asio::post(w->executor, [timer = w->timer] { timer->cancel(); });
  }

  void CloseLater(WorkConn work) {
    asio::any_io_executor ex = work.executor;
    Spawn(std::move(ex), CloseStream(std::move(work.stream)));
  }

  // Unregisters a proxy: no new outside connections, waiting ones are released.
  void CloseProxyLocked(Session& session, const std::shared_ptr<Proxy>& proxy) {
    // Keeps a repeated call harmless. The flag is raised in the same locked section that empties
    // the waiters, so WaitWork cannot queue a new one for a closed proxy.
    if (proxy->closed) return;
    proxy->closed = true;
    const std::string& name = proxy->msg.proxy_name;
    if (auto it = proxies.find(name); it != proxies.end() && it->second == proxy) proxies.erase(it);
    session.proxies.erase(name);
    routes.Remove(name);
    // The acceptor is used on the accept loop's executor, so its close is posted there. The
    // pending accept then fails with operation_aborted and AcceptOutside returns.
    if (proxy->listener) {
      asio::post(proxy->listener_executor, [listener = proxy->listener] {
        boost::system::error_code ignored;
        listener->close(ignored);
      });
    }
    // Waiters of the session's other proxies stay in the queue, in their order. The released ones
    // have done set but no work, which WaitWork reports as an error.
    for (auto it = session.waiters.begin(); it != session.waiters.end();) {
      if ((*it)->proxy != proxy) {
        ++it;
        continue;
      }
      (*it)->done = true;
      proxy->pending--;
      Wake(*it);
      it = session.waiters.erase(it);
    }
  }

  // Ends a session: its proxies go, waiting outside connections are released, idle work
  // connections and the client's connection are closed. Any thread; later calls do nothing.
  void CloseSession(const std::shared_ptr<Session>& session, std::string_view reason) {
    // Idle connections are moved out under the lock and closed after it, since CloseLater goes
    // through Spawn, which takes the mutex again.
    std::deque<WorkConn> idle;
    {
      std::lock_guard lock(mu);
      // The read loop, the writer task, Drop, Close and a replacing login can all end the same
      // session. The first caller does the work, and its reason is the one logged.
      if (session->closed) return;
      session->closed = true;
      // After a new login with the same run id the map already holds the new session, and that
      // entry must stay.
      if (auto it = sessions.find(session->run_id); it != sessions.end() && it->second == session) {
        sessions.erase(it);
      }
      // A copy, because CloseProxyLocked erases from session->proxies while this loop runs.
      auto registered = session->proxies;
      for (auto& [name, proxy] : registered) CloseProxyLocked(*session, proxy);
      for (auto& w : session->waiters) {
        w->done = true;
        w->proxy->pending--;
        Wake(w);
      }
      session->waiters.clear();
      idle.swap(session->idle);
      for (const WorkConn& w : idle) tracked.erase(w.track);
    }
    Log("tunnel: session " + session->run_id + " ended: " + std::string(reason));
    // Ends WriteControl, which waits in Pop. The connection itself is closed below; that makes the
    // read in ReadControl fail and so ends the login's task.
    session->out->Close();
    for (WorkConn& w : idle) CloseLater(std::move(w));
    // With multiplexing the whole yamux session goes, and the client's work streams with it.
    // Otherwise the control connection is closed, and work connections already in use, being TCP
    // connections of their own, are not touched here.
    if (session->mux) {
      Spawn(session->executor, CloseMux(session->mux));
    } else {
      Spawn(session->executor, CloseStream(session->control));
    }
  }
};

namespace {

using State = TunnelServer::State;

// What one tunnel connection is.
struct TunnelConn {
  std::string peer;
  asio::any_io_executor executor;
  std::shared_ptr<transport::MuxSession> mux;
  uint64_t track = 0;                            // the TCP connection in State::tracked
  bool got_stream = false;                       // a multiplexed stream arrived
  std::shared_ptr<asio::steady_timer> watchdog;  // until the first stream
};

// ------------------------------------------------------------------------------------------
// Outside connections and work connections

// Hands a work connection to the oldest waiting outside connection, or keeps it idle for the
// next one. False when nobody takes it (the caller closes it).
bool OfferWork(State& st, const std::shared_ptr<Session>& session, WorkConn work) {
  // One locked section covers the check, the choice and the hand-over. A waiter comes before the
  // idle pool, and the pool takes a connection only while it has fewer than pool_cap entries: with
  // a cap of 1 and one idle already, a further connection that nobody waits for is refused.
  std::lock_guard lock(st.mu);
  if (session->closed || st.closing) return false;
  while (!session->waiters.empty()) {
    std::shared_ptr<Waiter> w = std::move(session->waiters.front());
    session->waiters.pop_front();
    if (w->done) continue;
    // Marking the waiter and lowering pending belong together: WaitWork lowers the count itself
    // when it finds done unset.
    w->done = true;
    w->proxy->pending--;
    w->work = std::move(work);
    State::Wake(w);
    return true;
  }
  if (session->idle.size() < session->pool_cap) {
    session->idle.push_back(std::move(work));
    return true;
  }
  return false;
}

// One work connection for `proxy`: an idle one, or one the client opens on request within the
// deadline.
asio::awaitable<Result<WorkConn>> WaitWork(std::shared_ptr<State> st, std::shared_ptr<Proxy> proxy,
                                           net::Deadline deadline) {
  // First takes the oldest idle connection, if there is one. Otherwise it asks the client for a
  // new one, joins the session's waiters and sleeps on the timer until OfferWork, a close or the
  // deadline ends the wait.
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>();
  waiter->proxy = proxy;
  waiter->executor = executor;
  waiter->timer = std::make_shared<asio::steady_timer>(executor);
  std::shared_ptr<Session> session = proxy->session.lock();
  {
    std::lock_guard lock(st->mu);
    if (!session || session->closed || proxy->closed || st->closing) {
      co_return Error("proxy [" + proxy->msg.proxy_name + "] is closed");
    }
    if (!session->idle.empty()) {
      WorkConn work = std::move(session->idle.front());
      session->idle.pop_front();
      // From here the connection belongs to the caller and leaves the list that Close walks. The
      // outside connection it serves is tracked instead.
      st->tracked.erase(work.track);
      work.track = 0;
      // Keep the pool filled.
      (void)session->out->TryPush(wire::ReqWorkConn{});
      co_return work;
    }
    // Checked before a request is sent, so a refused outside connection does not make the client
    // open a work connection.
    if (proxy->pending >= kMaxPendingPerProxy) {
      co_return Error("too many connections waiting for proxy [" + proxy->msg.proxy_name + "]");
    }
    // The client opens a connection on request, so when the request cannot be queued this fails at
    // once instead of waiting out the deadline.
    if (!session->out->TryPush(wire::ReqWorkConn{})) {
      co_return Error("control queue of run id " + session->run_id + " is full");
    }
    // Queued under the same lock as the closed checks: a close after this point finds the waiter
    // and wakes it.
    session->waiters.push_back(waiter);
    proxy->pending++;
  }
  waiter->timer->expires_at(deadline);
  (void)co_await waiter->timer->async_wait(kUseTuple);
  std::lock_guard lock(st->mu);
  // Looked at before the timeout, so a connection handed over just as the timer fired is used and
  // not lost.
  if (waiter->work) {
    WorkConn work = std::move(*waiter->work);
    st->tracked.erase(work.track);
    work.track = 0;
    co_return work;
  }
  // Nobody took the waiter out, so the deadline passed and it has to leave the queue itself. Left
  // there, it would be handed a later work connection that no task picks up.
  if (!waiter->done) {
    waiter->done = true;
    proxy->pending--;
    std::erase(session->waiters, waiter);
  }
  co_return Error("no work connection for proxy [" + proxy->msg.proxy_name + "] in time");
}

// A work connection for `outside`, announced with StartWorkConn and wrapped as the proxy asked.
asio::awaitable<Result<std::shared_ptr<net::Stream>>> AcquireWork(
    std::shared_ptr<State> st, std::shared_ptr<Proxy> proxy, std::shared_ptr<net::Stream> outside) {
  // One deadline for all the offers together, so failed ones do not add up to a longer wait.
  net::Deadline deadline = net::Clock::now() + kWorkConnTimeout;
  wire::StartWorkConn start;
  start.proxy_name = proxy->msg.proxy_name;
  net::Address src = outside->RemoteAddress();
  net::Address dst = outside->LocalAddress();
  start.src_addr = IpOf(src);
  start.src_port = src.port;
  start.dst_addr = IpOf(dst);
  start.dst_port = dst.port;
  const wire::Message start_msg = start;
  for (int offer = 0; offer < kMaxWorkConnOffers; offer++) {
    Result<WorkConn> work = co_await WaitWork(st, proxy, deadline);
    if (!work.ok()) co_return work.error();
    std::shared_ptr<net::Stream> stream = work->stream;
    (void)stream->SetWriteDeadline(deadline);
    Status sent = co_await wire::WriteMsg(*stream, start_msg);
    (void)stream->SetWriteDeadline(net::kNoDeadline);
    // A failed write uses up one of the eight offers; the loop asks for another within what is
    // left of the deadline.
    if (!sent.ok()) {
      (void)co_await stream->Close();
      continue;
    }
    // StartWorkConn went out before either wrapper, which apply to what follows it. Encryption
    // goes on first and compression around it, so outgoing data is compressed and then encrypted.
    // Swapping the two would change the bytes on the wire, and the client has to undo them in the
    // matching order.
    if (proxy->msg.use_encryption) {
      Result<std::shared_ptr<net::Stream>> encrypted =
          wire::WithEncryption(stream, st->settings.token);
      if (!encrypted.ok()) {
        (void)co_await stream->Close();
        co_return encrypted.error();
      }
      stream = *encrypted;
    }
    if (proxy->msg.use_compression) stream = wire::WithCompression(stream);
    co_return stream;
  }
  co_return Error("work connections of proxy [" + proxy->msg.proxy_name + "] keep failing");
}

// Counts an outside connection for its whole life.
class OutsideSlot {
 public:
  // The destructor gives back the slot that TakeOutsideSlot counted, so it is returned on each way
  // out of a task, exceptions included. The constructor does not count: make exactly one per
  // successful TakeOutsideSlot.
  explicit OutsideSlot(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~OutsideSlot() {
    std::lock_guard lock(st_->mu);
    st_->outside_conns--;
  }
  OutsideSlot(const OutsideSlot&) = delete;
  OutsideSlot& operator=(const OutsideSlot&) = delete;

 private:
  std::shared_ptr<State> st_;
};

// Takes a slot for a new outside connection; false when the server is full or closing.
bool TakeOutsideSlot(State& st) {
  // Check and increment share one lock, or two accept loops could both take the last slot.
  std::lock_guard lock(st.mu);
  if (st.closing || st.outside_conns >= kMaxOutsideConnections) return false;
  st.outside_conns++;
  return true;
}

asio::awaitable<void> ServeOutsideTcp(std::shared_ptr<State> st, std::shared_ptr<Proxy> proxy,
                                      tcp::socket socket) {
  OutsideSlot slot(st);
  auto executor = co_await asio::this_coro::executor;
  auto outside = std::make_shared<net::TcpStream>(std::move(socket));
  uint64_t track = st->Track(outside, executor);
  // Nothing is read from the outside connection until a work connection is there; early bytes wait
  // in the socket.
  Result<std::shared_ptr<net::Stream>> work = co_await AcquireWork(st, proxy, outside);
  if (!work.ok()) {
    st->Log("tunnel: proxy [" + Printable(proxy->msg.proxy_name) + "]: " + work.error().message);
    (void)co_await outside->Close();
  } else {
    (void)co_await wire::Join(outside, *work, kRelayBufferSize);
  }
  st->Untrack(track);
}

asio::awaitable<void> WriteText(net::Stream& stream, std::string text) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  (void)stream.SetWriteDeadline(net::Clock::now() + kHandshakeTimeout);
  (void)co_await stream.Write(bytes);
}

asio::awaitable<void> ServeOutsideHttp(std::shared_ptr<State> st, tcp::socket socket) {
  OutsideSlot slot(st);
  auto executor = co_await asio::this_coro::executor;
  auto outside = std::make_shared<net::TcpStream>(std::move(socket));
  uint64_t track = st->Track(outside, executor);
  std::string client_ip = IpOf(outside->RemoteAddress());

  // The head of the first request: it names the host.
  (void)outside->SetReadDeadline(net::Clock::now() + kHttpHeadTimeout);
  std::string buffered;
  std::optional<size_t> head_end;
  uint8_t buf[4096];
  // The limit is tested before each read of up to 4096 bytes, so the buffer may pass it by one
  // read; a head that completes in that read is still accepted. An error, end of stream or timeout
  // leaves head_end empty.
  while (!head_end && buffered.size() <= kMaxRequestHeadBytes) {
    Result<size_t> n = co_await outside->ReadSome(buf);
    if (!n.ok()) break;
    buffered.append(reinterpret_cast<const char*>(buf), *n);
    head_end = http::FindHeadEnd(buffered);
  }
  (void)outside->SetReadDeadline(net::kNoDeadline);
  std::shared_ptr<Proxy> proxy;
  std::string reply;
  // A connection that ends or times out with its unfinished head inside the limit leaves reply
  // empty and is closed without an answer. One over the limit gets a 431.
  if (!head_end) {
    if (buffered.size() > kMaxRequestHeadBytes) {
      reply = SimpleResponse(431, "Request Header Fields Too Large", "request head too large\n");
    }
  } else if (Result<http::HttpHead> head =
                 http::ParseRequestHead(std::string_view(buffered).substr(0, *head_end));
             !head.ok()) {
    reply = SimpleResponse(400, "Bad Request", "malformed request: " + head.error().message + "\n");
  } else {
    std::string host = head->Get("Host");
    // Both lookups happen under one lock, so the route and the proxy it names belong together. The
    // host of the first request decides for the whole connection.
    std::lock_guard lock(st->mu);
    if (std::optional<std::string> name = st->routes.Find(host)) {
      if (auto it = st->proxies.find(*name); it != st->proxies.end()) proxy = it->second;
    }
    if (!proxy) reply = SimpleResponse(404, "Not Found", "no proxy serves this host\n");
  }
  Result<std::shared_ptr<net::Stream>> work = Error("no route");
  if (proxy) {
    work = co_await AcquireWork(st, proxy, outside);
    if (!work.ok()) {
      st->Log("tunnel: proxy [" + Printable(proxy->msg.proxy_name) + "]: " + work.error().message);
      reply = SimpleResponse(502, "Bad Gateway", "the tunnel client did not answer\n");
    }
  }
  if (proxy && work.ok()) {
    // buffered goes in whole: besides the head it may hold the start of a body or of another
    // request, already taken from the socket.
    auto rewriting = std::make_shared<RequestRewritingStream>(outside, client_ip, buffered);
    (void)co_await wire::Join(rewriting, *work, kRelayBufferSize);
  } else {
    if (!reply.empty()) co_await WriteText(*outside, std::move(reply));
    (void)co_await outside->Close();
  }
  st->Untrack(track);
}

// Accepts on a listener until it is closed; each connection gets its own task.
// `proxy` is set for a "tcp" proxy's port, null for the HTTP port.
asio::awaitable<void> AcceptOutside(std::shared_ptr<State> st,
                                    std::shared_ptr<tcp::acceptor> listener,
                                    std::shared_ptr<Proxy> proxy) {
  for (;;) {
    asio::any_io_executor executor = st->executor;
    auto [ec, socket] = co_await listener->async_accept(executor, kUseTuple);
    // Closing the listener aborts the pending accept, which ends the loop. Other failures are
    // retried after a pause.
    if (!listener->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      co_await Sleep(kAcceptRetryDelay);
      continue;
    }
    (void)net::ConfigureTcpSocket(socket);
    // The slot is taken here and given back by the OutsideSlot of the task spawned below. A
    // connection over the limit is closed without an answer.
    if (!TakeOutsideSlot(*st)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (proxy) {
      st->Spawn(executor, ServeOutsideTcp(st, proxy, std::move(socket)));
    } else {
      st->Spawn(executor, ServeOutsideHttp(st, std::move(socket)));
    }
  }
}

// ------------------------------------------------------------------------------------------
// Control session

// Registers a proxy for `session`; the answer carries the error text on failure.
wire::NewProxyResp RegisterProxy(const std::shared_ptr<State>& st,
                                 const std::shared_ptr<Session>& session,
                                 const wire::NewProxy& msg) {
  // Works in two parts. The request is checked without the lock; then, under it, the name and the
  // port or routes are claimed, and both proxy maps are filled as the last step, so that a failure
  // leaves neither map with an entry. Failures return through fail, which logs the reason and puts
  // it in the answer.
  wire::NewProxyResp resp;
  resp.proxy_name = msg.proxy_name;
  auto fail = [&](std::string error) {
    st->Log("tunnel: run id " + session->run_id + ": proxy [" + Printable(msg.proxy_name) +
            "] refused: " + Printable(error));
    resp.error = std::move(error);
    return resp;
  };
  if (msg.proxy_name.empty()) return fail("proxy name is empty");
  if (msg.proxy_type != "tcp" && msg.proxy_type != "http") {
    return fail(std::string(kErrTypeNotSupported));
  }
  // Options this server does not act on are refused rather than silently ignored: a proxy that
  // asked for a password must not be published without one.
  struct Option {
    const char* key;
    bool set;
  };
  const Option options[] = {
      {"group", !msg.group.empty() || !msg.group_key.empty()},
      {"locations", !msg.locations.empty()},
      {"http_user", !msg.http_user.empty() || !msg.http_pwd.empty()},
      {"host_header_rewrite", !msg.host_header_rewrite.empty()},
      {"headers", !msg.headers.empty()},
      {"route_by_http_user", !msg.route_by_http_user.empty()},
  };
  for (const Option& o : options) {
    if (o.set) return fail(std::string(o.key) + " is not supported by devstack");
  }

  auto proxy = std::make_shared<Proxy>();
  proxy->msg = msg;
  proxy->session = session;
  std::vector<std::string> domains;
  if (msg.proxy_type == "tcp") {
    // Port 0 is let through: the system then picks a port, and the answer carries the real one.
    if (msg.remote_port < 0 || msg.remote_port > 65535) return fail("invalid remote_port");
  } else {
    for (const std::string& d : msg.custom_domains) domains.push_back(NormalizeHost(d));
    if (!msg.subdomain.empty()) {
      if (msg.subdomain.find('.') != std::string::npos || msg.subdomain == "*") {
        return fail("invalid subdomain [" + msg.subdomain + "]");
      }
      // For sub-domain app, base domain example.com and worker w1 this gives app.example.com and,
      // in the loop, app.free-tier.w1.example.com.
      domains.push_back(NormalizeHost(msg.subdomain + "." + st->settings.base_domain));
      for (const std::string& free_tier : st->settings.free_tier_domains) {
        domains.push_back(NormalizeHost(msg.subdomain + "." + free_tier));
      }
    }
    // Checked before the domain source is asked: its names are additions and cannot stand in for
    // missing ones.
    if (domains.empty()) return fail("custom_domains or subdomain is required");
    // Asked before the mutex is taken, so the callback does not run under it. Its names go at the
    // end, without duplicates or empty ones, so domains.front() remains a name from the client's
    // request.
    if (st->domain_source) {
      for (const std::string& d : st->domain_source(msg.proxy_name)) {
        std::string host = NormalizeHost(d);
        if (!host.empty() && std::find(domains.begin(), domains.end(), host) == domains.end()) {
          domains.push_back(std::move(host));
        }
      }
    }
  }

  {
    // The closed check and the registration share the lock: either CloseSession finds the new
    // proxy in the session's map, or this call sees the flag and refuses.
    std::lock_guard lock(st->mu);
    if (session->closed || st->closing) return fail("server is closing");
    // Names are unique over all clients, not per session.
    if (st->proxies.contains(msg.proxy_name)) {
      return fail("proxy [" + msg.proxy_name + "] is already in use");
    }
    if (session->proxies.size() >= kMaxProxiesPerSession) return fail("too many proxies");
    if (msg.proxy_type == "tcp") {
      asio::any_io_executor executor = st->executor;
      Result<tcp::acceptor> acceptor =
          http::ListenTcp(executor, st->host, static_cast<uint16_t>(msg.remote_port));
      if (!acceptor.ok()) return fail(acceptor.error().message);
      proxy->remote_addr = ":" + std::to_string(acceptor->local_endpoint().port());
      proxy->listener = std::make_shared<tcp::acceptor>(std::move(*acceptor));
      proxy->listener_executor = executor;
    } else {
      if (Status s = st->routes.Add(domains, msg.proxy_name); !s.ok()) {
        return fail(s.error().message);
      }
      // The first domain gives the address reported to the client, with the port appended unless
      // it is 80, the default of http.
      proxy->remote_addr = "http://" + domains.front() +
                           (st->http_port == 80 ? "" : ":" + std::to_string(st->http_port));
    }
    st->proxies[msg.proxy_name] = proxy;
    session->proxies[msg.proxy_name] = proxy;
  }
  // A session closing right now closes the listener too: the accept loop then ends at once.
  if (proxy->listener)
    st->Spawn(proxy->listener_executor, AcceptOutside(st, proxy->listener, proxy));
  resp.remote_addr = proxy->remote_addr;
  st->Log("tunnel: run id " + session->run_id + ": proxy [" + Printable(msg.proxy_name) + "] (" +
          msg.proxy_type + ") at " + Printable(proxy->remote_addr) +
          (msg.use_encryption ? ", encrypted" : "") + (msg.use_compression ? ", compressed" : ""));
  return resp;
}

void UnregisterProxy(const std::shared_ptr<State>& st, const std::shared_ptr<Session>& session,
                     const std::string& name) {
  {
    std::lock_guard lock(st->mu);
    // Looked up in the session's own map, so a client can close its own proxies but not those of
    // another; an unknown name is ignored.
    auto it = session->proxies.find(name);
    if (it == session->proxies.end()) return;
    // An owning copy, because CloseProxyLocked erases the map entry that it refers to.
    std::shared_ptr<Proxy> proxy = it->second;
    st->CloseProxyLocked(*session, proxy);
  }
  st->Log("tunnel: run id " + session->run_id + ": proxy [" + Printable(name) + "] closed");
}

asio::awaitable<void> WriteControl(std::shared_ptr<State> st, std::shared_ptr<Session> session,
                                   std::shared_ptr<wire::crypto::Writer> writer) {
  // After the login this is the one task that writes to the control connection, so two messages
  // cannot mix in the encrypted stream.
  for (;;) {
    // Pop gives nothing once CloseSession has closed the queue.
    std::optional<wire::Message> msg = co_await session->out->Pop();
    if (!msg) co_return;
    (void)session->control->SetWriteDeadline(net::Clock::now() + kControlWriteTimeout);
    Status s = co_await wire::WriteMsg(*writer, *msg);
    if (!s.ok()) {
      st->CloseSession(session, "write: " + s.error().message);
      co_return;
    }
  }
}

// Serves the client's messages until its connection fails; returns why.
asio::awaitable<std::string> ReadControl(std::shared_ptr<State> st,
                                         std::shared_ptr<Session> session,
                                         std::shared_ptr<wire::crypto::Reader> reader) {
  const TunnelSettings& cfg = st->settings;
  for (;;) {
    // The deadline is renewed before each message, so any message counts as a sign of life, not
    // just a Ping. On a multiplexed connection no deadline is set here.
    if (!session->mux && cfg.heartbeat_timeout > 0) {
      (void)session->control->SetReadDeadline(net::Clock::now() +
                                              std::chrono::seconds(cfg.heartbeat_timeout));
    }
    Result<wire::Message> msg = co_await wire::ReadMsg(*reader);
    if (!msg.ok()) {
      if (net::IsEof(msg.error())) co_return std::string("closed by the client");
      if (net::IsTimeout(msg.error())) co_return std::string("heartbeat timeout");
      co_return "read: " + msg.error().message;
    }
    std::optional<wire::Message> reply;
    if (const auto* ping = std::get_if<wire::Ping>(&*msg)) {
      wire::Pong pong;
      // A key that was sent is checked even when heartbeats need none. A refused Ping is answered
      // with the error, and the session goes on.
      if (!ping->privilege_key.empty() || cfg.authenticate_heartbeats) {
        Status ok = VerifyAuthKey(cfg.token, ping->privilege_key, ping->timestamp,
                                  Time::Now().Unix(), cfg.timestamp_window);
        if (!ok.ok()) {
          pong.error = ok.error().message;
          st->Log("tunnel: run id " + session->run_id + ": heartbeat refused: " + pong.error);
        }
      }
      reply = pong;
    } else if (const auto* np = std::get_if<wire::NewProxy>(&*msg)) {
      reply = RegisterProxy(st, session, *np);
    } else if (const auto* cp = std::get_if<wire::CloseProxy>(&*msg)) {
      UnregisterProxy(st, session, cp->proxy_name);
    }
    // Anything else has no meaning on a control session and is ignored.
    if (reply && !session->out->TryPush(std::move(*reply))) {
      co_return std::string("control queue full (the client does not read)");
    }
  }
}

asio::awaitable<void> ServeLogin(std::shared_ptr<State> st, std::shared_ptr<TunnelConn> conn,
                                 std::shared_ptr<net::Stream> stream, wire::Login login) {
  const TunnelSettings& cfg = st->settings;
  Time now = Time::Now();
  LoginRecord record{now, "", login.user, login.metas, login.version, conn->peer, ""};
  TunnelFaults faults;
  {
    // A copy, so a change through SetFaults in the middle of a login does not mix two fault sets.
    std::lock_guard lock(st->mu);
    faults = st->faults;
  }
  std::string who = "from " + conn->peer + " (user \"" + Printable(login.user) + "\")";
  if (faults.silent_login) {
    record.error = "not answered (silent_login fault)";
    st->Record(record);
    st->Log("tunnel: login " + who + " left unanswered (silent_login fault)");
    // Held open, unanswered, until the client gives up or the server closes.
    co_await Drain(stream, net::kNoDeadline);
    (void)co_await stream->Close();
    if (conn->mux) (void)co_await conn->mux->Close();
    co_return;
  }

  std::string error;
  std::string run_id = login.run_id;
  // The first failing test decides the error: the canned one, then the key, then the run id the
  // client brought. A client that logs in again with a valid run id keeps it; an empty one is
  // replaced by 8 random bytes as 16 hex digits.
  if (!faults.login_error.empty()) {
    error = faults.login_error;
  } else if (Status s = VerifyAuthKey(cfg.token, login.privilege_key, login.timestamp, now.Unix(),
                                      cfg.timestamp_window);
             !s.ok()) {
    error = s.error().message;
  } else if (!run_id.empty() && !ValidRunId(run_id)) {
    error = "invalid run id";
  } else if (run_id.empty()) {
    Result<std::string> bytes = RandomBytes(kRunIdBytes);
    if (!bytes.ok()) {
      error = "internal error: " + bytes.error().message;
    } else {
      run_id = HexEncode(*bytes);
    }
  }

  wire::LoginResp resp;
  resp.version = std::string(build::kVersion);
  if (error.empty()) {
    resp.run_id = run_id;
  } else {
    resp.error = error;
  }
  const wire::Message resp_msg = resp;
  (void)stream->SetWriteDeadline(net::Clock::now() + kHandshakeTimeout);
  // The answer goes out before the encrypting writer and reader are put on the stream; later
  // control messages pass through those two.
  Status written = co_await wire::WriteMsg(*stream, resp_msg);
  (void)stream->SetWriteDeadline(net::kNoDeadline);
  if (!error.empty() || !written.ok()) {
    record.error = error.empty() ? "answer not sent: " + written.error().message : error;
    st->Record(record);
    st->Log("tunnel: login " + who + " refused: " + Printable(record.error));
    // Let the client read the refusal and hang up first, so the answer is not lost to a reset.
    if (written.ok()) co_await Drain(stream, net::Clock::now() + kRefusalLinger);
    (void)co_await stream->Close();
    if (conn->mux) (void)co_await conn->mux->Close();
    co_return;
  }

  Result<std::shared_ptr<wire::crypto::Writer>> writer = wire::crypto::NewWriter(stream, cfg.token);
  if (!writer.ok()) {
    record.error = "encryption: " + writer.error().message;
    st->Record(record);
    st->Log("tunnel: login " + who + ": " + record.error);
    (void)co_await stream->Close();
    if (conn->mux) (void)co_await conn->mux->Close();
    co_return;
  }
  std::shared_ptr<wire::crypto::Reader> reader = wire::crypto::NewReader(stream, cfg.token);

  auto session = std::make_shared<Session>();
  session->run_id = run_id;
  session->login = login;
  session->remote_addr = conn->peer;
  session->connected = now;
  session->executor = conn->executor;
  session->mux = conn->mux;
  session->control = stream;
  session->out = std::make_unique<net::Queue<wire::Message>>(conn->executor, kControlQueueCapacity);
  // A negative pool_count becomes 0, and one above kMaxPoolCount becomes that limit.
  session->pool_cap = static_cast<size_t>(std::clamp(login.pool_count, 0, kMaxPoolCount));

  std::shared_ptr<Session> replaced;
  bool closing = false;
  {
    // closing is read in the same locked section that adds the session, so either Close finds the
    // session in the map or this login sees the flag and gives up.
    std::lock_guard lock(st->mu);
    closing = st->closing;
    if (!closing) {
      if (auto it = st->sessions.find(run_id); it != st->sessions.end()) replaced = it->second;
      st->sessions[run_id] = session;
    }
  }
  record.run_id = run_id;
  st->Record(record);
  if (closing) {
    (void)co_await stream->Close();
    if (conn->mux) (void)co_await conn->mux->Close();
    co_return;
  }
  // The map already points to the new session. The old one is ended before this client's messages
  // are read, so its proxy names are free when the client registers them again.
  if (replaced) st->CloseSession(replaced, "replaced by a new login with the same run id");
  st->Log("tunnel: login " + who + ": run id " + run_id + (conn->mux ? ", multiplexed" : ""));

  st->Spawn(conn->executor, WriteControl(st, session, *writer));
  // One request per pool place: with a cap of 3, three work connections are asked for up front.
  // WaitWork asks for a replacement when it takes an idle one.
  for (size_t i = 0; i < session->pool_cap; i++) (void)session->out->TryPush(wire::ReqWorkConn{});
  // The login's task stays here for the life of the session.
  std::string reason = co_await ReadControl(st, session, reader);
  st->CloseSession(session, reason);
}

// A stream that announced itself with NewWorkConn. True when a waiting outside connection or
// the idle pool took it.
asio::awaitable<bool> ServeNewWorkConn(std::shared_ptr<State> st, std::shared_ptr<TunnelConn> conn,
                                       std::shared_ptr<net::Stream> stream, wire::NewWorkConn nwc) {
  const TunnelSettings& cfg = st->settings;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(st->mu);
    if (auto it = st->sessions.find(nwc.run_id); it != st->sessions.end()) session = it->second;
  }
  std::string error;
  if (!session) {
    error = "unknown run id";
  } else if (!nwc.privilege_key.empty() || cfg.authenticate_new_work_conns) {
    // As with heartbeats, a key that is present is checked even when it is not required.
    Status ok = VerifyAuthKey(cfg.token, nwc.privilege_key, nwc.timestamp, Time::Now().Unix(),
                              cfg.timestamp_window);
    if (!ok.ok()) error = ok.error().message;
  }
  if (!error.empty()) {
    st->Log("tunnel: work connection from " + conn->peer + " (run id \"" + Printable(nwc.run_id) +
            "\") refused: " + error);
    wire::StartWorkConn refusal;
    refusal.error = error;
    const wire::Message refusal_msg = refusal;
    (void)stream->SetWriteDeadline(net::Clock::now() + kHandshakeTimeout);
    Status sent = co_await wire::WriteMsg(*stream, refusal_msg);
    if (sent.ok()) co_await Drain(stream, net::Clock::now() + kRefusalLinger);
    co_return false;
  }
  // Multiplexed streams carry track 0: the tracked TCP connection belongs to the whole client and
  // must not leave the list with one stream.
  WorkConn work{stream, conn->mux ? 0 : conn->track, conn->executor};
  // The session may have closed since the lookup, so OfferWork checks again under the lock. False
  // makes ServeStream close the stream.
  co_return OfferWork(*st, session, std::move(work));
}

// Reads the first frame of a stream (a connection of its own, or a multiplexed stream) and serves
// it as a login or a work connection. True when the stream was handed over as a work connection.
asio::awaitable<bool> ServeStream(std::shared_ptr<State> st, std::shared_ptr<TunnelConn> conn,
                                  std::shared_ptr<net::Stream> stream) {
  (void)stream->SetReadDeadline(net::Clock::now() + kHandshakeTimeout);
  // The handshake timeout covers this first message. It is lifted afterwards, because a login
  // lives long and a work connection may sit idle.
  Result<wire::Message> first = co_await wire::ReadMsg(*stream);
  (void)stream->SetReadDeadline(net::kNoDeadline);
  bool handed_over = false;
  if (!first.ok()) {
    if (!net::IsEof(first.error())) {
      st->Log("tunnel: connection from " + conn->peer +
              ": first message: " + first.error().message);
    }
  } else if (auto* login = std::get_if<wire::Login>(&*first)) {
    co_await ServeLogin(st, conn, stream, std::move(*login));
  } else if (auto* nwc = std::get_if<wire::NewWorkConn>(&*first)) {
    handed_over = co_await ServeNewWorkConn(st, conn, stream, std::move(*nwc));
  } else {
    st->Log("tunnel: connection from " + conn->peer + ": unexpected first message " +
            std::string(wire::KindName(*first)));
  }
  // After a hand-over the stream belongs to a waiter or to the idle pool and must stay open.
  if (!handed_over) (void)co_await stream->Close();
  co_return handed_over;
}

asio::awaitable<void> ServeMuxStream(std::shared_ptr<State> st, std::shared_ptr<TunnelConn> conn,
                                     std::shared_ptr<net::Stream> stream) {
  (void)co_await ServeStream(st, conn, stream);
}

// Closes a multiplexed connection whose client opened no stream in time.
asio::awaitable<void> MuxWatchdog(std::shared_ptr<TunnelConn> conn) {
  conn->watchdog->expires_after(kHandshakeTimeout);
  (void)co_await conn->watchdog->async_wait(kUseTuple);
  // Tests the flag, not the result of the wait: the timer may have been cancelled because a stream
  // came or because ServeMux ended, and a cancel that comes before the wait has started would not
  // shorten it.
  if (!conn->got_stream) (void)co_await conn->mux->Close();
}

asio::awaitable<void> ServeMux(std::shared_ptr<State> st, std::shared_ptr<TunnelConn> conn) {
  conn->watchdog = std::make_shared<asio::steady_timer>(conn->executor);
  st->Spawn(conn->executor, MuxWatchdog(conn));
  for (;;) {
    Result<std::shared_ptr<transport::MuxStream>> stream = co_await conn->mux->AcceptStream();
    if (!stream.ok()) break;
    if (!conn->got_stream) {
      conn->got_stream = true;
      conn->watchdog->cancel();
    }
    // A task per stream, so the login stream, which lasts as long as its session, does not hold up
    // the work streams.
    st->Spawn(conn->executor, ServeMuxStream(st, conn, *stream));
  }
  // Lets the watchdog task end now instead of at its timeout; a server shutdown waits for that
  // task too.
  conn->watchdog->cancel();
  (void)co_await conn->mux->Close();
}

// TLS (after an optional byte 0x17), WebSocket, or plain TCP, as the settings want.
asio::awaitable<Result<std::shared_ptr<net::Stream>>> Handshake(std::shared_ptr<State> st,
                                                                std::shared_ptr<net::TcpStream> tcp,
                                                                std::string peer) {
  (void)tcp->SetDeadline(net::Clock::now() + kHandshakeTimeout);
  // Each layer is put over the previous one in conn, and the deadline set on the TCP stream limits
  // them all together.
  std::shared_ptr<net::Stream> conn = tcp;
  uint8_t first = 0;
  Status read = co_await net::ReadFull(*conn, std::span<uint8_t>(&first, 1));
  if (!read.ok()) co_return read.error();
  // 'G' is the start of the GET that opens a WebSocket; the TLS forms accepted here start with
  // 0x16 or 0x17. The byte has been read already, so it is passed on to WebSocketAccept.
  bool websocket = first == 'G';
  if (websocket) {
    Result<std::shared_ptr<transport::WebSocketStream>> ws = co_await transport::WebSocketAccept(
        conn, std::string(transport::kWebSocketPath), std::string(1, static_cast<char>(first)));
    if (!ws.ok()) co_return ws.error();
    conn = *ws;
    if (st->settings.tls) {
      read = co_await net::ReadFull(*conn, std::span<uint8_t>(&first, 1));
      if (!read.ok()) co_return read.error();
    }
  }
  if (st->settings.tls) {
    std::shared_ptr<net::Stream> next;
    // The byte 0x17 is a marker and is dropped; 0x16 is the start of the TLS record itself and has
    // to be put back in front.
    if (first == transport::kTlsFirstByte) {
      next = conn;
    } else if (first == 0x16) {  // a ClientHello without the first byte
      next = std::make_shared<net::PrefixedStream>(conn, std::string(1, static_cast<char>(first)));
    } else {
      co_return Error("not a TLS connection (TLS is required)");
    }
    Result<std::shared_ptr<net::TlsStream>> tls =
        co_await net::TlsServerHandshake(next, st->tls, peer);
    if (!tls.ok()) co_return tls.error();
    conn = *tls;
  } else if (!websocket) {
    // Plain TCP: the byte read above is the first of the client's own data and is put back. After
    // a WebSocket upgrade without TLS there is nothing to put back.
    conn = std::make_shared<net::PrefixedStream>(conn, std::string(1, static_cast<char>(first)));
  }
  (void)tcp->SetDeadline(net::kNoDeadline);
  co_return conn;
}

asio::awaitable<void> ServeTunnelConn(std::shared_ptr<State> st, tcp::socket socket) {
  auto conn = std::make_shared<TunnelConn>();
  conn->executor = co_await asio::this_coro::executor;
  auto tcp_stream = std::make_shared<net::TcpStream>(std::move(socket));
  conn->peer = tcp_stream->RemoteAddress().ToString();
  // Tracked from the start, so Close can end a connection that is still in its handshake.
  conn->track = st->Track(tcp_stream, conn->executor);
  bool handed_over = false;
  Result<std::shared_ptr<net::Stream>> stream = co_await Handshake(st, tcp_stream, conn->peer);
  if (!stream.ok()) {
    if (!net::IsEof(stream.error())) {
      st->Log("tunnel: connection from " + conn->peer + ": " + stream.error().message);
    }
    (void)co_await tcp_stream->Close();
  } else if (st->settings.tcp_mux) {
    transport::MuxConfig config;
    Result<std::shared_ptr<transport::MuxSession>> mux =
        transport::MuxSession::Server(*stream, config, conn->executor);
    if (mux.ok()) {
      conn->mux = *mux;
      st->TrackMux(conn->track, conn->mux);
      co_await ServeMux(st, conn);
    } else {
      (void)co_await (*stream)->Close();
    }
  } else {
    handed_over = co_await ServeStream(st, conn, *stream);
  }
  // A work connection that was handed over keeps its entry while idle; WaitWork or CloseSession
  // removes it.
  if (!handed_over) st->Untrack(conn->track);
  std::lock_guard lock(st->mu);
  st->tunnel_conns--;
}

asio::awaitable<void> AcceptTunnel(std::shared_ptr<State> st) {
  std::shared_ptr<tcp::acceptor> listener = st->tunnel_acceptor;
  for (;;) {
    asio::any_io_executor executor = st->executor;
    auto [ec, socket] = co_await listener->async_accept(executor, kUseTuple);
    if (!listener->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      co_await Sleep(kAcceptRetryDelay);
      continue;
    }
    (void)net::ConfigureTcpSocket(socket);
    bool admitted = false;
    {
      std::lock_guard lock(st->mu);
      // Checked and counted under one lock; ServeTunnelConn lowers the count at its end.
      admitted = !st->closing && st->tunnel_conns < kMaxTunnelConnections;
      if (admitted) st->tunnel_conns++;
    }
    if (!admitted) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    st->Spawn(executor, ServeTunnelConn(st, std::move(socket)));
  }
}

}  // namespace

// ------------------------------------------------------------------------------------------
// TunnelServer

Result<std::shared_ptr<TunnelServer>> TunnelServer::Start(asio::any_io_executor executor,
                                                          TunnelSettings settings,
                                                          std::shared_ptr<const net::TlsConfig> tls,
                                                          LogSink log, std::string host) {
  if (settings.tls && !tls) return Error("tunnel: TLS is on but no certificate was given");
  auto st = std::make_shared<State>();
  st->executor = executor;
  // Copied before the next line moves the settings away. State::faults is the live set that
  // SetFaults replaces; settings.faults keeps the configured one.
  st->faults = settings.faults;
  st->settings = std::move(settings);
  st->tls = std::move(tls);
  st->log = std::move(log);
  st->host = std::move(host);
  Result<tcp::acceptor> tunnel = http::ListenTcp(st->executor, st->host, st->settings.port);
  if (!tunnel.ok()) return Error("tunnel: " + tunnel.error().message);
  Result<tcp::acceptor> vhost =
      http::ListenTcp(st->executor, st->host, st->settings.vhost_http_port);
  // Returning here destroys the tunnel acceptor, which closes its port again.
  if (!vhost.ok()) return Error("tunnel http: " + vhost.error().message);
  // Read back from the sockets, as a configured port of 0 means one picked by the system. This has
  // to come before the acceptors are moved.
  st->port = tunnel->local_endpoint().port();
  st->http_port = vhost->local_endpoint().port();
  st->tunnel_acceptor = std::make_shared<tcp::acceptor>(std::move(*tunnel));
  st->http_acceptor = std::make_shared<tcp::acceptor>(std::move(*vhost));
  st->Spawn(st->executor, AcceptTunnel(st));
  st->Spawn(st->executor, AcceptOutside(st, st->http_acceptor, nullptr));
  return std::shared_ptr<TunnelServer>(new TunnelServer(std::move(st)));
}

TunnelServer::~TunnelServer() = default;

uint16_t TunnelServer::port() const { return state_->port; }
uint16_t TunnelServer::http_port() const { return state_->http_port; }

std::vector<SessionInfo> TunnelServer::Sessions() const {
  std::vector<SessionInfo> out;
  // Everything is copied under one lock, so the list shows a single moment and stays valid after
  // the sessions end. The order is by run id.
  std::lock_guard lock(state_->mu);
  for (const auto& [run_id, s] : state_->sessions) {
    SessionInfo info{run_id,         s->login.user,     s->login.metas, s->login.version,
                     s->remote_addr, s->mux != nullptr, s->connected,   {}};
    for (const auto& [name, p] : s->proxies) {
      info.proxies.push_back(ProxyInfo{name, p->msg.proxy_type, p->remote_addr,
                                       p->msg.custom_domains, p->msg.subdomain,
                                       p->msg.use_encryption, p->msg.use_compression});
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<LoginRecord> TunnelServer::Logins() const {
  std::lock_guard lock(state_->mu);
  return {state_->logins.begin(), state_->logins.end()};
}

size_t TunnelServer::Drop(std::string_view run_id) {
  std::vector<std::shared_ptr<Session>> victims;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [id, s] : state_->sessions) {
      // An empty run_id selects every session.
      if (run_id.empty() || id == run_id) victims.push_back(s);
    }
  }
  // The sessions live on the server's loop; the caller may be on another thread.
  asio::post(state_->executor, [st = state_, victims] {
    for (const auto& s : victims) st->CloseSession(s, "dropped through the admin API");
  });
  // The number chosen, not closed: the closing is posted, and a session may end by itself before
  // it runs.
  return victims.size();
}

void TunnelServer::SetDomainSource(DomainSource source) {
  state_->domain_source = std::move(source);
}

TunnelFaults TunnelServer::faults() const {
  std::lock_guard lock(state_->mu);
  return state_->faults;
}

void TunnelServer::SetFaults(TunnelFaults faults) {
  std::lock_guard lock(state_->mu);
  // Logins read the set once at their start, so a change applies to later logins and leaves open
  // sessions alone.
  state_->faults = std::move(faults);
}

asio::awaitable<void> TunnelServer::Close() {
  std::shared_ptr<State> st = state_;
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<State::Tracked> tracked;
  bool first = false;
  {
    std::lock_guard lock(st->mu);
    // The first call does the shutdown; a later one just waits for the tasks.
    first = !st->closing;
    st->closing = true;
    if (first) {
      for (const auto& [id, s] : st->sessions) sessions.push_back(s);
      for (const auto& [id, t] : st->tracked) tracked.push_back(t);
    }
  }
  if (first) {
    // What the server's tasks use is touched on the server's loop only; the caller may be on
    // another thread.
    asio::post(st->executor, [st, sessions, tracked] {
      // Closing these acceptors ends their accept loops; the listeners of tcp proxies are closed
      // along with their sessions below.
      for (const auto& listener : {st->tunnel_acceptor, st->http_acceptor}) {
        boost::system::error_code ignored;
        listener->close(ignored);
      }
      for (const auto& s : sessions) st->CloseSession(s, "server shutting down");
      for (const auto& t : tracked) {
        // A multiplexed connection is closed through its session, as the yamux tasks are using the
        // stream underneath. If neither pointer locks, the connection is already gone.
        if (auto mux = t.mux.lock()) {
          st->Spawn(t.executor, CloseMux(mux));
        } else if (auto stream = t.stream.lock()) {
          st->Spawn(t.executor, CloseStream(stream));
        }
      }
    });
  }
  // Polls the task count for up to 300 steps of 10 ms, about 3 s. Tasks that run on after that
  // still hold State themselves.
  for (int i = 0; i < kCloseWaitSteps; i++) {
    {
      std::lock_guard lock(st->mu);
      if (st->tasks == 0) co_return;
    }
    co_await Sleep(kCloseWaitStep);
  }
  st->Log("tunnel: some tasks were still running at shutdown");
}

}  // namespace ph::devstack::tunnel
