// The recall answered from an exact admission's ids against the recall's
// own exact scan (vector_recall), on stores with exact ties, zero vectors,
// deleted nodes and reused slots, kept norms or not, an installed index, a
// mapped base read in place or through its flat copy, and f32 / f16 / u64;
// and whole searches of an indexed database against the same database
// without indexes.
#include "database/search/admitted_recall.hpp"

#include "common/half.hpp"
#include "common/log.hpp"
#include "database/search/filter_admission.hpp"
#include "filter/shared_filter_test_util.hpp"
#include "pipeline_test_util.hpp"
#include "vector_index_test_util.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>

namespace zorvanedb {
namespace {

constexpr size_t kNodes = 1500;
constexpr uint64_t kSamples = kFilterSampleSlots;

using test::filter_of;

// Gaussian vectors, every fifth a copy of an earlier one (exact ties), every
// eleventh zero; u64 words with few bits (many equal Hamming scores).
template <typename T>
std::vector<T> vector_at(size_t i, uint64_t dim) {
  std::mt19937_64 rng(i % 5 == 4 ? i - 3 : i);
  std::vector<T> v;
  if constexpr (std::is_same_v<T, uint64_t>) {
    std::uniform_int_distribution<uint64_t> word(0, 15);
    for (uint64_t d = 0; d < dim; ++d) v.push_back(word(rng));
  } else {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (uint64_t d = 0; d < dim; ++d) {
      const float x = i % 11 == 10 ? 0.0f : normal(rng);
      if constexpr (std::is_same_v<T, F16>) {
        v.push_back(F16{float_to_half(x)});
      } else {
        v.push_back(x);
      }
    }
  }
  return v;
}

// Payload i: "g" spreads the nodes over ~1 % groups in every number form
// and as unicode strings and nulls; "b" over ~14 %; "s" marks the nodes at
// the slots the recall's estimate samples (a share it overstates); some
// payloads are not objects or lack the fields.
Json payload_at(size_t i) {
  if (i % 23 == 7) return Json::array({1, 2});
  if (i % 29 == 8) return Json("text");
  if (i % 31 == 9) return Json::object();
  Json p = Json::object();
  const size_t g = i % 97;
  if (g == 5 && i % 2 == 0) {
    p["g"] = 5.0;
  } else if (g == 6) {
    p["g"] = i % 2 == 0 ? Json(-0.0) : Json(0.0);
  } else if (g == 7) {
    p["g"] = "ü" + std::to_string(i % 3);
  } else if (g != 8) {
    p["g"] = static_cast<int64_t>(g);
  } else {
    p["g"] = nullptr;
  }
  if (i % 13 != 0) p["b"] = static_cast<int64_t>(i % 7);
  const size_t j = (i * kSamples + kNodes - 1) / kNodes;  // the sample at or after slot i
  if (j * kNodes / kSamples == i) p["s"] = true;
  p["n"] = static_cast<int64_t>(i % 10);
  return p;
}

// Nodes 1..kNodes in slots 0..kNodes-1; every seventeenth deleted, then a
// few new ones that reuse the freed slots.
template <typename T>
void fill(Database<T>& db, uint64_t dim, bool indexed) {
  for (size_t i = 0; i < kNodes; ++i) {
    db.insert_with_id(static_cast<NodeId>(i + 1), vector_at<T>(i, dim), test::payload(payload_at(i)));
  }
  for (size_t i = 3; i < kNodes; i += 17) db.delete_node(static_cast<NodeId>(i + 1));
  for (size_t i = 0; i < 6; ++i) {
    db.insert_with_id(static_cast<NodeId>(kNodes + 10 + i), vector_at<T>(i * 5 + 4, dim),
                      test::payload(payload_at(i * 97 + 5)));
  }
  if (!indexed) return;
  db.create_index("g");
  db.create_bitmap_index("b");
  db.create_index("s");
  db.create_composite_index({"b", "g"});
}

const Json& filters() {
  static const Json all = Json::array({
      Json{{"g", 5}},                       // 5 and 5.0 are different keys
      Json{{"g", 5.0}},
      Json{{"g", 0.0}},                     // and so are 0.0 and -0.0
      Json{{"g", -0.0}},
      Json{{"g", "ü1"}},
      Json{{"g", nullptr}},
      Json{{"g", 12}, {"b", 3}},            // the composite
      Json{{"g", 40}, {"n", 3}},            // an equality no index serves: inexact
      Json{{"g", 40}, {"n", {{"$gt", 3}}}}, // a range beside: inexact
      Json{{"g", 1000}},                    // admits nothing
      Json{{"b", 3}},                       // too large a share
      Json{{"s", true}},                    // overstated by the estimate
  });
  return all;
}

struct Tally {
  uint64_t answered = 0;
  uint64_t declined = 0;
};

// Every filter and option set: when admitted_vector_recall answers, its
// pairs (scores bit for bit) and its log events are the recall's; when it
// declines, it appended and logged nothing. Either way the admitted
// recall equals the recall under the filter alone.
template <typename T>
void expect_same_recall(Database<T>& db, uint64_t dim, const std::string& what, Tally& tally) {
  const std::vector<std::vector<T>> queries = {vector_at<T>(4, dim), vector_at<T>(10, dim), vector_at<T>(777, dim)};
  test::with_store(db, [&](const MemTable<T>& table) {
    for (const Json& f : filters()) {
      const std::shared_ptr<const PayloadFilter> plain = filter_of(f);
      const std::shared_ptr<const PayloadFilter> admitted = with_index_admission(table, plain);
      for (const std::vector<T>& q : queries) {
        for (const uint64_t top_k : {1u, 3u, 50u}) {
          for (const uint64_t recall_k : {0u, 2u}) {
            for (const float min_score : {-1.0f, 0.2f}) {
              for (const bool brute : {false, true}) {
                SCOPED_TRACE(what + " " + f.dump() + " top_k " + std::to_string(top_k) + " recall_k " +
                             std::to_string(recall_k) + " min_score " + std::to_string(min_score) +
                             (brute ? " brute" : ""));
                VectorRecallOptions o;
                o.top_k = top_k;
                o.recall_k = recall_k;
                o.min_score = min_score;
                o.force_brute_force = brute;
                o.payload_filter = plain.get();
                std::vector<std::pair<NodeId, float>> truth, want, got;
                vector_recall(table, o, std::optional<std::span<const T>>(q), truth);
                o.payload_filter = admitted.get();
                (void)log::take_captured_for_tests();
                vector_recall(table, o, std::optional<std::span<const T>>(q), want);
                const std::vector<log::CapturedEvent> want_events = log::take_captured_for_tests();
                const bool answered = admitted_vector_recall(table, o, std::span<const T>(q), got);
                const std::vector<log::CapturedEvent> got_events = log::take_captured_for_tests();
                const auto bits = [](const std::vector<std::pair<NodeId, float>>& v) {
                  std::vector<std::pair<NodeId, uint32_t>> out;
                  for (const auto& [id, s] : v) out.emplace_back(id, std::bit_cast<uint32_t>(s));
                  return out;
                };
                ASSERT_EQ(bits(want), bits(truth));
                if (answered) {
                  ++tally.answered;
                  ASSERT_EQ(bits(got), bits(want));
                  ASSERT_EQ(got_events.size(), want_events.size());
                  for (size_t i = 0; i < got_events.size(); ++i) {
                    EXPECT_EQ(got_events[i].message, want_events[i].message);
                    EXPECT_EQ(got_events[i].fields, want_events[i].fields);
                  }
                } else {
                  ++tally.declined;
                  EXPECT_TRUE(got.empty());
                  EXPECT_TRUE(got_events.empty());
                }
              }
            }
          }
        }
      }
    }
  });
}

class AdmittedRecallTest : public test::PipelineTest {
 protected:
  template <typename T>
  void run_states(uint64_t dim, const std::string& name) {
    log::install_capture_for_tests("zorvanedb::database::pipeline=debug");
    auto db = this->template open_db<T>(dim, name);
    fill(*db, dim, true);
    Tally delta, indexed, mapped;
    expect_same_recall(*db, dim, name + " delta", delta);
    test::keep_vector_norms(*db);
    expect_same_recall(*db, dim, name + " norms", delta);
    if constexpr (!std::is_same_v<T, uint64_t>) {
      test::install_quiver_index(*db);
      expect_same_recall(*db, dim, name + " index", indexed);
      // Answered (forced, or refused by the estimate) and declined (the
      // overstated share takes the walk) both occur.
      EXPECT_GT(indexed.answered, 0u);
      EXPECT_GT(indexed.declined, 0u);
    }
    // A mapped base read in place, with a delta after it, then its flat copy.
    db->flush();
    db->close();
    db = this->template open_db<T>(dim, name);
    for (NodeId id = 2; id < 60; id += 9) {
      if ((id - 1) % 17 != 3) db->delete_node(id);  // those were deleted before
    }
    for (size_t i = 0; i < 5; ++i) {
      db->insert_with_id(static_cast<NodeId>(kNodes + 100 + i), vector_at<T>(i * 5 + 9, dim),
                         test::payload(payload_at(i * 97 + 12)));
    }
    expect_same_recall(*db, dim, name + " mapped", mapped);
    {
      auto guard = write_lock_recover(db->store()->lock);
      db->store()->table->vec_pool().flatten();
    }
    expect_same_recall(*db, dim, name + " flat", mapped);
    EXPECT_GT(delta.answered, 0u);
    EXPECT_GT(delta.declined, 0u);
    EXPECT_GT(mapped.answered, 0u);
  }
};

TEST_F(AdmittedRecallTest, F32GivesTheExactScansHits) { run_states<float>(6, "f32"); }
TEST_F(AdmittedRecallTest, F16GivesTheExactScansHits) { run_states<F16>(5, "f16"); }
TEST_F(AdmittedRecallTest, U64GivesTheExactScansHits) { run_states<uint64_t>(3, "u64"); }

// Whole searches: with the indexes, every filter gives the hits, scores
// and payloads the same database gives once they are dropped, on the exact
// route and through an installed vector index.
TEST_F(AdmittedRecallTest, IndexedSearchesEqualUnindexedOnes) {
  const uint64_t dim = 6;
  for (const bool with_vector_index : {false, true}) {
    SCOPED_TRACE(with_vector_index ? "vector index" : "no vector index");
    auto db = open_db<float>(dim, with_vector_index ? "vi" : "plain");
    fill(*db, dim, true);
    if (with_vector_index) test::install_quiver_index(*db);
    const std::vector<float> q = vector_at<float>(10, dim);
    std::vector<std::vector<SearchHit>> answers;
    for (const bool indexed : {true, false}) {
      if (!indexed) {
        db->drop_index("g");
        db->drop_bitmap_index("b");
        db->drop_index("s");
        db->drop_composite_index({"b", "g"});
      }
      size_t at = 0;
      for (const Json& f : filters()) {
        for (const uint64_t top_k : {1u, 10u}) {
          for (const bool brute : {false, true}) {
            SCOPED_TRACE(f.dump() + " top_k " + std::to_string(top_k) + (brute ? " brute" : ""));
            SearchConfig c;
            c.top_k = top_k;
            c.min_score = -1.0f;
            c.expand_depth = 0;
            c.force_brute_force = brute;
            c.payload_filter = filter_of(f);
            std::vector<SearchHit> hits = db->run_search(std::nullopt, q, c);
            if (f != Json{{"g", 1000}}) {
              EXPECT_FALSE(hits.empty());
            }
            if (indexed) {
              answers.push_back(std::move(hits));
              continue;
            }
            const std::vector<SearchHit>& want = answers[at++];
            ASSERT_EQ(test::bits_of(want), test::bits_of(hits));
            for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(want[i].payload, hits[i].payload);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvanedb
