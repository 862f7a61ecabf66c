// Indexes read back from ".pidx" against indexes that were never written:
// random contents over every key kind, one store reopened (read-write, then
// read-only) and its twin kept open, the same writes applied to both. Every
// lookup and every statistic must agree; the reopened set's kept memory
// estimate must equal the walk of its formula; and the set a database open
// installs must be exactly the one the sidecar reader gives on its own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database_test_util.hpp"
#include "index/property/index_infos_walk.hpp"
#include "index/property/index_memory_walk.hpp"
#include "index/property/index_statistics.hpp"
#include "index/property/property_index_sidecar.hpp"
#include "storage/memtable/memtable.hpp"

namespace zorvanedb {
namespace {

using test::kVec;
using test::payload;

// The values the payloads draw from: strings (empty, short, past the
// inline buffer), integers and floats (1 and 1.0 are different keys),
// booleans and null. A small pool gives keys of many ids.
std::vector<Json> value_pool() {
  std::vector<Json> pool = {Json(""), Json("a"), Json(nullptr), Json(true), Json(false), Json(1), Json(1.0),
                            Json(-1), Json(0), Json(-0.0), Json(2.5), Json(std::string(40, 'L'))};
  for (int i = 0; i < 12; ++i) pool.push_back(Json(fmt::format("s{}", i)));
  for (int i = 0; i < 12; ++i) pool.push_back(Json(fmt::format("long-enough-to-leave-the-inline-buffer-{}", i)));
  return pool;
}

class PropertyIndexReopenTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    OpenOptions o;
    o.dim = 2;
    twin_ = Db::open(path("twin"), o);
  }

  static const PropertyIndexSet& set_of(const Db& db) { return db.store()->table->property_indexes(); }

  // A payload of node number `n`: "k" from the pool (many ids per key),
  // "u" unique per node (one id per key; a string, an integer or a float),
  // "b" few values, "o" ordered numbers and strings, "t" a title for the
  // n-gram index. Some members are left out.
  Json doc(uint64_t n) {
    Json d = Json::object();
    if (rng_() % 8 != 0) d["k"] = pool_[rng_() % pool_.size()];
    switch (n % 3) {
      case 0: d["u"] = fmt::format("u{}", n); break;
      case 1: d["u"] = static_cast<int64_t>(n) * 7 - 100000; break;
      default: d["u"] = static_cast<double>(n) + 0.25; break;
    }
    d["b"] = pool_[rng_() % 6];
    d["o"] = rng_() % 4 == 0 ? Json(fmt::format("o{}", rng_() % 50)) : Json(static_cast<double>(rng_() % 200) / 4);
    if (rng_() % 5 != 0) d["t"] = fmt::format("title {} of {}", rng_() % 300, n % 17);
    return d;
  }

  void on_both(const std::function<void(Db&)>& f) {
    f(*db_);
    f(*twin_);
  }

  void insert_docs(uint64_t count) {
    std::vector<Json> docs;
    for (uint64_t i = 0; i < count; ++i) docs.push_back(doc(next_++));
    on_both([&](Db& db) {
      std::vector<PayloadArg> p;
      for (const Json& d : docs) p.push_back(payload(d));
      std::vector<std::vector<float>> v(p.size(), kVec);
      db.insert_batch(std::move(v), std::move(p));
    });
  }

  // Deletes, payload changes that move nodes between keys (and put keys
  // that were removed back), and new nodes: the same on both stores.
  void write_both() {
    for (int i = 0; i < 300; ++i) {
      const NodeId id = 1 + rng_() % (next_ - 1);
      if (!twin_->get_node(id)) continue;
      if (rng_() % 3 == 0) {
        on_both([&](Db& db) { db.delete_node(id); });
      } else {
        Json d = doc(next_rewrite_++);
        on_both([&](Db& db) { db.update_payload(id, payload(d)); });
      }
    }
    insert_docs(200);
  }

  // Every lookup of every kind over the pool and a few absent values, the
  // listings and the statistics, of db_ against twin_.
  void expect_same_indexes(const std::string& step) {
    const PropertyIndexSet& got = set_of(*db_);
    const PropertyIndexSet& want = set_of(*twin_);
    std::vector<Json> probes = pool_;
    for (Json v : {Json("absent"), Json(12345), Json(3.75), Json("u3"), Json(-99993), Json(4.25)}) probes.push_back(v);
    for (uint64_t n = 1; n < next_; n += 37) {
      probes.push_back(fmt::format("u{}", n));
      probes.push_back(static_cast<int64_t>(n) * 7 - 100000);
      probes.push_back(static_cast<double>(n) + 0.25);
    }
    for (const Json& v : probes) {
      for (const char* field : {"k", "u", "b", "missing"}) {
        EXPECT_EQ(got.hash_lookup(field, v), want.hash_lookup(field, v)) << step << " " << field << " " << v;
        EXPECT_EQ(got.hash_lookup(field, v, 2), want.hash_lookup(field, v, 2)) << step << " " << field << " " << v;
      }
      EXPECT_EQ(got.bitmap_ids_for_value("b", v), want.bitmap_ids_for_value("b", v)) << step << " " << v;
      for (const Json& b : {pool_[0], pool_[2], pool_[5]}) {
        const std::vector<EqualityCondition> c = {{"k", v}, {"b", b}};
        EXPECT_EQ(got.composite_lookup(c), want.composite_lookup(c)) << step << " " << v;
      }
      for (RangeSide side : {RangeSide::Less, RangeSide::Equal, RangeSide::Greater}) {
        for (bool descending : {false, true}) {
          EXPECT_EQ(got.ordered_range_lookup("o", side, true, v, descending, 5),
                    want.ordered_range_lookup("o", side, true, v, descending, 5))
              << step << " " << v;
        }
      }
    }
    for (bool descending : {false, true}) {
      EXPECT_EQ(got.ordered_scan("o", descending), want.ordered_scan("o", descending)) << step;
    }
    for (const char* needle : {"title 1", "itl", "of 16", "le 29", "zzz"}) {
      EXPECT_EQ(got.ngram_substring_lookup("t", needle), want.ngram_substring_lookup("t", needle)) << step;
    }
    EXPECT_EQ(index_infos_to_json(got.index_infos()), index_infos_to_json(want.index_infos())) << step;
    const std::vector<std::string> fields = {"k", "u", "b", "o", "t", "k,b", "u,k", "missing"};
    EXPECT_EQ(index_infos_to_json(index_distinct_counts(got, fields)),
              index_infos_to_json(index_distinct_counts(want, fields)))
        << step;
    EXPECT_EQ(got.unique_constraints(), want.unique_constraints()) << step;
    EXPECT_EQ(got.index_definitions(), want.index_definitions()) << step;
    // The reopened set's own bookkeeping against the walk of its formulas.
    EXPECT_EQ(got.estimated_memory(), test::walked_index_memory(got)) << step;
    EXPECT_EQ(test::index_infos_walk_difference(got), "") << step;
    EXPECT_EQ(db_->indexed_lookup({{"k", pool_[3]}}, 1000000), twin_->indexed_lookup({{"k", pool_[3]}}, 1000000))
        << step;
  }

  std::unique_ptr<Db> twin_;
  std::mt19937_64 rng_{20261213};
  std::vector<Json> pool_ = value_pool();
  uint64_t next_ = 1;
  uint64_t next_rewrite_ = 1000000;  // the numbers of rewritten payloads: their unique keys are new
};

// Everything the hash maps and trees hold, with the capacities the estimate
// counts, in key order.
std::string hex(std::string_view bytes) {
  std::string t;
  for (unsigned char c : bytes) t += fmt::format("{:02x}", c);
  return t;
}

