// Seeded differential tests of the start planners: over payloads that
// share or nearly share index keys, random indexes of every kind and
// random filters of every kind, the candidates always hold every match;
// over random graphs and patterns, MATCH starts hold every node a start can
// bind.
#include "index/property/equality_candidates.hpp"
#include "query/plan/start_paths.hpp"

#include "plan_test_util.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace zorvanedb::zql {
namespace {

using namespace test;

// The values sit where index keys can collide: three zeros of different type or sign, 1 as
// unsigned and as double, and 9007199254740993, which turns into 9007199254740992 when converted
// to a double. An index that keys by double puts such neighbours together, so it may offer both as
// candidates but must not call the result exact.
const std::vector<Json>& value_pool() {
  static const std::vector<Json> pool = {
      Json(1u), Json(1.0), Json(-0.0), Json(0.0), Json(0), Json(-1), Json(2.5),
      Json(uint64_t{9007199254740992}), Json(uint64_t{9007199254740993}), Json(9007199254740992.0),
      Json(int64_t{-9007199254740993}), Json(UINT64_MAX),
      Json("a"), Json("b"), Json("ab"), Json("abc"), Json(""), Json("abcd"), Json("2024-05-01T00:00:00Z"),
      Json(true), Json(false), Json(nullptr), Json::array({1}), Json::array({1, 2}), Json{{"x", 1}}};
  return pool;
}

const std::vector<std::string> kFields = {"f0", "f1", "f2", "f3", "id"};

// The standard fixes the output of mt19937_64, and a plain modulo adds no library-dependent
// distribution, so a seed gives the same draws everywhere. Adding or moving one draw changes all
// that follow. below needs n above 0.
struct Rng {
  std::mt19937_64 gen;
  explicit Rng(uint64_t seed) : gen(seed) {}
  size_t below(size_t n) { return static_cast<size_t>(gen() % n); }
  // True once in "in" draws on average: coin() is one half, coin(4) one quarter.
  bool coin(int in = 2) { return below(static_cast<size_t>(in)) == 0; }
  const Json& value() { return value_pool()[below(value_pool().size())]; }
  const std::string& field() { return kFields[below(kFields.size())]; }
};

// Both zeros compare equal, while a NaN bound makes each ordered comparison false, so an index
// range built from it must not lose or claim matches.
double random_bound(Rng& r) {
  static const std::vector<double> bounds = {0.0, -0.0, 1.0, 0.5, -1.0, 2.5, 9007199254740992.0,
                                             std::numeric_limits<double>::infinity(),
                                             -std::numeric_limits<double>::infinity(), std::nan("")};
  return bounds[r.below(bounds.size())];
}

// Kinds 16 and 17 nest further filters and are drawn only below depth 4, which ends the recursion.
// Leaves can thus be at most four levels under the root.
PayloadFilter random_filter(Rng& r, int depth) {
  const int kinds = depth >= 4 ? 16 : 18;
  const int kind = static_cast<int>(r.below(static_cast<size_t>(kinds)));
  const std::string field = r.field();
  switch (kind) {
    case 0: return PayloadFilter::eq(field, r.value());
    case 1: return PayloadFilter::ne(field, r.value());
    case 2: case 3: case 4: case 5: {
      // Kinds 2 to 5 become array indexes 0 to 3, so the order of this array and the case labels
      // belong together.
      static const FilterKind k[] = {FilterKind::Gt, FilterKind::Gte, FilterKind::Lt, FilterKind::Lte};
      return PayloadFilter::compare(k[kind - 2], field, random_bound(r));
    }
    case 6: {
      RangeValue v;
      static const std::vector<Json> numbers = {Json(1), Json(1.5), Json(-0.0), Json(uint64_t{9007199254740991}),
                                                Json(uint64_t{9007199254740993}), Json(int64_t{-3})};
      static const std::vector<std::string> texts = {"a", "ab", "b", ""};
      if (r.coin()) {
        v.kind = RangeValue::Kind::String;
        v.text = texts[r.below(texts.size())];
      } else {
        v.number = numbers[r.below(numbers.size())];
      }
      // The cast takes 0 to 3 as the range operators, so it depends on RangeOp having these four
      // values.
      return PayloadFilter::range_of(field, static_cast<RangeOp>(r.below(4)), std::move(v));
    }
    case 7: return PayloadFilter::time_range(field, static_cast<RangeOp>(r.below(4)), 1714521600000000000);
    case 8: case 12: case 14: {
      std::vector<Json> values;
      // Between 0 and 3 values are drawn, so empty lists occur, and the same value can come up
      // twice in one list.
      const size_t n = r.below(4);
      for (size_t i = 0; i < n; ++i) values.push_back(r.value());
      const FilterKind k = kind == 8 ? FilterKind::In : kind == 12 ? FilterKind::Nin : FilterKind::All;
      return PayloadFilter::list(k, field, std::move(values));
    }
    case 9: return PayloadFilter::exists(field, r.coin());
    // Sizes 0 to 2 fit the pool, whose arrays have one or two elements; 0 matches neither of them.
    case 10: return PayloadFilter::size_of(field, r.below(3));
    case 11: {
      static const std::vector<std::string> types = {"string", "number", "null", "array", "boolean", "object"};
      return PayloadFilter::text_match(FilterKind::TypeMatch, field, types[r.below(types.size())]);
    }
    case 13: case 15: {
      static const std::vector<std::string> texts = {"a", "ab", "abc", "bcd", "abcd", "x"};
      return PayloadFilter::text_match(kind == 13 ? FilterKind::StartsWith : FilterKind::Contains, field,
                                       texts[r.below(texts.size())]);
    }
    // Up to three children are drawn, and none at all is possible, so an empty AND and an empty OR
    // are covered too. Each child goes one level deeper.
    default: {
      std::vector<PayloadFilter> children;
      const size_t n = r.below(4);
      for (size_t i = 0; i < n; ++i) children.push_back(random_filter(r, depth + 1));
      return kind == 16 ? PayloadFilter::all_of(std::move(children)) : PayloadFilter::any_of(std::move(children));
    }
  }
}

// The indexes are built from the nodes already in the store, so the caller inserts its rows first.
// Each kind is drawn on its own, and a field can end up with several indexes or none.
void build_random_indexes(Rng& r, MemTable<float>& store) {
  PropertyIndexSet& set = store.property_indexes();
  for (const std::string& f : kFields) {
    if (r.coin()) set.build_hash_index(f, store.node_source());
    if (r.coin()) set.build_ordered_index(f, store.node_source());
    if (r.coin()) set.build_bitmap_index(f, store.node_source());
    if (r.coin(3)) {
      try {
        set.build_ngram_index(f, store.node_source());
      } catch (const DatabaseError&) {
        // only string fields take an n-gram index
      }
    }
  }
  // Each composite index gets two or three different fields in the order drawn. The inner loop
  // ends because there are five fields to choose from.
  for (int c = 0; c < 3; ++c) {
    FieldList fields;
    const size_t n = 2 + r.below(2);
    while (fields.size() < n) {
      const std::string& f = r.field();
      if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
    }
    set.build_composite_index(fields, store.node_source());
  }
}

// Runs 40 stores with 150 filters each, 6000 in all, and compares the candidates with a plain
// check of each live node's payload.
TEST(StartDifferentialTest, CandidatesHoldEveryMatch) {
  Rng r(20240607);
  uint64_t exact_checked = 0, indexed = 0;
  for (int round = 0; round < 40; ++round) {
    MemTable<float> store(1);
    const NodeId count = 40 + r.below(40);
    for (NodeId id = 1; id <= count; ++id) {
      Json p = Json::object();
      for (const std::string& f : kFields) {
        // A field is left out about one time in four, so missing fields are tested next to
        // explicit nulls.
        if (!r.coin(4)) p[f] = r.value();
      }
      // Some fields hold only strings, so n-gram indexes can be built.
      if (r.coin()) p["f3"] = std::string("abcd").substr(r.below(4));
      // About one payload in twenty is an array instead of an object, and then none of the fields
      // set above reach the store.
      store.insert_node(id, std::vector<float>{0.5f}, r.coin(20) ? Json::array({1}) : std::move(p));
    }
    build_random_indexes(r, store);
    for (int q = 0; q < 150; ++q) {
      const PayloadFilter filter = random_filter(r, 0);
      SCOPED_TRACE(filter.debug_text());
      std::set<NodeId> matches;
      // This is the reference answer and uses no index. A node without a payload never counts as a
      // match.
      for (uint64_t id : store.live_ids()) {
        PayloadRef p = store.payloads().get(id);
        if (p && filter.matches(*p)) matches.insert(id);
      }
      const IndexCandidates c = candidate_ids_from_indexes(filter, store);
      // A set scan_ids means a full scan: ids stays empty and the count covers all nodes. There is
      // nothing to compare in that case, so the filter is skipped.
      if (c.scan_ids != nullptr) {
        EXPECT_TRUE(c.ids.empty());
        EXPECT_EQ(c.candidate_count, store.node_count());
        continue;
      }
      ++indexed;
      const std::set<NodeId> got(c.ids.begin(), c.ids.end());
      EXPECT_EQ(got.size(), c.ids.size());  // no duplicates
      EXPECT_EQ(c.candidate_count, c.ids.size());
      // The check goes one way: extra candidates are allowed, a missing match is not.
      for (NodeId id : matches) EXPECT_TRUE(got.count(id)) << "missing match " << id;
      // A second call, on the same indexes and live ids, supplies the exact flag. Where it is set,
      // the ids from the first call must equal the matches, with no extras.
      const FilterIndexChoice choice = choose_filter_candidates(store.property_indexes(), store.live_ids(), filter);
      if (choice.exact) {
        ++exact_checked;
        EXPECT_EQ(got, matches);
      }
    }
  }
  // The corpus reaches the index paths and the exact answers.
  EXPECT_GT(indexed, 1000u);
  // Without these two counts the test would also pass if each filter fell back to a scan or no
  // answer was ever called exact.
  EXPECT_GT(exact_checked, 100u);
}

// A brute-force matcher over walks (a superset of what the matcher binds):
// the start nodes from which the pattern can be walked.
struct Graph {
  // Each tuple is source, target and label, and mirrors one edge added to the store.
  std::vector<std::tuple<NodeId, NodeId, std::string>> edges;
  // An empty label list accepts any label. The two direction tests are negative, so a direction
  // that is neither Incoming nor Outgoing follows the edge both ways. A neighbour can appear twice
  // in the result; walkable drops repeats with its sets.
  std::vector<NodeId> step(NodeId from, const EdgePattern& e) const {
    std::vector<NodeId> out;
    for (const auto& [s, t, label] : edges) {
      if (!e.labels.empty() && std::find(e.labels.begin(), e.labels.end(), label) == e.labels.end()) continue;
      if (e.direction != TraversalDirection::Incoming && s == from) out.push_back(t);
      if (e.direction != TraversalDirection::Outgoing && t == from) out.push_back(s);
    }
    return out;
  }
};

// Tests whether pattern nodes i and later can be walked with node i bound to v. Nodes and edges
// may be used again, so it can accept more starts than a stricter matcher. The pattern needs an
// edge between each two neighbouring nodes, as p.edges[i] is read unchecked.
bool walkable(const MemTable<float>& store, const Graph& g, const PathPattern& p, size_t i, NodeId v) {
  if (p.nodes[i].filter) {
    PayloadRef payload = store.payloads().get(v);
    if (!payload || !p.nodes[i].filter->matches(*payload)) return false;
  }
  if (i + 1 == p.nodes.size()) return true;
  const EdgePattern& e = p.edges[i];
  // An edge without a range means exactly one hop.
  const uint64_t lo = e.hop_range ? e.hop_range->min : 1, hi = e.hop_range ? e.hop_range->max : 1;
  // The frontier holds the nodes reached after exactly this many hops and is replaced in each
  // round, not added to.
  std::set<NodeId> frontier = {v};
  for (uint64_t hops = 0; hops <= hi; ++hops) {
    // The test comes before the step, so a minimum of 0 lets the next pattern node bind v itself.
    // For a range of 0 to 1, round 0 tries v and round 1 its neighbours.
    if (hops >= lo) {
      for (NodeId w : frontier) {
        if (walkable(store, g, p, i + 1, w)) return true;
      }
    }
    std::set<NodeId> next;
    for (NodeId w : frontier) {
      for (NodeId x : g.step(w, e)) next.insert(x);
    }
    frontier = std::move(next);
  }
  return false;
}

// Plans 60 patterns on each of 30 random graphs, once as MATCH and once as OPTIONAL MATCH, and
// checks each start the walker can bind against the planned candidates.
TEST(StartDifferentialTest, MatchStartsHoldEveryBindableStart) {
  Rng r(77);
  uint64_t pushed = 0, reversed = 0;
  for (int round = 0; round < 30; ++round) {
    MemTable<float> store(1);
    Graph g;
    for (NodeId id = 1; id <= 25; ++id) {
      // id % 4 gives each f1 value six or seven of the 25 nodes, so an equality on f1 narrows the
      // starts without emptying them.
      store.insert_node(id, std::vector<float>{0.5f}, Json{{"f0", r.value()}, {"f1", static_cast<int>(id % 4)}});
    }
    static const std::vector<std::string> labels = {"L0", "L1", "L2"};
    for (int e = 0; e < 40; ++e) {
      const NodeId s = 1 + r.below(25), t = 1 + r.below(25);
      const std::string& label = labels[r.below(3)];
      // Self loops and repeated edges are skipped, so a graph can have fewer than 40 edges. The
      // store and g must take the same ones, or the walker would judge a different graph.
      if (s == t) continue;
      bool seen = false;
      for (const auto& [a, b, l] : g.edges) seen = seen || (a == s && b == t && l == label);
      if (seen) continue;
      store.add_edge(s, t, label, 1.0f, nullptr);
      g.edges.emplace_back(s, t, label);
    }
    if (r.coin()) store.property_indexes().build_hash_index("f1", store.node_source());
    if (r.coin()) store.property_indexes().build_bitmap_index("f0", store.node_source());
    for (int q = 0; q < 60; ++q) {
      PathPattern p;
      const size_t nodes = 1 + r.below(3);
      for (size_t i = 0; i < nodes; ++i) {
        std::optional<PayloadFilter> f;
        // f1 and f0 are also the fields that may be indexed above, so a filter meets an index in
        // some rounds and none in others.
        if (r.coin(3)) f = PayloadFilter::eq("f1", static_cast<int>(r.below(4)));
        else if (r.coin(4)) f = PayloadFilter::eq("f0", r.value());
        p.nodes.push_back(NodePattern{"v" + std::to_string(i), std::move(f)});
      }
      for (size_t i = 0; i + 1 < nodes; ++i) {
        EdgePattern e;
        for (const std::string& l : labels) {
          if (r.coin(3)) e.labels.push_back(l);
        }
        // The cast takes 0 to 2 and so depends on TraversalDirection having three values.
        e.direction = static_cast<TraversalDirection>(r.below(3));
        if (r.coin(3)) {
          // The minimum is 0 to 2 and the maximum equal or one more, so ranges run from 0..0 to
          // 2..3.
          const uint64_t lo = r.below(3);
          e.hop_range = HopRange{lo, lo + r.below(2)};
        }
        p.edges.push_back(std::move(e));
      }
      for (bool optional : {false, true}) {
        const MatchPlan plan = plan_match_candidates(p, store, optional);
        // Candidates can come as an id list or as a scan list, so both go into one set before the
        // check.
        std::set<NodeId> got(plan.candidates.ids.begin(), plan.candidates.ids.end());
        if (plan.candidates.scan_ids) {
          for (uint64_t id : *plan.candidates.scan_ids) got.insert(id);
        }
        // The comparison adds 1 when it holds, which counts the plans that start from the edge
        // label index.
        pushed += plan.candidates.access_path.kind == AccessPath::Kind::EdgeLabelIndex;
        reversed += plan.reversed;
        // A reversed plan starts at the other end of the path. The checks below therefore walk
        // plan.pattern and not p, since its node 0 is the one the candidates are for.
        EXPECT_EQ(plan.pattern, plan.reversed ? reverse_path_pattern(p) : p);
        for (uint64_t id : store.live_ids()) {
          // OPTIONAL MATCH binds every start that passes its filter.
          const bool bindable =
              optional ? walkable(store, g, path_of({plan.pattern.nodes[0]}), 0, id)
                       : walkable(store, g, plan.pattern, 0, id);
          if (bindable) {
            // Only missing starts fail; a candidate that cannot be bound is accepted.
            EXPECT_TRUE(got.count(id)) << "start " << id << (optional ? " optional" : "");
          }
        }
      }
    }
  }
  // Out of 3600 plans, enough must use the label index and enough must be reversed, or those two
  // paths would go untested without notice.
  EXPECT_GT(pushed, 50u);
  EXPECT_GT(reversed, 20u);
}

}  // namespace
}  // namespace zorvanedb::zql
