#include "tests/e2e/external.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e/harness.h"

namespace pendra::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pendra-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> find_program(const std::string& program) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/usr/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

//------------------------------------------------------------------------------

ExternalProcess::ExternalProcess(std::vector<std::string> argv, std::filesystem::path output, int stop_signal)
    : argv_(std::move(argv)), output_(std::move(output)), stop_signal_(stop_signal) {
  if (argv_.empty()) throw std::invalid_argument("no program");
  int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + output_.string());
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(fd);
    throw std::runtime_error("fork");
  }
  if (pid_ == 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fd);
}

ExternalProcess::~ExternalProcess() { stop(); }

bool ExternalProcess::running() {
  if (exit_status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> ExternalProcess::stop(std::optional<int> signal, std::chrono::milliseconds grace) {
  if (!running()) return exit_status_;
  ::kill(pid_, signal.value_or(stop_signal_));
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

//------------------------------------------------------------------------------

namespace {

// One request to a Redis server in its inline form, answered within a
// bound; the first line of the answer ("+PONG"), or nullopt.
std::optional<std::string> redis_ask(std::uint16_t port, const std::string& commands, std::size_t answer_bytes) {
  try {
    RawClient client(port);
    client.send(commands);
    return client.read_bytes(answer_bytes, std::chrono::seconds(2));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

RedisProcess::RedisProcess(Options options, std::uint16_t port) : options_(std::move(options)), port_(port) {}

std::unique_ptr<RedisProcess> RedisProcess::start(Options options) {
  if (!find_program("redis-server")) throw std::runtime_error("redis-server is not installed (scripts/deps installs it)");
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = options.port ? *options.port : pick_free_port();
    std::unique_ptr<RedisProcess> redis(new RedisProcess(options, port));
    if (redis->launch()) return redis;
    if (options.port) break;
  }
  throw std::runtime_error("could not start redis-server");
}

std::string RedisProcess::url() const {
  std::string auth = options_.password.empty() ? "" : ":" + options_.password + "@";
  return "redis://" + auth + "127.0.0.1:" + std::to_string(port_);
}

bool RedisProcess::launch() {
  std::vector<std::string> argv{"redis-server", "--port",       std::to_string(port_), "--bind", "127.0.0.1",
                                "--save",       "",             "--appendonly",         "no",     "--dir",
                                dir_.path().string()};
  if (!options_.password.empty()) {
    argv.push_back("--requirepass");
    argv.push_back(options_.password);
  }
  process_ = std::make_unique<ExternalProcess>(argv, dir_.path() / "redis.log", SIGTERM);
  // The inline PING answers "+PONG"; with a password, AUTH comes first
  // and answers "+OK".
  std::string ask = options_.password.empty() ? "PING\r\n" : "AUTH " + options_.password + "\r\nPING\r\n";
  std::string expected = options_.password.empty() ? "+PONG\r\n" : "+OK\r\n+PONG\r\n";
  auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (std::chrono::steady_clock::now() < deadline && process_->running()) {
    if (redis_ask(port_, ask, expected.size()) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  process_->stop(SIGKILL);
  return false;
}

void RedisProcess::stop() {
  if (process_) process_->stop();
}

bool RedisProcess::restart() {
  stop();
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (launch()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace pendra::test
