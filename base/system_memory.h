#pragma once
// How much memory this process may use: physical memory, or less when a
// control group (v1 or v2) limits the process or any group above it, as
// containers and systemd's MemoryMax= do. The parsers are pure; one function
// reads the system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pendra {

// A limit file's content: "max" (v2) or a byte count. nullopt for "max" and
// anything unreadable.
std::optional<std::uint64_t> parse_memory_limit(std::string_view text);

// The group paths in /proc/self/cgroup: the v2 line "0::/path" and the v1
// line of the memory controller "N:...memory...:/path".
struct CgroupPaths {
  std::optional<std::string> unified;  // v2
  std::optional<std::string> memory;   // v1
};
CgroupPaths parse_proc_cgroup(std::string_view text);

// The smallest of physical memory and every memory limit set on this
// process's groups and the groups above them (limits at or above physical
// memory mean none). Reads /proc and /sys; physical memory when nothing
// there can be read.
std::uint64_t usable_memory_bytes();

}  // namespace pendra
