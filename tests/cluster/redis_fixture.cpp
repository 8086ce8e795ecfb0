#include "tests/cluster/redis_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace pendra::test {
namespace {

std::uint16_t pick_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Waits for `pid` to exit, at most `timeout`. True when it did.
bool reap(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

RedisServer::RedisServer(std::vector<std::string> extra_args) : extra_args_(std::move(extra_args)) {
  for (std::size_t i = 0; i + 1 < extra_args_.size(); ++i) {
    if (extra_args_[i] == "--requirepass") password_ = extra_args_[i + 1];
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = pick_free_port();
    if (launch()) return;
  }
  throw std::runtime_error("redis-server did not start");
}

RedisServer::~RedisServer() { stop(); }

bool RedisServer::launch() {
  std::vector<std::string> args = {PENDRA_REDIS_SERVER, "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                   "--save", "", "--appendonly", "no", "--daemonize", "no", "--loglevel", "warning"};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  const bool up = eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return true;  // exited: the port was taken
        }
        ReplyPtr r = command({"PING"});
        return r && r->type == REDIS_REPLY_STATUS;
      },
      WAIT);
  if (pid_ < 0) return false;
  if (!up) {
    stop();
    return false;
  }
  return true;
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  if (!reap(pid_, WAIT)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, WAIT);
  }
  pid_ = -1;
}

void RedisServer::start() {
  if (pid_ > 0) return;
  // The port was ours a moment ago; Redis binds with SO_REUSEADDR.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (launch()) return;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("redis-server did not start again");
}

void RedisServer::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

ReplyPtr RedisServer::command(const std::vector<std::string>& argv, int db) {
  timeval timeout{2, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, timeout);
  if (c == nullptr) return nullptr;
  if (c->err) {
    redisFree(c);
    return nullptr;
  }
  redisSetTimeout(c, timeout);
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<const char*> ptrs;
    std::vector<std::size_t> lens;
    for (const std::string& a : args) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    return ReplyPtr(
        static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), ptrs.data(), lens.data())));
  };
  ReplyPtr reply;
  if (!password_.empty()) run({"AUTH", password_});
  if (db != 0) run({"SELECT", std::to_string(db)});
  reply = run(argv);
  redisFree(c);
  return reply;
}

std::size_t FakeEvents::audience(const std::string& room) const {
  return static_cast<std::size_t>(
      std::count_if(locals_.begin(), locals_.end(), [&](const auto& m) { return m.first == room; }));
}

std::vector<std::size_t> FakeEvents::audiences() {
  std::lock_guard lock(mutex_);
  return audiences_;
}

bool FakeEvents::holds(const std::string& room) const {
  return std::any_of(locals_.begin(), locals_.end(), [&](const auto& m) { return m.first == room; });
}

void FakeEvents::remote_peer_joined(const std::string& room, std::size_t members_after, const ClusterRecipients&) {
  std::lock_guard lock(mutex_);
  if (!holds(room)) return;
  notices_.push_back({true, room, members_after});
  audiences_.push_back(audience(room));
  cv_.notify_all();
}

void FakeEvents::remote_peer_left(const std::string& room, std::size_t count, const ClusterRecipients&) {
  std::lock_guard lock(mutex_);
  if (!holds(room)) return;
  notices_.push_back({false, room, count});
  audiences_.push_back(audience(room));
  cv_.notify_all();
}

void FakeEvents::peer_left_here(const std::string& room, std::uint64_t) { remote_peer_left(room, 1, {}); }

void FakeEvents::remote_frame(const std::string& room, std::shared_ptr<const std::string> frame,
                              const ClusterRecipients&) {
  std::lock_guard lock(mutex_);
  if (!holds(room)) return;
  frames_.emplace_back(room, *frame);
  cv_.notify_all();
}

void FakeEvents::remote_frame_dropped(const std::string& room, std::shared_ptr<const std::string>) {
  std::lock_guard lock(mutex_);
  dropped_.push_back(room);
  cv_.notify_all();
}

std::vector<std::string> FakeEvents::dropped_frame_rooms() {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::vector<std::pair<std::string, std::uint64_t>> FakeEvents::local_members() {
  std::lock_guard lock(mutex_);
  return locals_;
}

void FakeEvents::add_local(const std::string& room, std::uint64_t conn_id) {
  std::lock_guard lock(mutex_);
  locals_.emplace_back(room, conn_id);
}

void FakeEvents::remove_local(const std::string& room, std::uint64_t conn_id) {
  std::lock_guard lock(mutex_);
  std::erase(locals_, std::pair<std::string, std::uint64_t>(room, conn_id));
}

void FakeEvents::log(std::string_view line) {
  std::lock_guard lock(mutex_);
  log_.emplace_back(line);
  cv_.notify_all();
}

std::vector<FakeEvents::Notice> FakeEvents::notices() {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::vector<std::pair<std::string, std::string>> FakeEvents::frames() {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<std::string> FakeEvents::log_lines() {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t FakeEvents::log_count(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

bool FakeEvents::wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    lock.unlock();
    const bool done = pred();
    lock.lock();
    if (done) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_for(lock, 10ms);
  }
}

std::size_t FakeEvents::notice_count() {
  std::lock_guard lock(mutex_);
  return notices_.size();
}

std::size_t FakeEvents::frame_count() {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

}  // namespace pendra::test
