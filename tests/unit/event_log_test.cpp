#include "base/event_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using pendra::format_log_line;
using pendra::format_timestamp;

const std::regex kStampPattern(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");

TEST(FormatLogLine, Layout) {
  struct Case {
    std::uint64_t id;
    std::string message;
    std::string expected;
  };
  const std::string stamp = "2024-05-01 09:03:07";
  const std::vector<Case> cases = {
      {12, "连接建立 来源=127.0.0.1:50000", "[2024-05-01 09:03:07] #12 连接建立 来源=127.0.0.1:50000\n"},
      {1, "x", "[2024-05-01 09:03:07] #1 x\n"},
      {0, "x", "[2024-05-01 09:03:07] #0 x\n"},
      {10, "x", "[2024-05-01 09:03:07] #10 x\n"},
      {4294967296, "x", "[2024-05-01 09:03:07] #4294967296 x\n"},
      {18446744073709551615u, "x", "[2024-05-01 09:03:07] #18446744073709551615 x\n"},
      // An empty message keeps the separating space.
      {3, "", "[2024-05-01 09:03:07] #3 \n"},
      // A line break inside the message is written as it is.
      {3, "第一行\n第二行", "[2024-05-01 09:03:07] #3 第一行\n第二行\n"},
      {3, "crlf\r\n", "[2024-05-01 09:03:07] #3 crlf\r\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_log_line(stamp, c.id, c.message), c.expected);
  }
}

// Sets TZ for one test and puts the previous value back afterwards.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimeZoneTest, UtcValuesAreZeroPadded) {
  use_zone("UTC");
  const std::vector<std::pair<std::time_t, std::string>> cases = {
      {0, "1970-01-01 00:00:00"},
      {946782245, "2000-01-02 03:04:05"},
      {1714554187, "2024-05-01 09:03:07"},
      {1735689599, "2024-12-31 23:59:59"},
      {1735689600, "2025-01-01 00:00:00"},
  };
  for (const auto& [when, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(format_timestamp(when), expected);
  }
}

TEST_F(TimeZoneTest, FollowsDaylightSavingChanges) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) {
    GTEST_SKIP() << "no time zone data for Europe/Berlin";
  }
  use_zone("Europe/Berlin");
  const std::vector<std::pair<std::time_t, std::string>> cases = {
      {1714554187, "2024-05-01 11:03:07"},  // summer time, UTC+2
      {1704067200, "2024-01-01 01:00:00"},  // winter time, UTC+1
      // Spring forward: 02:00 to 03:00 is skipped.
      {1711846799, "2024-03-31 01:59:59"},
      {1711846800, "2024-03-31 03:00:00"},
      // Fall back: 02:00 to 03:00 happens twice.
      {1729990799, "2024-10-27 02:59:59"},
      {1729990800, "2024-10-27 02:00:00"},
  };
  for (const auto& [when, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(format_timestamp(when), expected);
  }
}

TEST(FormatTimestamp, CurrentTimeHasTheFixedPattern) {
  std::string stamp = format_timestamp(std::time(nullptr));
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_TRUE(std::regex_match(stamp, kStampPattern)) << stamp;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated piece
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(LogEvent, WritesOneStampedLineToStandardError) {
  ::testing::internal::CaptureStderr();
  pendra::log_event(42, "加入房间 房间=12**");
  pendra::write_stderr_line("端口参数无效：abc，已使用默认端口 9527");
  std::string out = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> lines = split_lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  ASSERT_EQ(out.back(), '\n');
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(\[(.{19})\] #42 加入房间 房间=12\*\*)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(m[1].str(), kStampPattern)) << m[1];
  // Start-up lines carry no stamp.
  EXPECT_EQ(lines[1], "端口参数无效：abc，已使用默认端口 9527");
}

TEST(LogEvent, ConcurrentLinesNeverMix) {
  constexpr int kThreads = 4;
  static constexpr int kLines = 300;
  // A long message makes a torn write more likely to show.
  const std::string filler(200, 'x');
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &filler] {
        // Half the threads log in batches of a few lines, as a connection
        // handling a read of several frames does.
        for (int i = 0; i < kLines;) {
          std::optional<pendra::LogBatch> batch;
          if (t % 2 == 1) batch.emplace(static_cast<std::uint64_t>(t + 1));
          for (int end = std::min(kLines, i + 7); i < end; ++i) {
            pendra::log_event(static_cast<std::uint64_t>(t + 1), "行 " + std::to_string(i) + " " + filler);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::string out = ::testing::internal::GetCapturedStderr();

  const std::regex line_pattern(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] #(\d+) 行 (\d+) x{200})");
  std::map<std::uint64_t, int> next_index;  // per connection, lines keep their order
  int total = 0;
  for (const std::string& line : split_lines(out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_pattern)) << line.substr(0, 80);
    std::uint64_t id = std::stoull(m[1].str());
    int index = std::stoi(m[2].str());
    EXPECT_EQ(index, next_index[id]) << "connection " << id;
    next_index[id] = index + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// For the length of one test, standard error is an unnamed temporary file,
// so that a test can see what has been written so far at any moment.
class StderrInFile : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    std::fflush(stderr);
    saved_stderr_ = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_stderr_, 0);
    ASSERT_EQ(::dup2(::fileno(file_), STDERR_FILENO), STDERR_FILENO);
  }
  void TearDown() override {
    if (saved_stderr_ >= 0) {
      ::dup2(saved_stderr_, STDERR_FILENO);
      ::close(saved_stderr_);
    }
    if (file_ != nullptr) std::fclose(file_);
  }

  // Everything written to standard error so far.
  std::string written() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

  // The messages of the stamped lines written so far, as "#id message";
  // fails on a line that is not whole.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::string text = written();
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a line cut short";
    for (const std::string& line : split_lines(text)) {
      if (line.size() > 22 && line[0] == '[' && line.compare(20, 2, "] ") == 0) {
        EXPECT_TRUE(std::regex_match(line.substr(1, 19), kStampPattern)) << line;
        out.push_back(line.substr(22));
      } else {
        out.push_back(line);  // unstamped
      }
    }
    return out;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_stderr_ = -1;
};

using Lines = std::vector<std::string>;

TEST_F(StderrInFile, ABatchHoldsItsConnectionsLinesUntilItEnds) {
  {
    pendra::LogBatch batch(5);
    pendra::log_event(5, "加入房间 房间=12**");
    pendra::log_event(5, "广播数据帧");
    EXPECT_EQ(written(), "");
    {
      // Nested, same connection: holds nothing of its own, but writes out
      // everything held when it ends.
      pendra::LogBatch same(5);
      pendra::log_event(5, "");
      EXPECT_EQ(written(), "");
    }
    EXPECT_EQ(messages(), (Lines{"#5 加入房间 房间=12**", "#5 广播数据帧", "#5 "}));
    pendra::log_event(5, "连接关闭");
    EXPECT_EQ(messages().size(), 3u);
  }
  EXPECT_EQ(messages(), (Lines{"#5 加入房间 房间=12**", "#5 广播数据帧", "#5 ", "#5 连接关闭"}));
  // With no batch open, a line goes out at once.
  pendra::log_event(5, "之后");
  EXPECT_EQ(messages().back(), "#5 之后");
}

TEST_F(StderrInFile, AnyOtherLineWritesOutWhatIsHeldFirst) {
  // Whatever comes from elsewhere on the thread while connection 5 holds
  // lines: the held lines, then that line, both out at once.
  struct Case {
    const char* name;
    void (*intrude)();
    Lines expected;
  };
  const Case cases[] = {
      {"another connection", [] { pendra::log_event(6, "b"); }, {"#5 a", "#6 b"}},
      {"an unstamped line", [] { pendra::write_stderr_line("错误"); }, {"#5 a", "错误"}},
      {"connection 0", [] { pendra::log_event(0, "集群"); }, {"#5 a", "#0 集群"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(STDERR_FILENO, 0), 0);
    ASSERT_EQ(::lseek(STDERR_FILENO, 0, SEEK_SET), 0);
    {
      pendra::LogBatch batch(5);
      pendra::log_event(5, "a");
      c.intrude();
      EXPECT_EQ(messages(), c.expected);
      pendra::log_event(5, "c");
      EXPECT_EQ(messages(), c.expected);
    }
    Lines all = c.expected;
    all.push_back("#5 c");
    EXPECT_EQ(messages(), all);
  }
}

TEST_F(StderrInFile, ABatchOfAnotherConnectionInsideOneWritesOutTheOuterLinesFirst) {
  // As when a handler of connection 6 runs inline inside one of connection
  // 5: each batch's lines are out when it ends.
  {
    pendra::LogBatch outer(5);
    pendra::log_event(5, "a");
    {
      pendra::LogBatch inner(6);
      EXPECT_EQ(messages(), (Lines{"#5 a"}));
      pendra::log_event(6, "b");
      EXPECT_EQ(messages(), (Lines{"#5 a"}));
    }
    EXPECT_EQ(messages(), (Lines{"#5 a", "#6 b"}));
    pendra::log_event(5, "c");
    EXPECT_EQ(messages(), (Lines{"#5 a", "#6 b"}));
  }
  EXPECT_EQ(messages(), (Lines{"#5 a", "#6 b", "#5 c"}));
}

TEST_F(StderrInFile, AGreatBatchIsWrittenInWholeLinesBeforeItEnds) {
  // More than the bound of held bytes: some of it goes out early, every
  // line whole and in order.
  const std::string filler(300, 'x');
  Lines expected;
  {
    pendra::LogBatch batch(9);
    for (int i = 0; i < 400; ++i) {
      pendra::log_event(9, std::to_string(i) + filler);
      expected.push_back("#9 " + std::to_string(i) + filler);
    }
    EXPECT_FALSE(written().empty());
  }
  EXPECT_EQ(messages(), expected);
}

// For the length of one test, standard error is the write end of a pipe of
// one page with O_NONBLOCK set, as when whoever holds the other end of a
// shared file description has made it non-blocking; a reader thread drains
// the pipe slowly, so that it is full most of the time. Standard error and
// the SIGPIPE disposition are put back at the end.
class NonBlockingStderr : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = fds[0];
    ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    std::fflush(stderr);
    saved_stderr_ = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_stderr_, 0);
    ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
    ::close(fds[1]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_sigpipe_);
  }

  void TearDown() override {
    restore_stderr();
    if (reader_.joinable()) reader_.join();
    if (read_end_ >= 0) ::close(read_end_);
    ::sigaction(SIGPIPE, &saved_sigpipe_, nullptr);
  }

  // Reads the pipe in pieces of `piece` bytes with `pause` between reads,
  // until every write end is closed.
  void start_slow_reader(std::size_t piece, std::chrono::microseconds pause) {
    reader_ = std::thread([this, piece, pause] {
      std::vector<char> buf(piece);
      for (;;) {
        std::this_thread::sleep_for(pause);
        ssize_t n = ::read(read_end_, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received_.append(buf.data(), static_cast<std::size_t>(n));
      }
    });
  }

  // Puts the real standard error back, which closes the test's write end;
  // returns everything the reader got.
  std::string finish() {
    restore_stderr();
    if (reader_.joinable()) reader_.join();
    return received_;
  }

  void close_read_end() {
    ::close(read_end_);
    read_end_ = -1;
  }

 private:
  void restore_stderr() {
    if (saved_stderr_ < 0) return;
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    saved_stderr_ = -1;
  }

  int read_end_ = -1;
  int saved_stderr_ = -1;
  struct sigaction saved_sigpipe_ {};
  std::thread reader_;
  std::string received_;
};

TEST_F(NonBlockingStderr, EveryLineComesOutWhole) {
  // Lines shorter and longer than the pipe: a short line finds the pipe full
  // (EAGAIN before any byte), a long one is written in part and then finds
  // it full.
  constexpr int kLines = 120;
  auto body = [](int i) {
    std::size_t length = 40 + static_cast<std::size_t>(i) * 97 % 9000;
    return "行 " + std::to_string(i) + " " + std::string(length, static_cast<char>('a' + i % 26));
  };
  start_slow_reader(700, std::chrono::microseconds(300));
  for (int i = 0; i < kLines; ++i) {
    if (i % 3 == 2) {
      pendra::write_stderr_line(body(i));
    } else {
      pendra::log_event(7, body(i));
    }
  }
  std::string out = finish();

  std::vector<std::string> lines = split_lines(out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines)) << out.size() << " bytes";
  ASSERT_EQ(out.back(), '\n');
  // "[stamp] #7 " is checked on its own: a regular expression over the
  // whole line of up to 9 KB recurses deeper than a thread's stack allows
  // under AddressSanitizer.
  constexpr std::size_t kPrefix = 1 + 19 + 2 + 3;  // "[" stamp "] " "#7 "
  for (int i = 0; i < kLines; ++i) {
    std::string text = lines[static_cast<std::size_t>(i)];
    if (i % 3 != 2) {
      ASSERT_GT(text.size(), kPrefix) << "line " << i;
      EXPECT_EQ(text[0], '[') << "line " << i;
      EXPECT_TRUE(std::regex_match(text.substr(1, 19), kStampPattern)) << "line " << i << ": " << text.substr(0, 60);
      ASSERT_EQ(text.substr(20, 5), "] #7 ") << "line " << i << ": " << text.substr(0, 60);
      text = text.substr(kPrefix);
    }
    ASSERT_EQ(text, body(i)) << "line " << i;
  }
}

TEST_F(NonBlockingStderr, AWaitingLineIsDroppedWhenTheReaderGoes) {
  // The pipe is full and nobody reads: the line waits. Once the read end is
  // closed the write fails with EPIPE, and the line is dropped instead of
  // waiting for ever.
  while (::write(STDERR_FILENO, "x", 1) == 1) {
  }
  ASSERT_EQ(errno, EAGAIN);
  std::thread closer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close_read_end();
  });
  pendra::log_event(1, "无人读取");
  closer.join();
  pendra::write_stderr_line("之后的行");
  finish();
}

}  // namespace
