// The ".pidx" sidecar: its exact bytes, round trips decoded and mapped,
// every refusal of the reader, the older formats, and its place in the
// database's flush and open.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "database_test_util.hpp"
#include "index/property/index_key.hpp"
#include "index/property/property_index_sidecar.hpp"
#include "index/property/property_index_values.hpp"
#include "storage/memtable/memtable.hpp"

namespace zorvanedb {
namespace {

using test::message_of;

// ---- a test-side writer of any format ----------------------------------------------

struct FileEntry {
  std::string key;
  std::vector<uint64_t> ids;
};
struct FileRecord {
  uint8_t kind = 0;
  uint8_t flags = 0;
  std::string name;
  std::vector<FileEntry> entries;
};
struct FileSpec {
  uint16_t format = 6;
  uint16_t key_encoding = 2;
  uint64_t main_size = 0;
  uint32_t main_crc = 0;
  uint64_t nodes = 0;
  std::optional<uint32_t> field_count;  // default: records.size()
  std::vector<FileRecord> records;
};

std::string block_of(const std::vector<uint64_t>& ids) {
  std::string b;
  for (uint64_t id : ids) append_le<uint64_t>(b, id);
  return b;
}

std::string encode(const FileSpec& f) {
  std::string out = "ZPDX";
  append_le<uint16_t>(out, f.format);
  append_le<uint16_t>(out, f.key_encoding);
  append_le<uint64_t>(out, f.main_size);
  append_le<uint32_t>(out, f.main_crc);
  append_le<uint64_t>(out, f.nodes);
  append_le<uint32_t>(out, f.field_count.value_or(static_cast<uint32_t>(f.records.size())));
  append_le<uint32_t>(out, 0);
  for (const FileRecord& r : f.records) {
    if (f.format >= 2) out.push_back(static_cast<char>(r.kind));
    if (f.format >= 5) out.push_back(static_cast<char>(r.flags));
    append_le<uint32_t>(out, static_cast<uint32_t>(r.name.size()));
    out += r.name;
    append_le<uint64_t>(out, r.entries.size());
    for (const FileEntry& e : r.entries) {
      append_le<uint32_t>(out, static_cast<uint32_t>(e.key.size()));
      out += e.key;
      append_le<uint64_t>(out, e.ids.size());
      const std::string block = block_of(e.ids);
      if (f.format >= 3) {
        append_le<uint64_t>(out, block.size());
        append_le<uint32_t>(out, crc32(block.data(), block.size()));
        append_le<uint32_t>(out, 0);
      }
      out += block;
    }
  }
  append_le<uint32_t>(out, crc32(out.data(), out.size()));
  return out;
}

// Recomputes the trailer after a byte edit.
std::string resealed(std::string bytes) {
  bytes.resize(bytes.size() - 4);
  append_le<uint32_t>(bytes, crc32(bytes.data(), bytes.size()));
  return bytes;
}

const std::string kKeyA = "\x05" "a";  // equality key of "a"
const std::string kKeyB = "\x05" "b";

class SidecarTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    main_ = write_file("main", "main file bytes");
  }
  FileSpec spec(uint64_t nodes = 3) const {
    FileSpec f;
    f.main_size = std::filesystem::file_size(main_);
    f.main_crc = file_crc32(main_);
    f.nodes = nodes;
    return f;
  }
  std::optional<PropertyIndexSidecarRead> read(const std::string& bytes, uint64_t nodes = 3, bool mapped = false) {
    write_file("main.pidx", bytes);
    return read_property_index_sidecar(main_, nodes, mapped);
  }
  std::string read_error(const std::string& bytes, uint64_t nodes = 3, bool mapped = false) {
    return message_of([&] { (void)read(bytes, nodes, mapped); });
  }
  std::string main_;
};

// Byte for byte: one unique hash index on "a" with the key "a" held by node 1.
TEST_F(SidecarTest, WriterBytesAreExact) {
  MemTable<float> store(1);
  const float v[1] = {0};
  store.insert_node(1, v, Json{{"a", "a"}});
  store.property_indexes().build_unique_index("a", store.node_source());
  write_property_index_sidecar(store.property_indexes(), main_, 1);

  std::string want = "ZPDX";
  want += std::string("\x06\x00\x02\x00", 4);
  append_le<uint64_t>(want, 15);  // "main file bytes"
  append_le<uint32_t>(want, crc32("main file bytes", 15));
  append_le<uint64_t>(want, 1);
  want += std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8);  // one record, reserved
  want += std::string("\x00\x01\x01\x00\x00\x00" "a", 7);       // hash, unique, "a"
  want += std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8);  // one entry
  want += std::string("\x02\x00\x00\x00\x05" "a", 6);           // key
  want += std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00", 16);
  const std::string block("\x01\x00\x00\x00\x00\x00\x00\x00", 8);
  append_le<uint32_t>(want, crc32(block.data(), 8));
  want += std::string(4, '\0') + block;
  append_le<uint32_t>(want, crc32(want.data(), want.size()));
  EXPECT_TRUE(read_file(main_ + ".pidx") == want);
  EXPECT_FALSE(std::filesystem::exists(main_ + ".pidx.tmp"));

  // An empty set removes the file.
  write_property_index_sidecar(PropertyIndexSet{}, main_, 1);
  EXPECT_FALSE(std::filesystem::exists(main_ + ".pidx"));
}

// Keys drawn from a few bytes (the lowest, highest, both sides of 0x80) at
// lengths around eight, so that many share their first eight bytes, are
// prefixes of one another or differ only past byte eight: the writer's
// order must be plain unsigned byte order with a proper prefix first.
TEST_F(SidecarTest, WriterOrdersEveryKindsKeysAsTheirBytes) {
  std::mt19937_64 rng(27);
  const char alphabet[] = {'\x00', '\x01', '\x7f', '\x80', '\xff', 'a'};
  std::set<std::string> keys;
  keys.insert("");
  while (keys.size() < 3000) {
    std::string k(rng() % 18, '\0');
    for (char& c : k) c = alphabet[rng() % 6];
    keys.insert(k);
  }
  PropertyIndexSet set;
  IndexTree& hash = set.hash["h"];
  TextMap<Roaring64Map>& bitmap = set.bitmap["b"];
  NgramIndex& ngram = set.ngram["g"];
  FileRecord hash_record{0, 0, "h", {}};
  FileRecord bitmap_record{3, 0, "b", {}};
  FileRecord ngram_record{4, 0, "g", {}};
  NodeId next = 1;
  // std::set iterates in the order of std::string's <, unsigned bytes.
  for (const std::string& k : keys) {
    IdList ids;
    for (uint64_t n = 1 + rng() % 3; n > 0; --n) ids.push_back(next += 1 + rng() % 5);
    hash.put(k, ids);
    hash_record.entries.push_back({k, ids});
    if (rng() % 2 == 0) {
      Roaring64Map bits;
      for (NodeId id : ids) bits.add(id);
      bitmap[k] = bits;
      bitmap_record.entries.push_back({k, ids});
    }
    if (rng() % 3 == 0) {
      ngram.grams[k] = ids;
      ngram_record.entries.push_back({k, ids});
    }
  }
  FileSpec want;
  want.main_size = 12;
  want.main_crc = 34;
  want.nodes = next;
  // Records by name: "b", "g", "h".
  want.records = {bitmap_record, ngram_record, hash_record};
  EXPECT_TRUE(encode_property_index_sidecar(set, 12, 34, next) == encode(want));
}

// Records of every kind whose entry counts fall on both sides of the
// writer's fill spans (and far past them), with lists of one id and of
// hundreds, several records of one kind, unique flags: the bytes are those
// of the test-side writer, which writes entry after entry.
TEST_F(SidecarTest, LargeRecordsOfEveryKindAreWrittenEntryAfterEntry) {
  struct Shape {
    uint8_t kind;
    bool unique;
    size_t entries;
  };
  const std::vector<Shape> shapes = {
      {0, true, 4096}, {0, false, 9001}, {1, false, 4095}, {1, false, 1}, {2, true, 4097},
      {2, false, 12289}, {3, false, 8192}, {3, false, 0},  {4, false, 5000}, {4, false, 4096},
  };
  std::mt19937_64 rng(69);
  PropertyIndexSet set;
  std::vector<FileRecord> records;
  NodeId top = 1;
  for (size_t r = 0; r < shapes.size(); ++r) {
    const Shape& shape = shapes[r];
    // Names repeat across kinds, so records also order by kind.
    const std::string name = fmt::format("f{}", r % 4);
    const FieldList fields{name, "g"};
    FileRecord rec{shape.kind, static_cast<uint8_t>(shape.unique ? 1 : 0),
                   shape.kind == 2 ? join_fields(fields, '\0') : name, {}};
    std::set<std::string> keys;
    while (keys.size() < shape.entries) {
      std::string key(1 + rng() % 14, '\0');
      for (char& c : key) c = static_cast<char>('a' + rng() % 26);
      keys.insert(key);
    }
    IndexTree tree;
    for (const std::string& key : keys) {
      IdList ids;
      const size_t n = rng() % 50 == 0 ? 1 + rng() % 400 : 1 + rng() % 3;
      for (size_t i = 0; i < n; ++i) ids.push_back(top += 1 + rng() % 7);
      rec.entries.push_back({key, ids});
      if (shape.kind == 3) {
        Roaring64Map bits;
        bits.addMany(ids.size(), ids.data());
        set.bitmap[name][key] = bits;
      } else if (shape.kind == 4) {
        set.ngram[name].grams[key] = ids;
      } else {
        tree.put(key, ids);
      }
    }
    if (shape.kind == 0) set.hash[name] = std::move(tree);
    if (shape.kind == 1) set.ordered[name] = std::move(tree);
    if (shape.kind == 2) set.composite[fields] = std::move(tree);
    if (shape.kind == 3) set.bitmap[name];  // an empty map is a record too
    if (shape.kind == 0 && shape.unique) set.unique_fields.insert(name);
    if (shape.kind == 2 && shape.unique) set.unique_composites.insert(fields);
    records.push_back(std::move(rec));
  }
  std::sort(records.begin(), records.end(), [](const FileRecord& a, const FileRecord& b) {
    return a.name != b.name ? a.name < b.name : a.kind < b.kind;
  });
  FileSpec want;
  want.main_size = 123456789;
  want.main_crc = 0x9abcdef0;
  want.nodes = top;
  want.records = records;
  const std::string got = encode_property_index_sidecar(set, want.main_size, want.main_crc, top);
  const std::string expected = encode(want);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  // The records alone, sealed afterwards, are the same bytes.
  std::string sealed = encode_property_index_records(set, top);
  seal_property_index_sidecar(sealed, want.main_size, want.main_crc, 0);
  EXPECT_TRUE(sealed == expected);
}

