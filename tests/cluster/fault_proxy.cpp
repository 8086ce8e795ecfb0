/*
 * Relays TCP connections from a loopback port to a target port and disturbs them on request with
 * delay, throttling, stalls, cuts or refused clients. Each accepted client becomes a link with two
 * pipes, and in each pipe a reader coroutine queues chunks that a writer coroutine sends on. The
 * faults act mostly in the writer, which checks the settings again whenever its timer wakes it.
 * One thread runs all the coroutines, so pipe state needs no lock; control calls post to that
 * thread, while the lookup calls read the link list under a mutex.
 */
#include "tests/cluster/fault_proxy.h"

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace pendra::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
// Errors come back as the first tuple element instead of being thrown, so an ordinary disconnect
// ends a loop rather than escaping a detached coroutine.
constexpr auto TOKEN = net::as_tuple(net::use_awaitable);

namespace {

// Bytes read from one side and not yet written to the other, per
// direction: beyond this the reader waits, so the sender is held back by
// TCP itself.
constexpr std::size_t QUEUE_BOUND = 8u << 20;
constexpr std::size_t CHUNK = 64u << 10;
constexpr std::size_t MARKER_BYTES = 4096;

}  // namespace

// Everything below runs on the proxy's thread, except the constructor and
// the control calls, which post to it and wait.
struct FaultProxy::Impl : std::enable_shared_from_this<FaultProxy::Impl> {
  struct Chunk {
    std::vector<char> bytes;
    // Earliest time the chunk may be written; the throttle can push it later but never earlier.
    Clock::time_point due;
  };
  // One direction of one connection.
  struct Pipe {
    std::deque<Chunk> queue;
    // Counts the bytes in `queue` plus the piece being written, since the writer subtracts only
    // after its write completes.
    std::size_t queued = 0;
    bool stalled = false;
    bool reader_done = false;
    // Used as a condition variable: the waiter sets a far expiry and cancelling wakes it. No
    // wakeup is lost, because nothing else runs on the thread between checking the condition and
    // starting the wait.
    std::unique_ptr<net::steady_timer> writer_bell;  // cancelled when there is something to do
    std::unique_ptr<net::steady_timer> reader_bell;
  };
  struct Link {
    tcp::socket client;
    tcp::socket server;
    // Indexed by the enum's integer value, and the writer finds the opposite pipe as 1 - d, so the
    // two directions must be 0 and 1.
    Pipe pipes[2];  // by Direction
    std::string first_bytes;  // what the client sent first
    bool closed = false;
    explicit Link(net::io_context& io) : client(io), server(io) {
      for (Pipe& p : pipes) {
        p.writer_bell = std::make_unique<net::steady_timer>(io);
        p.reader_bell = std::make_unique<net::steady_timer>(io);
      }
    }
    void close() {
      if (closed) return;
      // Set before the timers are cancelled, so each coroutine that wakes sees the flag and exits.
      closed = true;
      boost::system::error_code ec;
      client.close(ec);
      server.close(ec);
      for (Pipe& p : pipes) {
        p.writer_bell->cancel();
        p.reader_bell->cancel();
      }
    }
  };

  // Declared before the acceptor and the links so that it is destroyed after them; their sockets
  // and timers refer to it.
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t target = 0;
  std::thread thread;
  // Entries are never removed, so an index stays valid for the proxy's lifetime and closed links
  // still count.
  std::vector<std::shared_ptr<Link>> links;
  Clock::duration delay{0};
  std::uint64_t rate = 0;
  bool accepting = true;
  // Also held while `first_bytes` grows, because find() reads it from other threads. The proxy's
  // thread reads both without the lock, being the only one that changes them.
  mutable std::mutex links_mutex;  // guards `links` for the reading calls

  // Runs `f` on the proxy's thread and waits for it.
  template <class F>
  auto on_thread(F f) {
    using R = decltype(f());
    std::packaged_task<R()> task(std::move(f));
    std::future<R> result = task.get_future();
    // The task is captured by reference, which works because the caller blocks until it has run.
    // Calling this from the proxy's own thread would therefore deadlock.
    net::post(io, [&task] { task(); });
    return result.get();
  }

