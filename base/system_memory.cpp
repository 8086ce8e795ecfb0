#include "base/system_memory.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace pendra {
namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// The smallest limit in `file` of the group at `root` + `path` and of every
// group above it up to `root`.
std::optional<std::uint64_t> limit_along(const std::string& root, std::string path, const char* file) {
  std::optional<std::uint64_t> smallest;
  while (true) {
    if (auto text = read_file(root + path + (path.empty() || path.back() != '/' ? "/" : "") + file)) {
      if (auto limit = parse_memory_limit(*text)) smallest = std::min(smallest.value_or(*limit), *limit);
    }
    if (path.empty() || path == "/") break;
    path.erase(path.find_last_of('/'));
  }
  return smallest;
}

}  // namespace

std::optional<std::uint64_t> parse_memory_limit(std::string_view text) {
  text = trim(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

CgroupPaths parse_proc_cgroup(std::string_view text) {
  CgroupPaths out;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // hierarchy-ID:controller-list:path
    std::size_t c1 = line.find(':');
    std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view id = line.substr(0, c1);
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path(line.substr(c2 + 1));
    if (id == "0" && controllers.empty()) {
      out.unified = path;
      continue;
    }
    while (!controllers.empty()) {
      std::size_t comma = controllers.find(',');
      if (controllers.substr(0, comma) == "memory") out.memory = path;
      if (comma == std::string_view::npos) break;
      controllers.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::uint64_t usable_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t physical = pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size)
                                                            : std::uint64_t(1) << 30;
  std::uint64_t usable = physical;
  auto consider = [&](std::optional<std::uint64_t> limit) {
    if (limit && *limit > 0) usable = std::min(usable, *limit);
  };
  const auto text = read_file("/proc/self/cgroup");
  if (!text) return usable;
  const CgroupPaths paths = parse_proc_cgroup(*text);
  if (paths.unified) {
    // v2 is mounted at /sys/fs/cgroup on its own, or beside v1 at
    // /sys/fs/cgroup/unified.
    consider(limit_along("/sys/fs/cgroup", *paths.unified, "memory.max"));
    consider(limit_along("/sys/fs/cgroup/unified", *paths.unified, "memory.max"));
  }
  if (paths.memory) {
    // Inside a container the group's own directory may not be visible; the
    // mount's root then shows the container's limit.
    consider(limit_along("/sys/fs/cgroup/memory", *paths.memory, "memory.limit_in_bytes"));
  }
  return usable;
}

}  // namespace pendra
