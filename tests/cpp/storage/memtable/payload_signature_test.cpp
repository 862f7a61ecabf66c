/*
 * Checks the 64-bit payload signature, the field statistics and the two caches keyed by a stamp or
 * a generation. Signature tests build the expected mask from "path:value" texts through the same
 * single-bit function a filter uses, so they check that both sides agree on path and value
 * spelling. The statistics tests feed hand-made edge figures and a degree lookup to the
 * computation, with no real graph behind it. The cache tests store one entry and then ask for it
 * under changed keys.
 */
#include "storage/memtable/payload_signature.hpp"
#include "common/hash_map.hpp"

#include "common/siphash.hpp"

#include <gtest/gtest.h>

namespace zorvanedb {
namespace {

// ORs one bit per text, so order does not matter and texts that share a bit merge into it.
uint64_t bits(std::initializer_list<const char*> texts) {
  uint64_t mask = 0;
  for (const char* t : texts) mask |= filter_signature_bit(t);
  return mask;
}

TEST(PayloadSignatureTest, Examples) {
  struct Case {
    Json payload;
    uint64_t expected;
  };
  // Null values and empty containers add no bit. Object keys join with a dot, while array elements
  // keep their array's path, so a scalar at the root or in a root array has an empty path (":x").
  // Numbers keep their spelling, 1 apart from 1.0, and strings are used unescaped.
  const Case cases[] = {
      {Json(nullptr), 0},
      {Json::object(), 0},
      {Json::array(), 0},
      {Json{{"e", Json::array()}, {"o", Json::object()}}, 0},
      {Json::parse(R"({"a":{"b":1},"t":["x",null]})"), bits({"a.b:1", "t:x"})},
      {Json("x"), bits({":x"})},
      {Json::parse(R"({"a":1})"), bits({"a:1"})},
      {Json::parse(R"({"a":1.0})"), bits({"a:1.0"})},
      {Json::parse(R"({"f":false,"t":true,"n":-5,"h":0.5,"big":1e16})"),
       bits({"f:false", "t:true", "n:-5", "h:0.5", "big:1e16"})},
      {Json::parse(R"({"s":"a\"b\\c"})"), bits({"s:a\"b\\c"})},
      {Json::parse(R"({"a":{"b":"c"}})"), bits({"a.b:c"})},
      {Json::parse(R"([1,[2,{"k":3}]])"), bits({":1", ":2", "k:3"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(payload_signature(c.payload), c.expected) << c.payload.dump();
  }
  // The fixed bit of a known text (part of the persisted data).
  EXPECT_EQ(payload_signature(Json::parse(R"({"a":1})")), uint64_t{1} << 6);
}

TEST(PayloadSignatureTest, BitsAddToAGivenPathAndSignature) {
  uint64_t sig = filter_signature_bit("z:0");
  // The bits are ORed into sig, so the z:0 bit set before the call must survive.
  payload_signature_bits("root", Json{{"k", "v"}}, sig);
  EXPECT_EQ(sig, bits({"z:0", "root.k:v"}));
}

TEST(PayloadSignatureTest, NodeCarriesEveryBitOfATopLevelEqualityFilter) {
  const Json payload = Json::parse(R"({"status":"active","n":3,"ok":true,"tags":["a","b"]})");
  const uint64_t node = payload_signature(payload);
  for (const char* condition : {"status:active", "n:3", "ok:true", "tags:a", "tags:b"}) {
    const uint64_t filter = filter_signature_bit(condition);
    // Zero means the node has the filter's bit; further node bits are allowed.
    EXPECT_EQ(filter & ~node, 0u) << condition;
  }
}

FieldStatsInputs inputs_for(uint64_t edges, double avg_out, u128 sum_sq,
                            HashMap<NodeId, uint64_t> degrees) {
  FieldStatsInputs in;
  in.graph.edge_count = edges;
  in.graph.avg_out_degree = avg_out;
  in.edge_count = edges;
  in.sum_sq_out_degree = sum_sq;
  // Captures the map by value because the function outlives this call; an id not in the map has
  // degree 0.
  in.out_degree_of = [degrees](NodeId id) {
    auto it = degrees.find(id);
    return it == degrees.end() ? uint64_t{0} : it->second;
  };
  in.mutation_count = 17;
  return in;
}

TEST(FieldStatsTest, NoEdgesGivesNeutralSkews) {
  const std::vector<NodeId> ids{1, 2};
  const FieldStats s = compute_field_stats(ids, inputs_for(0, 0.0, 0, {}));
  EXPECT_EQ(s.degree_skew, 1.0);
  EXPECT_EQ(s.fanout_skew, 1.0);
  EXPECT_EQ(s.sampled, 2u);
  EXPECT_EQ(s.generation, 17u);
  EXPECT_FALSE(s.vector_density_skew.has_value());
}

TEST(FieldStatsTest, SampleWithoutOutEdgesGivesZeroSkews) {
  const std::vector<NodeId> ids{1, 2};
  // Only node 9 has edges and it is not sampled, so the skews are 0, unlike the neutral 1 of a
  // store without edges.
  const FieldStats s = compute_field_stats(ids, inputs_for(4, 1.0, 10, {{9, 4}}));
  EXPECT_EQ(s.degree_skew, 0.0);
  EXPECT_EQ(s.fanout_skew, 0.0);
}

TEST(FieldStatsTest, SkewsCompareTheSampleWithTheStore) {
  // Store: 6 edges over 4 nodes (avg 1.5), squared out-degree sum 20.
  const std::vector<NodeId> ids{1, 2};
  const FieldStats s = compute_field_stats(ids, inputs_for(6, 1.5, 20, {{1, 4}, {2, 2}}));
  // mean sample degree 3 / 1.5; sample fanout (16+4)/6 over store 20/6.
  EXPECT_DOUBLE_EQ(s.degree_skew, 2.0);
  EXPECT_DOUBLE_EQ(s.fanout_skew, 1.0);
}

TEST(FieldStatsTest, SamplesAtMostTheLimit) {
  std::vector<NodeId> ids(5000);
  // Id 2000 sits at index 1999, so the zero skew below needs a sample limit under 2000.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
  // Only nodes beyond the sample have edges: the sample sees none of them.
  const FieldStats s = compute_field_stats(ids, inputs_for(10, 1.0, 10, {{2000, 10}}));
  EXPECT_EQ(s.sampled, kFieldStatsSampleLimit);
  EXPECT_EQ(s.degree_skew, 0.0);

  FieldStatsInputs with_ratio = inputs_for(0, 0, 0, {});
  // A given spread supplies both the density skew and the sample count, here 300 although 5000 ids
  // are passed.
  with_ratio.spread = std::pair(0.5, 300);
  const FieldStats r = compute_field_stats(ids, with_ratio);
  EXPECT_EQ(r.sampled, 300u);
  EXPECT_EQ(r.vector_density_skew, 0.5);
  // 4000 is still below the 5000 ids, so only the limit can lower the count.
  with_ratio.spread = std::pair(2.0, 4000);
  EXPECT_EQ(compute_field_stats(ids, with_ratio).sampled, kFieldStatsSampleLimit);
}

TEST(FieldStatsCacheTest, EntryIsValidOnlyForItsStamp) {
  FieldStatsCache cache;
  const SearchCacheStamp stamp{1, 2, 3};
  FieldStats stats;
  stats.sampled = 5;
  cache.insert("f", "\"v\"", stamp, stats);
  EXPECT_EQ(cache.lookup("f", "\"v\"", stamp), stats);
  EXPECT_FALSE(cache.lookup("f", "\"w\"", stamp).has_value());
  // Each stamp differs from the stored one in a single field, so a comparison that skipped any
  // field would fail here.
  for (SearchCacheStamp other : {SearchCacheStamp{2, 2, 3}, SearchCacheStamp{1, 3, 3}, SearchCacheStamp{1, 2, 4}}) {
    EXPECT_FALSE(cache.lookup("f", "\"v\"", other).has_value());
  }
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(PlanCacheTest, PlansBelongToOneGeneration) {
  PlanCache cache;
  EXPECT_TRUE(cache.empty());
  // Even a default-made value counts as stored, so load must tell it from a miss.
  cache.store(4, {});
  ASSERT_TRUE(cache.load(4).has_value());
  EXPECT_FALSE(cache.load(5).has_value());
  cache.clear();
  EXPECT_FALSE(cache.load(4).has_value());
}

}  // namespace
}  // namespace zorvanedb