// Indexes built from payloads whose keys share long leading bytes (numbers
// close together, composite keys under few leading values), held by ids on
// both sides of 2^31 and 2^32: the file holds exactly the keys and lists
// that a map of the same payloads' keys gives, written by the test-side
// writer.
TEST_F(SidecarTest, BuiltIndexesOfSharedKeyBytesAndLargeIdsAreWrittenExactly) {
  MemTable<float> store(1);
  const float v[1] = {0};
  std::mt19937_64 rng(75);
  const FieldList composite{"n", "c"};
  std::map<std::string, std::set<NodeId>> by_city, by_number, by_pair, by_unique;
  NodeId top = 0;
  for (int i = 0; i < 3000; ++i) {
    const NodeId id = i % 3 == 0 ? NodeId(i + 1) : (NodeId{1} << (i % 3 == 1 ? 31 : 32)) - 1500 + NodeId(i);
    const Json p{{"n", 1000000 + static_cast<int64_t>(rng() % 400)},
                 {"c", fmt::format("city{}", rng() % 50)},
                 {"u", 5000000 + i}};
    store.insert_node(id, v, p);
    top = std::max(top, id);
    by_city[*encode_index_key(p["c"])].insert(id);
    by_number[*encode_ordered_key(p["n"])].insert(id);
    by_pair[*composite_key_of(p, composite)].insert(id);
    by_unique[*encode_index_key(p["u"])].insert(id);
  }
  PropertyIndexSet& set = store.property_indexes();
  set.build_hash_index("c", store.node_source());
  set.build_ordered_index("n", store.node_source());
  set.build_composite_index(composite, store.node_source());
  set.build_unique_index("u", store.node_source());
  auto record = [](uint8_t kind, uint8_t flags, std::string name, const std::map<std::string, std::set<NodeId>>& m) {
    FileRecord r{kind, flags, std::move(name), {}};
    for (const auto& [key, ids] : m) r.entries.push_back({key, std::vector<uint64_t>(ids.begin(), ids.end())});
    return r;
  };
  FileSpec want;
  want.main_size = 1;
  want.main_crc = 2;
  want.nodes = top;
  // Records by name, then kind: "c", "n", "n\0c", "u".
  want.records = {record(0, 0, "c", by_city), record(1, 0, "n", by_number),
                  record(2, 0, join_fields(composite, '\0'), by_pair), record(0, 1, "u", by_unique)};
  const std::string got = encode_property_index_sidecar(set, 1, 2, top);
  const std::string expected = encode(want);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST_F(SidecarTest, RoundTripOfEveryKindDecodedAndMapped) {
  MemTable<float> store(1);
  const float v[1] = {0};
  for (NodeId id = 1; id <= 6; ++id) {
    store.insert_node(id, v,
                      Json{{"h", id % 3}, {"o", 1.5 * id}, {"c", id % 2}, {"b", id % 2 == 0}, {"t", "abcd" + std::to_string(id)},
                           {"u", id}, {"e", nullptr}});
  }
  PropertyIndexSet& set = store.property_indexes();
  const NodeSource nodes = store.node_source();
  set.build_hash_index("h", nodes);
  set.build_hash_index("e", nodes);
  set.build_ordered_index("o", nodes);
  set.build_composite_index({"c", "h"}, nodes);
  set.build_bitmap_index("b", nodes);
  set.build_ngram_index("t", nodes);
  set.build_unique_index("u", nodes);
  set.build_unique_composite_index({"u", "c"}, nodes);
  write_property_index_sidecar(set, main_, 6);
  const std::string original = encode_property_index_sidecar(set, 0, 0, 0);

  auto decoded = read_property_index_sidecar(main_, 6, false);
  ASSERT_TRUE(decoded && !decoded->generation_mismatch);
  EXPECT_TRUE(encode_property_index_sidecar(decoded->set, 0, 0, 0) == original);
  EXPECT_EQ(decoded->set.unique_constraints(), set.unique_constraints());
  EXPECT_FALSE(decoded->set.loaded);

  auto mapped = read_property_index_sidecar(main_, 6, true);
  ASSERT_TRUE(mapped);
  const PropertyIndexSet& m = mapped->set;
  ASSERT_TRUE(m.loaded);
  EXPECT_TRUE(m.hash.empty());
  EXPECT_EQ(m.index_definitions(), set.index_definitions());
  EXPECT_EQ(m.unique_constraints(), set.unique_constraints());
  for (const Json& h : {Json(0), Json(1), Json(2), Json(7)}) EXPECT_EQ(m.hash_lookup("h", h), set.hash_lookup("h", h));
  EXPECT_EQ(m.hash_lookup("h", 0, 1), set.hash_lookup("h", 0, 1));
  EXPECT_EQ(m.hash_lookup("e", nullptr), (IdList{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(m.hash_lookup("zz", 1), std::nullopt);
  EXPECT_TRUE(m.has_hash_index("u"));
  const auto mi = m.index_infos(), si = set.index_infos();
  ASSERT_EQ(mi.size(), si.size());
  for (size_t i = 0; i < mi.size(); ++i) {
    EXPECT_EQ(std::tie(mi[i].field, mi[i].kind, mi[i].unique, mi[i].entry_count, mi[i].distinct_count, mi[i].null_count),
              std::tie(si[i].field, si[i].kind, si[i].unique, si[i].entry_count, si[i].distinct_count, si[i].null_count));
  }
  EXPECT_EQ(m.ngram_substring_lookup("t", "cd3"), IdList{3});
  EXPECT_EQ(m.composite_lookup({{"c", 1}})->second, (IdList{1, 3, 5}));
}

// Everything a decoded set shows: per index every key, its ids, the
// capacity its memory terms count and the running totals, in a fixed order.
// Bytes as hex, so any key prints.
std::string hex(std::string_view bytes) {
  std::string t;
  for (unsigned char c : bytes) t += fmt::format("{:02x}", c);
  return t;
}

std::string decoded_state(const PropertyIndexSet& set) {
  auto ids_text = [](IdSpan ids) {
    std::string t;
    for (NodeId id : ids) t += fmt::format(" {}", id);
    return t;
  };
  auto tree_text = [&](const IndexTree& tree) {
    std::string t = fmt::format("len {} bytes {} ids {}\n", tree.len(), tree.memory_bytes(), tree.id_count());
    for (const IndexTreeEntry& e : tree.entries()) {
      t += fmt::format("  {} cap {}:{}\n", hex(e.key), e.capacity, ids_text(e.ids));
    }
    return t;
  };
  // Entries of a hash map in key order, read in place (a copy would lose
  // the capacities).
  auto sorted = [](const auto& map) {
    std::vector<const typename std::decay_t<decltype(map)>::value_type*> out;
    for (const auto& entry : map) out.push_back(&entry);
    std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    return out;
  };
  std::vector<std::string> parts;  // one per index, sorted below: the maps have no order
  for (const auto& [field, tree] : set.hash) {
    parts.push_back(fmt::format("hash {} unique {} ", hex(field), set.unique_fields.contains(field)) +
                    tree_text(tree));
  }
  for (const auto& [field, tree] : set.ordered) parts.push_back(fmt::format("ordered {} ", hex(field)) + tree_text(tree));
  for (const auto& [fields, tree] : set.composite) {
    parts.push_back(fmt::format("composite {} unique {} ", hex(join_fields(fields, ',')),
                                set.unique_composites.contains(fields)) +
                    tree_text(tree));
  }
  for (const auto& [field, map] : set.bitmap) {
    std::string t = fmt::format("bitmap {}\n", hex(field));
    for (const auto* e : sorted(map)) {
      IdList ids(e->second.cardinality());
      e->second.toUint64Array(ids.data());
      t += fmt::format("  {}:{}\n", hex(e->first), ids_text(ids));
    }
    parts.push_back(std::move(t));
  }
  for (const auto& [field, index] : set.ngram) {
    std::string t = fmt::format("ngram {} bytes {} ids {}\n", hex(field), index.bytes.get(), index.ids.get());
    for (const auto* e : sorted(index.grams)) {
      t += fmt::format("  {} cap {} keycap {}:{}\n", hex(e->first), e->second.capacity(), e->first.capacity(),
                       ids_text(e->second));
    }
    parts.push_back(std::move(t));
  }
  std::sort(parts.begin(), parts.end());
  std::string out = fmt::format("estimate {}\n", set.estimated_memory());
  for (const PropertyIndexInfo& i : set.index_infos()) {
    out += fmt::format("info {} {} unique {} entries {} distinct {} null {}\n", hex(i.field),
                       static_cast<int>(i.kind), i.unique, i.entry_count, i.distinct_count, i.null_count);
  }
  for (const std::string& p : parts) out += p;
  return out;
}

// What the reader must make of `f`: keys sorted by their bytes, every list
// exactly as long as its ids, the memory terms a reserve-then-fill gives.
std::string expected_state(const FileSpec& f) {
  PropertyIndexSet set;
  for (const FileRecord& r : f.records) {
    std::vector<FileEntry> entries = r.entries;
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    auto list = [](const FileEntry& e) {
      IdList ids;
      ids.reserve(e.ids.size());
      ids.insert(ids.end(), e.ids.begin(), e.ids.end());
      return ids;
    };
    switch (static_cast<PropertyIndexKind>(r.kind)) {
      case PropertyIndexKind::Hash: {
        IndexTree tree;
        for (const FileEntry& e : entries) tree.append(e.key, list(e));
        if (r.flags == 1) set.unique_fields.insert(r.name);
        set.adopt_hash_index(r.name, std::move(tree));
        break;
      }
      case PropertyIndexKind::Ordered:
      case PropertyIndexKind::Composite: {
        IndexTree tree;
        for (const FileEntry& e : entries) tree.put(e.key, list(e));
        if (r.kind == 1) {
          set.adopt_ordered_index(r.name, std::move(tree));
        } else {
          FieldList fields;
          std::string rest = r.name;
          for (size_t nul; (nul = rest.find('\0')) != std::string::npos; rest.erase(0, nul + 1)) {
            fields.push_back(rest.substr(0, nul));
          }
          fields.push_back(rest);
          if (r.flags == 1) set.unique_composites.insert(fields);
          set.adopt_composite_index(std::move(fields), std::move(tree));
        }
        break;
      }
      case PropertyIndexKind::Bitmap: {
        TextMap<Roaring64Map> map;
        for (const FileEntry& e : entries) {
          Roaring64Map bits;
          for (uint64_t id : e.ids) bits.add(id);
          map.emplace(e.key, std::move(bits));
        }
        set.adopt_bitmap_index(r.name, std::move(map));
        break;
      }
      case PropertyIndexKind::Ngram: {
        NgramIndex index;
        for (const FileEntry& e : entries) index.grams.emplace(std::string(std::string_view(e.key)), list(e));
        set.adopt_ngram_index(r.name, std::move(index));
        break;
      }
    }
  }
  return decoded_state(set);
}

// Random files of every kind and format: keys in file order or shuffled,
// lists of one id (held in the key's slot), none, many, or one id at 2^63
// and beyond (kept as a list); decoded exactly as described.
TEST_F(SidecarTest, RandomFilesOfEveryKindDecodeExactly) {
  std::mt19937_64 rng(27);
  auto pick = [&](uint64_t n) { return rng() % n; };
  for (int round = 0; round < 60; ++round) {
    FileSpec f = spec(1000);
    f.format = static_cast<uint16_t>(1 + pick(6));
    const uint8_t max_kind = f.format == 1 ? 0 : f.format < 4 ? 1 : f.format < 6 ? 3 : 4;
    std::set<std::pair<uint8_t, std::string>> names;
    const size_t records = 1 + pick(5);
    for (size_t r = 0; r < records; ++r) {
      FileRecord rec;
      rec.kind = static_cast<uint8_t>(pick(max_kind + 1));
      rec.name = rec.kind == 2 ? fmt::format("f{}", pick(4)) + std::string(1, '\0') + fmt::format("g{}", pick(4))
                               : fmt::format("f{}", pick(4));
      if (!names.emplace(rec.kind, rec.name).second) continue;
      if (f.format >= 5 && (rec.kind == 0 || rec.kind == 2)) rec.flags = static_cast<uint8_t>(pick(2));
      std::set<std::string> keys;
      const size_t n = pick(4) == 0 ? 0 : 1 + pick(rec.kind == 1 ? 400 : 60);
      for (size_t k = 0; k < n; ++k) {
        std::string key;
        if (rec.kind == 4) {
          key = fmt::format("g{}\xc3\xa9", pick(1000));
        } else {
          const Json value = pick(3) == 0 ? Json(fmt::format("s{}", pick(5000)))
                             : pick(2) == 0 ? Json(static_cast<int64_t>(pick(100000)) - 50000)
                                            : Json(static_cast<double>(pick(1000)) / 7.0);
          if (rec.kind == 1) {
            key = *encode_ordered_key(value);
          } else if (rec.kind == 2) {
            ASSERT_TRUE(append_composite_component(key, value));
            ASSERT_TRUE(append_composite_component(key, Json(static_cast<int64_t>(pick(9)))));
          } else {
            key = *encode_index_key(value);
          }
        }
        if (!keys.insert(key).second) continue;
        FileEntry e{key, {}};
        const uint64_t shape = pick(8);
        if (shape == 0) {
          // none
        } else if (shape == 1) {
          e.ids = {uint64_t{1} << 63 | pick(100)};
        } else if (shape < 5) {
          e.ids = {1 + pick(1000)};
        } else {
          for (uint64_t id = 1 + pick(5); id <= 1000; id += 1 + pick(200)) e.ids.push_back(id);
        }
        rec.entries.push_back(std::move(e));
      }
      std::sort(rec.entries.begin(), rec.entries.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
      if (pick(4) == 0) std::shuffle(rec.entries.begin(), rec.entries.end(), rng);
      f.records.push_back(std::move(rec));
    }
    // Ids at 2^63 and beyond exceed any node count but the file's own.
    f.nodes = UINT64_MAX - 1;
    SCOPED_TRACE(fmt::format("round {} format {}", round, f.format));
    const auto decoded = read(encode(f), f.nodes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded_state(decoded->set), expected_state(f));
  }
}

// Everything a read gives, or its error: the decoded state, the mapped
// directory and the binding fields.
std::string file_read_state(const std::string& main, bool mapped, PidxRecordReading reading) {
  std::optional<PropertyIndexSidecarFile> file;
  try {
    file = read_property_index_sidecar_file(main, mapped, reading);
  } catch (const DatabaseError& e) {
    return "error " + e.message();
  }
  if (!file) return "none";
  std::string out = fmt::format("mismatch {} nodes {} encoding {}\n", file->files_mismatch, file->node_count,
                                file->set.key_encoding_version);
  out += decoded_state(file->set);
  const auto u = file->set.unique_constraints();
  for (const auto& c : u) out += "unique " + join_fields(c, ',') + "\n";
  if (file->set.loaded) {
    for (const auto& f : file->set.loaded->fields) out += fmt::format("field {} {} {}\n", hex(f.name), f.first, f.end);
    for (const uint64_t e : file->set.loaded->entries) out += fmt::format(" {}", e);
  }
  return out;
}

// Records read several at once (beside the two CRC scans) give what
// records read one after another give, on random files of every kind
// (repeated names included) and on the same files with bytes changed, a
// trailer that no longer matches or no main file, both as decoded and with
// hash postings mapped.
TEST_F(SidecarTest, RecordsReadAtOnceMatchRecordsReadInOrder) {
  std::mt19937_64 rng(91);
  auto pick = [&](uint64_t n) { return rng() % n; };
  int at_once_errors = 0;
  int at_once_reads = 0;
  for (int round = 0; round < 30; ++round) {
    FileSpec f = spec(1000);
    f.format = static_cast<uint16_t>(3 + pick(4));
    const uint8_t max_kind = f.format < 4 ? 1 : f.format < 6 ? 3 : 4;
    const size_t records = 2 + pick(5);
    for (size_t r = 0; r < records; ++r) {
      FileRecord rec;
      rec.kind = static_cast<uint8_t>(pick(max_kind + 1));
      rec.name = rec.kind == 2 ? fmt::format("f{}", pick(3)) + std::string(1, '\0') + "g" : fmt::format("f{}", pick(3));
      if (f.format >= 5 && (rec.kind == 0 || rec.kind == 2)) rec.flags = static_cast<uint8_t>(pick(2));
      std::set<std::string> keys;
      const size_t n = pick(5) == 0 ? 0 : 1 + pick(300);
      for (size_t k = 0; k < n; ++k) {
        std::string key;
        const Json value = Json(static_cast<int64_t>(pick(2000)));
        if (rec.kind == 4) {
          key = fmt::format("g{}", pick(2000));
        } else if (rec.kind == 1) {
          key = *encode_ordered_key(value);
        } else if (rec.kind == 2) {
          ASSERT_TRUE(append_composite_component(key, value));
          ASSERT_TRUE(append_composite_component(key, Json("x")));
        } else {
          key = *encode_index_key(value);
        }
        if (!keys.insert(key).second) continue;
        FileEntry e{key, {}};
        for (uint64_t id = 1 + pick(3); id <= 3; id += 1 + pick(2)) e.ids.push_back(id);
        rec.entries.push_back(std::move(e));
      }
      std::sort(rec.entries.begin(), rec.entries.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
      if (pick(6) == 0) std::shuffle(rec.entries.begin(), rec.entries.end(), rng);
      f.records.push_back(std::move(rec));
    }
    const std::string whole = encode(f);
    for (int damage = 0; damage < 9; ++damage) {
      std::string bytes = whole;
      // Bytes after the header changed (none the first time), the
      // trailer made right again so that the records are read.
      for (int k = 0; k < damage % 3; ++k) {
        const size_t at = 36 + pick(bytes.size() - 40);
        bytes[at] = static_cast<char>(pick(3) == 0 ? bytes[at] ^ 0x80 : pick(256));
      }
      // Once the trailer is left as it was (the CRC check fails first), once
      // the main file is missing (its read fails after the header's checks).
      write_file("main.pidx", damage == 5 ? bytes : resealed(bytes));
      const bool main_gone = damage == 7;
      if (main_gone) std::filesystem::rename(main_, main_ + ".away");
      for (const bool mapped : {false, true}) {
        SCOPED_TRACE(fmt::format("round {} damage {} mapped {}", round, damage, mapped));
        const std::string at_once = file_read_state(main_, mapped, PidxRecordReading::AtOnce);
        EXPECT_EQ(at_once, file_read_state(main_, mapped, PidxRecordReading::InOrder));
        ++(at_once.rfind("error ", 0) == 0 ? at_once_errors : at_once_reads);
      }
      if (main_gone) std::filesystem::rename(main_ + ".away", main_);
    }
  }
  // Both outcomes were compared many times.
  EXPECT_GT(at_once_errors, 50);
  EXPECT_GT(at_once_reads, 50);
}

// A hash record long enough to have its map made while it is read gives,
// read at once, what the record read in order gives: whole (keys in order
// and out of order, keys of every length) and with a defect anywhere in it,
// early or late, so that the read stops while the map is being made.
TEST_F(SidecarTest, LongHashRecordsMadeWhileReadMatchRecordsReadInOrder) {
  std::mt19937_64 rng(17);
  auto pick = [&](uint64_t n) { return rng() % n; };
  int errors = 0;
  int reads = 0;
  for (int round = 0; round < 4; ++round) {
    FileSpec f = spec(60000);
    FileRecord small{1, 0, "a", {}};
    for (int k = 0; k < 50; ++k) small.entries.push_back({*encode_ordered_key(Json(static_cast<int64_t>(k))), {7}});
    FileRecord hash{0, static_cast<uint8_t>(round % 2), "h", {}};
    const size_t n = 20000 + pick(20000);
    std::set<std::string> keys;
    while (keys.size() < n) {
      // Numbers (short keys) and strings past the short-string size.
      keys.insert(pick(2) == 0 ? *encode_index_key(Json(static_cast<int64_t>(pick(1u << 30))))
                               : *encode_index_key(Json(fmt::format("text-{}-{}", pick(1000000), std::string(pick(24), 'x')))));
    }
    for (const std::string& key : keys) {
      FileEntry e{key, {}};
      for (uint64_t id = 1 + pick(5); id <= 60000 && e.ids.size() < 1 + pick(4); id += 1 + pick(1000)) e.ids.push_back(id);
      hash.entries.push_back(std::move(e));
    }
    if (round >= 2) std::shuffle(hash.entries.begin() + 100, hash.entries.begin() + 3000, rng);
    FileRecord tail{3, 0, "z", {{*encode_index_key(Json(1)), {1, 2}}}};
    f.records = {small, hash, tail};
    const std::string whole = encode(f);
    // Where the hash record's entries lie.
    const size_t first = encode(FileSpec{f.format, f.key_encoding, f.main_size, f.main_crc, f.nodes,
                                         std::nullopt, {small}}).size() - 4 + 2 + 4 + 1 + 8;
    const size_t last = whole.size() - 4 - encode(FileSpec{f.format, f.key_encoding, f.main_size, f.main_crc, f.nodes,
                                                           std::nullopt, {tail}}).size() + 40;
    for (int damage = 0; damage < 10; ++damage) {
      std::string bytes = whole;
      if (damage > 0) {
        // Early in the record, late in it, or anywhere.
        const size_t span = last - first;
        const size_t at = damage < 4 ? first + pick(span / 20) : damage < 7 ? last - 1 - pick(span / 20) : first + pick(span);
        bytes[at] = static_cast<char>(pick(2) == 0 ? bytes[at] ^ 0x01 : pick(256));
      }
      write_file("main.pidx", resealed(bytes));
      SCOPED_TRACE(fmt::format("round {} damage {}", round, damage));
      const std::string at_once = file_read_state(main_, false, PidxRecordReading::AtOnce);
      EXPECT_EQ(at_once, file_read_state(main_, false, PidxRecordReading::InOrder));
      ++(at_once.rfind("error ", 0) == 0 ? errors : reads);
      if (damage == 0) {
        EXPECT_EQ(at_once.rfind("error ", 0), std::string::npos) << at_once.substr(0, 200);
        EXPECT_NE(at_once.find(fmt::format("info 68 0 unique {} entries", round % 2 == 1)), std::string::npos);
      }
    }
  }
  EXPECT_GT(errors, 10);
  EXPECT_GT(reads, 3);
}

TEST_F(SidecarTest, EveryReaderRefusal) {
  const FileRecord hash{0, 0, "f", {{kKeyA, {1, 2}}}};
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  auto with = [&](auto edit) {
    FileSpec f = spec();
    f.records = {hash};
    edit(f);
    return encode(f);
  };
  const std::string good = with([](FileSpec&) {});
  std::string flipped = good;
  flipped[50] ^= 1;
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string trailing = good;
  trailing.insert(trailing.size() - 4, "x");
  const std::vector<Case> cases = {
      {"header", good.substr(0, 39), "属性索引文件头被截断 (Property index header is truncated)"},
      {"crc", flipped, "属性索引 CRC32 不匹配 (Property index CRC32 mismatch)"},
      {"magic", resealed(bad_magic), "属性索引魔数无效 (Invalid property index magic)"},
      {"format", with([](FileSpec& f) { f.format = 7; }),
       "不支持的属性索引版本 (Unsupported property index version): 7/2"},
      {"key encoding", with([](FileSpec& f) { f.key_encoding = 3; }),
       "不支持的属性索引版本 (Unsupported property index version): 6/3"},
      {"field count", with([](FileSpec& f) { f.field_count = 100; }),
       "属性索引字段数量不合理 (Unreasonable property index field count)"},
      {"kind 5", with([](FileSpec& f) { f.records[0].kind = 5; }), "属性索引 kind 无效 (Invalid property index kind)"},
      {"composite in format 3", with([](FileSpec& f) { f.format = 3, f.records[0].kind = 2; }),
       "属性索引 kind 无效 (Invalid property index kind)"},
      {"ngram in format 5", with([](FileSpec& f) { f.format = 5, f.records[0].kind = 4; }),
       "属性索引 kind 无效 (Invalid property index kind)"},
      {"unique ordered", with([](FileSpec& f) { f.format = 5, f.records[0].kind = 1, f.records[0].flags = 1; }),
       "仅 Hash/Composite 索引可声明唯一约束 (Only Hash/Composite indexes may be unique)"},
      {"flags 2", with([](FileSpec& f) { f.records[0].flags = 2; }), "属性索引 flags 无效 (Invalid property index flags)"},
      {"name length", with([](FileSpec& f) { f.records[0].name = std::string(kPidxMaxFieldBytes + 1, 'n'); }),
       "属性索引字段名过长 (Property index field is too long)"},
      {"name utf8", with([](FileSpec& f) { f.records[0].name = "\xff"; }), "属性索引字段名不是 UTF-8"},
      {"duplicate record", with([&](FileSpec& f) { f.records.push_back(hash); }),
       "属性索引包含重复字段 (Property index contains duplicate fields)"},
      {"entry count", with([](FileSpec& f) { f.records[0].entries.resize(5, {kKeyA, {}}); }),
       "属性索引键数量不合理 (Unreasonable property index key count)"},
      {"key length", with([](FileSpec& f) { f.records[0].entries[0].key = std::string(kPidxMaxKeyBytes + 1, 5); }),
       "属性索引键过长 (Property index key is too long)"},
      {"key encoding tag", with([](FileSpec& f) { f.records[0].entries[0].key = "\x06"; }),
       "属性索引包含无效键编码 (Property index contains an invalid key encoding)"},
      {"empty key", with([](FileSpec& f) { f.records[0].entries[0].key = ""; }),
       "属性索引包含无效键编码 (Property index contains an invalid key encoding)"},
      {"id count", with([](FileSpec& f) { f.records[0].entries[0].ids = {1, 2, 3, 4}; }),
       "属性索引 ID 数量不合理 (Unreasonable property index ID count)"},
      {"unsorted", with([](FileSpec& f) { f.records[0].entries[0].ids = {5, 5}; }),
       "属性索引 NodeId 无效或未严格排序 (Invalid or unsorted property index NodeId)"},
      {"id 0", with([](FileSpec& f) { f.records[0].entries[0].ids = {0}; }),
       "属性索引 NodeId 无效或未严格排序 (Invalid or unsorted property index NodeId)"},
      {"duplicate key", with([](FileSpec& f) { f.records[0].entries.push_back({kKeyA, {3}}); }),
       "属性索引包含重复键 (Property index contains duplicate keys)"},
      {"trailing", resealed(trailing), "属性索引包含尾部垃圾数据 (Property index contains trailing bytes)"},
      {"ngram key utf8", with([](FileSpec& f) { f.records[0].kind = 4, f.records[0].entries[0].key = "\xff\xfe\xfd"; }),
       "N-gram 索引键不是 UTF-8"},
  };
  for (const Case& c : cases) {
    for (bool mapped : {false, true}) {
      EXPECT_EQ(read_error(c.bytes, 3, mapped), "文件损坏 (Corrupted file): " + c.text) << c.name << " mapped " << mapped;
    }
  }
  // Posting block defects: length and CRC.
  std::string block_len = good;
  const size_t len_at = 36 + 2 + 4 + 1 + 8 + 4 + kKeyA.size() + 8;
  block_len[len_at] = 9;
  EXPECT_EQ(read_error(resealed(block_len)),
            "文件损坏 (Corrupted file): 属性索引 posting block 长度无效 (Invalid property posting block length)");
  std::string block_crc = good;
  block_crc[len_at + 8] ^= 1;
  EXPECT_EQ(read_error(resealed(block_crc)),
            "文件损坏 (Corrupted file): 属性索引 posting block CRC32 不匹配 (Property posting block CRC32 mismatch)");
  // A field running past the end names itself.
  std::string cut = good;
  cut[36 + 2 + 1] = 0x10;  // field_len 4097
  EXPECT_EQ(read_error(resealed(cut)), "文件损坏 (Corrupted file): 属性索引 field 被截断 (is truncated)");
}

TEST_F(SidecarTest, BoundsAndEdges) {
  // Exactly 40 bytes: an empty set.
  auto empty = read(encode(spec()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->set.empty());
  // More records than nodes are fine when the bytes hold them.
  FileSpec many = spec(0);
  for (int i = 0; i < 5; ++i) many.records.push_back({0, 0, "f" + std::to_string(i), {}});
  ASSERT_TRUE(read(encode(many), 0));
  // Entry bounds: nodes + 1 passes; n-gram allows nodes x 4096 + 1.
  FileSpec bound = spec(1);
  bound.records = {{0, 0, "f", {{kKeyA, {}}, {kKeyB, {}}}}};
  EXPECT_TRUE(read(encode(bound), 1));
  bound.records[0].entries.push_back({"\x05" "c", {}});
  EXPECT_NE(read_error(encode(bound), 1), "no error");
  bound.records[0].kind = 4;
  bound.records[0].entries = {{"abc", {}}, {"abd", {}}, {"abe", {}}};
  EXPECT_TRUE(read(encode(bound), 1));
  // A key of exactly 16 MiB passes the length test.
  FileSpec big = spec(1);
  big.records = {{3, 0, "f", {{std::string(kPidxMaxKeyBytes, 'k'), {1}}}}};
  EXPECT_TRUE(read(encode(big), 1));
  // A mapped hash record without entries is an empty in-memory index.
  FileSpec bare = spec();
  bare.records = {{0, 0, "f", {}}};
  auto r = read(encode(bare), 3, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->set.hash.contains("f"));
  EXPECT_EQ(r->set.hash_lookup("f", "a"), IdList{});
  // A missing file is nothing; a directory in its place is an I/O error.
  std::filesystem::remove(main_ + ".pidx");
  EXPECT_FALSE(read_property_index_sidecar(main_, 3, false));
  std::filesystem::create_directory(main_ + ".pidx");
  EXPECT_EQ(test::error_of([&] { (void)read_property_index_sidecar(main_, 3, false); }).kind(), ErrorKind::Io);
}

// Keys and records out of order (no writer makes them; every reader takes
// them) serve the same answers in both modes, and a key repeated anywhere
// in a record is refused in both.
TEST_F(SidecarTest, OutOfOrderKeysAndRecords) {
  const std::string kKeyC = "\x05" "c";
  FileSpec f = spec(6);
  f.records = {{0, 0, "h", {{kKeyB, {2, 4}}, {kKeyA, {1}}, {kKeyC, {3}}}},
               {0, 1, "g", {{kKeyA, {5}}}},
               {1, 0, "o", {{kKeyC, {6}}, {kKeyA, {1}}}},
               {3, 0, "b", {{kKeyB, {2}}, {kKeyA, {1, 3}}}}};
  auto decoded = read(encode(f), 6, false);
  auto mapped = read(encode(f), 6, true);
  ASSERT_TRUE(decoded && mapped);
  const PropertyIndexSet& d = decoded->set;
  const PropertyIndexSet& m = mapped->set;
  ASSERT_TRUE(m.loaded);
  for (const char* field : {"h", "g", "x"}) {
    for (const char* value : {"a", "b", "c", "d"}) {
      EXPECT_EQ(m.hash_lookup(field, value), d.hash_lookup(field, value)) << field << value;
    }
  }
  EXPECT_EQ(d.hash_lookup("h", "b"), (IdList{2, 4}));
  EXPECT_EQ(m.ordered_scan("o", false), (IdList{1, 6}));
  EXPECT_EQ(m.bitmap_ids_for_value("b", "a"), (IdList{1, 3}));
  EXPECT_EQ(m.index_definitions(), d.index_definitions());
  EXPECT_EQ(m.unique_constraints(), (std::vector<FieldList>{{"g"}}));
  const auto mi = m.index_infos(), di = d.index_infos();
  ASSERT_EQ(mi.size(), di.size());
  for (size_t i = 0; i < mi.size(); ++i) {
    EXPECT_EQ(std::tie(mi[i].field, mi[i].kind, mi[i].entry_count, mi[i].distinct_count),
              std::tie(di[i].field, di[i].kind, di[i].entry_count, di[i].distinct_count));
  }
  // The directory's estimate: per entry the field name and the key as
  // strings of their own (short ones in their 15-byte inline buffers), plus 48.
  FileSpec hash_only = f;
  hash_only.records.resize(2);
  auto only = read(encode(hash_only), 6, true);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->set.estimated_memory(), 4u * (15 + 15 + 48));

  const std::string duplicate = "文件损坏 (Corrupted file): 属性索引包含重复键 (Property index contains duplicate keys)";
  for (const std::vector<FileEntry>& entries :
       {std::vector<FileEntry>{{kKeyB, {1}}, {kKeyA, {2}}, {kKeyB, {3}}},
        std::vector<FileEntry>{{kKeyA, {1}}, {kKeyC, {2}}, {kKeyB, {3}}, {kKeyA, {4}}}}) {
    for (uint8_t kind : {0, 1, 3}) {
      FileSpec dup = spec(6);
      dup.records = {{kind, 0, "h", entries}};
      EXPECT_EQ(read_error(encode(dup), 6, false), duplicate) << int(kind);
      EXPECT_EQ(read_error(encode(dup), 6, true), duplicate) << int(kind);
    }
  }
}

TEST_F(SidecarTest, OlderFormatsRead) {
  for (uint16_t format = 1; format <= 5; ++format) {
    SCOPED_TRACE(format);
    FileSpec f = spec();
    f.format = format;
    f.records.push_back({0, 0, "h", {{kKeyA, {1, 2}}, {kKeyB, {3}}}});
    if (format >= 2) f.records.push_back({1, 0, "o", {{*encode_ordered_key(1), {2}}}});
    if (format >= 4) {
      f.records.push_back({2, static_cast<uint8_t>(format >= 5), std::string("a\0b", 3), {{std::string(6, '\0'), {1}}}});
      f.records.push_back({3, 0, "m", {{kKeyA, {1, 3}}}});
    }
    for (bool mapped : {false, true}) {
      auto r = read(encode(f), 3, mapped);
      ASSERT_TRUE(r);
      const PropertyIndexSet& s = r->set;
      EXPECT_EQ(s.hash_lookup("h", "a"), (IdList{1, 2}));
      // Mapped postings need the block layout of format 3.
      EXPECT_EQ(s.loaded != nullptr, mapped && format >= 3);
      if (format >= 2) {
        EXPECT_EQ(s.ordered_scan("o", false), IdList{2});
      }
      if (format >= 4) {
        EXPECT_TRUE(s.composite.contains(FieldList{"a", "b"}));
        EXPECT_EQ(s.unique_constraints().size(), format >= 5 ? 1u : 0u);
        EXPECT_EQ(s.bitmap_ids_for_value("m", "a"), (IdList{1, 3}));
      }
    }
  }
}

// ---- with the database -------------------------------------------------------------

class SidecarDatabaseTest : public test::DatabaseTest {
 protected:
  std::string pidx() const { return db_->path() + ".pidx"; }
  std::unique_ptr<Db> open(AccessMode mode, MissingIndexPolicy policy = MissingIndexPolicy::Fallback) {
    OpenOptions o;
    o.dim = 2;
    o.access_mode = mode;
    o.missing_index_policy = policy;
    return Db::open(db_->path(), o);
  }
};

// What a crash between the flush marker and the new ".pidx" leaves: the
// older file is rebuilt from its definitions, then replaced at the next flush.
TEST_F(SidecarDatabaseTest, StaleSidecarIsRebuiltFromItsDefinitions) {
  db_->insert(test::kVec, test::payload({{"k", "x"}}));
  db_->create_index("k");
  db_->create_ngram_index("k");
  db_->flush();
  const std::string stale = read_file(pidx());
  const NodeId late = db_->insert(test::kVec, test::payload({{"k", "x"}}));
  db_->flush();
  db_->close();
  write_file(pidx(), stale);  // names the node count of the older generation

  EXPECT_EQ(message_of([&] { open(AccessMode::ReadOnly, MissingIndexPolicy::Error); }),
            "文件损坏 (Corrupted file): " + std::string(kPidxGenerationMismatch));
  for (AccessMode mode : {AccessMode::ReadOnly, AccessMode::ReadWrite}) {
    auto db = open(mode);
    EXPECT_EQ(db->indexed_lookup({{"k", "x"}}, 10), (std::vector<NodeId>{1, late}));
    EXPECT_EQ(db->substring_lookup("k", "xyz", 10).size(), 0u);
    EXPECT_EQ(db->index_info().size(), 2u);
    if (mode == AccessMode::ReadWrite) {
      db->close();  // the rebuild counts as a change: close writes a fresh file
      EXPECT_TRUE(read_file(pidx()) != stale);
      auto fresh = read_property_index_sidecar(db_->path(), 2, false);
      ASSERT_TRUE(fresh);
      EXPECT_FALSE(fresh->generation_mismatch);
    } else {
      db->close();
      EXPECT_TRUE(read_file(pidx()) == stale);
    }
  }
}

// A flush that changes only payloads can leave the main file byte for byte
// as it was; a crash before the new ".pidx" then leaves the older file, whose
// postings no longer match. The flush marker binds the file to its
// generation, so it is rebuilt instead of trusted.
TEST_F(SidecarDatabaseTest, PayloadOnlyGenerationIsBound) {
  db_->insert(test::kVec, test::payload({{"k", "x"}}));
  db_->create_index("k");
  db_->flush();
  const std::string main_before = read_file(db_->path());
  const std::string stale = read_file(pidx());
  db_->update_payload(1, test::payload({{"k", "y"}}));
  db_->flush();
  db_->close();
  ASSERT_TRUE(read_file(db_->path()) == main_before);
  write_file(pidx(), stale);
  auto db = open(AccessMode::ReadWrite);
  EXPECT_EQ(db->indexed_lookup({{"k", "y"}}, 10), std::vector<NodeId>{1});
  EXPECT_TRUE(db->indexed_lookup({{"k", "x"}}, 10).empty());
}

TEST_F(SidecarDatabaseTest, RejectedSidecarStaysUntilTheIndexesChange) {
  db_->insert(test::kVec, test::payload({{"k", "x"}}));
  db_->create_index("k");
  db_->flush();
  db_->close();
  const std::string garbage = "not a property index sidecar at all, but long enough";
  write_file(pidx(), garbage);
  auto db = open(AccessMode::ReadWrite);
  EXPECT_TRUE(db->index_info().empty());
  db->insert(test::kVec, test::payload({{"k", "y"}}));
  db->flush();
  EXPECT_EQ(read_file(pidx()), garbage);
  db->create_bitmap_index("k");
  db->flush();
  db->close();
  auto fresh = read_property_index_sidecar(db_->path(), 2, false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->set.index_definitions().size(), 1u);
}

TEST_F(SidecarDatabaseTest, EveryAccessModeServesTheSameIndexes) {
  for (int i = 0; i < 4; ++i) db_->insert(test::kVec, test::payload({{"k", i % 2}, {"u", i}, {"t", "abc"}}));
  db_->create_index("k");
  db_->create_unique_index("u");
  db_->create_bitmap_index("k");
  db_->create_composite_index({"k", "u"});
  db_->create_ngram_index("t");
  db_->flush();
  (void)db_->publish_generation_manifest("g1");
  const auto infos = db_->index_info();
  db_->close();
  for (AccessMode mode : {AccessMode::ReadWrite, AccessMode::ReadOnly, AccessMode::Immutable}) {
    auto db = open(mode);
    const auto got = db->index_info();
    ASSERT_EQ(got.size(), infos.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::tie(got[i].field, got[i].kind, got[i].unique, got[i].entry_count),
                std::tie(infos[i].field, infos[i].kind, infos[i].unique, infos[i].entry_count));
    }
    EXPECT_EQ(db->indexed_lookup({{"u", 2}}, 10), std::vector<NodeId>{3});
    EXPECT_EQ(db->list_unique_indexes(), std::vector<FieldList>{{"u"}});
    db->close();
  }
}

}  // namespace
}  // namespace zorvanedb
