/*
 * Runs the server as a child process with its output on pipes, and gives tests blocking clients
 * with time limits. ServerProcess has one reader thread per pipe; both append under one mutex and
 * signal one condition variable, on which the waits for text and log lines sleep. RawClient and
 * WsClient start an asynchronous operation and run their own io_context until it ends or time runs
 * out. Deployment joins servers with an optional Redis, and DeploymentTest checks the connection
 * numbers found in their logs.
 */
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pendra::test {

// An empty PENDRA_SERVER counts as unset; the fallback is a path fixed when this program is built.
const char* server_binary() {
  const char* from_env = std::getenv("PENDRA_SERVER");
  return from_env != nullptr && *from_env != '\0' ? from_env : PENDRA_SERVER_BINARY;
}

// Worked out on the first call and kept, so later changes to the environment have no effect.
const std::string& server_sanitizer() {
  static const std::string sanitizer = [] {
    const char* binary = std::getenv("PENDRA_SERVER");
    // Must stay the same test as in server_binary(), or the sanitizer reported could belong to a
    // different binary than the one started.
    if (binary != nullptr && *binary != '\0') {
      const char* named = std::getenv("PENDRA_SERVER_SANITIZE");
      return std::string(named != nullptr ? named : "");
    }
#if defined(__SANITIZE_ADDRESS__)
    return std::string("address,undefined");
#elif defined(__SANITIZE_THREAD__)
    return std::string("thread");
#else
    return std::string();
#endif
  }();
  return sanitizer;
}

std::uint16_t pick_free_port() {
  net::io_context ioc;
  // Port 0 lets the system choose. The acceptor closes on return, so another process can take the
  // port before the server does; ServerProcess::start() retries for that reason.
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::any(), 0));
  return acceptor.local_endpoint().port();
}

// '[' is at index 0, the 19 characters of date and time at 1 to 19, ']' at 20 and the space at 21,
// so the text starts at 22. The digits themselves aren't checked.
std::optional<std::string> strip_stamp(const std::string& line) {
  // "[YYYY-MM-DD HH:MM:SS] "
  if (line.size() < 22 || line[0] != '[' || line[20] != ']' || line[21] != ' ') return std::nullopt;
  return line.substr(22);
}

ServerProcess::ServerProcess(Options options) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of every program started later. A second server that
  // inherited a write end would hold back end of file after the first one exits. The dup2 copies
  // in the child don't carry the flag, so its stdout and stderr survive execv.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Recognises only "--port" followed by a separate value. With "-p", "--port=N" or a port from
  // the environment, port() stays 0.
  for (std::size_t i = 0; i + 1 < options.args.size(); ++i) {
    if (options.args[i] == "--port") port_ = static_cast<std::uint16_t>(std::atoi(options.args[i + 1].c_str()));
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::unsetenv("PENDRA_REDIS");
    // Applied after PENDRA_REDIS is removed, so an entry here can set it again. PENDRA_PORT is
    // settled afterwards, so it has to be given through pendra_port_env; an entry for it in `env`
    // is overwritten or removed.
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (options.pendra_port_env) {
      ::setenv("PENDRA_PORT", options.pendra_port_env->c_str(), 1);
    } else {
      ::unsetenv("PENDRA_PORT");
    }
    // Sets the soft and the hard limit alike, so an unprivileged server can't raise its own limit
    // again.
    if (options.max_open_files) {
      rlimit lim{*options.max_open_files, *options.max_open_files};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    // Holds pointers into `program` and options.args, so neither may change before execv, which
    // also needs the closing null pointer. If execv returns, it has failed, and _exit ends the
    // child without running the test program's exit handlers.
    std::vector<char*> argv;
    std::string program = server_binary();
    argv.push_back(program.data());
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent has closed its write ends by now. If it kept them, read() would never report end of
  // file and joining these threads would hang.
  out_thread_ = std::thread([this, fd = out_pipe[0]] { reader(fd, &out_); });
  err_thread_ = std::thread([this, fd = err_pipe[0]] { reader(fd, &err_); });
  // The result is dropped: a server that printed nothing still yields an object, and callers such
  // as start() look at the output themselves.
  if (options.wait_for_banner) wait_for_stdout("\n");
}

ServerProcess::~ServerProcess() {
  // A recorded status means the child has been reaped and its PID may belong to another process,
  // so it must not be signalled.
  if (!exit_status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The kill has closed the child's ends of the pipes, which lets both readers reach end of file.
  // The joins must precede the scan below, which reads err_ without the lock.
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  // In sanitizer builds the server reports on its standard error; any report
  // fails the test that ran it, even when the behaviour looked right.
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                             "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer"}) {
    std::size_t at = err_.find(marker);
    if (at != std::string::npos) {
      // Records a failure without throwing, as a destructor must not. One report is enough, cut to
      // 4000 characters.
      ADD_FAILURE() << "pendra-server reported: " << err_.substr(at, 4000);
      break;
    }
  }
}