std::string dump(const PropertyIndexSet& set) {
  std::vector<std::string> parts;
  auto ids_text = [](IdSpan ids) {
    std::string t;
    for (NodeId id : ids) t += fmt::format(" {}", id);
    return t;
  };
  auto map_text = [&](const TextMap<IdList>& map) {
    std::map<std::string, const IdList*> sorted;
    for (const auto& [key, ids] : map) sorted.emplace(key, &ids);
    std::string t;
    for (const auto& [key, ids] : sorted) {
      t += fmt::format("  {} cap {}/{}:{}\n", hex(key), map.find(key)->first.capacity(), ids->capacity(), ids_text(*ids));
    }
    return t;
  };
  auto tree_text = [&](const IndexTree& tree) {
    std::string t = fmt::format("len {} bytes {} ids {}\n", tree.len(), tree.memory_bytes(), tree.id_count());
    for (const IndexTreeEntry& e : tree.entries()) t += fmt::format("  {} cap {}:{}\n", hex(e.key), e.capacity, ids_text(e.ids));
    return t;
  };
  for (const auto& [field, tree] : set.hash) parts.push_back(fmt::format("hash {} ", field) + tree_text(tree));
  for (const auto& [field, tree] : set.ordered) parts.push_back(fmt::format("ordered {} ", field) + tree_text(tree));
  for (const auto& [fields, tree] : set.composite) {
    parts.push_back(fmt::format("composite {} ", join_fields(fields, ',')) + tree_text(tree));
  }
  for (const auto& [field, map] : set.bitmap) {
    std::map<std::string, std::string> sorted;
    for (const auto& [key, bits] : map) {
      std::string t;
      for (auto it = bits.begin(); it != bits.end(); ++it) t += fmt::format(" {}", *it);
      sorted.emplace(key, t);
    }
    std::string t = fmt::format("bitmap {}\n", field);
    for (const auto& [key, ids] : sorted) t += fmt::format("  {}:{}\n", hex(key), ids);
    parts.push_back(t);
  }
  for (const auto& [field, index] : set.ngram) {
    parts.push_back(fmt::format("ngram {} bytes {} ids {}\n", field, index.bytes.get(), index.ids.get()) +
                    map_text(index.grams));
  }
  std::sort(parts.begin(), parts.end());
  std::string out = fmt::format("memory {}\n", set.estimated_memory());
  for (const std::string& p : parts) out += p;
  return out;
}

TEST_F(PropertyIndexReopenTest, ReopenedIndexesAnswerAsNeverWrittenOnes) {
  on_both([](Db& db) {
    db.create_index("k");
    db.create_unique_index("u");
    db.create_bitmap_index("b");
    db.create_ordered_index("o");
    db.create_composite_index({"k", "b"});
    db.create_unique_composite_index({"u", "k"});
    db.create_ngram_index("t");
  });
  // Enough nodes that the larger indexes are made on threads of their own
  // at the open, and that the unique index's map is made while its record
  // is still being read.
  insert_docs(17000);
  expect_same_indexes("before any reopen");

  db_->flush();
  db_ = reopen(AccessMode::ReadWrite);
  expect_same_indexes("reopened read-write");
  // The open installs exactly what the reader gives on its own.
  {
    const uint64_t nodes = db_->store()->table->node_count();
    std::optional<PropertyIndexSidecarRead> read = read_property_index_sidecar(db_->path(), nodes, false);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->generation_mismatch);
    EXPECT_EQ(dump(set_of(*db_)), dump(read->set));
    // Its records, read several at once, are what one after another gives.
    std::optional<PropertyIndexSidecarFile> in_order =
        read_property_index_sidecar_file(db_->path(), false, PidxRecordReading::InOrder);
    ASSERT_TRUE(in_order.has_value());
    EXPECT_EQ(dump(in_order->set), dump(read->set));
  }

  // Writes after the reopen change the read-back indexes as they change the
  // never-written ones.
  write_both();
  expect_same_indexes("written after the reopen");

  db_->flush();
  db_ = reopen(AccessMode::ReadWrite);
  expect_same_indexes("reopened after the writes");
  write_both();
  expect_same_indexes("written again");

  db_->flush();
  db_ = reopen(AccessMode::ReadOnly);
  expect_same_indexes("reopened read-only");
}

}  // namespace
}  // namespace zorvanedb