  static void ring(net::steady_timer& bell) { bell.cancel(); }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, client] = co_await acceptor.async_accept(TOKEN);
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      // A refused client still connects and is then closed at once; it gets no link and no index.
      if (!accepting) {
        boost::system::error_code ignored;
        client.close(ignored);
        continue;
      }
      auto link = std::make_shared<Link>(io);
      link->client = std::move(client);
      {
        std::lock_guard lock(links_mutex);
        links.push_back(link);
      }
      net::co_spawn(io, start(link), net::detached);
    }
  }

  net::awaitable<void> start(std::shared_ptr<Link> link) {
    auto [ec] = co_await link->server.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), target), TOKEN);
    if (ec) {
      link->close();
      co_return;
    }
    boost::system::error_code ignored;
    link->client.set_option(tcp::no_delay(true), ignored);
    link->server.set_option(tcp::no_delay(true), ignored);
    for (Direction d : {Direction::kToServer, Direction::kToClient}) {
      net::co_spawn(io, reader(link, d), net::detached);
      net::co_spawn(io, writer(link, d), net::detached);
    }
  }

  net::awaitable<void> reader(std::shared_ptr<Link> link, Direction d) {
    Pipe& pipe = link->pipes[static_cast<int>(d)];
    tcp::socket& from = d == Direction::kToServer ? link->client : link->server;
    for (;;) {
      // Checked before each read, so the queue can pass the bound by less than one chunk.
      while (!link->closed && pipe.queued >= QUEUE_BOUND) {
        pipe.reader_bell->expires_at(Clock::time_point::max());
        co_await pipe.reader_bell->async_wait(TOKEN);
      }
      if (link->closed) break;
      std::vector<char> buf(CHUNK);
      auto [ec, n] = co_await from.async_read_some(net::buffer(buf), TOKEN);
      if (ec || link->closed) break;
      buf.resize(n);
      if (d == Direction::kToServer && link->first_bytes.size() < MARKER_BYTES) {
        std::lock_guard lock(links_mutex);
        link->first_bytes.append(buf.data(), std::min(n, MARKER_BYTES - link->first_bytes.size()));
      }
      // The delay is fixed at read time, so changing it affects only later chunks. Spacing is
      // kept: with 200 ms, replies read at 0 and 50 ms become due at 200 and 250 ms.
      Clock::time_point due = Clock::now() + (d == Direction::kToClient ? delay : Clock::duration{0});
      pipe.queued += n;
      pipe.queue.push_back(Chunk{std::move(buf), due});
      ring(*pipe.writer_bell);
    }
    pipe.reader_done = true;
    ring(*pipe.writer_bell);
  }

  net::awaitable<void> writer(std::shared_ptr<Link> link, Direction d) {
    Pipe& pipe = link->pipes[static_cast<int>(d)];
    tcp::socket& to = d == Direction::kToServer ? link->server : link->client;
    Clock::time_point allowed = Clock::now();  // the throttle's next slot
    for (;;) {
      if (link->closed) co_return;
      if (pipe.queue.empty() || pipe.stalled) {
        // A peer that closed its side: pass the close on once the bytes
        // before it are out, unless this direction is stalled.
        if (pipe.queue.empty() && pipe.reader_done && !pipe.stalled) break;
        pipe.writer_bell->expires_at(Clock::time_point::max());
        co_await pipe.writer_bell->async_wait(TOKEN);
        continue;
      }
      Clock::time_point due = std::max(pipe.queue.front().due, allowed);
      if (Clock::now() < due) {
        pipe.writer_bell->expires_at(due);
        co_await pipe.writer_bell->async_wait(TOKEN);
        continue;  // the settings may have changed meanwhile
      }
      Chunk chunk = std::move(pipe.queue.front());
      pipe.queue.pop_front();
      std::size_t n = chunk.bytes.size();
      if (rate > 0) {
        // Write in pieces the throttle can space out.
        std::size_t piece = std::max<std::size_t>(1, std::min<std::size_t>(n, rate / 100));
        if (piece < n) {
          Chunk rest{std::vector<char>(chunk.bytes.begin() + static_cast<std::ptrdiff_t>(piece), chunk.bytes.end()),
                     chunk.due};
          chunk.bytes.resize(piece);
          pipe.queue.push_front(std::move(rest));
          n = piece;
        }
      }
      auto [ec, written] = co_await net::async_write(to, net::buffer(chunk.bytes), TOKEN);
      pipe.queued -= n;
      ring(*pipe.reader_bell);
      if (ec) break;
      if (rate > 0) {
        // Starting from the later of the two times means an idle spell earns no burst afterwards.
        allowed = std::max(allowed, Clock::now()) +
                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / double(rate)));
      }
    }
    if (pipe.reader_done && !link->closed) {
      // Half-close toward the peer, like a proxy that saw FIN.
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      Pipe& other = link->pipes[1 - static_cast<int>(d)];
      // The other direction may still carry data after a half-close, so the link closes here only
      // if that side has also ended and its queue is empty.
      if (other.reader_done && other.queue.empty()) link->close();
    } else {
      link->close();
    }
  }

  void wake_all() {
    for (auto& link : links) {
      for (Pipe& p : link->pipes) ring(*p.writer_bell);
    }
  }
};

FaultProxy::FaultProxy(std::uint16_t target_port) : impl_(std::make_shared<Impl>()) {
  impl_->target = target_port;
  // Port 0 lets the system pick a free port, which port() reports.
  tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Spawned before the thread starts, since run() returns at once when it has no work.
  net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FaultProxy::~FaultProxy() {
  impl_->on_thread([impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& link : impl->links) link->close();
    return 0;
  });
  // Stopping comes after the posted close, which could not run on a stopped context and would
  // leave the destructor waiting.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FaultProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

void FaultProxy::delay_replies(std::chrono::milliseconds delay) {
  impl_->on_thread([impl = impl_.get(), delay] {
    impl->delay = delay;
    impl->wake_all();
    return 0;
  });
}

void FaultProxy::throttle(std::uint64_t bytes_per_second) {
  impl_->on_thread([impl = impl_.get(), bytes_per_second] {
    impl->rate = bytes_per_second;
    impl->wake_all();
    return 0;
  });
}

void FaultProxy::stall(std::size_t index, Direction direction, bool stalled) {
  impl_->on_thread([impl = impl_.get(), index, direction, stalled] {
    // An unknown index is ignored. Clearing a stall wakes the writer, which then sends what was
    // queued and any pending half-close.
    if (index < impl->links.size()) {
      Impl::Pipe& pipe = impl->links[index]->pipes[static_cast<int>(direction)];
      pipe.stalled = stalled;
      Impl::ring(*pipe.writer_bell);
    }
    return 0;
  });
}

void FaultProxy::cut() {
  impl_->on_thread([impl = impl_.get()] {
    // Only existing links are closed; the acceptor keeps taking new clients.
    for (auto& link : impl->links) link->close();
    return 0;
  });
}

void FaultProxy::accept(bool on) {
  impl_->on_thread([impl = impl_.get(), on] {
    impl->accepting = on;
    return 0;
  });
}

std::size_t FaultProxy::connections() const {
  std::lock_guard lock(impl_->links_mutex);
  return impl_->links.size();
}

std::optional<std::size_t> FaultProxy::find(std::string_view marker) const {
  std::lock_guard lock(impl_->links_mutex);
  // Searches from the newest link back, so a client that reconnects with the same marker is found
  // at its latest connection.
  for (std::size_t i = impl_->links.size(); i-- > 0;) {
    const auto& link = impl_->links[i];
    if (link->first_bytes.find(marker) != std::string::npos) return i;
  }
  return std::nullopt;
}

}  // namespace pendra::test
