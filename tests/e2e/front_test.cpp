// The server front over real sockets: start-up and its console output, the
// HTTP routes, the upgrade checks and answer, and the HTTP stage's limits.

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace pendra::test {
namespace {

// Appends only the blank line that ends the head, so extra_headers must bring its own CRLF after
// each header.
std::string get(std::string_view path, std::string_view extra_headers = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra_headers) + "\r\n";
}

// Ends with a CRLF so that a test can append further headers. The accept value expected in
// UpgradeAnswerHasExactlyTheWebSocketHeaders belongs to this key, so the two must change together.
const std::string kUpgradeHeaders =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Binds and listens on the port for a moment; the acceptor's constructor throws when that fails.
// The port is released on return, so the answer can go stale before a server starts.
bool port_is_free(std::uint16_t port) {
  try {
    net::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::address_v4::any(), port));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(StartUp, BannerOnStdoutAfterListeningAndNothingElse) {
  auto server = ServerProcess::start();
  // Compares the whole output, newline included, so any further text on stdout fails the test.
  EXPECT_EQ(server->stdout_text(), "Pendra 中继服务已启动：0.0.0.0:" + std::to_string(server->port()) + "\n");
  // The banner is only written once the socket listens: a request succeeds.
  auto res = http_request(server->port(), get("/"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(server->stderr_text(), "");
}

TEST(StartUp, PortFromEnvironmentWhenCommandLineHasNone) {
  std::uint16_t port = pick_free_port();
  // "-x" names no port, so the value has to come from the environment, and the spaces around it
  // must be tolerated. The harness learns port() from "--port" alone, so the banner is compared
  // with the local `port` instead.
  ServerProcess server({.args = {"-x"}, .pendra_port_env = " " + std::to_string(port) + " "});
  EXPECT_EQ(server.stdout_text(), "Pendra 中继服务已启动：0.0.0.0:" + std::to_string(port) + "\n");
  EXPECT_EQ(server.stderr_text(), "");
}

TEST(StartUp, CommandLineWinsOverEnvironment) {
  std::uint16_t port = pick_free_port();
  // For port 40000 the argument reads "--port=+040000": the plus sign and the leading zero must
  // both be accepted. If the environment won, the banner would not show `port`.
  ServerProcess server({.args = {"--port=+0" + std::to_string(port)}, .pendra_port_env = "1"});
  EXPECT_EQ(server.stdout_text(), "Pendra 中继服务已启动：0.0.0.0:" + std::to_string(port) + "\n");
}

TEST(StartUp, InvalidPortWarnsWithCandidateAndUsesDefault) {
  // The default port is fixed and can't be swapped for a free one, so a machine that already uses
  // it skips the test instead of failing it.
  if (!port_is_free(9527)) GTEST_SKIP() << "port 9527 is in use on this machine";
  // The space inside " 96 00 " makes the value invalid, and the warning must quote it with its
  // spaces. The environment holds a usable 9600, yet 9527 is expected: a bad command line value
  // doesn't fall back to the environment.
  ServerProcess server({.args = {"--port", " 96 00 "}, .pendra_port_env = "9600"});
  // The banner the constructor waited for says nothing about stderr, which another thread
  // collects, so the warning needs its own wait.
  server.wait_for_stderr("\n");
  EXPECT_EQ(server.stderr_text(), "端口参数无效： 96 00 ，已使用默认端口 9527\n");
  EXPECT_EQ(server.stdout_text(), "Pendra 中继服务已启动：0.0.0.0:9527\n");
}

TEST(StartUp, DefaultPortWithoutArgumentsOrEnvironment) {
  if (!port_is_free(9527)) GTEST_SKIP() << "port 9527 is in use on this machine";
  // With empty options the harness removes PENDRA_PORT from the child's environment, so a value
  // set in the developer's shell can't change the result.
  ServerProcess server({});
  EXPECT_EQ(server.stdout_text(), "Pendra 中继服务已启动：0.0.0.0:9527\n");
  EXPECT_EQ(server.stderr_text(), "");
}

TEST(StartUp, SecondInstanceOnHeldPortFailsWithStatusOne) {
  auto first = ServerProcess::start();
  // No banner will come from this server, so waiting for one would only use up the whole timeout.
  ServerProcess second({.args = {"-p", std::to_string(first->port())}, .wait_for_banner = false});
  // wait_exit() joins the reader threads when it sees the exit, so both texts below are complete.
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.stdout_text(), "");
  auto lines = second.stderr_lines();
  ASSERT_EQ(lines.size(), 2u) << second.stderr_text();
  // rfind with position 0 tests for a prefix. The reason after the colon isn't pinned to a
  // wording; the next check only asks that there is one.
  EXPECT_EQ(lines[0].rfind("无法监听端口 " + std::to_string(first->port()) + "：", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("无法监听端口 " + std::to_string(first->port()) + "：").size());
  EXPECT_EQ(lines[1], "该端口可能已被占用，可换一个端口启动，例如：pendra-server --port 9600");
  // The first one is unaffected.
  EXPECT_EQ(http_request(first->port(), get("/")).result_int(), 200);
}

TEST(StartUp, RestartOnSamePortWhileOldConnectionsLinger) {
  std::uint16_t port;
  {
    auto server = ServerProcess::start();
    port = server->port();
    // Leave connections behind that the server side closed first, so they
    // linger in TIME_WAIT on the server's port.
    for (int i = 0; i < 3; ++i) {
      RawClient c(port);
      c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      // Waiting for the server's close is what puts TIME_WAIT on its side. If the client closed
      // first, that state would belong to the client's port and the restart would prove nothing.
      EXPECT_TRUE(c.closed_by_server());
    }
  }
  // The first server has been killed and reaped at the end of the block, so only lingering
  // connections still hold the port. On Linux, binding would fail here without SO_REUSEADDR.
  ServerProcess again({.args = {"--port", std::to_string(port)}});
  EXPECT_EQ(again.stdout_text(), "Pendra 中继服务已启动：0.0.0.0:" + std::to_string(port) + "\n");
}

// Starts a new server for each test, so connection numbers begin at #1 and the log holds that
// test's lines alone.
class Http : public ::testing::Test {
 protected:
  void SetUp() override { server = ServerProcess::start(); }
  http::response<http::string_body> request(const std::string& raw, bool head = false) {
    return http_request(server->port(), raw, head);
  }
  std::unique_ptr<ServerProcess> server;
};

TEST_F(Http, HealthAnswersGetAndHead) {
  // The second target shows that a query string doesn't take part in matching the path.
  for (std::string target : {"/", "/?x=1"}) {
    auto res = request(get(target));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "Pendra relay OK");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res.count(http::field::server), 0u);
  }
  // The answer announces 15 bytes, the length of "Pendra relay OK", but carries none. Passing true
  // tells the parser so; otherwise it would wait for the body.
  auto head = request("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(head[http::field::content_length], "15");
  EXPECT_EQ(head.body(), "");
}

TEST_F(Http, OtherPathsAndMethods) {
  struct Case {
    std::string method, target;
    int status;
  };
  // The path is judged before the method, so DELETE on "/nothing" gives 404 and not 405. Matching
  // is exact and case-sensitive, while "/ws?x" still counts as "/ws".
  for (const Case& c : std::vector<Case>{{"GET", "/ws/", 404},
                                         {"GET", "/WS", 404},
                                         {"GET", "/nothing", 404},
                                         {"DELETE", "/nothing", 404},
                                         {"POST", "/", 405},
                                         {"POST", "/ws", 405},
                                         {"OPTIONS", "/ws?x", 405},
                                         {"PUT", "/", 405}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = request(c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), "");
    if (c.status == 405) {
      EXPECT_EQ(res[http::field::allow], "GET,HEAD");
    }
  }
}

TEST_F(Http, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawClient c(server->port());
  // Both answers may arrive in one read. RawClient keeps the surplus in its buffer, so the second
  // read_response() still finds the 404.
  c.send(get("/") + get("/nothing"));  // pipelined
  EXPECT_EQ(c.read_response().result_int(), 200);
  EXPECT_EQ(c.read_response().result_int(), 404);
  // Also shows that the 404 before it left the connection open.
  c.send(get("/?again"));
  EXPECT_EQ(c.read_response().body(), "Pendra relay OK");
}

TEST_F(Http, Http2PrefaceIsClosed) {
  RawClient c(server->port());
  c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  // Bytes that arrive before the close are discarded, so the test doesn't settle whether the
  // server answers first.
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(Http, OversizedHeaderIsRefused) {
  RawClient c(server->port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
  EXPECT_EQ(c.read_response().result_int(), 431);
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(Http, UpgradeRefusalsInCheckOrder) {
  struct Case {
    std::string raw;
    bool head;
    int status;
    std::string body;
  };
  const std::string ws = "/ws";
  // Each refused GET passes the checks before the one it names. The h2c case also lacks a key, yet
  // the Upgrade message wins. HEAD gets 405 despite complete upgrade headers, so the method comes
  // earlier still, and the HTTP/1.0 request has every header right, which leaves its version as
  // the reason for 426.
  std::vector<Case> cases{
      {get(ws), false, 400, "Connection header did not include 'upgrade'"},
      {"HEAD /ws HTTP/1.1\r\nHost: x\r\n" + kUpgradeHeaders + "\r\n", true, 405, ""},
      {get(ws, "Connection: keep-alive\r\nUpgrade: websocket\r\n"), false, 400,
       "Connection header did not include 'upgrade'"},
      {get(ws, "Connection: upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 13\r\n"), false, 400,
       "`Upgrade` header did not include 'websocket'"},
      {get(ws, "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       false, 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {get(ws, "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"), false, 400,
       "`Sec-WebSocket-Key` header missing"},
      {"GET /ws HTTP/1.0\r\nHost: x\r\n" + kUpgradeHeaders + "\r\n", false, 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto res = request(c.raw, c.head);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  }
  // A refused upgrade leaves an HTTP connection that still serves requests.
  RawClient c(server->port());
  c.send(get(ws));
  EXPECT_EQ(c.read_response().result_int(), 400);
  c.send(get("/"));
  EXPECT_EQ(c.read_response().result_int(), 200);
  EXPECT_EQ(server->stderr_text(), "");  // refusals are not logged
}

TEST_F(Http, UpgradeAnswerHasExactlyTheWebSocketHeaders) {
  RawClient c(server->port());
  // Offers a subprotocol and an extension that the answer must not mention.
  c.send(get("/ws?token=1", kUpgradeHeaders + "Sec-WebSocket-Protocol: chat, superchat\r\n"
                                              "Sec-WebSocket-Extensions: permessage-deflate\r\n"));
  // Compared byte for byte, so header order and spelling count too. The text ends with the blank
  // line, so an additional header such as Server or Date would cause a mismatch.
  std::string expected =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Connection: upgrade\r\n"
      "Upgrade: websocket\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  EXPECT_EQ(c.read_bytes(expected.size()), expected);
  ASSERT_TRUE(server->wait_for_log("#1 连接建立 来源=127.0.0.1:" + std::to_string(c.local_port())));
}

TEST_F(Http, AnyKeyLengthIsAccepted) {
  // The checks only require the key to exist; the answer hashes it as sent.
  RawClient c(server->port());
  // "WebSocket" in mixed case must pass as well, because the token is compared without regard to
  // case.
  c.send(get("/ws", "Connection: upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: not-base64-and-rather-longer-than-usual\r\n"));
  auto res = c.read_response(true);
  EXPECT_EQ(res.result_int(), 101);
}

TEST_F(Http, ClientLeavingBeforeTheAnswerStartsNoConnection) {
  {
    // The zero linger time set below turns the close at the end of this block into a TCP reset,
    // which can reach the server before, during or after its answer.
    RawClient c(server->port());
    c.send(get("/ws", kUpgradeHeaders));
    // Reset the connection right away.
    c.socket().set_option(net::socket_base::linger(true, 0));
  }
  // A later connection still gets #1 if the first never started; either way
  // the server keeps serving and never logs a half-started connection
  // without its closing summary.
  WsClient ws(server->port());
  ws.close();
  // Makes sure that at least one connection line has been collected before the openings are
  // counted.
  ASSERT_TRUE(server->wait_for_log_prefix("#") .has_value());
  auto lines = server->log_lines();
  std::size_t opened = 0, closed = 0;
  for (const auto& l : lines) {
    if (l.find(" 连接建立 ") != std::string::npos) ++opened;
  }
  // Closing lines can trail the openings, so this waits for as many as were counted. If the reset
  // connection never started, one of each is expected; if it did, two.
  ASSERT_TRUE(server->wait_for_log_count([](const std::string& l) { return l.find(" 连接关闭 ") != std::string::npos; },
                                         opened));
  for (const auto& l : server->log_lines()) {
    if (l.find(" 连接关闭 ") != std::string::npos) ++closed;
  }
  EXPECT_EQ(opened, closed);
}

TEST_F(Http, SilentAndTricklingClientsAreClosedWhileHealthChecksGoOn) {
  RawClient silent(server->port());
  RawClient trickle(server->port());
  // The request is 35 bytes long and the loop leaves out the final blank line, so it would send 33
  // bytes in about 33 seconds. The 25 second limit ends it before that, and the head stays
  // incomplete either way.
  std::string request = get("/");
  auto start = std::chrono::steady_clock::now();
  // Trickle one byte per second: the deadline covers the whole request head,
  // so this never completes.
  std::thread trickler([&] {
    for (std::size_t i = 0; i < request.size() - 2 && std::chrono::steady_clock::now() - start < 25s; ++i) {
      // Sending throws once the server has closed the connection, which is the normal end of this
      // thread. An exception that left the thread would terminate the test program.
      try {
        trickle.send(request.substr(i, 1));
      } catch (const std::exception&) {
        return;
      }
      std::this_thread::sleep_for(1s);
    }
  });
  // Both slow clients are still connected here, so they must not hold up another request.
  EXPECT_EQ(http_request(server->port(), get("/")).result_int(), 200);
  EXPECT_TRUE(silent.closed_by_server(30s));
  // Join before using `trickle` again, because its socket must not be used by two threads at once.
  trickler.join();
  EXPECT_TRUE(trickle.closed_by_server(5s));
  EXPECT_EQ(http_request(server->port(), get("/")).result_int(), 200);
}

}  // namespace
}  // namespace pendra::test
