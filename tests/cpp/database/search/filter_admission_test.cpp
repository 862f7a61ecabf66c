// Index admission of a search's filter: the admitted filter gives the
// verdicts of the filter itself at every admission point, while reading
// fewer payloads.
#include "database/search/filter_admission.hpp"

#include "cognitive/recall.hpp"
#include "filter/shared_filter_test_util.hpp"
#include "filter/stored_filter.hpp"
#include "index/vector/vector_recall.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace zorvanedb {
namespace {

using test::filter_of;

constexpr NodeId kNodes = 240;
constexpr uint64_t kBig = 9007199254740992ull;  // 2^53

// Payloads with strings, booleans, nulls, integers, floats (signed zeros
// among them), integers beyond 2^53, arrays and missing members.
Json payload_of(NodeId id) {
  Json p = Json::object();
  if (id % 11 != 0) p["group"] = id % 3 == 0 ? Json("a") : id % 3 == 1 ? Json("b") : Json(nullptr);
  if (id % 13 != 0) p["flag"] = id % 2 == 0;
  p["n"] = static_cast<int64_t>(id % 7);
  if (id % 5 == 0) p["n"] = static_cast<double>(id % 7);  // 3.0 is not 3
  p["f"] = id % 4 == 0 ? Json(-0.0) : id % 4 == 1 ? Json(0.0) : Json(0.5 * static_cast<double>(id % 4));
  p["big"] = kBig + id % 3;
  if (id % 17 == 0) p["group"] = Json::array({"a"});
  if (id % 19 == 0) p["id"] = static_cast<int64_t>(id);
  return p;
}

class FilterAdmissionTest : public ::testing::Test {
 protected:
  MemTable<float> s{2};
  void SetUp() override {
    // Values are read back from their texts, as after a reopen.
    s.payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
    for (NodeId id = 1; id <= kNodes; ++id) {
      s.insert_node(id, std::vector<float>{1.0f, static_cast<float>(id % 9)}, payload_of(id));
    }
    s.delete_node(30);
    PropertyIndexSet& set = s.property_indexes();
    set.build_hash_index("group", s.node_source());
    set.build_bitmap_index("n", s.node_source());
    set.build_hash_index("f", s.node_source());
    set.build_hash_index("big", s.node_source());
    set.build_composite_index({"flag", "group"}, s.node_source());
    set.build_composite_index({"big", "group"}, s.node_source());
  }
  uint64_t lookups() { return s.payloads().stats().lookups; }
};

TEST_F(FilterAdmissionTest, SameVerdictsWithFewerReads) {
  struct Case {
    Json filter;
    bool admitted;
    bool exact;
  };
  const Case cases[] = {
      {Json{{"group", "a"}}, true, true},
      {Json{{"group", nullptr}}, true, true},
      {Json{{"n", 3}}, true, true},
      {Json{{"n", 3.0}}, true, true},
      {Json{{"f", 0.0}}, true, true},
      {Json{{"f", -0.0}}, true, true},
      {Json{{"big", kBig + 1}}, true, true},
      {Json{{"group", "a"}, {"flag", true}}, true, true},          // composite of non-numbers
      {Json{{"group", "b"}, {"big", kBig + 1}}, true, false},      // composite numeric component
      {Json{{"group", "a"}, {"n", {{"$gt", 2}}}}, true, false},    // an And with a range
      {Json{{"group", "a"}, {"missing", 1}}, true, false},         // an equality no index serves
      {Json{{"id", 19}}, false, false},
      {Json{{"group", Json::array({"a"})}}, false, false},
      {Json{{"missing", 1}}, false, false},
      {Json{{"$or", Json::array({Json{{"group", "a"}}, Json{{"n", 1}}})}}, false, false},
      {Json{{"n", {{"$gte", 3}}}}, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.filter.dump());
    const std::shared_ptr<const PayloadFilter> plain = filter_of(tc.filter);
    const std::shared_ptr<const PayloadFilter> admitted = with_index_admission(s, plain);
    ASSERT_EQ(admitted->admission != nullptr, tc.admitted);
    if (tc.admitted) {
      EXPECT_EQ(admitted->admission->exact, tc.exact);
    }
    EXPECT_EQ(plain->admission, nullptr);  // the caller's filter is left alone

    const uint64_t signature = plain->signature();
    uint64_t plain_reads = 0, admitted_reads = 0;
    for (NodeId id = 0; id <= kNodes + 2; ++id) {
      uint64_t before = lookups();
      const bool want = node_passes_filter(s, plain.get(), id);
      plain_reads += lookups() - before;
      before = lookups();
      EXPECT_EQ(node_passes_filter(s, admitted.get(), id), want) << "node " << id;
      admitted_reads += lookups() - before;
      EXPECT_EQ(slot_passes_filter(s, admitted.get(), signature, id),
                slot_passes_filter(s, plain.get(), signature, id))
          << "slot " << id;
    }
    EXPECT_LE(admitted_reads, plain_reads);
    if (tc.exact) {
      EXPECT_EQ(admitted_reads, 0u);
    }

    FusedMap fused;
    for (NodeId id = 1; id <= kNodes + 2; ++id) fused[id] = static_cast<float>(id % 10) / 10.0f;
    SearchConfig c;
    c.top_k = kNodes;
    c.payload_filter = plain;
    std::vector<SearchHit> want;
    collect_recall_candidates(s, c, fused, want);
    c.payload_filter = admitted;
    std::vector<SearchHit> got;
    collect_recall_candidates(s, c, fused, got);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].id);
      EXPECT_EQ(got[i].score, want[i].score);
      EXPECT_EQ(got[i].payload.dump(), want[i].payload.dump());
    }
  }
}