std::unique_ptr<ServerProcess> ServerProcess::start(std::vector<std::pair<std::string, std::string>> env) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    Options options;
    // Each attempt picks a new port, because the previous one may have been taken between the pick
    // and the server's bind.
    options.args = {"--port", std::to_string(pick_free_port())};
    options.env = env;
    auto server = std::make_unique<ServerProcess>(options);
    // Only the banner counts as success. Otherwise `server` goes out of scope, which kills and
    // reaps the process before the next attempt.
    if (server->stdout_text().find("已启动") != std::string::npos) return server;
  }
  throw std::runtime_error("could not start pendra-server");
}

void ServerProcess::reader(int fd, std::string* sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt read() without any data being lost, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Locked only after read() returns, so a silent server never blocks those who want the text. A
    // chunk can end in the middle of a line, which complete_lines() allows for.
    std::lock_guard<std::mutex> lock(mutex_);
    sink->append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  // Wakes the waiters once more at the end of the stream, so that they check their condition
  // against the final text.
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

std::string ServerProcess::stdout_text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string ServerProcess::stderr_text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

namespace {
// Leaves out an unfinished last line: "a\nb" yields just "a", and "b" appears once its newline has
// arrived. Empty lines are kept.
std::vector<std::string> complete_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}
}  // namespace

std::vector<std::string> ServerProcess::stderr_lines() { return complete_lines(stderr_text()); }

std::vector<std::string> ServerProcess::log_lines() {
  std::vector<std::string> out;
  for (const auto& line : stderr_lines()) {
    // Lines without a stamp, such as the port warnings, are dropped here and remain visible in
    // stderr_lines().
    if (auto body = strip_stamp(line)) out.push_back(*body);
  }
  return out;
}

bool ServerProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before the first sleep, so text that has already arrived returns at
  // once.
  return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
}

bool ServerProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
}

bool ServerProcess::wait_for_log_count(const std::function<bool(const std::string&)>& pred, std::size_t count,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Scans the whole text again after each wake-up, with mutex_ held. `pred` must therefore not
  // call methods of this object that take the lock, such as log_lines(), or it would deadlock.
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t found = 0;
    for (const auto& line : complete_lines(err_)) {
      auto body = strip_stamp(line);
      if (body && pred(*body)) ++found;
    }
    return found >= count;
  });
}

bool ServerProcess::wait_for_log(const std::string& line, std::chrono::milliseconds timeout) {
  return wait_for_log_count([&](const std::string& l) { return l == line; }, 1, timeout);
}

std::optional<std::string> ServerProcess::wait_for_log_prefix(const std::string& prefix,
                                                              std::chrono::milliseconds timeout) {
  auto pred = [&](const std::string& l) { return l.rfind(prefix, 0) == 0; };
  if (!wait_for_log_count(pred, 1, timeout)) return std::nullopt;
  // The lock was released after the wait, but err_ only grows, so the matching line is still
  // there. The earliest match is returned.
  for (const auto& l : log_lines()) {
    if (pred(l)) return l;
  }
  return std::nullopt;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG keeps the call from blocking, so the loop can keep to its deadline by polling every
    // 10 ms.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Follows the shell's convention: a server killed by SIGKILL, signal 9, gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Once the readers have finished, everything the server wrote is in out_ and err_, so
      // callers may compare whole texts after this returns.
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return exit_status_;
    }
    std::this_thread::sleep_for(10ms);
  }
  // On a timeout the process is left running; the destructor still ends it.
  return std::nullopt;
}

