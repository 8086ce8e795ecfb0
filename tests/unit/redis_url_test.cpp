#include "cluster/redis_url.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using pendra::mask_redis_url;
using pendra::parse_redis_url;
using pendra::RedisUrl;

struct GoodCase {
  std::string text;
  RedisUrl url;
};

TEST(ParseRedisUrl, AcceptedForms) {
  const std::vector<GoodCase> cases = {
      {"redis://127.0.0.1:6379", {"127.0.0.1", 6379, "", std::nullopt, 0}},
      {"redis://localhost", {"localhost", 6379, "", std::nullopt, 0}},
      {"redis://localhost/", {"localhost", 6379, "", std::nullopt, 0}},
      {"redis://cache.internal:6380/2", {"cache.internal", 6380, "", std::nullopt, 2}},
      {"redis://:secret@host:6379/2", {"host", 6379, "", "secret", 2}},
      {"redis://user:secret@host/0", {"host", 6379, "user", "secret", 0}},
      {"REDIS://Host:1", {"Host", 1, "", std::nullopt, 0}},
      {"  redis://host:65535/15\n", {"host", 65535, "", std::nullopt, 15}},
      {"redis://[::1]:6390/3", {"::1", 6390, "", std::nullopt, 3}},
      {"redis://[fe80::1]", {"fe80::1", 6379, "", std::nullopt, 0}},
      // The password runs to the last "@" and may hold ":", "@" and "/".
      {"redis://:p@ss:w/rd@host:7000", {"host", 7000, "", "p@ss:w/rd", 0}},
      {"redis://:p%40ss%2F%25@host", {"host", 6379, "", "p@ss/%", 0}},
      {"redis://us%3Aer:pw@host", {"host", 6379, "us:er", "pw", 0}},
      // An empty password is no password.
      {"redis://:@host", {"host", 6379, "", std::nullopt, 0}},
      {"redis://host:06379/007", {"host", 6379, "", std::nullopt, 7}},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.text);
    pendra::RedisUrlParse r = parse_redis_url(c.text);
    ASSERT_TRUE(r.url.has_value()) << r.error;
    EXPECT_EQ(*r.url, c.url);
    EXPECT_TRUE(r.error.empty());
  }
}

TEST(ParseRedisUrl, RefusedFormsSayWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "地址必须以 redis:// 开头"},
      {"127.0.0.1:6379", "地址必须以 redis:// 开头"},
      {"http://host", "地址必须以 redis:// 开头"},
      {"rediss://host", "不支持 rediss://（TLS），请使用 redis://"},
      {"redis://", "缺少主机名"},
      {"redis://:6379", "缺少主机名"},
      {"redis://:pw@/0", "缺少主机名"},
      {"redis://host:0", "端口必须是 1 到 65535 之间的整数"},
      {"redis://host:65536", "端口必须是 1 到 65535 之间的整数"},
      {"redis://host:", "端口必须是 1 到 65535 之间的整数"},
      {"redis://host:-1", "端口必须是 1 到 65535 之间的整数"},
      {"redis://host:12ab", "端口必须是 1 到 65535 之间的整数"},
      {"redis://host/x", "数据库编号必须是非负整数"},
      {"redis://host/-1", "数据库编号必须是非负整数"},
      {"redis://host/1/2", "数据库编号必须是非负整数"},
      {"redis://host/99999999999", "数据库编号必须是非负整数"},
      {"redis://host/0?timeout=1", "不支持查询参数"},
      {"redis://host#x", "不支持查询参数"},
      {"redis://secret@host", "用户信息应写作 :密码@ 或 用户名:密码@"},
      {"redis://user:@host", "用户名后缺少密码"},
      {"redis://:bad%zz@host", "用户名或密码中的百分号编码无效"},
      {"redis://:bad%4@host", "用户名或密码中的百分号编码无效"},
      {"redis://::1:6379", "IPv6 地址须写在 [ ] 中"},
      {"redis://fe80::1", "IPv6 地址须写在 [ ] 中"},
      {"redis://[::1", "IPv6 地址缺少 ]"},
      {"redis://[::1]6379", "IPv6 地址的 ] 后只能是 :端口"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    pendra::RedisUrlParse r = parse_redis_url(text);
    EXPECT_FALSE(r.url.has_value());
    EXPECT_EQ(r.error, error);
  }
}

TEST(MaskRedisUrl, HidesThePasswordOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379"},
      {"redis://:secret@host:6379/2", "redis://:***@host:6379/2"},
      {"redis://user:secret@host/0", "redis://user:***@host/0"},
      {"redis://:p@ss/w:rd@host", "redis://:***@host"},
      {"redis://lonely@host", "redis://***@host"},
      {"rediss://:secret@host", "rediss://:***@host"},
      {"no-scheme:secret@host", "no-scheme:***@host"},
      {"", ""},
  };
  for (const auto& [text, masked] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(mask_redis_url(text), masked);
    EXPECT_EQ(mask_redis_url(text).find("secret"), std::string::npos);
  }
}

}  // namespace
