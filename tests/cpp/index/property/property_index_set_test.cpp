// The property index set: builds, removals, upkeep, checks, lookups,
// information and the memory estimate, over a store of payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "index/property/index_key.hpp"
#include "index/property/index_infos_walk.hpp"
#include "index/property/index_memory_walk.hpp"
#include "index/property/property_index_set.hpp"
#include "index/property/property_index_sidecar.hpp"
#include "storage/memtable/memtable.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::error_of;
using test::message_of;

// A store of dimension 1 whose nodes are given by payload; its set is the
// store's own, kept current by the store's writes.
class IndexSetTest : public ::testing::Test {
 protected:
  // Its vectors have one component, so each insert_node call passes an array of a single float.
  // The tests here look only at payloads and leave that number at 0.
  MemTable<float> store{1};
  // Hands out a reference to the set inside the store, looked up at each call. A test that assigns
  // a new set to store.property_indexes(), or moves the old one out, therefore sees the result
  // through set() straight away.
  PropertyIndexSet& set() { return store.property_indexes(); }
  NodeSource nodes() { return store.node_source(); }
  // Inserts through the store, so the effect depends on the order of calls: a put before a build
  // is found by the build's scan, while a put after it reaches the existing indexes through the
  // upkeep done by the store's write.
  void put(NodeId id, Json payload) {
    const float v[1] = {0};
    store.insert_node(id, v, std::move(payload));
  }
  // The set's bytes in the sidecar format, a canonical form of every index.
  std::string bytes() { return encode_property_index_sidecar(set(), 0, 0, 0); }
};

TEST_F(IndexSetTest, EmptyStoreBuildsEmptyIndexesAndConstraints) {
  set().build_hash_index("a", nodes());
  set().build_ordered_index("a", nodes());
  set().build_composite_index({"a", "b"}, nodes());
  set().build_bitmap_index("a", nodes());
  set().build_ngram_index("a", nodes());
  set().build_unique_index("u", nodes());
  // Five plain builds and one unique build give six definitions, because a unique constraint on
  // "u" brings a hash index of its own. That "a" appears in four of the single-field kinds at once
  // is no conflict.
  EXPECT_EQ(set().index_definitions().size(), 6u);
  EXPECT_EQ(set().unique_constraints(), (std::vector<FieldList>{{"u"}}));
  EXPECT_EQ(set().ordered.at("a").len(), 0u);
}

TEST_F(IndexSetTest, ValuesWithoutKeysAreLeftOut) {
  // The five nodes cover the ways to hold or lack a key: null is a key for hash and bitmap but not
  // for ordered, an array has none, node 3 is not an object at all, node 4 holds a plain number,
  // and node 5 has "x" without "y", so it gives no composite key.
  put(1, {{"a", nullptr}});
  put(2, {{"a", Json::array({1})}});
  put(3, 5);
  put(4, {{"a", 5}});
  put(5, {{"x", 1}});
  set().build_hash_index("a", nodes());
  set().build_bitmap_index("a", nodes());
  set().build_ordered_index("a", nodes());
  set().build_composite_index({"x", "y"}, nodes());
  EXPECT_EQ(set().hash_lookup("a", nullptr), IdList{1});
  EXPECT_EQ(set().bitmap_ids_for_value("a", nullptr), IdList{1});
  EXPECT_EQ(set().hash_lookup("a", 5), IdList{4});
  EXPECT_EQ(set().ordered_scan("a", false), IdList{4});
  // An array can't be turned into a key, so the index can't answer and returns nullopt. An empty
  // list would mean something else: that the index was asked and no node matches.
  EXPECT_EQ(set().hash_lookup("a", Json::array({1})), std::nullopt);
  EXPECT_EQ(set().composite.at(FieldList{"x", "y"}).len(), 0u);
  EXPECT_EQ(message_of([&] { set().build_ngram_index("a", nodes()); }), "无效输入 (Invalid input): " +
                                                                          std::string(kNgramOnlyStrings));
  // The refused build must not leave an empty index for "a" behind, since later writes and lookups
  // would then treat the field as indexed.
  EXPECT_FALSE(set().ngram.contains("a"));
}

TEST_F(IndexSetTest, FailingBuildsLeaveTheSetUnchanged) {
  // Nodes 1 and 2 share "x" in "e", and their "z" values 0 and 0.0 are equal as composite
  // components, so both unique builds clash at node 2. Node 2's 7 in "t" is what stops the n-gram
  // build.
  put(1, {{"e", "x"}, {"t", "abc"}, {"z", 0}});
  put(2, {{"e", "x"}, {"t", 7}, {"z", 0.0}});
  put(3, {{"e", Json::array({1})}});
  set().build_ordered_index("e", nodes());
  // Taken after one successful build, so the set is not empty: the comparison notices an index
  // that a failing build removed or damaged as well as one it left behind.
  const std::string before = bytes();
  struct Case {
    const char* name;
    std::function<void()> build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ngram non-string", [&] { set().build_ngram_index("t", nodes()); },
       "无效输入 (Invalid input): " + std::string(kNgramOnlyStrings)},
      {"unique violation", [&] { set().build_unique_index("e", nodes()); },
       "唯一约束冲突 (Unique constraint violation): 字段 [\"e\"] 的键已被节点 1 占用，冲突节点 2"},
      {"unique composite", [&] { set().build_unique_composite_index({"e", "z"}, nodes()); },
       "唯一约束冲突 (Unique constraint violation): 字段 [\"e\", \"z\"] 的键已被节点 1 占用，冲突节点 2"},
      {"unique composite one field", [&] { set().build_unique_composite_index({"e"}, nodes()); },
       "无效输入 (Invalid input): " + std::string(kCompositeUniqueNeedsTwo)},
  };
  // The cases share one set and run in turn, so a case that left something behind would also show
  // up in the ones after it. For "e" the repeat at node 2 is reported because the scan reaches it
  // before node 3's array.
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(c.build), c.message) << c.name;
    EXPECT_TRUE(bytes() == before) << c.name;
    EXPECT_TRUE(set().unique_constraints().empty()) << c.name;
  }
  // Node 3's array is no scalar: the single-field unique key refuses it.
  store.delete_node(2);
  // With node 2 gone, "x" has one holder and the scan gets as far as node 3, whose array now
  // decides the error: InvalidInput in place of a constraint violation.
  EXPECT_EQ(error_of([&] { set().build_unique_index("e", nodes()); }).kind(), ErrorKind::InvalidInput);
}

