#pragma once
// Programs other than the relay that end-to-end tests run beside it: the
// shared store of a cluster (redis-server) and the stock proxies in front of
// several nodes (nginx, haproxy). Each runs as a child of the test with its
// output in a file of its own temporary directory, and is stopped by its PID
// only.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pendra::test {

// A directory made for one test and removed with everything in it when the
// object goes. World-readable, so that nginx's workers (which drop to
// nobody when the test runs as root) can reach the files in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `path`, replacing the file; throws on failure.
void write_file(const std::filesystem::path& path, const std::string& text);
// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// True when `program` is found on PATH or in /usr/sbin (where Debian puts
// nginx and haproxy, which a plain user's PATH may lack).
std::optional<std::string> find_program(const std::string& program);

// One child process with standard output and standard error appended to
// `output`. `stop_signal` is what stop() sends first: SIGTERM for programs
// that must take their own children down with them (an nginx master and its
// workers).
class ExternalProcess {
 public:
  ExternalProcess(std::vector<std::string> argv, std::filesystem::path output, int stop_signal = SIGTERM);
  ~ExternalProcess();  // stop()
  ExternalProcess(const ExternalProcess&) = delete;
  ExternalProcess& operator=(const ExternalProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends `signal` (the stop signal when nullopt) and waits for the exit;
  // SIGKILL after `grace`. Returns the exit status (128+signal for a
  // signal); nothing happens once the process has been reaped.
  std::optional<int> stop(std::optional<int> signal = std::nullopt, std::chrono::milliseconds grace = std::chrono::seconds(5));
  std::string output() const { return read_file(output_); }
  const std::vector<std::string>& argv() const { return argv_; }

 private:
  std::vector<std::string> argv_;
  std::filesystem::path output_;
  int stop_signal_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// A redis-server of the test's own: `--port P --bind 127.0.0.1 --save ''
// --appendonly no`, on a free loopback port, nothing kept on disk.
class RedisProcess {
 public:
  struct Options {
    std::optional<std::uint16_t> port;  // a free one when nullopt
    std::string password;               // requirepass, none when empty
  };

  // Starts the server and waits until it answers PING; retries on another
  // port when the chosen one was taken meanwhile. Throws when it cannot.
  static std::unique_ptr<RedisProcess> start(Options options);
  static std::unique_ptr<RedisProcess> start() { return start(Options{}); }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // "redis://127.0.0.1:P", with ":PASSWORD@" when there is one.
  std::string url() const;
  bool running() { return process_ && process_->running(); }

  // Stops the server (SIGTERM, then SIGKILL); every key is gone with it.
  void stop();
  // Starts it again, empty, on the same port; true once it answers PING.
  bool restart();

  std::string output() const { return process_ ? process_->output() : std::string(); }

 private:
  RedisProcess(Options options, std::uint16_t port);
  bool launch();

  Options options_;
  std::uint16_t port_;
  TempDir dir_;
  std::unique_ptr<ExternalProcess> process_;
};

}  // namespace pendra::test
