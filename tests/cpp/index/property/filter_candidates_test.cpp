// Range and equality terms of a filter, the bitmap evaluation of a whole
// filter tree, and the id-list algebra.
#include "index/property/filter_candidates.hpp"
#include "index/property/index_statistics.hpp"

#include "storage/memtable/memtable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace zorvanedb {
namespace {

// Tests the step from a payload filter to candidate node ids: which range and equality terms are
// drawn from a filter tree, what bitmap evaluation answers for each kind of node, and how sorted
// id lists are combined. The term and id-list tests work on plain values, while the fixture tests
// share the setup of one four-node store and add further indexes before they query. Many tests are
// tables whose rows pair an input with the full expected answer, where nullopt means no answer at
// all and differs from an empty list. Text given to parsed must hold a valid filter, because its
// result is dereferenced directly.
PayloadFilter parsed(const char* json) { return std::move(*PayloadFilter::parse(Json::parse(json)).value); }

class FilterCandidatesTest : public ::testing::Test {
 protected:
  MemTable<float> store{1};
  // Each node gets the same one-component zero vector, as these tests look only at ids and
  // payloads.
  void put(NodeId id, Json payload) {
    const float v[1] = {0};
    store.insert_node(id, v, std::move(payload));
  }
  void SetUp() override {
    // Node 3 lacks tier and node 4 lacks both plan and tier, so negated terms have nodes to return
    // that carry no value for the field.
    put(1, {{"plan", "pro"}, {"tier", 1}});
    put(2, {{"plan", "free"}, {"tier", 2}});
    put(3, {{"plan", "pro"}});
    put(4, {{"other", true}});
    // The field other gets no index here, so a term on it is the unserved case unless a test
    // builds one.
    store.property_indexes().build_bitmap_index("plan", store.node_source());
    store.property_indexes().build_bitmap_index("tier", store.node_source());
  }
  // Each call makes a fresh universe over the live ids, so the listed flag speaks for this
  // evaluation alone. It is read only after the evaluation, which is what may cause the listing.
  std::optional<FilterCandidates> bitmap_eval(const PayloadFilter& f, bool* listed = nullptr) {
    LiveIdUniverse universe(store.live_ids());
    auto out = filter_candidates_recursive(f, store.property_indexes(), universe);
    if (listed) *listed = universe.listed();
    return out;
  }
};

TEST(FilterTermsTest, RangeTermOfEachKind) {
  struct Case {
    PayloadFilter filter;
    std::optional<RangeTerm> expected;
  };
  // The integer rows sit at the edge of exact doubles: 2^53 - 1 gives a term, while 2^53 and its
  // negative give none, since from there on neighbouring integers can share a double. The same
  // bound written as a double does give a term. In the nested And, the equality on b has no range
  // term, so the search goes on into the inner And and finds c below 3. An Or gives none, even
  // with a single child.
  const std::vector<Case> cases = {
      {PayloadFilter::compare(FilterKind::Gt, "a", 2.5), RangeTerm{"a", false, RangeSide::Greater, 2.5}},
      {PayloadFilter::compare(FilterKind::Gte, "a", 2.5), RangeTerm{"a", true, RangeSide::Greater, 2.5}},
      {PayloadFilter::compare(FilterKind::Lt, "a", 2.5), RangeTerm{"a", false, RangeSide::Less, 2.5}},
      {PayloadFilter::compare(FilterKind::Lte, "a", 2.5), RangeTerm{"a", true, RangeSide::Less, 2.5}},
      // A bound that is not finite has no faithful key: no term at all.
      {PayloadFilter::compare(FilterKind::Gt, "a", std::numeric_limits<double>::infinity()), std::nullopt},
      {PayloadFilter::compare(FilterKind::Lt, "a", std::nan("")), std::nullopt},
      {parsed(R"({"a": {"$lte": "m"}})"), RangeTerm{"a", true, RangeSide::Less, "m"}},
      {parsed(R"({"a": {"$gt": 9007199254740991}})"),
       RangeTerm{"a", false, RangeSide::Greater, uint64_t{9007199254740991}}},
      {parsed(R"({"a": {"$gt": 9007199254740992}})"), std::nullopt},
      {parsed(R"({"a": {"$gt": -9007199254740992}})"), std::nullopt},
      {parsed(R"({"a": {"$gt": 9007199254740992.0}})"), RangeTerm{"a", false, RangeSide::Greater, 9007199254740992.0}},
      // An And gives its first child's term; only one side is returned.
      {parsed(R"({"a": {"$gte": 1, "$lt": 5}})"), RangeTerm{"a", true, RangeSide::Greater, 1}},
      {PayloadFilter::all_of({PayloadFilter::eq("b", 1),
                              PayloadFilter::all_of({PayloadFilter::compare(FilterKind::Lt, "c", 3.0)})}),
       RangeTerm{"c", false, RangeSide::Less, 3.0}},
      {parsed(R"({"a": {"$after": "2024-01-01T00:00:00Z"}})"), std::nullopt},
      {parsed(R"({"$or": [{"a": {"$gt": 1}}]})"), std::nullopt},
      {parsed(R"({"a": 1})"), std::nullopt},
  };
  for (const Case& c : cases) {
    // The rows have no names, so a failure is identified by the filter's own text.
    SCOPED_TRACE(c.filter.debug_text());
    EXPECT_EQ(ordered_range_from_filter(c.filter), c.expected);
  }
}

TEST(FilterTermsTest, EqualityTermsFlattenAndsAndSkipId) {
  // The expected order is depth first: a, then b and c from the inner And, with the id term
  // between them dropped. The term on d is left out because it sits under an Or, even one with a
  // single child.
  const PayloadFilter f = PayloadFilter::all_of(
      {PayloadFilter::eq("a", 1),
       PayloadFilter::all_of({PayloadFilter::eq("b", 2), PayloadFilter::eq("id", 7), PayloadFilter::eq("c", 3)}),
       PayloadFilter::any_of({PayloadFilter::eq("d", 4)})});
  const std::vector<EqualityCondition> terms = equality_terms_of_filter(f);
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[0].field, "a");
  EXPECT_EQ(terms[1].field, "b");
  EXPECT_EQ(terms[2].field, "c");
  EXPECT_TRUE(equality_terms_of_filter(PayloadFilter::eq("id", 1)).empty());
}

TEST_F(FilterCandidatesTest, IndexedTermsAreLazyAndSkipUnservedChildren) {
  // Without this index the walker would pass over the term on other, just as it does the one on
  // missing.
  store.property_indexes().build_hash_index("other", store.node_source());
  // And(Eq plan, And(Eq tier)) over the outer And: only plan, nested Ands are not entered.
  const PayloadFilter f = PayloadFilter::all_of({PayloadFilter::eq("plan", "pro"), PayloadFilter::eq("id", 1),
                                                 PayloadFilter::eq("missing", 1),
                                                 PayloadFilter::all_of({PayloadFilter::eq("tier", 1)}),
                                                 PayloadFilter::eq("other", false)});
  // The walker takes the outer children in order, one per call to next: plan is yielded, then id,
  // missing and the nested And are passed over, then other is yielded and the walk ends.
  IndexedEqualityTerms walker(f.children, store.property_indexes());
  auto first = walker.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->field, "plan");
  EXPECT_EQ(first->ids, (IdList{1, 3}));
  auto second = walker.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->field, "other");
  EXPECT_TRUE(second->ids.empty());  // value not in the index: yielded, not skipped
  EXPECT_FALSE(walker.next());
}

TEST_F(FilterCandidatesTest, BitmapEvaluationOfEachNodeKind) {
  struct Case {
    const char* name;
    PayloadFilter filter;
    // Nullopt means the indexes cannot answer the filter; an empty list is a definite answer that
    // nothing matches.
    std::optional<IdList> ids;
    // Names the fields an answer rests on, including one without an index when the value list is
    // empty.
    std::set<std::string> fields;
    bool lists_all;
  };
  // Negated rows subtract from the four live ids: nin on tier 1 removes node 1 and leaves 2, 3 and
  // 4, although 3 and 4 have no tier. One child without an answer leaves a whole And or Or without
  // one, even where the And is already empty: plan free is node 2 and tier 1 is node 1, yet the
  // range child still makes the result nullopt. An empty Or answers with no ids, but an empty And
  // gives no answer.
  const std::vector<Case> cases = {
      {"eq", PayloadFilter::eq("plan", "pro"), IdList{1, 3}, {"plan"}, false},
      {"eq on id", PayloadFilter::eq("id", 1), std::nullopt, {}, false},
      {"eq unindexed", PayloadFilter::eq("other", true), std::nullopt, {}, false},
      // A Ne of a value the index lacks: every live node, those without the field too.
      {"ne absent value", PayloadFilter::ne("plan", "gold"), IdList{1, 2, 3, 4}, {"plan"}, true},
      {"ne", PayloadFilter::ne("plan", "pro"), IdList{2, 4}, {"plan"}, true},
      {"in", PayloadFilter::list(FilterKind::In, "tier", {2, 1}), IdList{1, 2}, {"tier"}, false},
      {"in empty on unindexed", PayloadFilter::list(FilterKind::In, "nothing", {}), IdList{}, {"nothing"}, false},
      {"nin empty", PayloadFilter::list(FilterKind::Nin, "nothing", {}), IdList{1, 2, 3, 4}, {"nothing"}, true},
      {"nin", PayloadFilter::list(FilterKind::Nin, "tier", {1}), IdList{2, 3, 4}, {"tier"}, true},
      {"in with array", PayloadFilter::list(FilterKind::In, "tier", {Json::array({1})}), std::nullopt, {}, false},
      {"and", PayloadFilter::all_of({PayloadFilter::eq("plan", "pro"), PayloadFilter::eq("tier", 1)}), IdList{1},
       {"plan", "tier"}, false},
      {"and with range", PayloadFilter::all_of({PayloadFilter::eq("plan", "pro"),
                                                PayloadFilter::compare(FilterKind::Gt, "tier", 0)}),
       std::nullopt, {}, false},
      // Empty after two children, and the third cannot answer: none.
      {"and empty then range",
       PayloadFilter::all_of({PayloadFilter::eq("plan", "free"), PayloadFilter::eq("tier", 1),
                              PayloadFilter::compare(FilterKind::Gt, "tier", 0)}),
       std::nullopt, {}, false},
      {"and with id", PayloadFilter::all_of({PayloadFilter::eq("plan", "pro"), PayloadFilter::eq("id", 1)}),
       std::nullopt, {}, false},
      {"and empty", PayloadFilter::all_of({}), std::nullopt, {}, false},
      {"or", PayloadFilter::any_of({PayloadFilter::eq("tier", 2), PayloadFilter::eq("plan", "pro")}), IdList{1, 2, 3},
       {"plan", "tier"}, false},
      {"or empty", PayloadFilter::any_of({}), IdList{}, {}, false},
      {"or unindexed child", PayloadFilter::any_of({PayloadFilter::eq("tier", 2), PayloadFilter::eq("other", true)}),
       std::nullopt, {}, false},
      {"exists", PayloadFilter::exists("plan", true), std::nullopt, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool listed = false;
    const auto out = bitmap_eval(c.filter, &listed);
    // This must hold before the dereferences below: once it passes, a present answer implies that
    // the expected ids are present too.
    ASSERT_EQ(out.has_value(), c.ids.has_value());
    // Checked ahead of the skip below, so rows without an answer must also leave the live ids
    // unlisted.
    EXPECT_EQ(listed, c.lists_all);  // the live ids are listed only for Ne and Nin
    if (!out) continue;
    EXPECT_EQ(out->ids, *c.ids);
    EXPECT_EQ(out->fields, c.fields);
  }
}

// The planner's distinct counts are those of the record index_infos lists
// last for each field, without walking the indexes.
TEST_F(FilterCandidatesTest, DistinctCountsMatchTheListing) {
  PropertyIndexSet& set = store.property_indexes();
  // The fixture already gave plan and tier bitmap indexes, so each of them now has two
  // single-field indexes competing to supply the count.
  set.build_hash_index("plan", store.node_source());
  set.build_ordered_index("tier", store.node_source());
  set.build_hash_index("other", store.node_source());
  set.build_composite_index({"plan", "tier"}, store.node_source());
  // The composite index is looked up by its joined name, and absent has no index, so five names
  // yield four records.
  const std::vector<std::string> fields = {"plan", "tier", "other", "plan,tier", "absent"};
  std::map<std::string, PropertyIndexInfo> listed;
  // Overwriting keeps the last record listed for a field; a plain insert would keep the first and
  // compare against the wrong index.
  for (PropertyIndexInfo& info : set.index_infos()) listed.insert_or_assign(info.field, info);
  const std::vector<PropertyIndexInfo> got = index_distinct_counts(set, fields);
  ASSERT_EQ(got.size(), 4u);
  for (const PropertyIndexInfo& info : got) {
    SCOPED_TRACE(info.field);
    // A field that the listing does not have makes at throw, which fails the test.
    const PropertyIndexInfo& want = listed.at(info.field);
    EXPECT_EQ(info.kind, want.kind);
    EXPECT_EQ(info.fields, want.fields);
    EXPECT_EQ(info.distinct_count, want.distinct_count);
  }
  EXPECT_EQ(listed.at("plan").kind, PropertyIndexKind::Bitmap);  // listed after the hash index
}

TEST(IdAlgebraTest, IntersectAndSubtract) {
  const IdList a = {1, 3, 5}, b = {3, 4, 5}, none = {}, c = {5, 9};
  EXPECT_EQ(intersect_sorted_ids({&a, &b}), (IdList{3, 5}));
  EXPECT_EQ(intersect_sorted_ids({&a, &b, &c}), (IdList{5}));
  EXPECT_EQ(intersect_sorted_ids({&a, &none, &b}), IdList{});
  // Intersecting no lists at all gives an empty list, not every id.
  EXPECT_EQ(intersect_sorted_ids({}), IdList{});
  EXPECT_EQ(intersect_sorted_ids({&a}), a);
  EXPECT_EQ(subtract_sorted_ids({1, 2, 3, 4}, {2, 3}), (IdList{1, 4}));
  // The ids to remove fall below, between and above the kept ones, so nothing is dropped.
  EXPECT_EQ(subtract_sorted_ids({1, 4}, {0, 2, 3, 9}), (IdList{1, 4}));
  EXPECT_EQ(subtract_sorted_ids({}, {1}), IdList{});
  EXPECT_EQ(subtract_sorted_ids({1, 2}, {}), (IdList{1, 2}));
}

// The bit-set path gives exactly what a comparison sort gives, on dense and
// sparse lists, with repeats, at the ends of the id range and around the
// length and span where it takes over.
TEST(IdAlgebraTest, SortDistinctMatchesAComparisonSort) {
  // The fixed seed makes each run draw the same lists.
  std::mt19937_64 gen(7);
  struct Shape {
    const char* name;
    uint64_t base;
    uint64_t span;  // values drawn from [base, base + span)
    size_t length;
  };
  // The two rows around eight times the length use spans of 32768 and 32767 for 4096 ids. In the
  // top row the largest offset is 3000, so base plus offset reaches UINT64_MAX without wrapping.
  const std::vector<Shape> shapes = {
      {"short", 1, 10, 5},
      {"just under the bit-set length", 1, 100, 63},
      {"dense with repeats", 1, 1000, 5000},
      {"span at eight times the length", 1, 8 * 4096, 4096},
      {"span just under eight times", 100, 8 * 4096 - 1, 4096},
      {"sparse", 1, uint64_t{1} << 40, 5000},
      {"top of the id range", UINT64_MAX - 3000, 3001, 4000},
      {"whole range", 0, 0, 3000},  // span 0: any u64
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // Round 1 appends an id and round 2 feeds descending input; the other rounds keep the ids as
    // drawn.
    for (int round = 0; round < 5; ++round) {
      IdList ids(shape.length);
      // Span 0 has to be handled apart, since a remainder by zero is undefined.
      for (NodeId& id : ids) id = shape.span == 0 ? gen() : shape.base + gen() % shape.span;
      // The extra id also takes the 63-long shape to 64.
      if (round == 1) ids.push_back(shape.base);  // the smallest value twice
      if (round == 2) std::sort(ids.begin(), ids.end(), std::greater<>());
      IdList expected = ids;
      std::sort(expected.begin(), expected.end());
      // unique drops only adjacent repeats, so it relies on the sort before it.
      expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
      sort_distinct_ids(ids);
      EXPECT_EQ(ids, expected);
    }
  }
  IdList empty;
  sort_distinct_ids(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace zorvanedb