TEST_F(IndexSetTest, UniqueBuildNamesSmallestHolderAndReusesIndex) {
  // Inserted as 9, 4, 7 on purpose: the holder named in the error must follow from the ids, not
  // from insertion order. Nodes 7 and 9 share key 1, so 7 is the holder and 9 the conflicting
  // node.
  put(9, {{"e", 1}});
  put(4, {{"e", 2}});
  put(7, {{"e", 1}});
  const DatabaseError e = error_of([&] { set().build_unique_index("e", nodes()); });
  const auto& v = *e.get_if<err::UniqueConstraintViolation>();
  EXPECT_EQ(v.holder, 7u);
  EXPECT_EQ(v.conflicting, 9u);
  store.delete_node(9);
  set().build_hash_index("e", nodes());
  set().build_unique_index("e", nodes());
  // One entry after two builds: the unique build found the hash index on "e" already there and
  // marked it unique, rather than adding a second index.
  EXPECT_EQ(set().index_infos().size(), 1u);
  EXPECT_TRUE(set().index_infos()[0].unique);
  // 1 and 1.0 are different single-field keys, equal composite components.
  put(10, {{"e", 1.0}, {"f", 0}});
  // Node 11 repeats the key 1 that node 7 holds under the unique index, and the insert still goes
  // through. The store's insert_node keeps indexes current but doesn't enforce constraints; that
  // takes a separate call such as check_payload_write.
  put(11, {{"e", 1}, {"f", 0}});
  EXPECT_NO_THROW(set().check_payload_write(12, {{"e", 3}}));
  // Only nodes 10 and 11 have both fields. Their keys (1.0, 0) and (1, 0) are equal as composite
  // components, so the build refuses them although a single-field index tells the two numbers
  // apart.
  EXPECT_EQ(error_of([&] { set().build_unique_composite_index({"e", "f"}, nodes()); }).kind(),
            ErrorKind::UniqueConstraintViolation);
}

// Null is a key like any other; a composite unique build skips a node that
// lacks one of its fields but refuses one whose field holds an array.
TEST_F(IndexSetTest, UniqueBuildsOverNullsAndArrays) {
  // Node 1 is the only one with an "f", and it is an array. Nodes 1 and 2 share a null "e", and
  // node 3 has only "g", so no node has "e" and "g" together.
  put(1, {{"e", nullptr}, {"f", Json::array({1})}});
  put(2, {{"e", nullptr}});
  put(3, {{"g", 1}});
  EXPECT_EQ(message_of([&] { set().build_unique_index("e", nodes()); }),
            "唯一约束冲突 (Unique constraint violation): 字段 [\"e\"] 的键已被节点 1 占用，冲突节点 2");
  set().build_unique_composite_index({"e", "g"}, nodes());  // no node has both
  EXPECT_EQ(message_of([&] { set().build_unique_composite_index({"e", "f"}, nodes()); }),
            "无效输入 (Invalid input): 复合唯一索引字段 [\"e\", \"f\"] 只支持 JSON 标量 (Composite unique index only "
            "supports JSON scalars)");
  // Of the three builds tried, only the one over {"e", "g"} succeeded, with no keys in it. The two
  // refused ones must show up neither as constraints nor, in the next check, as indexes.
  EXPECT_EQ(set().unique_constraints(), (std::vector<FieldList>{{"e", "g"}}));
  EXPECT_EQ(set().index_definitions(), (std::vector<PropertyIndexDefinition>{{{"e", "g"}, PropertyIndexKind::Composite}}));
}

TEST_F(IndexSetTest, DropsAndConstraintListing) {
  put(1, {{"a", 1}, {"b", 2}, {"c", 3}});
  set().build_unique_index("b", nodes());
  set().build_unique_index("a", nodes());
  set().build_unique_composite_index({"a", "c"}, nodes());
  // Listed in the order of the field lists, not of creation (which was b, a, then a with c): {"a"}
  // comes before {"a", "c"} because a list sorts before a longer one that begins with it.
  EXPECT_EQ(set().unique_constraints(), (std::vector<FieldList>{{"a"}, {"a", "c"}, {"b"}}));
  EXPECT_TRUE(set().drop_composite_index({"a", "c"}));
  EXPECT_TRUE(set().drop_hash_index("a"));
  // Dropping the index that backs a constraint drops the constraint too. Both entries that began
  // with "a" are gone, and "b", whose index was not touched, stays.
  EXPECT_EQ(set().unique_constraints(), (std::vector<FieldList>{{"b"}}));
  // Dropping an index that doesn't exist is no error: the return value alone tells whether
  // something was removed.
  EXPECT_FALSE(set().drop_ordered_index("zz"));
  EXPECT_FALSE(set().drop_composite_index({"c", "a"}));
}

TEST_F(IndexSetTest, DefinitionsAndInfosAreOrdered) {
  put(1, {{"x", nullptr}, {"y", 5}});
  put(2, {{"x", nullptr}});
  put(3, {{"x", 5}});
  set().build_bitmap_index("y", nodes());
  set().build_ordered_index("x", nodes());
  set().build_hash_index("x", nodes());
  set().build_composite_index({"x", "y"}, nodes());
  // Ordered by field text and then by kind, though the builds ran in another order. The composite
  // index takes part under its joined text, so "x,y" falls between "x" and "y".
  const std::vector<PropertyIndexDefinition> expected = {{{"x"}, PropertyIndexKind::Hash},
                                                         {{"x"}, PropertyIndexKind::Ordered},
                                                         {{"x", "y"}, PropertyIndexKind::Composite},
                                                         {{"y"}, PropertyIndexKind::Bitmap}};
  EXPECT_EQ(set().index_definitions(), expected);
  std::vector<PropertyIndexInfo> infos = set().index_infos();
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(infos[0].kind, PropertyIndexKind::Hash);
  // The hash index on "x" counts nodes 1, 2 and 3 as entries, null and 5 as its two distinct keys,
  // and nodes 1 and 2 as nulls. The ordered index on the same field, checked next, leaves nulls
  // out and so counts only node 3.
  EXPECT_EQ(std::tie(infos[0].entry_count, infos[0].distinct_count, infos[0].null_count),
            std::make_tuple(3u, 2u, 2u));
  EXPECT_EQ(infos[1].kind, PropertyIndexKind::Ordered);
  EXPECT_EQ(std::tie(infos[1].entry_count, infos[1].distinct_count, infos[1].null_count),
            std::make_tuple(1u, 1u, 0u));
  EXPECT_EQ(infos[2].field, "x,y");
  // This listing order differs from that of index_infos(): the kind's name comes first, so the
  // bitmap index on "y" moves ahead of the hash index on "x".
  sort_index_infos_for_listing(infos);
  std::vector<std::string> kinds;
  for (const auto& i : infos) kinds.emplace_back(property_index_kind_name(i.kind));
  EXPECT_EQ(kinds, (std::vector<std::string>{"bitmap", "composite", "hash", "ordered"}));
  const Json json = index_infos_to_json(infos);
  EXPECT_EQ(json[0].dump(),
            R"({"distinct_count":1,"entry_count":1,"field":"y","fields":["y"],"kind":"bitmap","null_count":0,"unique":false})");
}

