#include "cluster/lua_scripts.h"

#include <string>

namespace pendra {
namespace {

// Shared by the scripts that publish. The names match cluster_protocol.cpp.
//
// notify: sends `msg` to every node holding members of the room (the values
// of its hash), once per node, except `skip`.
// drop_node: removes every member of `node` from `room`, and publishes one
// event listing them, made by `publisher`, skipping nobody. Returns how many.
constexpr std::string_view HELPERS = R"lua(
local function notify(hash, skip, msg)
  local seen = {}
  for _, n in ipairs(redis.call('HVALS', hash)) do
    if n ~= skip and not seen[n] then
      seen[n] = true
      redis.call('PUBLISH', 'pendra:ch:' .. n, msg)
    end
  end
end
local function drop_node(room, node, publisher)
  local hash = 'pendra:room:' .. room
  local fields = redis.call('HGETALL', hash)
  local gone = {}
  for i = 1, #fields, 2 do
    if fields[i + 1] == node then
      redis.call('HDEL', hash, fields[i])
      gone[#gone + 1] = '-' .. fields[i]
    end
  end
  if #gone > 0 then
    local ver = redis.call('INCR', 'pendra:ver:' .. room)
    local after = redis.call('HLEN', hash)
    notify(hash, false, 'M' .. publisher .. ' ' .. room .. ' ' .. ver .. ' ' .. after .. ' ' .. table.concat(gone, ' '))
  end
  return #gone
end
)lua";

constexpr std::string_view HEARTBEAT = R"lua(
local existed = redis.call('EXISTS', KEYS[2])
redis.call('SET', KEYS[2], '1', 'PX', ARGV[2])
redis.call('SADD', KEYS[1], ARGV[1])
return existed
)lua";

constexpr std::string_view JOIN = R"lua(
local before = redis.call('HLEN', KEYS[1])
local ver
if redis.call('HSETNX', KEYS[1], ARGV[2], ARGV[1]) == 1 then
  ver = redis.call('INCR', KEYS[2])
  notify(KEYS[1], ARGV[1], 'M' .. ARGV[1] .. ' ' .. ARGV[3] .. ' ' .. ver .. ' ' .. (before + 1) .. ' +' .. ARGV[2])
else
  before = before - 1
  ver = tonumber(redis.call('GET', KEYS[2]) or '0')
end
redis.call('SADD', KEYS[3], ARGV[3])
redis.call('SADD', KEYS[4], ARGV[1])
local members = {}
if ARGV[4] == '1' then members = redis.call('HKEYS', KEYS[1]) end
return {ver, before, before + 1, members}
)lua";

constexpr std::string_view LEAVE = R"lua(
if redis.call('HDEL', KEYS[1], ARGV[2]) == 1 then
  local ver = redis.call('INCR', KEYS[2])
  local after = redis.call('HLEN', KEYS[1])
  notify(KEYS[1], ARGV[1], 'M' .. ARGV[1] .. ' ' .. ARGV[3] .. ' ' .. ver .. ' ' .. after .. ' -' .. ARGV[2])
end
if ARGV[4] == '1' then redis.call('SREM', KEYS[3], ARGV[3]) end
return 1
)lua";

constexpr std::string_view SYNC = R"lua(
local want = {}
for i = 3, #ARGV do want[ARGV[i]] = true end
local fields = redis.call('HGETALL', KEYS[1])
local changes = {}
local have = {}
for i = 1, #fields, 2 do
  if fields[i + 1] == ARGV[1] then
    if want[fields[i]] then
      have[fields[i]] = true
    else
      redis.call('HDEL', KEYS[1], fields[i])
      changes[#changes + 1] = '-' .. fields[i]
    end
  end
end
for i = 3, #ARGV do
  if not have[ARGV[i]] then
    have[ARGV[i]] = true
    redis.call('HSET', KEYS[1], ARGV[i], ARGV[1])
    changes[#changes + 1] = '+' .. ARGV[i]
  end
end
local ver
local after = redis.call('HLEN', KEYS[1])
if #changes > 0 then
  ver = redis.call('INCR', KEYS[2])
  notify(KEYS[1], ARGV[1], 'M' .. ARGV[1] .. ' ' .. ARGV[2] .. ' ' .. ver .. ' ' .. after .. ' ' .. table.concat(changes, ' '))
else
  ver = tonumber(redis.call('GET', KEYS[2]) or '0')
end
if #ARGV >= 3 then
  redis.call('SADD', KEYS[3], ARGV[2])
  redis.call('SADD', KEYS[4], ARGV[1])
else
  redis.call('SREM', KEYS[3], ARGV[2])
end
return {ver, after, redis.call('HKEYS', KEYS[1])}
)lua";

constexpr std::string_view PRUNE = R"lua(
local held = {}
for i = 2, #ARGV do held[ARGV[i]] = true end
local removed = 0
for _, room in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  if not held[room] then
    removed = removed + drop_node(room, ARGV[1], ARGV[1])
    redis.call('SREM', KEYS[1], room)
  end
end
return removed
)lua";

// The heartbeat's absence is checked in the same step as the removal, and
// the node leaves "pendra:nodes" in it, so of several survivors running this
// at once exactly one removes a given dead node.
constexpr std::string_view REAP = R"lua(
local out = {}
for _, node in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  if node ~= ARGV[1] and redis.call('EXISTS', 'pendra:alive:' .. node) == 0 then
    local rooms_key = 'pendra:node:' .. node .. ':rooms'
    local removed = 0
    for _, room in ipairs(redis.call('SMEMBERS', rooms_key)) do
      removed = removed + drop_node(room, node, ARGV[1])
    end
    redis.call('DEL', rooms_key)
    redis.call('SREM', KEYS[1], node)
    out[#out + 1] = node
    out[#out + 1] = removed
  end
end
return out
)lua";

// What a reap by another node would do, done by the node itself before it
// exits, so that the other nodes' members hear of its departure at once.
constexpr std::string_view DEPART = R"lua(
local removed = 0
for _, room in ipairs(redis.call('SMEMBERS', KEYS[3])) do
  removed = removed + drop_node(room, ARGV[1], ARGV[1])
end
redis.call('DEL', KEYS[3], KEYS[2])
redis.call('SREM', KEYS[1], ARGV[1])
return removed
)lua";

std::string with_helpers(std::string_view body) { return std::string(HELPERS) + std::string(body); }

}  // namespace

std::string_view script_body(Script script) {
  // Built once; the scripts are loaded on every new connection.
  static const std::string bodies[SCRIPT_COUNT] = {
      std::string(HEARTBEAT), with_helpers(JOIN),  with_helpers(LEAVE),
      with_helpers(SYNC),     with_helpers(PRUNE), with_helpers(REAP),
      with_helpers(DEPART),
  };
  return bodies[static_cast<int>(script)];
}

}  // namespace pendra
