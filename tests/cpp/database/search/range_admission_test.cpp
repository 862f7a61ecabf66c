// Range leaves admitted through ordered indexes: searches with ordered
// indexes on the ranged fields and without them answer alike (hits, score
// bits, payloads, the recall's fallback events), over payloads that mix integers, floats equal to integers, signed zeros,
// integers beyond 2^53, strings, nulls, booleans, arrays and missing
// fields, and filters of every range operator at many selectivities, alone,
// between two bounds, beside equalities and inside nested And/Or.
#include "database/search/filter_admission.hpp"

#include "cognitive/recall.hpp"
#include "common/log.hpp"
#include "filter/shared_filter_test_util.hpp"
#include "filter/stored_filter.hpp"
#include "index/vector/vector_recall.hpp"
#include "pipeline_test_util.hpp"
#include "vector_index_test_util.hpp"

#include <gtest/gtest.h>

#include <random>

namespace zorvanedb {
namespace {

constexpr uint64_t kBig = 9007199254740992ull;  // 2^53

using test::filter_of;

// A value for the mixed field "v": mostly small integers and floats, some
// of them equal (3 and 3.0), and every kind of value no ordered key holds.
Json mixed_value(std::mt19937_64& rng) {
  const int64_t k = static_cast<int64_t>(rng() % 41) - 20;
  switch (rng() % 12) {
    case 0:
    case 1:
    case 2: return Json(k);
    case 3: return Json(static_cast<double>(k));
    case 4: return Json(static_cast<double>(k) + 0.5);
    case 5: return rng() % 2 == 0 ? Json(-0.0) : Json(0.0);
    case 6: return Json(int64_t{0});
    case 7: return Json(kBig + rng() % 3);
    case 8: return Json("s" + std::to_string(k + 20));
    case 9: return rng() % 2 == 0 ? Json(nullptr) : Json(rng() % 2 == 0);
    case 10: return Json::array({k});
    default: return Json::object({{"v", k}});
  }
}

Json payload_of(std::mt19937_64& rng) {
  Json p = Json::object();
  if (rng() % 10 != 0) p["v"] = mixed_value(rng);
  // "w": an integer 0..99 (a float every so often), for selectivities.
  const int64_t w = static_cast<int64_t>(rng() % 100);
  p["w"] = rng() % 9 == 0 ? Json(static_cast<double>(w)) : Json(w);
  if (rng() % 7 != 0) p["s"] = std::string(1, static_cast<char>('a' + rng() % 26)) + std::to_string(rng() % 10);
  p["t"] = static_cast<int64_t>(rng() % 4);
  return p;
}

// A bound for a range on "v" or "w": integers (0 often), floats equal to
// integers, halves, signed zeros, values beyond 2^53 and strings.
Json bound_of(std::mt19937_64& rng, bool small) {
  const int64_t k = small ? static_cast<int64_t>(rng() % 101) : static_cast<int64_t>(rng() % 45) - 22;
  switch (rng() % 10) {
    case 0: return Json(int64_t{0});
    case 1: return rng() % 2 == 0 ? Json(-0.0) : Json(0.0);
    case 2: return Json(static_cast<double>(k));
    case 3: return Json(static_cast<double>(k) + 0.5);
    case 4: return Json(kBig + rng() % 3);                      // no ordered term
    case 5: return Json(static_cast<double>(kBig) + 2.0);       // a float beyond 2^53
    case 6: return Json("s" + std::to_string(rng() % 41));
    default: return Json(k);
  }
}

const char* const kOps[] = {"$lt", "$lte", "$gt", "$gte"};

Json range_of(std::mt19937_64& rng) {
  const int pick = static_cast<int>(rng() % 5);
  if (pick == 0) {  // strings through "s"
    const std::string bound = std::string(1, static_cast<char>('a' + rng() % 27)) + (rng() % 2 ? "5" : "");
    return Json{{"s", {{kOps[rng() % 4], bound}}}};
  }
  const char* field = pick <= 2 ? "w" : "v";
  return Json{{field, {{kOps[rng() % 4], bound_of(rng, pick <= 2)}}}};
}

Json random_filter(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0:
    case 1:
    case 2: return range_of(rng);
    case 3: {  // between two bounds on one field
      const int64_t low = static_cast<int64_t>(rng() % 100);
      const int64_t high = low + static_cast<int64_t>(rng() % 20);
      return Json{{"w", {{kOps[2 + rng() % 2], low}, {kOps[rng() % 2], high}}}};
    }
    case 4: {  // beside an equality a hash index serves
      Json f = range_of(rng);
      f["t"] = static_cast<int64_t>(rng() % 4);
      return f;
    }
    case 5:  // beside a condition no index answers
      return Json{{"$and", Json::array({range_of(rng), Json{{"s", {{"$exists", true}}}}})}};
    case 6:
      return Json{{"$and", Json::array({range_of(rng), Json{{"$or", Json::array({range_of(rng), range_of(rng)})}}})}};
    default: return Json{{"$or", Json::array({range_of(rng), range_of(rng)})}};
  }
}

class RangeAdmissionTest : public test::PipelineTest {};

// One database searched with ordered indexes on the ranged fields (kept
// up through deletes and payload updates) and again after they are
// dropped: the same vector index and payloads, so every answer must match.
TEST_F(RangeAdmissionTest, SearchesWithAndWithoutOrderedIndexesAnswerAlike) {
  constexpr int kNodes = 3000;
  constexpr uint64_t kDim = 6;
  auto db = open_db<float>(kDim);
  std::mt19937_64 rng(69);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  {
    std::vector<std::vector<float>> vectors;
    std::vector<PayloadArg> payloads;
    for (int i = 0; i < kNodes; ++i) {
      std::vector<float> v(kDim);
      for (float& x : v) x = normal(rng);
      if (i % 11 == 10) v = vectors[static_cast<size_t>(i - 4)];  // exact ties
      vectors.push_back(v);
      payloads.push_back(test::payload(payload_of(rng)));
    }
    const std::vector<NodeId> ids = db->insert_batch(vectors, std::move(payloads));
    db->create_index("t");
    for (const char* field : {"v", "w", "s"}) db->create_ordered_index(field);
    // Changes after the builds go through the indexes' upkeep.
    for (size_t i = 0; i < ids.size(); i += 37) db->delete_node(ids[i]);
    for (size_t i = 5; i < ids.size(); i += 41) {
      if (i % 37 != 0) db->update_payload(ids[i], test::payload(payload_of(rng)));
    }
  }

  struct Shape {
    const char* name;
    uint64_t top_k;
    uint64_t recall_k;
    bool brute;
  };
  const Shape shapes[] = {
      {"top 10, exact", 10, 0, true},
      {"top 3, recall 40, exact", 3, 40, true},
      {"every match, exact", 4000, 0, true},
      {"top 10, index", 10, 0, false},
      {"top 10, recall 200, index", 10, 200, false},
  };
  struct Case {
    std::string name;
    std::vector<float> query;
    SearchConfig options;
  };
  std::vector<Case> cases;
  uint64_t exact_admissions = 0, inexact_admissions = 0;
  for (int round = 0; round < 300; ++round) {
    const Json f = random_filter(rng);
    std::vector<float> query(kDim);
    for (float& x : query) x = normal(rng);
    const std::shared_ptr<const PayloadFilter> filter = filter_of(f);
    if (const std::shared_ptr<const PayloadFilter> admitted = with_index_admission(*db->store()->table, filter);
        admitted->admission != nullptr) {
      ++(admitted->admission->exact ? exact_admissions : inexact_admissions);
    }
    for (const Shape& shape : shapes) {
      Case c{f.dump() + ", " + shape.name, query, SearchConfig{}};
      c.options.top_k = shape.top_k;
      c.options.recall_k = shape.recall_k;
      c.options.min_score = -1.0f;
      c.options.expand_depth = 0;
      c.options.force_brute_force = shape.brute;
      c.options.payload_filter = filter;
      cases.push_back(std::move(c));
    }
  }
  // The rounds reach both kinds of admission.
  EXPECT_GT(exact_admissions, 100u);
  EXPECT_GT(inexact_admissions, 40u);

  struct Answer {
    std::vector<std::pair<NodeId, uint32_t>> bits;
    std::vector<std::string> payloads;
    std::vector<log::CapturedEvent> events;
  };
  log::install_capture_for_tests("zorvanedb::database::pipeline=debug");
  const auto answer_all = [&] {
    std::vector<Answer> out;
    for (const Case& c : cases) {
      (void)log::take_captured_for_tests();
      const std::vector<SearchHit> hits = db->run_search(std::nullopt, c.query, c.options);
      Answer a{test::bits_of(hits), {}, log::take_captured_for_tests()};
      for (const SearchHit& h : hits) a.payloads.push_back(h.payload.dump());
      out.push_back(std::move(a));
    }
    return out;
  };
  test::install_quiver_index(*db);
  const std::vector<Answer> admitted = answer_all();
  for (const char* field : {"v", "w", "s"}) db->drop_ordered_index(field);
  const std::vector<Answer> plain = answer_all();
  size_t empty = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (plain[i].bits.empty()) ++empty;
    ASSERT_EQ(admitted[i].bits, plain[i].bits);
    EXPECT_EQ(admitted[i].payloads, plain[i].payloads);
    ASSERT_EQ(admitted[i].events.size(), plain[i].events.size());
    for (size_t e = 0; e < plain[i].events.size(); ++e) {
      EXPECT_EQ(admitted[i].events[e].message, plain[i].events[e].message);
      EXPECT_EQ(admitted[i].events[e].fields, plain[i].events[e].fields);
    }
  }
  EXPECT_LT(empty, cases.size() / 3);  // most searches find something
}

// The admission of single leaves over a small store whose values sit on
// and around each bound: the candidates and their exactness, and the
// filter's verdicts for every node, read or not.
TEST_F(RangeAdmissionTest, CandidatesAtAndAroundTheBound) {
  auto db = open_db<float>(2);
  const Json values[] = {Json(-1), Json(0), Json(0.0), Json(-0.0), Json(1), Json(1.0), Json(1.5), Json(2),
                         Json(kBig + 1), Json("1"), Json(nullptr), Json(true), Json::array({1})};
  std::vector<NodeId> ids;
  for (const Json& v : values) ids.push_back(db->insert(std::vector<float>{1, 0}, test::payload(Json{{"v", v}})));
  ids.push_back(db->insert(std::vector<float>{1, 0}, test::payload(Json::object())));
  db->create_ordered_index("v");
  const MemTable<float>& table = *db->store()->table;
  struct Case {
    Json filter;
    bool admitted;
    bool exact;
  };
  const Case cases[] = {
      {Json{{"v", {{"$lt", 1}}}}, true, true},
      {Json{{"v", {{"$lte", 1}}}}, true, true},
      {Json{{"v", {{"$gt", 1.0}}}}, true, true},
      {Json{{"v", {{"$gte", 1.5}}}}, true, true},
      {Json{{"v", {{"$lt", 0}}}}, true, false},      // 0, 0.0 and -0.0 share a key
      {Json{{"v", {{"$gte", -0.0}}}}, true, false},
      {Json{{"v", {{"$gt", 0.5}}}, {"t", 1}}, true, false},   // an equality no index serves
      {Json{{"v", {{"$gt", 0}}}, {"w", {{"$lt", 3}}}}, true, false},  // a range no index answers
      {Json{{"v", {{"$gte", -1}, {"$lt", 2}}}}, true, true},
      {Json{{"v", {{"$lt", "2"}}}}, true, true},
      {Json{{"v", {{"$gt", kBig + 1}}}}, false, false},  // no faithful ordered key
      {Json{{"$or", Json::array({Json{{"v", {{"$lt", 1}}}}, Json{{"v", 2}}})}}, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.filter.dump());
    const std::shared_ptr<const PayloadFilter> plain = filter_of(tc.filter);
    const std::shared_ptr<const PayloadFilter> admitted = with_index_admission(table, plain);
    ASSERT_EQ(admitted->admission != nullptr, tc.admitted);
    if (tc.admitted) {
      EXPECT_EQ(admitted->admission->exact, tc.exact);
    }
    for (const NodeId id : ids) {
      const bool want = node_passes_filter(table, plain.get(), id);
      EXPECT_EQ(node_passes_filter(table, admitted.get(), id), want) << "node " << id;
      if (tc.admitted && want) {
        EXPECT_TRUE(admitted->admission->ids.contains(id)) << "node " << id;
      }
      if (tc.admitted && tc.exact) {
        EXPECT_EQ(admitted->admission->ids.contains(id), want) << "node " << id;
      }
    }
  }
}

}  // namespace
}  // namespace zorvanedb