std::optional<int> ServerProcess::kill_and_wait(int signal) {
  // running() also reaps a child that has already exited, so the signal can't go to a PID that is
  // no longer ours.
  if (running()) ::kill(pid_, signal);
  return wait_exit();
}

bool ServerProcess::running() {
  if (exit_status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // Stores the status because this call has used up the child's only waitpid result. The reader
    // threads aren't joined here, so the last output may still be on its way when this returns
    // false.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

//------------------------------------------------------------------------------

RawClient::RawClient(std::uint16_t port) : socket_(ioc_) {
  socket_.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
}

// Loops until all bytes are handed to the system, and throws if the connection fails first.
void RawClient::send(std::string_view bytes) { net::write(socket_, net::buffer(bytes.data(), bytes.size())); }

std::uint16_t RawClient::local_port() const { return socket_.local_endpoint().port(); }

bool RawClient::run_until_done(const bool& done, std::chrono::steady_clock::time_point deadline) {
  // The previous run ended for lack of work and left the context stopped; without restart() the
  // next run would return at once.
  ioc_.restart();
  ioc_.run_until(deadline);
  if (done) return true;
  // The pending handler refers to local variables of the caller. Cancelling it and running it to
  // its end here keeps it from writing to them after the caller has returned.
  socket_.cancel();
  ioc_.restart();
  ioc_.run();
  return false;
}

http::response<http::string_body> RawClient::read_response(bool head, std::chrono::milliseconds timeout) {
  http::response_parser<http::string_body> parser;
  parser.skip(head);
  // 64 << 20 is 67,108,864 bytes; a longer body makes the read fail.
  parser.body_limit(64 << 20);
  error_code result = net::error::timed_out;
  bool done = false;
  // May read past the end of this response. The surplus stays in the member buffer_ for the next
  // call, which is what makes pipelined answers work.
  http::async_read(socket_, buffer_, parser, [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!run_until_done(done, std::chrono::steady_clock::now() + timeout)) {
    throw std::runtime_error("timed out reading an HTTP response");
  }
  if (result) throw std::runtime_error("reading an HTTP response: " + result.message());
  return parser.release();
}

bool RawClient::closed_by_server(std::chrono::milliseconds timeout) {
  // Fixed once for all reads, so a server that keeps sending can't extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    error_code result;
    bool done = false;
    socket_.async_read_some(net::buffer(buf), [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!run_until_done(done, deadline)) return false;
    if (result) return true;  // end of stream or reset
  }
}

std::string RawClient::read_bytes(std::size_t count, std::chrono::milliseconds timeout) {
  std::string out(count, '\0');
  std::size_t got = 0;
  bool done = false;
  // Reads from the socket directly and doesn't see bytes that read_response() left in buffer_, so
  // call it before any read_response().
  net::async_read(socket_, net::buffer(out), [&](error_code, std::size_t n) {
    got = n;
    done = true;
  });
  // The result isn't needed: a cancelled or failed read still reports how many bytes came, and the
  // string is cut to that count. Callers notice a short read by its length.
  run_until_done(done, std::chrono::steady_clock::now() + timeout);
  out.resize(got);
  return out;
}

http::response<http::string_body> http_request(std::uint16_t port, const std::string& raw_request, bool head) {
  RawClient client(port);
  client.send(raw_request);
  return client.read_response(head);
}

//------------------------------------------------------------------------------

WsClient::WsClient(std::uint16_t port, const std::string& target) : ws_(ioc_) {
  beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  // Saved now because the socket can no longer be asked once drop() has closed it.
  local_port_ = beast::get_lowest_layer(ws_).local_endpoint().port();
  // Zero switches off the limit on the size of incoming messages.
  ws_.read_message_max(0);
  run([&](auto done) { ws_.async_handshake("127.0.0.1", target, done); }, WAIT, "handshake");
}

WsClient::~WsClient() {
  error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
}

// `start` must begin exactly one operation with the handler it is given. The handler ignores
// arguments after the error code, so it fits a handshake, which passes none, as well as a read,
// which adds a byte count.
template <class Start>
void WsClient::run(Start&& start, std::chrono::milliseconds timeout, const char* what) {
  error_code result;
  bool done = false;
  start([&](error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc_.restart();
  ioc_.run_for(timeout);
  if (!done) {
    error_code ignored;
    // As in RawClient, the cancelled handler has to run before `result` and `done` go out of
    // scope, so the exception is thrown only after that.
    beast::get_lowest_layer(ws_).cancel(ignored);
    ioc_.restart();
    ioc_.run();
    throw std::runtime_error(std::string("WebSocket ") + what + " timed out");
  }
  if (result) throw std::runtime_error(std::string("WebSocket ") + what + ": " + result.message());
}

void WsClient::send_text(std::string_view text) {
  // The message type stays set on the stream, so both send functions choose theirs before each
  // write.
  ws_.text(true);
  run([&](auto done) { ws_.async_write(net::buffer(text.data(), text.size()), done); }, WAIT, "write");
}

void WsClient::send_binary(std::string_view bytes) {
  ws_.binary(true);
  run([&](auto done) { ws_.async_write(net::buffer(bytes.data(), bytes.size()), done); }, WAIT, "write");
}

WsClient::Message WsClient::read(std::chrono::milliseconds timeout) {
  buffer_.clear();
  run([&](auto done) { ws_.async_read(buffer_, done); }, timeout, "read");
  // Copies the data out before the buffer is emptied. Shrinking it afterwards gives back the
  // memory that a large message took.
  Message m{ws_.got_binary(), beast::buffers_to_string(buffer_.data())};
  buffer_.clear();
  buffer_.shrink_to_fit();
  return m;
}

std::string WsClient::read_text(std::chrono::milliseconds timeout) {
  Message m = read(timeout);
  if (m.binary) throw std::runtime_error("expected a text message, got binary of " + std::to_string(m.data.size()));
  return m.data;
}

std::string WsClient::read_binary(std::chrono::milliseconds timeout) {
  Message m = read(timeout);
  if (!m.binary) throw std::runtime_error("expected a binary message, got text: " + m.data);
  return m.data;
}

// Relies on the server answering in order: what was queued for this client before the pong arrives
// before it. The pong itself isn't returned, and a read that times out throws.
std::vector<WsClient::Message> WsClient::drain_until_pong() {
  send_text(R"({"action":"ping"})");
  std::vector<Message> before;
  for (;;) {
    Message m = read();
    if (!m.binary && m.data == R"({"action":"pong"})") return before;
    before.push_back(std::move(m));
  }
}

void WsClient::close() {
  // An exception is the usual way out, because reading fails once the stream has closed. Other
  // errors end here too, so close() never tells the caller about a failure.
  try {
    run([&](auto done) { ws_.async_close(websocket::close_code::normal, done); }, WAIT, "close");
    // Read until the server's close answer or the end of the stream.
    for (int i = 0; i < 1000; ++i) read();
  } catch (const std::exception&) {
  }
}

void WsClient::drop() {
  error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
}

//------------------------------------------------------------------------------

std::string join_json(const std::string& room) { return R"({"action":"join","room":")" + room + R"("})"; }

std::string announce_json(const std::string& hex64) { return R"({"action":"announce","pub":")" + hex64 + R"("})"; }

std::string hex_identity(std::uint8_t first_byte, std::uint8_t fill) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string bytes = identity_bytes(first_byte, fill);
  std::string out;
  // Must be unsigned: where char is signed, a byte such as 0xab would be negative and c >> 4 would
  // index before the table. With a first byte of 0xab and the default fill, the result is "ab"
  // followed by 31 times "11", 64 digits in all.
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

std::string identity_bytes(std::uint8_t first_byte, std::uint8_t fill) {
  std::string out(32, static_cast<char>(fill));
  out[0] = static_cast<char>(first_byte);
  return out;
}

// Callers can compare this text directly, so the order of the keys and the absence of spaces
// matter.
std::string joined_json(int members, bool first) {
  return R"({"action":"joined","members":)" + std::to_string(members) + R"(,"role":")" +
         (first ? "first" : "member") + R"("})";
}

std::string peer_joined_json(int members) {
  return R"({"action":"peer_joined","members":)" + std::to_string(members) + "}";
}

//------------------------------------------------------------------------------

const char* topology_name(Topology topology) {
  switch (topology) {
    case Topology::Single: return "Single";
    case Topology::Cluster3: return "Cluster3";
  }
  return "?";
}

Deployment::Deployment(Topology topology) : topology_(topology) {
  std::size_t nodes = 1;
  std::vector<std::pair<std::string, std::string>> env;
  if (topology == Topology::Cluster3) {
    nodes = 3;
    // Has to run before the nodes start, since they receive its address through their environment.
    redis_ = RedisProcess::start();
    env.emplace_back("PENDRA_REDIS", redis_->url());
  }
  // If a node fails to start, the exception skips ~Deployment, but members are destroyed in
  // reverse order of declaration, so the nodes still go before Redis.
  for (std::size_t k = 0; k < nodes; ++k) nodes_.push_back(ServerProcess::start(env));
}

// The nodes go first, so that none of them sees its store vanish before it
// is stopped itself.
Deployment::~Deployment() {
  nodes_.clear();
  redis_.reset();
}

Deployment::Connected Deployment::connect_device(std::size_t device, const std::string& target) {
  return connect_to_node(node_of(device), target);
}

Deployment::Connected Deployment::connect_to_node(std::size_t k, const std::string& target) {
  Connected c;
  c.node = k;
  c.ws = std::make_unique<WsClient>(nodes_.at(k)->port(), target);
  // The client's own port identifies its line among those of other devices. The tail includes the
  // address and colon, so port 5000 doesn't match a line ending in 15000.
  std::string tail = " 连接建立 来源=127.0.0.1:" + std::to_string(c.ws->local_port());
  auto opening = [&](const std::string& l) {
    return l.size() > tail.size() && l[0] == '#' && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
  };
  ServerProcess& node = *nodes_[k];
  if (node.wait_for_log_count(opening, 1)) {
    auto lines = node.log_lines();
    // Searched from the newest line, because the system may give a later connection a port that an
    // earlier one used.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (opening(*it)) {
        // Skips the '#', and atoi stops at the space: "#12 连接建立" gives 12.
        c.number = std::atoi(it->c_str() + 1);
        break;
      }
    }
  }
  return c;
}