// The exact scan under an admitted filter ranks and returns what it does
// under the filter alone, for every recall size; an exact admission reads
// no payload, however few of the ranked slots it admits.
TEST_F(FilterAdmissionTest, ExactScanReturnsTheSameHits) {
  const Json filters[] = {
      Json{{"group", "a"}},                         // exact
      Json{{"n", 3}},                               // exact, bitmap
      Json{{"group", "a"}, {"flag", true}},         // exact, composite
      Json{{"big", kBig + 1}},                      // exact beyond 2^53
      Json{{"group", "b"}, {"big", kBig + 1}},      // inexact
      Json{{"group", "a"}, {"n", {{"$gt", 2}}}},    // inexact
      Json{{"n", {{"$gte", 3}}}},                   // no admission
  };
  const std::vector<float> query = {1.0f, 4.0f};
  for (const Json& f : filters) {
    const std::shared_ptr<const PayloadFilter> plain = filter_of(f);
    const std::shared_ptr<const PayloadFilter> admitted = with_index_admission(s, plain);
    const bool exact = admitted->admission != nullptr && admitted->admission->exact;
    for (uint64_t top_k : {1u, 3u, 10u, 60u, 500u}) {
      SCOPED_TRACE(f.dump() + " top_k " + std::to_string(top_k));
      VectorRecallOptions o;
      o.top_k = top_k;
      o.recall_k = top_k;
      o.min_score = -1.0f;
      o.force_brute_force = true;
      o.payload_filter = plain.get();
      std::vector<std::pair<NodeId, float>> want, got;
      vector_recall(s, o, std::optional<std::span<const float>>(query), want);
      o.payload_filter = admitted.get();
      const uint64_t before = lookups();
      vector_recall(s, o, std::optional<std::span<const float>>(query), got);
      if (exact) {
        EXPECT_EQ(lookups(), before);
      }
      EXPECT_EQ(got, want);
      EXPECT_FALSE(want.empty());
    }
  }
}

// A candidate whose filter test read its stored text is not looked up again
// when it is collected: one lookup per candidate tested.
TEST_F(FilterAdmissionTest, CollectionLooksUpEachTestedPayloadOnce) {
  FusedMap fused;
  for (NodeId id = 1; id <= kNodes; ++id) fused[id] = 1.0f;
  SearchConfig c;
  c.top_k = kNodes;
  c.payload_filter = filter_of(Json{{"n", {{"$gte", 3}}}});
  const uint64_t before = lookups();
  std::vector<SearchHit> out;
  collect_recall_candidates(s, c, fused, out);
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(lookups() - before, kNodes);  // every candidate, once
  for (const SearchHit& h : out) EXPECT_EQ(h.payload.dump(), payload_of(h.id).dump());
}

}  // namespace
}  // namespace zorvanedb
