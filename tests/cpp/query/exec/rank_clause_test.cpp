#include "query/exec/rank_clause.hpp"

#include "common/half.hpp"
#include "exec_test_util.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zorvanedb::zql {
namespace {

using namespace exec_test;

RankClause clause(std::string var, std::vector<double> vec, uint64_t k) { return RankClause{std::move(var), std::move(vec), k}; }

template <typename T>
void put(MemTable<T>& store, NodeId id, std::vector<T> vec) {
  store.insert_node(id, std::span<const T>(vec), Json::object());
}

std::vector<std::string> ranked(std::vector<QueryRow> rows, const RankClause& c, const MemTable<float>& store) {
  return dump_rows(rank_rows(std::move(rows), c, store));
}

TEST(RankClause, U64QueryWordsAreExact) {
  // 3.7 -> 3, -1 -> 0, 1e30 -> 2^64 - 1, 16777217 stays 16777217: only the
  // node holding exactly those words scores 64 x 4.
  MemTable<uint64_t> store(4);
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  put<uint64_t>(store, 1, {3, 0, kAll, 16777216});
  put<uint64_t>(store, 2, {3, 0, kAll, 16777217});
  put<uint64_t>(store, 3, {4, 0, kAll, 16777217});
  put<uint64_t>(store, 4, {~uint64_t{3}, kAll, 0, ~uint64_t{16777217}});  // the complement
  std::vector<QueryRow> rows = {bind({{"a", 1}}), bind({{"a", 2}}), bind({{"a", 3}}), bind({{"a", 4}})};
  const std::vector<QueryRow> out = rank_rows(rows, clause("a", {3.7, -1, 1e30, 16777217}, 4), store);
  // 256 for node 2; 255 for node 1 (one bit differs); 253 for node 3 (3 xor
  // 4 = 7: three bits); 0 for the complement, still ranked.
  EXPECT_EQ(dump_rows(out), (std::vector<std::string>{"a=#2", "a=#1", "a=#3", "a=#4"}));
}

TEST(RankClause, DimensionIsCheckedBeforeAnyRow) {
  MemTable<float> store(2);
  for (const std::vector<double>& vec : {std::vector<double>{}, std::vector<double>{1, 2, 3}}) {
    const DatabaseError e = error_of([&] { rank_rows<float>({}, clause("a", vec, 1), store); });
    ASSERT_NE(e.get_if<err::DimensionMismatch>(), nullptr) << e.message();
    EXPECT_EQ(e.get_if<err::DimensionMismatch>()->expected, 2u);
    EXPECT_EQ(e.get_if<err::DimensionMismatch>()->actual, vec.size());
  }
  EXPECT_TRUE(rank_rows<float>({}, clause("a", {1, 0}, 5), store).empty());
}

TEST(RankClause, OneRowPerAnchorBySmallestSignatureThenBestFirst) {
  MemTable<float> store(2);
  put<float>(store, 5, {1, 0});
  put<float>(store, 6, {0, 1});
  put<float>(store, 7, {1, 1});
  put<float>(store, 9, {0, 0});  // zero vector: scores 0, still ranked
  const std::vector<QueryRow> rows = {bind({{"a", 5}, {"b", 9}}), bind({{"a", 5}, {"b", 7}}),
                                      bind({{"b", 1}, {"a", 6}}), bind({{"b", 1}, {"a", 6}}),
                                      bind({{"a", 9}, {"b", 2}})};
  EXPECT_EQ(ranked(rows, clause("a", {1, 0}, 10), store),
            (std::vector<std::string>{"a=#5 b=#7", "b=#1 a=#6", "a=#9 b=#2"}));
  // Equal scores: the smaller anchor first; TOP cuts after ordering.
  EXPECT_EQ(ranked(rows, clause("a", {0, 0}, 2), store), (std::vector<std::string>{"a=#5 b=#7", "b=#1 a=#6"}));
  EXPECT_TRUE(ranked(rows, clause("a", {1, 0}, 0), store).empty());
  // The signature orders names bytewise: "a" < "ab" < "b".
  const std::vector<QueryRow> named = {bind({{"b", 1}, {"ab", 8}, {"a", 5}}), bind({{"b", 0}, {"ab", 9}, {"a", 5}})};
  EXPECT_EQ(ranked(named, clause("a", {1, 0}, 1), store), (std::vector<std::string>{"b=#1 ab=#8 a=#5"}));
}

TEST(RankClause, Failures) {
  MemTable<float> store(1);
  put<float>(store, 3, {1});
  EXPECT_EQ(message_of([&] { rank_rows<float>({bind({{"a", 3}}), bind({{"b", 3}})}, clause("a", {1}, 5), store); }),
            kQueryError + "RANK 变量 a 未在 MATCH 中绑定");
  EXPECT_EQ(message_of([&] { rank_rows<float>({QueryRow{}}, clause("a", {1}, 5), store); }),
            kQueryError + "RANK 变量 a 未在 MATCH 中绑定");
  // The smallest anchor without a vector is named.
  EXPECT_EQ(message_of([&] {
              rank_rows<float>({bind({{"a", 12}}), bind({{"a", 3}}), bind({{"a", 11}})}, clause("a", {1}, 5), store);
            }),
            kQueryError + "RANK anchor 11 缺少向量");
}

TEST(RankClause, AnchorBudgetIsOneHundredThousand) {
  MemTable<float> store(1);
  std::vector<QueryRow> rows;
  for (NodeId id = 1; id <= kRankAnchorBudget; ++id) {
    put<float>(store, id, {static_cast<float>(id % 7) - 3.0f});
    rows.push_back(bind({{"a", id}}));
  }
  // 100,000 anchors are ranked: the positive vectors score 1, smallest ids first.
  EXPECT_EQ(ranked(rows, clause("a", {1}, 2), store), (std::vector<std::string>{"a=#4", "a=#5"}));
  rows.push_back(bind({{"a", kRankAnchorBudget + 1}}));  // no vector: the budget is tested first
  EXPECT_EQ(message_of([&] { rank_rows(rows, clause("a", {1}, 2), store); }),
            kQueryError + "GraphFirst anchor 数量超过预算 100000");
  // Repeated anchors count once.
  rows.pop_back();
  rows.push_back(bind({{"a", 1}}));
  EXPECT_EQ(rank_rows(rows, clause("a", {1}, 1), store).size(), 1u);
}

TEST(RankClause, F16AndNonFiniteScores) {
  MemTable<F16> store(2);
  put<F16>(store, 1, {F16{float_to_half(1.0f)}, F16{float_to_half(0.0f)}});
  put<F16>(store, 2, {F16{float_to_half(0.0f)}, F16{float_to_half(1.0f)}});
  // A query element beyond the f16 range becomes an infinity: every score
  // is NaN or infinite, so no row survives.
  EXPECT_TRUE(rank_rows<F16>({bind({{"a", 1}}), bind({{"a", 2}})}, clause("a", {1e6, 0}, 5), store).empty());
  EXPECT_EQ(dump_rows(rank_rows<F16>({bind({{"a", 1}}), bind({{"a", 2}})}, clause("a", {0.1, 0.9}, 5), store)),
            (std::vector<std::string>{"a=#2", "a=#1"}));
}

}  // namespace
}  // namespace zorvanedb::zql
