// pendra-server: start-up in the order the relay relies on. Build the event
// loop, work out the port, create the room registry, bind, print the banner,
// then accept for ever on this thread while the workers serve connections.
//
// Exit statuses: 1 when the port cannot be bound, 101 after a fatal error.
// SIGTERM and SIGINT end it at once (see server/stop_signals.h): a death by
// that signal, or status 143 / 130 as PID 1 of a container.

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "cluster/cluster_node.h"
#include "cluster/redis_url.h"
#include "relay/cluster_relay.h"
#include "relay/connection.h"
#include "relay/room_registry.h"
#include "base/event_log.h"
#include "base/text.h"
#include "base/system_memory.h"
#include "relay/outbox.h"
#include "server/heap_memory.h"
#include "server/listener.h"
#include "server/metrics_listener.h"
#include "server/port.h"
#include "server/stop_signals.h"
#include "base/worker_pool.h"

int main(int argc, char** argv) {
  using namespace pendra;
  // Before any thread starts, so that every thread inherits the mask.
  block_stop_signals();
  ignore_sigpipe();
  keep_freed_frame_memory();

  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<WorkerPool> workers;
  try {
    workers = std::make_unique<WorkerPool>(threads);
  } catch (const std::exception& e) {
    write_stderr_line(std::string("Failed building the Runtime: ") + e.what());
    return 101;
  }

  std::uint16_t port = resolve_port(argc, argv);
  OutboxBudget::process().set_limit_bytes(queue_budget_for(usable_memory_bytes()));
  auto registry = std::make_shared<RoomRegistry>();

  // Cluster mode, when PENDRA_REDIS names the shared store. The link and
  // what it calls into live as long as the process.
  std::optional<RedisUrl> redis;
  if (const char* url = std::getenv("PENDRA_REDIS"); url != nullptr && *url != '\0') {
    RedisUrlParse parsed = parse_redis_url(url);
    if (!parsed.url) {
      write_stderr_line("PENDRA_REDIS 无效：" + mask_redis_url(url) + "：" + parsed.error);
      return 1;
    }
    redis = parsed.url;
  }
  // The metrics listener, when PENDRA_METRICS names its address.
  std::optional<tcp::endpoint> metrics_at;
  if (const char* at = std::getenv("PENDRA_METRICS"); at != nullptr && *at != '\0') {
    MetricsAddressParse parsed = parse_metrics_address(at);
    if (!parsed.endpoint) {
      write_stderr_line("PENDRA_METRICS 无效：" + escape_for_log(at) + "：" + parsed.error);
      return 1;
    }
    metrics_at = parsed.endpoint;
  }
  std::unique_ptr<ClusterRelay> cluster_events;
  std::unique_ptr<ClusterNode> cluster;

  // The acceptor is used by this thread alone, with blocking calls.
  net::io_context accept_context(1);
  tcp::acceptor acceptor(accept_context);
  if (error_code ec = bind_listener(acceptor, port)) {
    std::fflush(stdout);
    write_stderr_line("无法监听端口 " + std::to_string(port) + "：" + ec.message());
    write_stderr_line("该端口可能已被占用，可换一个端口启动，例如：pendra-server --port 9600");
    return 1;
  }

  // Scrapes are served on a thread of their own, never by a worker: a
  // scrape reads /proc, and listing the descriptors of a node with tens of
  // thousands of devices takes milliseconds that the devices of a worker
  // would wait for.
  net::io_context metrics_context(1);
  tcp::acceptor metrics_acceptor(metrics_context);
  if (metrics_at) {
    if (error_code ec = bind_metrics_listener(metrics_acceptor, *metrics_at)) {
      std::fflush(stdout);
      write_stderr_line("无法监听指标地址 " + format_endpoint(*metrics_at) + "：" + ec.message());
      return 1;
    }
    serve_metrics(metrics_acceptor);
    // Lives as long as the process, as the acceptor and its context do.
    std::thread([&metrics_context] { metrics_context.run(); }).detach();
    log_event(0, "指标接口已启动 地址=" + format_endpoint(*metrics_at) + " 路径=/metrics");
  }

  if (redis) {
    cluster_events = std::make_unique<ClusterRelay>(registry);
    cluster = start_cluster(*redis, *cluster_events);
    registry->set_cluster(cluster.get());
    log_event(0, "集群模式 Redis=" + mask_redis_url(std::getenv("PENDRA_REDIS")) + " 节点=" + cluster->node_id());
  }

  // A single node ends without a word. A cluster node first takes its
  // members out of the shared rooms, so that devices on other nodes hear
  // at once that they left; a store that does not answer within a second
  // leaves that to the other nodes' dead-node search.
  std::function<void(int)> before_exit;
  if (cluster) {
    before_exit = [link = static_cast<ClusterLink*>(cluster.get())](int) {
      std::optional<std::size_t> removed = link->depart(std::chrono::seconds(1));
      if (removed) {
        log_event(0, "收到停止信号，已从 Redis 移除本节点成员数=" + std::to_string(*removed));
      } else {
        log_event(0, "收到停止信号，未能从 Redis 移除本节点成员，其他节点将在心跳超时后清理");
      }
    };
  }
  end_on_stop_signal(std::move(before_exit));

  return_free_heap_periodically(workers->context(0), std::chrono::seconds(10));

  std::string banner = "Pendra 中继服务已启动：0.0.0.0:" + std::to_string(port) + "\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  try {
    // A handler that lets an exception escape is reported; its thread keeps
    // serving.
    workers->start([](const char* what) { write_stderr_line(std::string("事件循环任务异常：") + what); });
    accept_loop(acceptor, *workers, registry);
  } catch (const std::exception& e) {
    write_stderr_line(std::string("服务循环异常终止：") + e.what());
    std::fflush(stdout);
    std::_Exit(101);
  }
  std::_Exit(0);
}