// The listing is ordered by field text, equal fields in kind order (hash,
// ordered, composite, bitmap, n-gram), whatever the creation order: for a
// few indexes and for more than a handful.
TEST_F(IndexSetTest, InfosOfManyIndexesAreOrderedByFieldThenKind) {
  for (const size_t fields : {size_t{3}, size_t{40}}) {
    MemTable<float> local{1};
    const float v[1] = {0};
    std::vector<std::string> names;
    // 17 shares no factor with 3 or 40, so i * 17 modulo the count gives each number once, out of
    // order: for three fields 0, 2, 1. The names are distinct, and creation order differs from
    // sorted order.
    for (size_t i = 0; i < fields; ++i) names.push_back("f" + std::to_string((i * 17) % fields));
    local.insert_node(1, v, Json::object());
    PropertyIndexSet& indexes = local.property_indexes();
    for (const std::string& name : names) {
      // Built in the reverse of the expected kind order, so a listing that merely kept creation
      // order would fail.
      indexes.build_bitmap_index(name, local.node_source());
      indexes.build_ordered_index(name, local.node_source());
      indexes.build_hash_index(name, local.node_source());
    }
    const std::vector<PropertyIndexInfo> infos = indexes.index_infos();
    std::vector<std::string> sorted = names;
    // Sorted as text, as the listing does it: with 40 fields "f10" comes before "f2".
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(infos.size(), 3 * fields);
    for (size_t i = 0; i < infos.size(); ++i) {
      // Three indexes share each field, so i / 3 picks the field and i % 3 the kind. Entries 0 to
      // 2, for example, are all "f0".
      EXPECT_EQ(infos[i].field, sorted[i / 3]) << i;
      const PropertyIndexKind kinds[] = {PropertyIndexKind::Hash, PropertyIndexKind::Ordered,
                                         PropertyIndexKind::Bitmap};
      EXPECT_EQ(infos[i].kind, kinds[i % 3]) << i;
    }
  }
}

TEST_F(IndexSetTest, MemoryEstimateOfOneSmallBitmap) {
  EXPECT_EQ(set().estimated_memory(), 0u);
  set().build_bitmap_index("f", nodes());
  // Measured once the empty index exists, so the field name's own share cancels out in the
  // difference below and only what the three nodes added remains.
  const uint64_t empty = set().estimated_memory();
  for (NodeId id : {1, 2, 3}) put(id, {{"f", true}});
  const std::string key = *encode_index_key(true);
  // By the formula in walked_index_memory a bitmap key costs its string capacity plus the bitmap's
  // serialized size. The capacity is taken from a fresh copy of the key, since the encoder's
  // result may have spare room that a copy lacks.
  EXPECT_EQ(set().estimated_memory() - empty, 34 + std::string(key).capacity());
}

// A bitmap build gives, key by key, the bitmap that adding each id in turn
// and then optimising gives: the same ids, the same containers (so the same
// size in the estimate) and keys of the same capacity, over keys whose ids
// make array, bitmap and run containers.
TEST_F(IndexSetTest, BitmapBuildMatchesOneAddPerId) {
  // The first test that fits decides. Id 194 is null although it lies below 6000, 6001 gets the
  // long string, and 6039 gets 3 although it also divides by 11. Moving a test changes which ids
  // share a key, and so which containers get made.
  const auto value_of = [](NodeId id) -> Json {
    if (id % 97 == 0) return nullptr;
    if (id <= 6000) return "run";                           // one contiguous stretch
    if (id % 3 == 0) return 3;                              // dense: a bitmap container
    if (id % 1000 == 1) return "a long key beyond the inline buffer";  // sparse: an array
    if (id % 11 == 0) return Json::array({1});              // no key
    return id % 2 == 0 ? Json(2.5) : Json(false);
  };
  for (NodeId id = 1; id <= 40000; ++id) {
    Json p = Json::object();
    if (id % 13 != 0) p["b"] = value_of(id);
    put(id, std::move(p));
  }
  store.payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);  // read from the texts
  // The expected map is made from value_of itself, not from the store. It skips the same multiples
  // of 13 that were inserted without "b", and values for which encode_index_key gives no key.
  TextMap<Roaring64Map> want;
  for (NodeId id = 1; id <= 40000; ++id) {
    if (id % 13 == 0) continue;
    if (auto key = encode_index_key(value_of(id))) want[*key].add(id);
  }
  // Runs after the last add, because the best container depends on the full set of ids. Without it
  // the ids would still compare equal, but the sizes checked below could differ.
  for (auto& [key, bits] : want) bits.runOptimize();

  set().build_bitmap_index("b", nodes());
  const TextMap<Roaring64Map>& got = set().bitmap.at("b");
  ASSERT_EQ(got.size(), want.size());
  uint64_t want_bytes = 0;
  for (const auto& [key, bits] : want) {
    SCOPED_TRACE(key);
    const auto it = got.find(key);
    ASSERT_NE(it, got.end());
    EXPECT_TRUE(it->second == bits);
    // Equal bitmaps can still use different containers, so the comparison of ids above doesn't
    // settle the size. The estimate is made of sizes and key capacities, hence these two further
    // checks.
    EXPECT_EQ(it->second.getSizeInBytes(true), bits.getSizeInBytes(true));
    EXPECT_EQ(it->first.capacity(), key.capacity());
    want_bytes += key.capacity() + bits.getSizeInBytes(true);
  }
  EXPECT_EQ(set().estimated_memory(), PropertyIndexSet().estimated_memory() + std::string("b").capacity() + want_bytes);
}

TEST_F(IndexSetTest, HashLookupLimitsAndMisses) {
  for (NodeId id : {3, 5, 9}) put(id, {{"v", "s"}});
  set().build_hash_index("v", nodes());
  // The limit keeps the smallest ids: of 3, 5 and 9, a limit of 2 leaves 3 and 5. The next two
  // checks separate an indexed field without a match, an empty list, from a field without an
  // index, nullopt.
  EXPECT_EQ(set().hash_lookup("v", "s", 2), (IdList{3, 5}));
  EXPECT_EQ(set().hash_lookup("v", "none"), IdList{});
  EXPECT_EQ(set().hash_lookup("w", "s"), std::nullopt);
  EXPECT_TRUE(set().has_hash_index("v"));
}

TEST_F(IndexSetTest, OrderedLookups) {
  put(4, {{"n", 1}});
  put(7, {{"n", 1}});
  put(5, {{"n", 2}});
  put(8, {{"n", "a"}});
  put(9, {{"n", -0.0}});
  put(10, {{"n", 20}});
  put(11, {{"n", "b"}});
  set().build_ordered_index("n", nodes());
  // Descending turns the order of the keys around but not of the ids inside a key: strings "b" and
  // "a" come first, then 20, 2, then key 1 with 4 before 7, and -0.0 last.
  EXPECT_EQ(set().ordered_scan("n", true), (IdList{11, 8, 10, 5, 4, 7, 9}));
  // -0.0 shares the key of 0: an exclusive numeric bound keeps the equal key
  // so the caller's re-test decides; strings never join a numeric range.
  EXPECT_EQ(set().ordered_range_lookup("n", RangeSide::Less, false, 0, false), IdList{9});
  EXPECT_EQ(set().ordered_range_lookup("n", RangeSide::Greater, false, 1, false), (IdList{4, 7, 5, 10}));
  // The limit may cut through a key. Going down from 20, nodes 10 and 5 use two of the three
  // places, so key 1 gives only node 4 and node 7 is left out.
  EXPECT_EQ(set().ordered_range_lookup("n", RangeSide::Greater, false, 1, true, 3), (IdList{10, 5, 4}));
  // A string bound with a limit reaches only strings, never numbers first.
  EXPECT_EQ(set().ordered_range_lookup("n", RangeSide::Less, true, "z", true, 1), IdList{11});
  // An exclusive string bound does leave its own key out: node 8 holds "a" and is missing here,
  // whereas the exclusive numeric bound 1 above kept nodes 4 and 7.
  EXPECT_EQ(set().ordered_range_lookup("n", RangeSide::Greater, false, "a", false), IdList{11});
  // An array can't be a bound and matches nothing, so the answer is an empty list. The missing
  // index on "m" in the next check gives nullopt instead.
  EXPECT_EQ(set().ordered_range_lookup("n", RangeSide::Less, false, Json::array(), false), IdList{});
  EXPECT_EQ(set().ordered_range_lookup("m", RangeSide::Less, false, 1, false), std::nullopt);
}

TEST_F(IndexSetTest, CompositeLookupsChooseDeterministically) {
  put(1, {{"a", 1}, {"b", 2}, {"c", 3}, {"x", 0}});
  put(2, {{"a", 1}, {"b", 2}, {"c", 4}, {"y", 0}});
  put(3, {{"a", 1}, {"b", 6}, {"x", "ab"}});
  put(4, {{"a", 1}, {"b", 7}, {"x", "b"}});
  set().build_composite_index({"a", "b"}, nodes());
  set().build_composite_index({"a", "b", "c"}, nodes());
  set().build_composite_index({"a", "y"}, nodes());
  set().build_composite_index({"a", "x"}, nodes());
  auto r = set().composite_lookup({{"a", 1}, {"b", 2}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, (FieldList{"a", "b"}));
  EXPECT_EQ(r->second, (IdList{1, 2}));
  // The ids show which index answered. By prefix a = 1, {"a", "b"} would give 1 to 4, {"a", "x"}
  // 1, 3 and 4, {"a", "y"} only 2, and {"a", "b", "c"} gives 1 and 2. The fields returned are
  // those matched, not all those of the index.
  auto first = set().composite_lookup({{"a", 1}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, FieldList{"a"});
  // Equal matched counts: the index with more fields, walked by prefix.
  EXPECT_EQ(first->second, (IdList{1, 2}));
  // A composite index serves conditions that cover its leading fields. "b" is first in none of the
  // four, so there is no answer, not even an empty one.
  EXPECT_FALSE(set().composite_lookup({{"b", 2}}));
  // Ordered by the component (ab before b), not by the tree's key order,
  // where the length prefix puts b first.
  auto range = set().composite_range_lookup({{"a", 1}}, "x", RangeSide::Greater, false, "a");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, (FieldList{"a", "x"}));
  EXPECT_EQ(range->second, (IdList{3, 4}));
  // A numeric bound takes in numbers only: node 1 has x = 0, while the strings of nodes 3 and 4
  // stay out. In the next check the string bound meets only numbers in "b", so the index answers
  // with an empty list.
  EXPECT_EQ(set().composite_range_lookup({{"a", 1}}, "x", RangeSide::Greater, false, -1)->second, IdList{1});
  EXPECT_FALSE(set().composite_range_lookup({{"a", 1}}, "b", RangeSide::Greater, false, "z")->second.size());
  EXPECT_EQ(set().composite_index_fields().front(), (FieldList{"a", "b"}));
}

TEST_F(IndexSetTest, BitmapAndNgramLookups) {
  put(1, {{"c", "x"}, {"d", 1}, {"t", "abcd"}});
  put(2, {{"c", "x"}, {"d", 2}, {"t", "xbcdx"}});
  put(3, {{"c", "y"}, {"d", 1}, {"t", "ab"}});
  set().build_bitmap_index("c", nodes());
  set().build_bitmap_index("d", nodes());
  set().build_ngram_index("t", nodes());
  EXPECT_EQ(set().bitmap_lookup({{"c", "x"}, {"d", 1}}), IdList{1});
  // No node has d = 3, so that value has no bitmap and the combined lookup gives nullopt. Below,
  // "y" and 2 both have bitmaps that share no id, which gives an empty list. Asking for one
  // missing value alone, as with "z", also gives an empty list.
  EXPECT_EQ(set().bitmap_lookup({{"c", "x"}, {"d", 3}}), std::nullopt);
  EXPECT_EQ(set().bitmap_lookup({{"c", "y"}, {"d", 2}}), IdList{});
  EXPECT_EQ(set().bitmap_ids_for_value("c", "z"), IdList{});
  // The needle breaks into "abc" and "bcd". Node 2's "xbcdx" has only the second, so node 1 alone
  // is left; with the needle "bcd" both nodes match.
  EXPECT_EQ(set().ngram_substring_lookup("t", "abcd"), IdList{1});
  EXPECT_EQ(set().ngram_substring_lookup("t", "bcd"), (IdList{1, 2}));
  // The needle "ab" is too short for a gram, yet a field without an index gives nullopt before the
  // length matters. The same needle on the indexed "t" is an error.
  EXPECT_EQ(set().ngram_substring_lookup("u", "ab"), std::nullopt);
  EXPECT_EQ(message_of([&] { (void)set().ngram_substring_lookup("t", "ab"); }),
            "无效输入 (Invalid input): " + std::string(kNgramLookupTooShort));
}

// ---- checks ------------------------------------------------------------------------

TEST_F(IndexSetTest, WriteChecks) {
  put(1, {{"email", "a"}});
  put(2, {{"a", 1}, {"b", 2}});
  set().build_unique_index("email", nodes());
  set().build_unique_composite_index({"a", "b"}, nodes());
  set().build_ngram_index("title", nodes());
  // Grams are three characters long, so a string of n characters has n - 2 of them: 4099 gives
  // 4097, one over the budget, and 4098 gives exactly 4096. Repeats count, as a string of nothing
  // but x would otherwise have a single gram.
  const std::string title_4099(4099, 'x');
  struct Case {
    const char* name;
    // The nodes of one write, in order, each with its new payload; nullopt stands for a deletion.
    // That is how "delete and reuse" passes: node 1 gives up the key that node 9 takes in the same
    // batch.
    std::vector<std::pair<NodeId, std::optional<Json>>> items;
    std::string message;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"taken", {{9, Json{{"email", "a"}}}},
       "唯一约束冲突 (Unique constraint violation): 字段 [\"email\"] 的键已被节点 1 占用，冲突节点 9"},
      {"own value", {{1, Json{{"email", "a"}, {"x", 1}}}}, ""},
      {"delete and reuse", {{1, std::nullopt}, {9, Json{{"email", "a"}}}}, ""},
      {"two in batch", {{7, Json{{"email", "b"}}}, {9, Json{{"email", "b"}}}},
       "唯一约束冲突 (Unique constraint violation): 字段 [\"email\"] 的键已被节点 7 占用，冲突节点 9"},
      {"two nulls in batch", {{7, Json{{"email", nullptr}}}, {9, Json{{"email", nullptr}}}},
       "唯一约束冲突 (Unique constraint violation): 字段 [\"email\"] 的键已被节点 7 占用，冲突节点 9"},
      {"array", {{9, Json{{"email", Json::array({1, 2})}}}},
       "无效输入 (Invalid input): 唯一索引字段 email 只支持 JSON 标量 (Unique index field email only supports JSON "
       "scalars)"},
      {"without field", {{9, Json{{"other", 1}}}}, ""},
      {"composite taken", {{9, Json{{"a", 1.0}, {"b", 2}}}},
       "唯一约束冲突 (Unique constraint violation): 字段 [\"a\", \"b\"] 的键已被节点 2 占用，冲突节点 9"},
      {"composite partial", {{9, Json{{"a", 1}}}}, ""},
      {"ngram number", {{9, Json{{"title", 5}}}},
       "无效输入 (Invalid input): N-gram 索引字段 title 只支持字符串 (N-gram indexed field title only supports "
       "strings)"},
      {"ngram null", {{9, Json{{"title", nullptr}}}},
       "无效输入 (Invalid input): N-gram 索引字段 title 只支持字符串 (N-gram indexed field title only supports "
       "strings)"},
      {"ngram budget", {{9, Json{{"title", title_4099}}}},
       "无效输入 (Invalid input): N-gram 索引字符串超过每值 4096 个 gram 的预算 (N-gram value exceeds gram budget)"},
      {"ngram 4098", {{9, Json{{"title", std::string(4098, 'x')}}}}, ""},
      {"empty object", {{9, Json::object()}}, ""},
  };
  // The cases only ask the checks and store nothing, so each one starts from nodes 1 and 2 alone
  // and their order doesn't matter.
  for (const Case& c : cases) {
    std::vector<WriteItem> items;
    // A WriteItem gets a pointer into c.items, and a null pointer for a deletion. The loops go by
    // reference for this reason: a copy of the pair would be gone before the check reads it.
    for (const auto& [id, p] : c.items) items.push_back({id, p ? &*p : nullptr});
    // The second argument is what message_of returns when nothing is thrown. Passing an empty
    // string lets a case that should pass be written with an empty message.
    const std::string got = message_of([&] { set().check_transaction_writes(items); }, "");
    EXPECT_EQ(got, c.message) << c.name;
    // A batch of one write must be judged just like a single write, message included. Deletions
    // are left out because check_payload_write takes a payload.
    if (c.items.size() == 1 && c.items[0].second) {
      EXPECT_EQ(message_of([&] { set().check_payload_write(c.items[0].first, *c.items[0].second); }, ""), c.message)
          << c.name;
    }
  }
}

// ---- upkeep model ------------------------------------------------------------------

// Random inserts, replacements and deletes over every kind and two unique
// constraints; after each step every index equals one built from scratch.
TEST_F(IndexSetTest, SeededModelMatchesRebuild) {
  // The seed is fixed and the values come from plain remainders, not from library distributions,
  // whose results differ between implementations. A failing step number can thus be reproduced.
  std::mt19937_64 rng(20240611);
  auto pick = [&](uint64_t n) { return rng() % n; };
  // The pools are small so that keys gain, lose and regain holders often. They include awkward
  // neighbours: 0 as an integer and as a float, -0.0, strings that share characters, and arrays,
  // which have no key.
  auto random_value = [&]() -> Json {
    switch (pick(8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<int64_t>(pick(5)) - 2;
      case 3: return static_cast<double>(pick(5)) / 2 - 1;
      case 4: return Json::array({pick(3)});
      case 5: return std::string("ab").substr(0, pick(3)) + "cab";
      case 6: return -0.0;
      default: return std::string(1, static_cast<char>('a' + pick(4)));
    }
  };
  auto random_payload = [&]() -> Json {
    // One payload in ten is the bare number 7 or an empty object, so upkeep also has to cope with
    // nodes that no index holds, and with updates between those and ordinary payloads.
    if (pick(10) == 0) return pick(2) ? Json(7) : Json::object();
    Json p = Json::object();
    for (const char* f : {"h", "o", "b", "x", "y"}) {
      if (pick(3) != 0) p[f] = random_value();
    }
    // Always a string of at least three characters: the start is at most 2, and "abcde" from there
    // still has "cde". The n-gram index refuses anything that is not a string when it is rebuilt.
    if (pick(2)) p["t"] = std::string("abcde").substr(pick(3), 3 + pick(3));
    // Has to stay free of repeats: the writes themselves don't check the constraint, but the
    // unique build on the fresh set would throw on a repeat and end the test.
    p["u"] = static_cast<int64_t>(rng() % 1000000);  // unique in practice
    return p;
  };
  const std::vector<PropertyIndexDefinition> defs = {{{"h"}, PropertyIndexKind::Hash},
                                                     {{"o"}, PropertyIndexKind::Ordered},
                                                     {{"x", "y"}, PropertyIndexKind::Composite},
                                                     {{"b"}, PropertyIndexKind::Bitmap},
                                                     {{"t"}, PropertyIndexKind::Ngram}};
  auto build_all = [&](PropertyIndexSet& s) {
    s.build_hash_index("h", nodes());
    s.build_ordered_index("o", nodes());
    s.build_composite_index({"x", "y"}, nodes());
    s.build_bitmap_index("b", nodes());
    s.build_ngram_index("t", nodes());
    s.build_unique_index("u", nodes());
  };
  // Built while the store is empty, so whatever the live set holds later has come from upkeep
  // alone. The fresh set goes through the same function, which keeps the two comparable index by
  // index.
  build_all(set());
  std::vector<NodeId> live;
  NodeId next = 1;
  for (int step = 0; step < 1500; ++step) {
    // An empty store can only insert. Otherwise 0 and 1 insert, 2 replaces and 3 deletes, so
    // inserts are twice as likely as deletes and the store tends to grow.
    const uint64_t op = live.empty() ? 0 : pick(4);
    if (op <= 1) {
      put(next, random_payload());
      // Ids only go up and a deleted one is not used again, so live holds no duplicates.
      live.push_back(next++);
    } else if (op == 2) {
      store.update_payload(live[pick(live.size())], random_payload());
    } else {
      const size_t i = pick(live.size());
      store.delete_node(live[i]);
      live.erase(live.begin() + static_cast<ptrdiff_t>(i));
    }
    // The estimate the upkeep keeps is the walk's, after every write.
    ASSERT_EQ(set().estimated_memory(), test::walked_index_memory(set())) << "step " << step;
    ASSERT_EQ(test::index_infos_walk_difference(set()), "") << "step " << step;
    // A rebuild scans the whole store, so it runs at every 25th step and at each of the last ten.
    // The cheaper comparison with the walks above runs after every write.
    if (step % 25 != 0 && step < 1490) continue;
    PropertyIndexSet fresh;
    build_all(fresh);
    ASSERT_EQ(fresh.estimated_memory(), test::walked_index_memory(fresh)) << "step " << step;
    ASSERT_TRUE(encode_property_index_sidecar(set(), 0, 0, 0) == encode_property_index_sidecar(fresh, 0, 0, 0))
        << "step " << step;
    const auto a = set().index_infos(), b = fresh.index_infos();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(std::tie(a[i].entry_count, a[i].distinct_count, a[i].null_count),
                std::tie(b[i].entry_count, b[i].distinct_count, b[i].null_count))
          << a[i].field;
    }
  }
}

TEST_F(IndexSetTest, UpkeepIsIdempotentAndRemovesEmptyKeys) {
  set().build_hash_index("h", nodes());
  set().build_bitmap_index("b", nodes());
  set().build_ordered_index("o", nodes());
  // Given straight to index_node and unindex_node, without a node 5 in the store, so that the same
  // call can be repeated.
  const Json p = {{"h", "x"}, {"b", 1}, {"o", 2}};
  set().index_node(5, p);
  set().index_node(5, p);
  EXPECT_EQ(set().hash_lookup("h", "x"), IdList{5});
  set().unindex_node(5, p);
  // A key whose last id goes must go too. Otherwise distinct counts and the memory estimate would
  // still include it, and the set would differ from a freshly built one.
  EXPECT_TRUE(set().hash.at("h").empty());
  EXPECT_TRUE(set().bitmap.at("b").empty());
  EXPECT_EQ(set().ordered.at("o").len(), 0u);
  set().unindex_node(6, p);  // never indexed: nothing happens
}

// The builds, drops, failing builds, a set moved out of, and the sidecar
// read back (postings in memory and mapped) keep the estimate and the index
// counts the walks give.
TEST_F(IndexSetTest, MemoryEstimateFollowsBuildsDropsAndReads) {
  // The fields are chosen for the steps below: "u" and "v" have no repeats, so unique builds
  // succeed; "d" has only two values, so a unique build fails; the numbers in "u" make the n-gram
  // build fail; and "n" is null on every fourth node.
  for (NodeId id = 1; id <= 300; ++id) {
    put(id, {{"h", id % 17}, {"b", id % 3 == 0}, {"o", id * 0.25}, {"x", id % 5},
             {"y", std::string(id % 30, 'y')}, {"t", "text " + std::to_string(id)}, {"u", id},
             {"v", id * 2}, {"d", id % 2}, {"n", id % 4 == 0 ? Json(nullptr) : Json(id % 6)}});
  }
  const auto check = [&](const PropertyIndexSet& s, const char* step) {
    EXPECT_EQ(s.estimated_memory(), test::walked_index_memory(s)) << step;
    EXPECT_EQ(test::index_infos_walk_difference(s), "") << step;
  };
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  // The steps run in order on one set, each starting from what the ones before left: the second
  // builds replace existing indexes, and the drops need them to be there.
  const std::vector<Step> steps = {
      {"hash", [&] { set().build_hash_index("h", nodes()); }},
      {"ordered", [&] { set().build_ordered_index("o", nodes()); }},
      {"composite", [&] { set().build_composite_index({"x", "y"}, nodes()); }},
      {"bitmap", [&] { set().build_bitmap_index("b", nodes()); }},
      {"ngram", [&] { set().build_ngram_index("t", nodes()); }},
      {"unique with its own index", [&] { set().build_unique_index("u", nodes()); }},
      {"unique reusing a hash index", [&] {
         set().build_hash_index("v", nodes());
         set().build_unique_index("v", nodes());
       }},
      {"unique composite", [&] { set().build_unique_composite_index({"u", "x"}, nodes()); }},
      {"hash and bitmap holding nulls", [&] {
         set().build_hash_index("n", nodes());
         set().build_bitmap_index("n", nodes());
       }},
      {"failing unique", [&] { (void)message_of([&] { set().build_unique_index("d", nodes()); }); }},
      {"failing ngram", [&] { (void)message_of([&] { set().build_ngram_index("u", nodes()); }); }},
      {"a second build of each kind", [&] {
         set().build_hash_index("h", nodes());
         set().build_ordered_index("o", nodes());
         set().build_composite_index({"x", "y"}, nodes());
         set().build_bitmap_index("b", nodes());
         set().build_ngram_index("t", nodes());
       }},
      {"upkeep", [&] {
         // Brings in new keys, drops most of node 2's fields and deletes node 3, so upkeep has to
         // raise and lower the estimate in indexes made by a build.
         put(301, {{"h", 999}, {"b", "new"}, {"o", "s"}, {"x", 9}, {"y", ""}, {"t", "fresh title"}, {"u", 301}});
         store.update_payload(2, Json{{"h", 1}, {"t", "other text"}});
         store.delete_node(3);
       }},
      {"drop hash", [&] { set().drop_hash_index("h"); }},
      {"drop bitmap", [&] { set().drop_bitmap_index("b"); }},
      {"drop ordered", [&] { set().drop_ordered_index("o"); }},
      {"drop composite", [&] { set().drop_composite_index({"x", "y"}); }},
      {"drop ngram", [&] { set().drop_ngram_index("t"); }},
      {"drop absent", [&] { set().drop_bitmap_index("zz"); }},
      {"rebuild after drops", [&] {
         set().build_hash_index("h", nodes());
         set().build_bitmap_index("b", nodes());
         set().build_ngram_index("t", nodes());
       }},
  };
  for (const Step& s : steps) {
    s.run();
    // Checked after each step under its name, so a drift is reported where it starts and not at
    // the end.
    check(set(), s.name);
  }
  EXPECT_GT(set().estimated_memory(), 0u);

  // A set moved out of is empty, estimate included, and counts afresh.
  PropertyIndexSet moved = std::move(set());
  check(moved, "moved into");
  // The store still owns this set after the move, so it must be usable again. A leftover estimate
  // or count would be added to by the build that follows.
  EXPECT_EQ(set().estimated_memory(), 0u);
  set().build_hash_index("h", nodes());
  check(set(), "built after the move");

  // Read back from the sidecar bytes.
  std::string dir = (std::filesystem::temp_directory_path() / "zorvanedb-test-XXXXXX").string();
  // mkdtemp writes the name it chose over the X's in the buffer it is given, so dir itself must be
  // writable, and it holds the real path afterwards.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string main_path = dir + "/main";
  { std::ofstream(main_path) << "m"; }
  write_property_index_sidecar(moved, main_path, store.node_count());
  for (bool mapped : {false, true}) {
    std::optional<PropertyIndexSidecarRead> read = read_property_index_sidecar(main_path, store.node_count(), mapped);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->set.loaded != nullptr, mapped);
    check(read->set, mapped ? "read mapped" : "read");
    // Replaces an index that came from the sidecar, then adds a node the store doesn't have. In
    // the mapped pass the set has loaded postings, which are a separate part of the estimate, so
    // both changes must leave the sum right there too.
    read->set.build_hash_index("h", nodes());
    read->set.index_node(500, {{"h", 1}, {"o", 1}, {"t", "late text"}});
    check(read->set, mapped ? "changed after a mapped read" : "changed after a read");
  }
  std::filesystem::remove_all(dir);
}

// The restore at open trusts an index that proves its constraint (no key
// with two ids), in memory or mapped, and reads no payload; any other
// restore is the build itself: the same errors and the same index.
TEST_F(IndexSetTest, RestoreTrustsOnlyAnIndexThatProvesTheConstraint) {
  // The fields fix the read counts expected below. "u" and "b" are unique, "d" first repeats at
  // node 8 (1 modulo 7), and the pair of "d" and "a" at node 36, since both repeat together after
  // 35 ids.
  for (NodeId id = 1; id <= 50; ++id) put(id, {{"u", id}, {"a", id % 5}, {"b", id}, {"d", id % 7}});
  size_t reads = 0;
  // Counts the payloads that index builds read. The observer refers to the local variable reads,
  // so it has to be taken off again before the test ends.
  set_index_build_payload_observer([&](const PayloadRef&) { ++reads; });
  // The error a plain build on an empty set gives for the same constraint. Its scan also passes
  // the observer, so callers compare reads before calling it.
  const auto fresh_error = [&](const FieldList& fields) {
    PropertyIndexSet fresh;
    return message_of([&] {
      if (fields.size() == 1) {
        fresh.build_unique_index(fields[0], nodes());
      } else {
        fresh.build_unique_composite_index(fields, nodes());
      }
    });
  };
  struct Case {
    const char* name;
    std::vector<FieldList> constraints;
    std::function<void()> indexes;  // what the files gave
    // Without an index both constraints are built from all 50 nodes, 100 reads in all. A repeated
    // key stops the scan at its second holder: 8 reads for "d", 36 for "d" with "a".
    size_t reads;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"proving indexes", {{"a", "b"}, {"u"}},
       [&] {
         set().build_hash_index("u", nodes());
         set().build_composite_index({"a", "b"}, nodes());
       },
       0, false},
      {"no index", {{"a", "b"}, {"u"}}, [] {}, 100, false},
      {"hash index with a key twice", {{"d"}}, [&] { set().build_hash_index("d", nodes()); }, 8, true},
      {"composite with a key twice", {{"d", "a"}}, [&] { set().build_composite_index({"d", "a"}, nodes()); }, 36,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the set, since an index left by the previous case could prove a constraint that
    // this case expects to be built.
    store.property_indexes() = PropertyIndexSet();
    c.indexes();
    // Set to zero only after the case's own indexes are built, because those builds read payloads
    // as well.
    reads = 0;
    const std::string got = message_of([&] { store.restore_unique_constraints(c.constraints); });
    EXPECT_EQ(reads, c.reads);
    if (c.refused) {
      EXPECT_EQ(got, fresh_error(c.constraints[0]));
      continue;
    }
    EXPECT_EQ(got, "no error");
    EXPECT_EQ(set().unique_constraints(), c.constraints);
    // The same set as the builds make, and the constraints refuse writes.
    PropertyIndexSet built;
    built.build_unique_index("u", nodes());
    built.build_unique_composite_index({"a", "b"}, nodes());
    EXPECT_EQ(encode_property_index_sidecar(set(), 0, 0, 0), encode_property_index_sidecar(built, 0, 0, 0));
    // Node 99 tries a key that node 3 holds, and below it the pair that node 1 holds. A restore
    // that listed the constraints without enforcing them would pass the earlier checks and fail
    // here.
    EXPECT_NE(message_of([&] { set().check_payload_write(99, {{"u", 3}}); }), "no error");
    EXPECT_NE(message_of([&] { set().check_payload_write(99, {{"a", 1}, {"b", 1}}); }), "no error");
  }

  // Mapped hash postings prove a constraint alike, or leave it to the build.
  std::string dir = (std::filesystem::temp_directory_path() / "zorvanedb-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string main_path = dir + "/main";
  { std::ofstream(main_path) << "m"; }
  for (const char* field : {"u", "d"}) {
    SCOPED_TRACE(field);
    PropertyIndexSet on_disk;
    on_disk.build_hash_index(field, nodes());
    write_property_index_sidecar(on_disk, main_path, 50);
    std::optional<PropertyIndexSidecarRead> read = read_property_index_sidecar(main_path, 50, true);
    // The case is about postings left in the mapped file, so the test stops if the reader did not
    // keep them there.
    ASSERT_TRUE(read.has_value() && read->set.loaded != nullptr);
    store.property_indexes() = std::move(read->set);
    reads = 0;
    const std::string got = message_of([&] { store.restore_unique_constraints({{field}}); });
    if (std::string(field) == "u") {
      EXPECT_EQ(got, "no error");
      EXPECT_EQ(reads, 0u);
      EXPECT_EQ(set().unique_constraints(), (std::vector<FieldList>{{"u"}}));
      EXPECT_NE(message_of([&] { set().check_payload_write(99, {{"u", 3}}); }), "no error");
    } else {
      // The mapped index can't prove "d" unique, so the build takes over and stops at node 8, the
      // second holder of 1. That matches the count for the index in memory.
      EXPECT_EQ(reads, 8u);
      EXPECT_EQ(got, fresh_error({"d"}));
    }
  }
  set_index_build_payload_observer(nullptr);
  std::filesystem::remove_all(dir);
}

// ---- streaming builds --------------------------------------------------------------

// Unique builds and the restore at open hold one parsed payload at a time:
// every payload handed to the build is released before the next is read.
// The sorted one-pass builds of ordered and composite indexes give what
// indexing the same nodes one at a time gives: the same keys, lists,
// capacities (so the same estimate), counts and sidecar bytes. Keys held by
// one node, by a few and by thousands; payloads read from the cache and
// from the stored text.
TEST_F(IndexSetTest, SortedBuildsMatchOneNodeAtATime) {
  std::mt19937_64 rng(99);
  std::vector<std::pair<NodeId, Json>> payloads;
  for (NodeId id = 1; id <= 6000; ++id) {
    Json p = Json::object();
    // Picks the kind of "n": floats for 0 to 5, five shared integers for 6 and 7, strings of 1 to
    // 40 characters for 8, and no "n" for 9. One index thus gets keys with one holder and keys
    // with many.
    const uint64_t r = rng() % 10;
    if (r < 6) p["n"] = static_cast<double>(rng() % 100000) / 7;  // mostly one node per key
    else if (r < 8) p["n"] = static_cast<int64_t>(rng() % 5);     // thousands per key
    else if (r == 8) p["n"] = std::string(1 + rng() % 40, static_cast<char>('a' + rng() % 3));
    if (rng() % 7 != 0) p["c"] = "c" + std::to_string(rng() % 50);
    if (rng() % 9 != 0) p["k"] = static_cast<int64_t>(rng() % 3);
    if (id % 500 == 0) p["n"] = Json::array({1});  // no key
    p["u"] = static_cast<int64_t>(id);
    // A copy is kept before put moves the payload away, because the set filled node by node below
    // reads from this list and not from the store.
    payloads.emplace_back(id, p);
    put(id, std::move(p));
  }
  for (const bool from_text : {false, true}) {
    SCOPED_TRACE(from_text ? "from text" : "from cache");
    // With both cache limits at 0 the second pass has to read payloads from their stored text, and
    // the result must be the same.
    if (from_text) store.payloads().set_cache_limits(0, 0);
    PropertyIndexSet built;
    built.build_ordered_index("n", nodes());
    built.build_composite_index({"c", "k"}, nodes());
    built.build_composite_index({"k", "n", "c"}, nodes());
    built.build_unique_composite_index({"u", "c"}, nodes());
    PropertyIndexSet one_by_one;
    // Adopting empty trees sets the indexes up without a build, so that index_node alone fills
    // them.
    one_by_one.adopt_ordered_index("n", IndexTree());
    one_by_one.adopt_composite_index({"c", "k"}, IndexTree());
    one_by_one.adopt_composite_index({"k", "n", "c"}, IndexTree());
    one_by_one.adopt_composite_index({"u", "c"}, IndexTree());
    // Adopting a tree doesn't make it unique, so the constraint is entered by hand to match the
    // one that build_unique_composite_index sets.
    one_by_one.unique_composites.insert({"u", "c"});
    for (const auto& [id, p] : payloads) one_by_one.index_node(id, p);
    // Makes sure the data is large enough for the comparison to mean something: with more than ten
    // blocks' worth of keys the tree can't fit in a single block.
    EXPECT_GT(built.ordered.at("n").len(), IndexTree::kBlockEntries * 10);
    EXPECT_EQ(built.estimated_memory(), one_by_one.estimated_memory());
    EXPECT_EQ(built.estimated_memory(), test::walked_index_memory(built));
    EXPECT_EQ(test::index_infos_walk_difference(built), "");
    EXPECT_TRUE(encode_property_index_sidecar(built, 0, 0, 0) == encode_property_index_sidecar(one_by_one, 0, 0, 0));
    const auto a = built.index_infos(), b = one_by_one.index_infos();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(std::tie(a[i].entry_count, a[i].distinct_count, a[i].null_count),
                std::tie(b[i].entry_count, b[i].distinct_count, b[i].null_count))
          << a[i].field;
    }
  }
}

// A composite unique build refuses with what an ascending scan meets first:
// the repeat whose second node comes first (whatever the order of the keys),
// a key error of a node before any repeat completes, else the repeat.
TEST_F(IndexSetTest, CompositeUniqueBuildRefusesWhatTheScanMeetsFirst) {
  struct Case {
    const char* name;
    std::vector<std::pair<NodeId, Json>> nodes;
    // Holder first, then the conflicting node. Without a value the case expects the InvalidInput
    // error for a field that is no scalar.
    std::optional<std::pair<NodeId, NodeId>> violation;  // else the key error
  };
  const Json bad = Json::array({1});
  // In the first case "z" repeats at node 3 and "a" at node 4. A build that sorts its keys sees
  // "a" first, yet it must report 1 and 3, as a scan by id would.
  const std::vector<Case> cases = {
      {"later key sorts first",
       {{1, {{"a", "z"}, {"b", 1}}}, {2, {{"a", "a"}, {"b", 1}}}, {3, {{"a", "z"}, {"b", 1}}},
        {4, {{"a", "a"}, {"b", 1}}}},
       std::pair<NodeId, NodeId>{1, 3}},
      {"three holders", {{5, {{"a", 1}, {"b", 2}}}, {6, {{"a", 1}, {"b", 2}}}, {7, {{"a", 1}, {"b", 2}}}},
       std::pair<NodeId, NodeId>{5, 6}},
      {"repeat before an error", {{1, {{"a", 1}, {"b", 2}}}, {2, {{"a", 1}, {"b", 2}}}, {3, {{"a", bad}, {"b", 2}}}},
       std::pair<NodeId, NodeId>{1, 2}},
      {"error before a repeat", {{1, {{"a", 1}, {"b", 2}}}, {2, {{"a", bad}, {"b", 2}}}, {3, {{"a", 1}, {"b", 2}}}},
       std::nullopt},
      {"1 and 1.0 alike", {{8, {{"a", 1.0}, {"b", "x"}}}, {9, {{"a", 1}, {"b", "x"}}}},
       std::pair<NodeId, NodeId>{8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemTable<float> local{1};
    for (const auto& [id, p] : c.nodes) {
      const float v[1] = {0};
      local.insert_node(id, v, p);
    }
    PropertyIndexSet s;
    const DatabaseError e = error_of([&] { s.build_unique_composite_index({"a", "b"}, local.node_source()); });
    if (c.violation) {
      const auto* v = e.get_if<err::UniqueConstraintViolation>();
      // Stops here if the error is of another kind, because the next line reads through the
      // pointer.
      ASSERT_NE(v, nullptr) << e.what();
      EXPECT_EQ(std::pair(v->holder, v->conflicting), *c.violation);
    } else {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    }
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(s.unique_constraints().empty());
  }
}

TEST_F(IndexSetTest, UniqueBuildsHoldFewPayloads) {
  // The cache would otherwise keep payloads alive, and the count below would measure the cache and
  // not the builds.
  store.payloads().set_cache_limits(0, 0);
  for (NodeId id = 1; id <= 200; ++id) put(id, {{"u", id}, {"a", 1}, {"b", id}});
  // Weak pointers tell whether a payload still exists without keeping it alive. Shared ones would
  // make all of them count as held.
  std::vector<std::weak_ptr<const Json>> seen;
  size_t most_alive = 0;
  set_index_build_payload_observer([&](const PayloadRef& p) {
    // Counts the earlier payloads still alive before the new one is added, so the new one is not
    // included.
    size_t alive = 0;
    for (const auto& w : seen) alive += w.expired() ? 0 : 1;
    most_alive = std::max(most_alive, alive);
    seen.push_back(p);
  });
  set().build_unique_index("u", nodes());
  set().build_unique_composite_index({"a", "b"}, nodes());
  // Without the indexes that would prove them, the restore reads them all.
  const std::vector<FieldList> constraints = set().unique_constraints();
  set().drop_hash_index("u");
  set().drop_composite_index({"a", "b"});
  store.restore_unique_constraints(constraints);
  set_index_build_payload_observer(nullptr);
  // 200 nodes read four times: once by each of the two builds and once per constraint in the
  // restore, whose indexes were dropped beforehand. A restore that trusted an index would read
  // fewer.
  EXPECT_EQ(seen.size(), 800u);  // two builds and a restore of both
  EXPECT_LE(most_alive, 1u);
}

}  // namespace
}  // namespace zorvanedb
