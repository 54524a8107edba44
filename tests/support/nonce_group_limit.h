// A store of two groups at the limit of one of them, for the store of one
// process and the shared store alike: the full group gives way within
// itself, its oldest nonce going, while the other group's oldest stays.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/internal.h"

namespace test_support {

inline http_auth::nonce_inspection::group_facts nonce_group_facts(uint32_t number) {
  http_auth::nonce_inspection::group_facts facts{};
  EXPECT_TRUE(http_auth::nonce_inspection::group(number, &facts)) << number;
  return facts;
}

inline std::string fresh_nonce() {
  char text[http_auth::nonce_capacity];
  http_auth::issue_nonce(text);
  return text;
}

// With the store started with two groups of nonce_group_min_entries each.
inline void expect_a_full_group_to_give_way_within_itself() {
  using http_auth::check_nonce;
  using http_auth::nonce_group_of;
  ASSERT_EQ(http_auth::nonce_inspection::group_count(), 2u);
  std::vector<std::string> answered[2];
  // Until one group is full.
  uint32_t full = UINT32_MAX;
  while (full == UINT32_MAX) {
    std::string n = fresh_nonce();
    ASSERT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_OK);
    uint32_t g = nonce_group_of(n.c_str());
    ASSERT_LT(g, 2u);
    answered[g].push_back(n);
    if (answered[g].size() == nonce_group_facts(g).limit) {
      full = g;
    }
  }
  uint32_t other = 1 - full;
  ASSERT_FALSE(answered[other].empty());
  std::string newcomer;
  do {
    newcomer = fresh_nonce();
  } while (nonce_group_of(newcomer.c_str()) != full);
  EXPECT_EQ(check_nonce("bob", newcomer.c_str(), 1), HTTP_AUTH_OK);
  EXPECT_EQ(check_nonce("alice", answered[full].front().c_str(), 2), HTTP_AUTH_STALE_NONCE);
  EXPECT_EQ(check_nonce("alice", answered[full][1].c_str(), 2), HTTP_AUTH_OK);
  EXPECT_EQ(check_nonce("alice", answered[other].front().c_str(), 2), HTTP_AUTH_OK);
  EXPECT_EQ(nonce_group_facts(full).count, nonce_group_facts(full).limit);
  EXPECT_TRUE(nonce_group_facts(full).any_dropped);
  EXPECT_FALSE(nonce_group_facts(other).any_dropped);
  EXPECT_LE(http_auth::nonce_cache_population(), 2 * http_auth::nonce_group_min_entries);
}

}  // namespace test_support
