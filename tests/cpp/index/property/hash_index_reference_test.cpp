// Hash indexes and unique builds against a reference kept here: the hash
// index as a map of owned key strings to id vectors, built, kept and
// counted the way such a map is, and the unique build as one map insert per
// node that throws at the first repeat. Lookups, counts, memory terms,
// errors (with their texts), the payload reads of a refused build and the
// sidecar bytes must all be the same as the set's, over random data,
// writes and reopens.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "index/property/index_infos_walk.hpp"
#include "index/property/index_key.hpp"
#include "index/property/index_memory_walk.hpp"
#include "index/property/property_index_set.hpp"
#include "index/property/property_index_sidecar.hpp"
#include "storage/memtable/memtable.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::message_of;

// The reference hash index: key -> ascending ids, as a map of strings.
struct MapIndex {
  TextMap<IdList> map;
  uint64_t bytes = 0;  // per key its capacity plus 8 per id of list capacity
  uint64_t ids = 0;

  static uint64_t entry(const std::string& key, const IdList& list) { return key.capacity() + 8 * list.capacity(); }

  void add(const std::string& key, NodeId id) {
    auto [it, fresh] = map.try_emplace(key);
    const uint64_t before = fresh ? 0 : entry(it->first, it->second);
    if (id_list_insert(it->second, id)) ++ids;
    bytes += entry(it->first, it->second) - before;
  }
  void remove(const std::string& key, NodeId id) {
    auto it = map.find(key);
    if (it == map.end()) return;
    const uint64_t before = entry(it->first, it->second);
    if (id_list_remove(it->second, id)) --ids;
    if (it->second.empty()) {
      bytes -= before;
      map.erase(it);
    } else {
      bytes += entry(it->first, it->second) - before;
    }
  }
  void index(NodeId id, const Json& payload, const std::string& field) {
    if (const Json* v = member(payload, field)) {
      if (auto key = encode_index_key(*v)) add(*key, id);
    }
  }
  void unindex(NodeId id, const Json& payload, const std::string& field) {
    if (const Json* v = member(payload, field)) {
      if (auto key = encode_index_key(*v)) remove(*key, id);
    }
  }
  static const Json* member(const Json& payload, const std::string& field) {
    if (!payload.is_object() || payload.empty()) return nullptr;
    auto it = payload.find(field);
    return it == payload.end() ? nullptr : &*it;
  }
  uint64_t null_count() const {
    auto it = map.find(std::string(1, '\0'));
    return it == map.end() ? 0 : it->second.size();
  }
};

// The reference builds: one push per node into the key's list, and the
// unique build's one insert per node that refuses the first repeat.
MapIndex reference_build(const NodeSource& nodes, const std::string& field) {
  MapIndex r;
  for (auto it = nodes.ids.begin(); it != nodes.ids.end(); ++it) {
    PayloadRef p = nodes.payloads.get(*it);
    if (!p) continue;
    const Json* v = MapIndex::member(*p, field);
    if (v == nullptr) continue;
    if (auto key = encode_index_key(*v)) r.map[*key].push_back(*it);
  }
  for (auto& [key, ids] : r.map) {
    r.bytes += MapIndex::entry(key, ids);
    r.ids += ids.size();
  }
  return r;
}

// The refusal of the reference unique build ("no error" when it passes)
// and the payloads it read.
std::pair<std::string, size_t> reference_unique(const NodeSource& nodes, const FieldList& fields) {
  size_t reads = 0;
  const std::string message = message_of([&] {
    TextMap<NodeId> seen;
    for (auto it = nodes.ids.begin(); it != nodes.ids.end(); ++it) {
      PayloadRef p = nodes.payloads.get(*it);
      if (!p) continue;
      ++reads;
      std::optional<std::string> key = unique_constraint_key(*p, fields);
      if (!key) continue;
      auto [at, fresh] = seen.try_emplace(std::move(*key), *it);
      if (!fresh) throw DatabaseError(err::UniqueConstraintViolation{fields, at->second, *it});
    }
  });
  return {message, reads};
}

class HashIndexReferenceTest : public ::testing::Test {
 protected:
  std::unique_ptr<MemTable<float>> store_ = std::make_unique<MemTable<float>>(1);
  std::mt19937_64 rng{4242};
  MemTable<float>& store() { return *store_; }
  void fresh_store() { store_ = std::make_unique<MemTable<float>>(1); }
  PropertyIndexSet& set() { return store().property_indexes(); }
  NodeSource nodes() { return store().node_source(); }
  void put(NodeId id, Json payload) {
    const float v[1] = {0};
    store().insert_node(id, v, std::move(payload));
  }
  uint64_t pick(uint64_t n) { return rng() % n; }
  // Values of every key kind, short and long strings (past the short-string
  // room) among them, drawn from a small pool so that keys repeat.
  Json value(uint64_t pool) {
    const uint64_t v = pick(pool);
    switch (pick(7)) {
      case 0: return nullptr;
      case 1: return v % 2 == 0;
      case 2: return static_cast<int64_t>(v) - static_cast<int64_t>(pool / 2);
      case 3: return static_cast<double>(v) / 4;
      case 4: return std::string(1 + v % 40, static_cast<char>('a' + v % 3));
      case 5: return Json::array({v});  // no key
      default: return "k" + std::to_string(v);
    }
  }
  Json payload(uint64_t pool) {
    Json p = Json::object();
    if (pick(8) != 0) p["h"] = value(pool);
    if (pick(4) != 0) p["g"] = static_cast<int64_t>(pick(pool));
    return p;
  }

  // Every observable of the set's hash index on `field` against `r`.
  void expect_same(const MapIndex& r, const std::string& field, const std::string& where) {
    SCOPED_TRACE(where);
    const IndexTree& tree = set().hash.at(field);
    ASSERT_EQ(tree.len(), r.map.size());
    ASSERT_EQ(tree.id_count(), r.ids);
    for (const auto& [key, ids] : r.map) {
      const std::optional<IdSpan> got = tree.find(key);
      ASSERT_TRUE(got.has_value());
      ASSERT_TRUE(std::equal(got->begin(), got->end(), ids.begin(), ids.end()));
    }
    // Through the set: every value a payload can hold, with and without a
    // limit, present or not.
    for (int i = 0; i < 60; ++i) {
      const Json v = value(64);
      const std::optional<std::string> key = encode_index_key(v);
      const std::optional<IdList> got = set().hash_lookup(field, v);
      if (!key) {
        EXPECT_EQ(got, std::nullopt);
        continue;
      }
      auto it = r.map.find(*key);
      const IdList want = it == r.map.end() ? IdList{} : it->second;
      EXPECT_EQ(got, want) << v.dump();
      const IdList cut(want.begin(), want.begin() + static_cast<ptrdiff_t>(std::min<size_t>(want.size(), 1)));
      EXPECT_EQ(set().hash_lookup(field, v, 1), cut) << v.dump();
    }
    // The set holds this one index.
    EXPECT_EQ(set().estimated_memory(), field.capacity() + r.bytes);
    EXPECT_EQ(set().estimated_memory(), test::walked_index_memory(set()));
    for (const PropertyIndexInfo& info : set().index_infos()) {
      if (info.field != field) continue;
      EXPECT_EQ(std::make_tuple(info.entry_count, info.distinct_count, info.null_count),
                std::make_tuple(r.ids, uint64_t{r.map.size()}, r.null_count()));
    }
    EXPECT_EQ(test::index_infos_walk_difference(set()), "");
  }
};

// Builds over random data, then random inserts, replacements and deletes
// kept by the upkeep: after every write the tree holds what the map holds
// and counts what it counts; a rebuild gives the same sidecar bytes.
TEST_F(HashIndexReferenceTest, BuildsAndUpkeepMatchTheMap) {
  for (const uint64_t pool : {3, 40, 100000}) {
    SCOPED_TRACE("pool " + std::to_string(pool));
    fresh_store();
    std::vector<NodeId> live;
    NodeId next = 1;
    for (; next <= 600; ++next) {
      put(next, payload(pool));
      live.push_back(next);
    }
    set() = PropertyIndexSet();
    set().build_hash_index("h", nodes());
    MapIndex r = reference_build(nodes(), "h");
    expect_same(r, "h", "build");
    for (int step = 0; step < 400; ++step) {
      const uint64_t op = live.empty() ? 0 : pick(3);
      if (op == 0) {
        Json p = payload(pool);
        put(next, p);
        r.index(next, p, "h");
        live.push_back(next++);
      } else if (op == 1) {
        const NodeId id = live[pick(live.size())];
        const Json old = *store().payloads().get(id);
        Json p = payload(pool);
        store().update_payload(id, p);
        r.unindex(id, old, "h");
        r.index(id, p, "h");
      } else {
        const size_t i = pick(live.size());
        const Json old = *store().payloads().get(live[i]);
        store().delete_node(live[i]);
        r.unindex(live[i], old, "h");
        live.erase(live.begin() + static_cast<ptrdiff_t>(i));
      }
      if (step % 50 == 0 || step == 399) expect_same(r, "h", "step " + std::to_string(step));
      ASSERT_EQ(set().estimated_memory(), std::string("h").capacity() + r.bytes) << "step " << step;
    }
    PropertyIndexSet fresh;
    fresh.build_hash_index("h", nodes());
    EXPECT_TRUE(encode_property_index_sidecar(fresh, 0, 0, 0) == encode_property_index_sidecar(set(), 0, 0, 0));
  }
}

// A unique build refuses exactly as the map build does (the same holder,
// the same second node, the same key errors and texts), having read the
// same payloads; when it passes, its index is the hash index's and counts
// what the map counts. Keys that rise with the ids, that fall, that repeat
// next to each other or far apart, and key errors before and after a
// repeat.
TEST_F(HashIndexReferenceTest, UniqueBuildsRefuseAsTheMapBuildDoes) {
  size_t reads = 0;
  set_index_build_payload_observer([&](const PayloadRef&) { ++reads; });
  const Json bad = Json::array({1});
  struct Case {
    const char* name;
    std::function<Json(NodeId)> value;  // of field "u" for node 1..300
  };
  const std::vector<Case> cases = {
      {"rising", [](NodeId id) { return Json(static_cast<int64_t>(id)); }},
      {"falling", [](NodeId id) { return Json(1000 - static_cast<int64_t>(id)); }},
      {"rising then a neighbour repeat", [](NodeId id) { return Json(static_cast<int64_t>(id == 120 ? 119 : id)); }},
      {"rising then a far repeat", [](NodeId id) { return Json(static_cast<int64_t>(id == 250 ? 3 : id)); }},
      {"rising then falling, no repeat",
       [](NodeId id) { return Json(static_cast<int64_t>(id < 100 ? id : 10000 - id)); }},
      {"falling, then rising into the same keys",
       [](NodeId id) { return Json(static_cast<int64_t>(id < 150 ? 400 - id : id)); }},
      {"5 and 5.0", [](NodeId id) { return id == 200 ? Json(5.0) : Json(static_cast<int64_t>(id)); }},
      {"long strings", [](NodeId id) { return Json(std::string(30, 'x') + std::to_string(id % 290)); }},
      {"a key error before a repeat", [&](NodeId id) { return id == 40 ? bad : Json(static_cast<int64_t>(id % 200)); }},
      {"a key error after a repeat", [&](NodeId id) { return id == 260 ? bad : Json(static_cast<int64_t>(id % 200)); }},
      {"a key error while rising", [&](NodeId id) { return id == 77 ? bad : Json(static_cast<int64_t>(id)); }},
      {"nulls", [](NodeId id) { return id % 50 == 0 ? Json(nullptr) : Json(static_cast<int64_t>(id)); }},
  };
  for (const bool composite : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (composite ? " (composite)" : ""));
      fresh_store();
      for (NodeId id = 1; id <= 300; ++id) {
        Json p = {{"u", c.value(id)}, {"c", "x"}};
        if (id % 37 == 0) p.erase("u");  // no key
        put(id, std::move(p));
      }
      const FieldList fields = composite ? FieldList{"u", "c"} : FieldList{"u"};
      const auto [want, want_reads] = reference_unique(nodes(), fields);
      set() = PropertyIndexSet();
      reads = 0;
      const std::string got = message_of([&] {
        if (composite) {
          set().build_unique_composite_index(fields, nodes());
        } else {
          set().build_unique_index("u", nodes());
        }
      });
      EXPECT_EQ(got, want);
      EXPECT_EQ(reads, want_reads);
      if (want != "no error") {
        EXPECT_TRUE(set().empty());
        EXPECT_TRUE(set().unique_constraints().empty());
        continue;
      }
      if (composite) {
        PropertyIndexSet plain;
        plain.build_composite_index(fields, nodes());
        plain.unique_composites.insert(fields);
        EXPECT_TRUE(encode_property_index_sidecar(plain, 0, 0, 0) == encode_property_index_sidecar(set(), 0, 0, 0));
        EXPECT_EQ(plain.estimated_memory(), set().estimated_memory());
      } else {
        expect_same(reference_build(nodes(), "u"), "u", "built");
        PropertyIndexSet plain;
        plain.build_hash_index("u", nodes());
        EXPECT_EQ(plain.estimated_memory(), set().estimated_memory());
      }
    }
  }
  set_index_build_payload_observer(nullptr);
}

// The sidecar written from the tree reads back, decoded and mapped, as the
// map did: the same lookups, counts and memory terms (keys read from the
// file are strings made to their length), and the same bytes written again.
TEST_F(HashIndexReferenceTest, SidecarRoundTripMatchesTheMap) {
  std::string dir = (std::filesystem::temp_directory_path() / "zorvanedb-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string main_path = dir + "/main";
  { std::ofstream(main_path) << "m"; }
  for (NodeId id = 1; id <= 3000; ++id) put(id, payload(500));
  set().build_hash_index("h", nodes());
  const uint64_t count = store().node_count();
  write_property_index_sidecar(set(), main_path, count);
  const std::string written = encode_property_index_sidecar(set(), 0, 0, 0);
  // The map the file makes: every key and list made to its size.
  MapIndex r;
  for (const auto& [key, ids] : reference_build(nodes(), "h").map) {
    IdList exact(ids.begin(), ids.end());
    r.map.emplace(std::string(std::string_view(key)), exact);
    r.bytes += MapIndex::entry(std::string(std::string_view(key)), exact);
    r.ids += exact.size();
  }
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "decoded");
    std::optional<PropertyIndexSidecarRead> read = read_property_index_sidecar(main_path, count, mapped);
    ASSERT_TRUE(read.has_value());
    store().property_indexes() = std::move(read->set);
    if (mapped) {
      // Served from the file: every node's value finds what the map holds.
      ASSERT_TRUE(set().hash.empty() && set().loaded != nullptr);
      for (NodeId id = 1; id <= 3000; ++id) {
        const Json* v = MapIndex::member(*store().payloads().get(id), "h");
        const std::optional<std::string> key = v ? encode_index_key(*v) : std::nullopt;
        if (!key) continue;
        EXPECT_EQ(set().hash_lookup("h", *v), r.map.at(*key)) << v->dump();
      }
    } else {
      expect_same(r, "h", "decoded");
      EXPECT_TRUE(encode_property_index_sidecar(set(), 0, 0, 0) == written);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorvanedb
