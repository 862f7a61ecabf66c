// KeyPairs::sort against std::sort of (key, id) pairs compared as unsigned
// byte strings, then by id (and its runs of equal keys against the runs of
// that list), over generated keys: composite keys of a few
// leading values, long shared prefixes, empty keys, keys that differ only
// in their last byte, keys that end where others go on with zero bytes,
// duplicate keys with many ids, lengths 0 to 300, each given in ascending
// id order (the order of a node scan), in shuffled order and already
// sorted. Also the composite builds over payloads whose keys tie in their
// first bytes, against the tree the write path makes one id at a time.
#include "index/property/index_key.hpp"
#include "index/property/key_pairs.hpp"
#include "index/property/property_index_set.hpp"
#include "index/property/property_index_sidecar.hpp"
#include "index/property/property_index_values.hpp"
#include "storage/memtable/memtable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zorvanedb {
namespace {

using Entries = std::vector<std::pair<std::string, NodeId>>;

std::string composite_key(const Json& a, const Json& b) {
  std::string key;
  EXPECT_TRUE(append_composite_component(key, a));
  EXPECT_TRUE(append_composite_component(key, b));
  return key;
}

std::string random_bytes(std::mt19937_64& rng, size_t n, const std::string& alphabet) {
  std::string s(n, '\0');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

// Keys, one per pair; ids are given to them afterwards.
std::vector<std::pair<std::string, std::vector<std::string>>> key_sets() {
  std::mt19937_64 rng(71);
  const std::string edges("\x00\x01\x7f\x80\xff", 5);
  std::vector<std::pair<std::string, std::vector<std::string>>> sets;
  auto add = [&](std::string name, std::vector<std::string> keys) {
    sets.emplace_back(std::move(name), std::move(keys));
  };

  std::vector<std::string> composite;
  for (int i = 0; i < 30000; ++i) {
    const Json bucket = static_cast<int64_t>(rng() % 100);
    composite.push_back(composite_key(bucket, Json("c" + std::to_string(rng() % 10000))));
  }
  add("composite (bucket, city)", composite);

  std::vector<std::string> mixed;
  for (int i = 0; i < 5000; ++i) {
    const int kind = static_cast<int>(rng() % 4);
    const Json a = kind == 0 ? Json(static_cast<double>(rng() % 7) / 3) : Json(static_cast<int64_t>(rng() % 5) - 2);
    const Json b = kind == 3 ? Json(nullptr) : Json(random_bytes(rng, rng() % 12, "ab\x01"));
    mixed.push_back(composite_key(a, b));
  }
  add("composite of mixed kinds", mixed);

  std::vector<std::string> prefixed;
  const std::string prefix(200, 'x');
  for (int i = 0; i < 8000; ++i) prefixed.push_back(prefix + random_bytes(rng, rng() % 101, edges));
  add("200 shared bytes, then 0..100 edge bytes", prefixed);

  std::vector<std::string> short_keys;
  for (int i = 0; i < 6000; ++i) short_keys.push_back(random_bytes(rng, rng() % 4, edges));
  add("empty and short keys", short_keys);

  std::vector<std::string> last_byte;
  const std::string base = random_bytes(rng, 299, edges);
  for (int i = 0; i < 4000; ++i) {
    std::string k = base.substr(0, 299 - rng() % 3);
    if (rng() % 4 != 0) k.push_back(edges[rng() % edges.size()]);
    last_byte.push_back(k);
  }
  add("300 bytes differing only in the last", last_byte);

  std::vector<std::string> zero_tails;
  for (int i = 0; i < 5000; ++i) {
    // Whole heads, then nothing or zero bytes: padding must not tie them.
    std::string k = std::string(8 * (rng() % 3), '\x05') + std::string(rng() % 10, '\0');
    if (rng() % 3 == 0) k.push_back('\x01');
    zero_tails.push_back(k);
  }
  add("keys that end where others go on with zeros", zero_tails);

  std::vector<std::string> repeated;
  for (int i = 0; i < 10000; ++i) repeated.push_back("key-" + std::to_string(rng() % 5) + std::string(20, 'r'));
  add("five keys with many ids", repeated);

  std::vector<std::string> random_lengths;
  for (int i = 0; i < 6000; ++i) {
    random_lengths.push_back(std::string(rng() % 3 == 0 ? 16 : 0, 'p') + random_bytes(rng, rng() % 301, edges));
  }
  add("random bytes, 0 to 300 long", random_lengths);

  add("fewer than a radix pass takes", std::vector<std::string>(composite.begin(), composite.begin() + 200));
  add("one key", {"only"});
  return sets;
}

using Runs = std::vector<std::pair<std::string, IdList>>;

Runs runs_of(const Entries& sorted) {
  Runs runs;
  for (const auto& [key, id] : sorted) {
    if (runs.empty() || runs.back().first != key) runs.emplace_back(key, IdList{});
    runs.back().second.push_back(id);
  }
  return runs;
}

// The sorted pairs, and the runs of equal keys for_each_run hands over.
std::pair<Entries, Runs> sorted_by_pairs(const Entries& input) {
  KeyPairs pairs(input.size());
  for (const auto& [key, id] : input) pairs.add(key, id);
  pairs.sort();
  Entries out;
  for (size_t i = 0; i < pairs.size(); ++i) out.emplace_back(std::string(pairs.key_at(i)), pairs.id_at(i));
  Runs runs;
  pairs.for_each_run([&](std::string_view key, NodeId id) { runs.emplace_back(std::string(key), IdList{id}); },
                     [&](std::string_view key, IdList ids) {
                       EXPECT_GT(ids.size(), 1u);
                       runs.emplace_back(std::string(key), std::move(ids));
                     });
  return {out, runs};
}

TEST(KeyPairs, SortIsStdSortByKeyBytesThenId) {
  std::mt19937_64 rng(72);
  for (const auto& [name, keys] : key_sets()) {
    Entries scanned;
    NodeId id = 0;
    for (const std::string& key : keys) scanned.emplace_back(key, id += 1 + rng() % 3);
    Entries shuffled = scanned;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    Entries want = scanned;
    std::sort(want.begin(), want.end());
    const Runs want_runs = runs_of(want);
    for (const auto& [order, input] : {std::pair{"ids ascending", &scanned}, std::pair{"shuffled", &shuffled},
                                       std::pair{"already sorted", &want}}) {
      const auto [got, got_runs] = sorted_by_pairs(*input);
      EXPECT_TRUE(got == want) << name << ", " << order;
      EXPECT_TRUE(got_runs == want_runs) << name << ", " << order;
    }
  }
}

// A composite build of keys that tie in their first bytes (a few buckets
// before the city) gives the tree the write path makes one id at a time:
// the same sidecar bytes and memory terms.
TEST(KeyPairs, CompositeBuildMatchesIdByIdUpkeep) {
  std::mt19937_64 rng(73);
  MemTable<float> store(1);
  std::vector<Json> payloads(1);
  for (NodeId id = 1; id <= 20000; ++id) {
    Json p = {{"bucket", static_cast<int64_t>(rng() % 6)}, {"city", "c" + std::to_string(rng() % 700)}};
    if (id % 17 == 0) p.erase("city");
    payloads.push_back(p);
    const float v[1] = {0};
    store.insert_node(id, v, std::move(p));
  }
  const FieldList fields{"bucket", "city"};
  PropertyIndexSet built;
  built.build_composite_index(fields, store.node_source());
  IndexTree upkept;
  for (NodeId id = 1; id <= 20000; ++id) {
    if (auto key = composite_key_of(payloads[id], fields)) upkept.add_id(*key, id);
  }
  ASSERT_EQ(built.composite.at(fields).len(), upkept.len());
  PropertyIndexSet reference;
  reference.adopt_composite_index(fields, std::move(upkept));
  EXPECT_TRUE(encode_property_index_sidecar(built, 0, 0, 0) == encode_property_index_sidecar(reference, 0, 0, 0));
  EXPECT_EQ(built.estimated_memory(), reference.estimated_memory());
}

}  // namespace
}  // namespace zorvanedb