std::vector<std::string> Deployment::log_lines() {
  std::vector<std::string> all;
  for (auto& node : nodes_) {
    auto lines = node->log_lines();
    all.insert(all.end(), lines.begin(), lines.end());
  }
  return all;
}

std::string Deployment::describe_logs() {
  std::string out;
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    out += "--- node " + std::to_string(k) + " (port " + std::to_string(nodes_[k]->port()) + ") stderr:\n";
    out += nodes_[k]->stderr_text();
  }
  return out;
}

void DeploymentTest::SetUp() {
  deployment_ = std::make_unique<Deployment>(GetParam());
  opened_.assign(deployment_->node_count(), 0);
}

std::unique_ptr<WsClient> DeploymentTest::connect(std::size_t device) {
  Deployment::Connected c = deployment_->connect_device(device);
  // Counts only connections made through this method; one opened directly on the deployment would
  // shift the numbers and fail the check. With three nodes, devices 0, 1 and 3 connected in that
  // order expect #1 on node 0, #1 on node 1 and #2 on node 0.
  EXPECT_EQ(c.number, ++opened_[c.node]) << "device " << device << " on node " << c.node << " from port "
                                         << c.ws->local_port() << "\n"
                                         << deployment_->describe_logs();
  // Devices may connect in any order; skipped indices hold 0, and a reconnecting device replaces
  // its old number.
  if (numbers_.size() <= device) numbers_.resize(device + 1, 0);
  numbers_[device] = c.number;
  return std::move(c.ws);
}

void DeploymentTest::await_leave(std::size_t device) {
  if (single()) return;
  ServerProcess& node = deployment_->node(deployment_->node_of(device));
  // The space after the number keeps device #1 from matching the closing line of #12.
  EXPECT_TRUE(node.wait_for_log_prefix("#" + std::to_string(number_of(device)) + " 连接关闭 ").has_value())
      << "device " << device << " never closed\n"
      << deployment_->describe_logs();
  std::this_thread::sleep_for(500ms);
}

int DeploymentTest::number_of(std::size_t device) const { return device < numbers_.size() ? numbers_[device] : 0; }

}  // namespace pendra::test

namespace {
// A write to a socket the server has closed must fail, not kill the tests.
const bool sigpipe_ignored = [] {
  // Runs during static initialisation, before the tests. An ignored signal stays ignored across
  // fork and execv, so the servers started here begin with SIGPIPE ignored too.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace
