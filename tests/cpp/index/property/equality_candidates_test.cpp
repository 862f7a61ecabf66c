// The index chooser for equalities: which index serves, the composite rule,
// and whether its answer is final (the candidates are exactly the matches).
#include "index/property/equality_candidates.hpp"

#include "storage/memtable/memtable.hpp"

#include <gtest/gtest.h>

#include <random>

namespace zorvanedb {
namespace {

class EqualityCandidatesTest : public ::testing::Test {
 protected:
  MemTable<float> store{1};
  PropertyIndexSet& set() { return store.property_indexes(); }
  NodeSource nodes() { return store.node_source(); }
  void put(NodeId id, Json payload) {
    const float v[1] = {0};
    store.insert_node(id, v, std::move(payload));
  }
  // The nodes whose payload has every equality (type-strict).
  IdList matching(const std::vector<EqualityCondition>& eqs) {
    IdList out;
    for (NodeId id : store.payloads().sorted_ids()) {
      PayloadRef p = store.payloads().get(id);
      bool all = p && p->is_object();
      for (const EqualityCondition& c : eqs) {
        if (!all) break;
        auto it = p->find(c.field);
        all = it != p->end() && json_strict_equal(*it, c.value);
      }
      if (all) out.push_back(id);
    }
    return out;
  }
};

// A composite index holds no entry for a node lacking a later field: it
// serves only equalities on all of its fields, and otherwise the hash index
// of the first field answers (or nothing does).
TEST_F(EqualityCandidatesTest, CompositeServesOnlyWhenEveryFieldIsGiven) {
  put(1, {{"city", nullptr}});
  put(2, {{"city", nullptr}, {"n", 1}});
  put(3, {{"city", "x"}, {"n", 1}});
  set().build_composite_index({"city", "n"}, nodes());
  const std::vector<EqualityCondition> city_null = {{"city", nullptr}};
  EXPECT_FALSE(equality_candidates(set(), city_null).has_value());  // a prefix walk would miss node 1
  set().build_hash_index("city", nodes());
  EXPECT_EQ(equality_candidates(set(), city_null), (IdList{1, 2}));
  const std::vector<EqualityCondition> both = {{"city", nullptr}, {"n", 1}};
  EXPECT_EQ(equality_candidates(set(), both), (IdList{2}));
  // Of two composites the one the equalities cover whole serves, though the
  // longer one shares the prefix.
  set().build_composite_index({"city", "n", "z"}, nodes());
  EXPECT_EQ(equality_candidates(set(), both), (IdList{2}));
}

// Over values that share or nearly share keys (1 and 1.0, 0 and -0.0,
// integers around 2^53, null and false), every index kind: candidates
// always hold every match, and an answer called exact is exactly them.
TEST_F(EqualityCandidatesTest, ExactAnswersAreTheMatches) {
  const std::vector<Json> values = {nullptr, false, true, 0u, 1u, -1, 0.0, -0.0, 1.0, "1", "",
                                    uint64_t{9007199254740992}, uint64_t{9007199254740993},
                                    9007199254740992.0, UINT64_MAX, Json::array({1}), Json::object()};
  std::mt19937 rng(5);
  for (NodeId id = 1; id <= 400; ++id) {
    Json p = Json::object();
    for (const char* f : {"a", "b", "c", "id"}) {
      if (rng() % 5 != 0) p[f] = values[rng() % values.size()];
    }
    put(id, std::move(p));
  }
  set().build_hash_index("a", nodes());
  set().build_bitmap_index("b", nodes());
  set().build_bitmap_index("a", nodes());
  set().build_composite_index({"b", "c"}, nodes());
  int exact = 0, inexact = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<EqualityCondition> eqs;
    for (const char* f : {"a", "b", "c", "id"}) {
      if (rng() % 2 == 0) eqs.push_back({f, values[rng() % values.size()]});
    }
    if (eqs.empty()) continue;
    const std::optional<EqualityCandidates> found = equality_candidates_with_exactness(set(), eqs);
    if (!found) continue;
    const IdList want = matching(eqs);
    ASSERT_TRUE(std::includes(found->ids.begin(), found->ids.end(), want.begin(), want.end()));
    if (found->exact) {
      ASSERT_EQ(found->ids, want) << json_dump(eqs[0].value);
      ++exact;
    } else {
      ++inexact;
    }
  }
  EXPECT_GT(exact, 100);
  EXPECT_GT(inexact, 100);
}

}  // namespace
}  // namespace zorvanedb
