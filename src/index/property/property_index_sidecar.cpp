#include "index/property/property_index_sidecar.hpp"

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"
#include "common/isolated_parallel.hpp"
#include "common/roaring_count.hpp"
#include "index/property/index_key.hpp"
#include "storage/files/flush_marker.hpp"
#include "storage/wal/wal_format.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace zorvanedb {

namespace {

constexpr char kMagic[4] = {'Z', 'P', 'D', 'X'};
constexpr uint64_t kHeaderBytes = 36;
constexpr uint64_t kMinFileBytes = kHeaderBytes + 4;
// The smallest record (format 1: name length and entry count).
constexpr uint64_t kMinRecordBytes = 12;
// The smallest entry (formats 1-2: key length and id count).
constexpr uint64_t kMinEntryBytes = 12;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b; }

[[noreturn]] void corrupt(std::string text) { throw DatabaseError::corrupted(std::move(text)); }

// The generation binding kept in the header's reserved word: the flush
// marker's own CRC-32, which changes with every flush of the mapped layout
// (payloads live in its sidecar, so the main file alone can stay byte for
// byte the same across a payload change). 0 without a marker: the inline
// layout's main file holds the payloads itself.
uint32_t marker_binding(const std::string& main_path) {
  // The marker ends with the CRC-32 of what precedes it, so a CRC over the
  // whole file is the same constant for every marker: bind to that stored
  // CRC instead, which covers the marker's generation and file sizes.
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(flush_marker_path(main_path), ec);
  if (ec || size < 4) return 0;
  std::FILE* f = std::fopen(flush_marker_path(main_path).c_str(), "rb");
  if (f == nullptr) return 0;
  uint8_t tail[4] = {};
  const bool ok = std::fseek(f, static_cast<long>(size - 4), SEEK_SET) == 0 && std::fread(tail, 1, 4, f) == 4;
  std::fclose(f);
  return ok ? load_le<uint32_t>(tail) : 0;
}

// ---- writer ------------------------------------------------------------------------

struct Record {
  std::string name;
  PropertyIndexKind kind;
  bool unique;
  std::vector<std::pair<std::string_view, IdSpan>> entries;          // for list-backed kinds
  std::vector<std::pair<std::string_view, IdList>> owned;            // for bitmaps
  // The keys of a tree's entries, which the tree does not keep whole.
  std::vector<char, LargeBlockAllocator<char>> key_bytes;
};

// Bytes of one entry: key length, key, id count, block length, block CRC
// and reserved word, the ids. A key the format cannot hold is refused here, before anything is written.
uint64_t entry_bytes(std::string_view key, IdSpan ids) {
  if (key.size() >= (uint64_t{1} << 32)) {
    throw DatabaseError::invalid_input("属性索引键过长 (Property index key is too long)");
  }
  return 4 + key.size() + 8 + 8 + 8 + 8 * ids.size();
}

// Writes one entry at `at` (entry_bytes(key, ids) bytes) and returns the
// end.
uint8_t* put_entry(uint8_t* at, std::string_view key, IdSpan ids) {
  store_le<uint32_t>(at, static_cast<uint32_t>(key.size()));
  at += 4;
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  at += key.size();
  store_le<uint64_t>(at, ids.size());
  store_le<uint64_t>(at + 8, 8 * static_cast<uint64_t>(ids.size()));
  // The block goes straight behind its CRC and reserved word.
  uint8_t* crc_at = at + 16;
  uint8_t* block = at + 24;
  for (size_t i = 0; i < ids.size(); ++i) store_le<uint64_t>(block + 8 * i, ids[i]);
  store_le<uint32_t>(crc_at, crc32(block, 8 * ids.size()));
  store_le<uint32_t>(crc_at + 4, 0);
  return block + 8 * ids.size();
}

// Entries per span of the parallel fill: large enough that a span's bytes
// dwarf the cost of a task, small enough that a record of millions of keys
// spreads over every worker.
constexpr size_t kEncodeSpanEntries = 4096;

// Entries [first, last) of one record's list-backed (`owned` false) or
// bitmap (`owned` true) entries, whose bytes start `at` bytes into the file.
struct EntrySpan {
  const Record* record;
  bool owned;
  size_t first;
  size_t last;
  size_t at;
};

void put_span(uint8_t* base, const EntrySpan& span) {
  uint8_t* at = base + span.at;
  if (span.owned) {
    for (size_t i = span.first; i < span.last; ++i) {
      at = put_entry(at, span.record->owned[i].first, IdSpan(span.record->owned[i].second));
    }
  } else {
    for (size_t i = span.first; i < span.last; ++i) {
      at = put_entry(at, span.record->entries[i].first, span.record->entries[i].second);
    }
  }
}

// The first eight bytes of a key, zero-filled, as a big-endian number: two
// keys whose numbers differ compare as their numbers do.
uint64_t key_head(std::string_view key) {
  uint8_t head[8] = {};
  if (!key.empty()) std::memcpy(head, key.data(), std::min<size_t>(8, key.size()));
  uint64_t v = 0;
  for (uint8_t b : head) v = (v << 8) | b;
  return v;
}

// Sorts by key bytes (unsigned, a proper prefix first); keys are distinct.
template <class Pairs>
void sort_by_key(Pairs& pairs) {
  if (pairs.size() > UINT32_MAX) {
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return;
  }
  std::vector<std::pair<uint64_t, uint32_t>> order(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) order[i] = {key_head(pairs[i].first), static_cast<uint32_t>(i)};
  std::sort(order.begin(), order.end(), [&pairs](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return pairs[a.second].first < pairs[b.second].first;
  });
  Pairs sorted;
  sorted.reserve(pairs.size());
  for (const auto& [head, i] : order) sorted.push_back(std::move(pairs[i]));
  pairs = std::move(sorted);
}

}  // namespace

std::string property_index_sidecar_path(const std::string& main_path) { return main_path + ".pidx"; }

std::string encode_property_index_sidecar(const PropertyIndexSet& set, uint64_t main_size, uint32_t main_crc,
                                          uint64_t node_count, uint32_t marker_crc) {
  std::string out = encode_property_index_records(set, node_count);
  seal_property_index_sidecar(out, main_size, main_crc, marker_crc);
  return out;
}

void seal_property_index_sidecar(std::string& bytes, uint64_t main_size, uint32_t main_crc, uint32_t marker_crc) {
  if (bytes.size() < kHeaderBytes) internal_failure("property index records shorter than their header");
  uint8_t* head = reinterpret_cast<uint8_t*>(bytes.data());
  store_le<uint64_t>(head + 8, main_size);
  store_le<uint32_t>(head + 16, main_crc);
  store_le<uint32_t>(head + 32, marker_crc);
  append_le<uint32_t>(bytes, crc32(bytes.data(), bytes.size()));
}

std::string encode_property_index_records(const PropertyIndexSet& set, uint64_t node_count) {
  std::vector<Record> records;
  auto tree_record = [&](std::string name, PropertyIndexKind kind, bool unique, const IndexTree& tree) {
    Record r{std::move(name), kind, unique, {}, {}, {}};
    r.entries.reserve(static_cast<size_t>(tree.len()));
    // The keys are copied into one array sized first, so the views into it
    // stay put.
    size_t key_bytes = 0;
    tree.for_each_entry([&key_bytes](const IndexTreeEntry& e) { key_bytes += e.key.size(); });
    r.key_bytes.reserve(key_bytes);
    tree.for_each_entry([&r](const IndexTreeEntry& e) {
      const size_t at = r.key_bytes.size();
      r.key_bytes.insert(r.key_bytes.end(), e.key.begin(), e.key.end());
      r.entries.emplace_back(std::string_view(r.key_bytes.data() + at, e.key.size()), e.ids);
    });
    records.push_back(std::move(r));
  };
  for (const auto& [field, tree] : set.hash) {
    tree_record(field, PropertyIndexKind::Hash, set.unique_fields.contains(field), tree);
  }
  for (const auto& [field, tree] : set.ordered) tree_record(field, PropertyIndexKind::Ordered, false, tree);
  for (const auto& [fields, tree] : set.composite) {
    tree_record(join_fields(fields, '\0'), PropertyIndexKind::Composite, set.unique_composites.contains(fields),
                tree);
  }
  for (const auto& [field, map] : set.bitmap) {
    Record r{field, PropertyIndexKind::Bitmap, false, {}, {}, {}};
    for (const auto& [key, bits] : map) {
      IdList ids(roaring64_cardinality(bits));
      bits.toUint64Array(ids.data());
      r.owned.emplace_back(key, std::move(ids));
    }
    sort_by_key(r.owned);
    records.push_back(std::move(r));
  }
  for (const auto& [field, index] : set.ngram) {
    Record r{field, PropertyIndexKind::Ngram, false, {}, {}, {}};
    for (const auto& [gram, ids] : index.grams) r.entries.emplace_back(gram, IdSpan(ids));
    sort_by_key(r.entries);
    records.push_back(std::move(r));
  }
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.kind < b.kind;
  });

  // The exact size first, so the bytes are written once, in place, and in
  // the same pass the spans of entries the fill writes afterwards, each at
  // the offset the bytes before it end at.
  std::vector<EntrySpan> spans;
  std::vector<uint64_t> record_ends;  // per record, where its last entry ends
  record_ends.reserve(records.size());
  uint64_t at = kHeaderBytes;
  for (const Record& r : records) {
    if (r.name.size() >= (uint64_t{1} << 32)) throw DatabaseError::invalid_input(kPidxFieldTooLong);
    at += 1 + 1 + 4 + r.name.size() + 8;
    for (size_t first = 0; first < r.entries.size(); first += kEncodeSpanEntries) {
      const size_t last = std::min(r.entries.size(), first + kEncodeSpanEntries);
      spans.push_back({&r, false, first, last, static_cast<size_t>(at)});
      for (size_t i = first; i < last; ++i) at += entry_bytes(r.entries[i].first, r.entries[i].second);
    }
    for (size_t first = 0; first < r.owned.size(); first += kEncodeSpanEntries) {
      const size_t last = std::min(r.owned.size(), first + kEncodeSpanEntries);
      spans.push_back({&r, true, first, last, static_cast<size_t>(at)});
      for (size_t i = first; i < last; ++i) at += entry_bytes(r.owned[i].first, IdSpan(r.owned[i].second));
    }
    record_ends.push_back(at);
  }
  const uint64_t total = at + 4;
  std::string out;
  out.reserve(static_cast<size_t>(total));
  out.append(kMagic, 4);
  append_le<uint16_t>(out, kPidxFormatVersion);
  append_le<uint16_t>(out, kPidxKeyEncodingVersion);
  append_le<uint64_t>(out, 0);  // main_size, sealed later
  append_le<uint32_t>(out, 0);  // main_crc, sealed later
  append_le<uint64_t>(out, node_count);
  append_le<uint32_t>(out, static_cast<uint32_t>(records.size()));
  append_le<uint32_t>(out, 0);  // marker CRC, sealed later
  // Record heads in order; the entries' room after each is filled below.
  for (size_t k = 0; k < records.size(); ++k) {
    const Record& r = records[k];
    out.push_back(static_cast<char>(r.kind));
    out.push_back(r.unique ? 1 : 0);
    append_le<uint32_t>(out, static_cast<uint32_t>(r.name.size()));
    out.append(r.name);
    append_le<uint64_t>(out, r.entries.size() + r.owned.size());
    if (out.size() > record_ends[k]) internal_failure("property index record head beyond its planned place");
    out.resize(static_cast<size_t>(record_ends[k]));
  }
  if (out.size() + 4 != total) internal_failure("property index records differ from their planned size");
  // The spans are disjoint and each is written whole by one task, so the
  // bytes are those of a front-to-back pass on any number of threads.
  uint8_t* base = reinterpret_cast<uint8_t*>(out.data());
  isolated_parallel_for(oneapi::tbb::blocked_range<size_t>(0, spans.size()),
                        [base, &spans](const oneapi::tbb::blocked_range<size_t>& range) {
                          for (size_t s = range.begin(); s != range.end(); ++s) put_span(base, spans[s]);
                        });
  return out;
}

bool property_index_sidecar_holds_indexes(const PropertyIndexSet& set) {
  return !(set.hash.empty() && set.ordered.empty() && set.composite.empty() && set.bitmap.empty() &&
           set.ngram.empty());
}

void write_property_index_sidecar(const PropertyIndexSet& set, const std::string& main_path, uint64_t node_count,
                                  FileOps& ops, std::optional<uint32_t> known_main_crc,
                                  PropertyIndexRecords* encoded) {
  const std::string path = property_index_sidecar_path(main_path);
  if (!property_index_sidecar_holds_indexes(set)) {
    (void)ops.remove(path);
    return;
  }
  uint64_t main_size = 0;
  if (std::error_code ec = ops.path_size(main_path, main_size)) throw DatabaseError::io(ec);
  const uint32_t main_crc = known_main_crc ? *known_main_crc : file_crc32(main_path);
  std::string bytes;
  if (encoded != nullptr) {
    if (encoded->error) std::rethrow_exception(encoded->error);
    bytes = std::move(encoded->bytes);
  } else {
    bytes = encode_property_index_records(set, node_count);
  }
  seal_property_index_sidecar(bytes, main_size, main_crc, marker_binding(main_path));
  if (std::error_code ec = write_file_atomically(path, bytes, ops)) throw DatabaseError::io(ec);
}

// ---- reader ------------------------------------------------------------------------

namespace {

class SidecarParser {
 public:
  SidecarParser(std::span<const uint8_t> data, uint16_t format, uint64_t nodes, bool map_hash,
                PropertyIndexSet& set, LoadedPropertyIndex& loaded)
      : data_(data), format_(format), nodes_(nodes), map_hash_(map_hash), set_(set), loaded_(loaded) {}

  void record(uint64_t& cur) {
    // 1. Kind.
    PropertyIndexKind kind = PropertyIndexKind::Hash;
    if (format_ >= 2) {
      const uint8_t k = read_bytes(cur, 1, "index_kind")[0];
      if (k > 4 || (k >= 2 && format_ < 4) || (k == 4 && format_ < 6)) {
        corrupt("属性索引 kind 无效 (Invalid property index kind)");
      }
      kind = static_cast<PropertyIndexKind>(k);
    }
    // 2. Unique flag.
    bool unique = false;
    if (format_ >= 5) {
      const uint8_t f = read_bytes(cur, 1, "index_flags")[0];
      if (f == 1) {
        if (kind != PropertyIndexKind::Hash && kind != PropertyIndexKind::Composite) {
          corrupt("仅 Hash/Composite 索引可声明唯一约束 (Only Hash/Composite indexes may be unique)");
        }
        unique = true;
      } else if (f != 0) {
        corrupt("属性索引 flags 无效 (Invalid property index flags)");
      }
    }
    // 3. Name.
    const uint32_t field_len = pidx_read_u32(data_, cur, "field_len");
    if (field_len > kPidxMaxFieldBytes) corrupt(kPidxFieldTooLong);
    const std::span<const uint8_t> name_bytes = pidx_read_bytes(data_, cur, field_len, "field");
    std::string name(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size());
    if (!wal_valid_utf8(name)) corrupt("属性索引字段名不是 UTF-8");
    // 4. Duplicates, mapped hash records included.
    if (!seen_.emplace(static_cast<uint8_t>(kind), name).second) {
      corrupt("属性索引包含重复字段 (Property index contains duplicate fields)");
    }
    // 5. Entry count.
    const uint64_t entry_count = pidx_read_u64(data_, cur, "entry_count");
    const uint64_t bound =
        kind == PropertyIndexKind::Ngram ? sat_add(sat_mul(nodes_, 4096), 1) : sat_add(nodes_, 1);
    if (entry_count > bound) corrupt("属性索引键数量不合理 (Unreasonable property index key count)");
    // 6. Mapped mode.
    const bool mapped = kind == PropertyIndexKind::Hash && map_hash_ && format_ >= 3;
    record_first_ = loaded_.entries.size();
    record_unsorted_ = false;
    // 7. Entries.
    // Every kept record's keys go to a list in file order (ascending from a
    // writer), whose repeats are found as map_entry finds them.
    auto build = std::make_unique<Build>();
    Postings& postings = build->postings;
    postings.expected = std::min<uint64_t>(entry_count, remaining(cur) / kMinEntryBytes);
    if (!mapped) postings.list.reserve(postings.expected);
    for (uint64_t i = 0; i < entry_count; ++i) entry(cur, kind, mapped, postings);
    // 8. The checks of the whole record.
    if (kind == PropertyIndexKind::Ngram) {
      for (const auto& [gram, ids] : postings.list) {
        if (!wal_valid_utf8(gram)) corrupt("N-gram 索引键不是 UTF-8");
      }
    }
    // 9. Constraint and index: a mapped record's directory now; any other
    // index is made from its checked list while the next records are read,
    // and installed in file order once the whole file has been read.
    if (mapped) {
      install_mapped(unique, std::move(name));
      return;
    }
    build->kind = kind;
    build->unique = unique;
    build->name = std::move(name);
    start(std::move(build));
  }

  // Reads and checks the field_count records from `cur` on, several at once,
  // with the outcome (indexes, directory, first error) of record() called
  // for each in turn; false when the records' bounds cannot be found
  // beforehand, and then nothing was read. The records are found by their
  // length words alone; each is then read with every check of record(), and
  // the first record in file order that fails gives its first error, which
  // is the error a record-by-record reading meets first.
  bool records_at_once(uint64_t& cur, uint32_t field_count) {
    std::optional<std::vector<RecordSpan>> spans = find_records(cur, field_count);
    if (!spans || spans->size() < 2) return false;
    const size_t n = spans->size();
    struct Part {
      LoadedPropertyIndex loaded;  // its mapped entries; no mapping
      PropertyIndexSet unused;     // a deferred reader installs nothing
      std::unique_ptr<SidecarParser> parser;
      uint64_t end = 0;
      std::exception_ptr error;
    };
    std::vector<Part> parts(n);
    for (size_t i = 0; i < n; ++i) {
      Part& part = parts[i];
      part.parser = std::make_unique<SidecarParser>(data_, format_, nodes_, map_hash_, part.unused, part.loaded);
      part.parser->deferred_ = true;
      // A name repeats when an earlier record has it.
      for (size_t j = 0; j < i; ++j) part.parser->seen_.emplace((*spans)[j].kind, (*spans)[j].name);
    }
    // The longest records first, each on the next free thread.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return (*spans)[a].work > (*spans)[b].work; });
    std::atomic<size_t> next{0};
    auto run = [&] {
      for (size_t k = next.fetch_add(1); k < n; k = next.fetch_add(1)) {
        Part& part = parts[order[k]];
        try {
          uint64_t at = (*spans)[order[k]].start;
          part.parser->record(at);
          part.end = at;
        } catch (...) {
          part.error = std::current_exception();
        }
      }
    };
    {
      std::vector<std::jthread> threads;
      for (size_t t = 1; t < std::min<size_t>(n, kMaxBuildThreads + 1); ++t) {
        try {
          threads.emplace_back(run);
        } catch (const std::system_error&) {
          break;
        }
      }
      run();
    }
    for (size_t i = 0; i < n; ++i) {
      if (parts[i].error) std::rethrow_exception(parts[i].error);
      const uint64_t end = i + 1 < n ? (*spans)[i + 1].start : (*spans)[i].end;
      if (parts[i].end != end) internal_failure("属性索引记录边界不一致");
    }
    // As a record-by-record reading leaves them: the mapped records' fields
    // in file order, then every made index in file order.
    for (Part& part : parts) {
      const uint64_t offset = loaded_.entries.size();
      loaded_.entries.insert(loaded_.entries.end(), part.loaded.entries.begin(), part.loaded.entries.end());
      for (Mapped& m : part.parser->mapped_) {
        m.first += offset;
        m.end += offset;
        apply_mapped(std::move(m));
      }
    }
    for (Part& part : parts) {
      for (std::unique_ptr<Build>& b : part.parser->builds_) builds_.push_back(std::move(b));
    }
    cur = spans->back().end;
    return true;
  }

  // Waits for every index still being made and installs them all, in file
  // order. Called once, after the whole file was read and checked.
  void finish() {
    for (std::unique_ptr<Build>& b : builds_) {
      if (b->thread.joinable()) b->thread.join();
      if (b->error) std::rethrow_exception(b->error);
    }
    for (std::unique_ptr<Build>& b : builds_) install(*b);
    builds_.clear();
  }

 private:
  uint64_t remaining(uint64_t cur) const { return cur <= data_.size() ? data_.size() - cur : 0; }

  // Where a record lies, with its kind and name bytes as read (unchecked)
  // and a rough measure of the work of reading it.
  struct RecordSpan {
    uint64_t start = 0;
    uint64_t end = 0;
    uint8_t kind = 0;
    std::string name;
    uint64_t work = 0;
  };

  // The records from `cur` on, found by their length words alone (format 3+,
  // whose entries carry their block lengths); nothing when a length word or
  // an entry does not lie whole in the file, or a count or length is beyond
  // what the reader accepts: the caller then reads record by record, which
  // reports the defect. Checks nothing else and throws nothing.
  std::optional<std::vector<RecordSpan>> find_records(uint64_t cur, uint32_t field_count) const {
    if (format_ < 3) return std::nullopt;
    std::vector<RecordSpan> spans;
    spans.reserve(field_count);
    for (uint32_t r = 0; r < field_count; ++r) {
      RecordSpan span;
      span.start = cur;
      if (remaining(cur) < 2 + 4) return std::nullopt;
      span.kind = format_ >= 2 ? data_[cur] : 0;
      cur += format_ >= 5 ? 2 : 1;
      const uint64_t field_len = load_le<uint32_t>(data_.data() + cur);
      cur += 4;
      if (field_len > kPidxMaxFieldBytes || remaining(cur) < field_len + 8) return std::nullopt;
      span.name.assign(reinterpret_cast<const char*>(data_.data() + cur), field_len);
      cur += field_len;
      const uint64_t entry_count = load_le<uint64_t>(data_.data() + cur);
      cur += 8;
      if (entry_count > remaining(cur) / kMinEntryBytes) return std::nullopt;
      for (uint64_t i = 0; i < entry_count; ++i) {
        const uint64_t bytes = whole_entry_bytes(cur);
        if (bytes == 0) return std::nullopt;
        cur += bytes;
      }
      span.end = cur;
      span.work = entry_count * 64 + (span.end - span.start);
      spans.push_back(std::move(span));
    }
    return spans;
  }

  // The key bytes of the entry at `entry`, checked whole.
  std::string_view key_at(uint64_t entry) const {
    const uint32_t len = load_le<uint32_t>(data_.data() + entry);
    return std::string_view(reinterpret_cast<const char*>(data_.data()) + entry + 4, len);
  }

  std::span<const uint8_t> read_bytes(uint64_t& cur, uint64_t n, std::string_view field) {
    return pidx_read_bytes(data_, cur, n, field);
  }

  // A posting list as the file holds it: `count` little-endian u64 ids at
  // `at`, already checked. Views into the mapping, which outlives the parse.
  struct FileIds {
    const uint8_t* at = nullptr;
    uint64_t count = 0;

    NodeId operator[](uint64_t i) const { return load_le<uint64_t>(at + 8 * i); }
    // A list of capacity `count`, as a reserve-then-fill makes it; the ids
    // are copied as one block where the file's byte order is the host's.
    IdList list() const {
      if constexpr (std::endian::native == std::endian::little) {
        IdList ids(count);
        if (count != 0) std::memcpy(ids.data(), at, 8 * count);
        return ids;
      } else {
        IdList ids;
        ids.reserve(count);
        for (uint64_t i = 0; i < count; ++i) ids.push_back((*this)[i]);
        return ids;
      }
    }
  };

  using PostingEntry = std::pair<std::string_view, FileIds>;
  struct Postings {
    std::vector<PostingEntry> list;
    bool unsorted = false;                 // the list's keys came out of order
    HashSet<std::string_view> seen;        // every key of the list, once unsorted
    uint64_t expected = 0;                 // the room the list is made with
  };

  // One record's index: its checked list in, the index out (made on a
  // thread of its own when one can be started and the list is long enough
  // to repay it; the same code runs either way).
  struct Build {
    PropertyIndexKind kind = PropertyIndexKind::Hash;
    bool unique = false;
    std::string name;
    Postings postings;
    IndexTree tree;
    TextMap<Roaring64Map> bitmap;
    NgramIndex ngram;
    std::exception_ptr error;
    std::jthread thread;  // last: joined before the members it writes go
  };
  // Lists shorter than this are made on the reading thread.
  static constexpr size_t kThreadedBuildEntries = 4096;
  // At most this many indexes are made at once.
  static constexpr size_t kMaxBuildThreads = 4;

  // The bytes of the format 3+ entry at `cur` when all of them lie in the
  // file (every length word read on the way included), else 0.
  uint64_t whole_entry_bytes(uint64_t cur) const {
    const uint64_t left = remaining(cur);
    if (left < 4) return 0;
    const uint64_t key_len = load_le<uint32_t>(data_.data() + cur);
    if (key_len > kPidxMaxKeyBytes || left - 4 < key_len + 24) return 0;
    const uint64_t block_len = load_le<uint64_t>(data_.data() + cur + 4 + key_len + 8);
    if (left - 4 - key_len - 24 < block_len) return 0;
    return 4 + key_len + 24 + block_len;
  }

  void entry(uint64_t& cur, PropertyIndexKind kind, bool mapped, Postings& postings) {
    const uint64_t entry_start = cur;
    if (format_ >= 3) {
      if (const uint64_t bytes = whole_entry_bytes(cur)) {
        whole_entry(entry_start, kind, mapped, postings);
        cur += bytes;
        return;
      }
    }
    const uint32_t key_len = pidx_read_u32(data_, cur, "key_len");
    if (key_len > kPidxMaxKeyBytes) corrupt("属性索引键过长 (Property index key is too long)");
    const std::span<const uint8_t> key_bytes = read_bytes(cur, key_len, "key");
    const std::string_view key(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size());
    if (kind != PropertyIndexKind::Ngram) (void)validate_index_key(key, kind);
    const uint64_t id_count = pidx_read_u64(data_, cur, "id_count");
    if (id_count > nodes_) corrupt("属性索引 ID 数量不合理 (Unreasonable property index ID count)");

    FileIds ids;
    if (format_ >= 3) {
      const uint64_t block_len = pidx_read_u64(data_, cur, "posting_block_len");
      if (id_count > UINT64_MAX / 8) corrupt("属性索引 posting 长度溢出");
      if (block_len != 8 * id_count) {
        corrupt("属性索引 posting block 长度无效 (Invalid property posting block length)");
      }
      const uint32_t block_crc = pidx_read_u32(data_, cur, "posting_block_crc");
      (void)pidx_read_u32(data_, cur, "posting_block_reserved");
      const std::span<const uint8_t> block = read_bytes(cur, block_len, "posting_block");
      if (crc32(block.data(), block.size()) != block_crc) {
        corrupt("属性索引 posting block CRC32 不匹配 (Property posting block CRC32 mismatch)");
      }
      ids = {block.data(), id_count};
      NodeId previous = 0;
      for (uint64_t i = 0; i < id_count; ++i) {
        const NodeId id = ids[i];
        check_id(id, previous);
        previous = id;
      }
    } else {
      // The ids follow one by one, each read through the bounds check and
      // checked in turn, so the first defect met is the one reported.
      ids = {data_.data() + cur, id_count};
      NodeId previous = 0;
      for (uint64_t i = 0; i < id_count; ++i) {
        const NodeId id = pidx_read_u64(data_, cur, "node_id");
        check_id(id, previous);
        previous = id;
      }
    }
    if (mapped) {
      map_entry(entry_start, key);
    } else {
      list_entry(postings, key, ids);
    }
  }

  // The format 3+ entry at `at`, every byte of which lies in the file: the
  // checks of entry() in its order, without the bounds checks it can skip.
  void whole_entry(uint64_t at, PropertyIndexKind kind, bool mapped, Postings& postings) {
    const uint8_t* p = data_.data() + at;
    const uint32_t key_len = load_le<uint32_t>(p);
    const std::string_view key(reinterpret_cast<const char*>(p + 4), key_len);
    if (kind != PropertyIndexKind::Ngram) (void)validate_index_key(key, kind);
    p += 4 + key_len;
    const uint64_t id_count = load_le<uint64_t>(p);
    if (id_count > nodes_) corrupt("属性索引 ID 数量不合理 (Unreasonable property index ID count)");
    const uint64_t block_len = load_le<uint64_t>(p + 8);
    if (id_count > UINT64_MAX / 8) corrupt("属性索引 posting 长度溢出");
    if (block_len != 8 * id_count) corrupt("属性索引 posting block 长度无效 (Invalid property posting block length)");
    const uint32_t block_crc = load_le<uint32_t>(p + 16);
    const uint8_t* block = p + 24;
    if (crc32(block, block_len) != block_crc) {
      corrupt("属性索引 posting block CRC32 不匹配 (Property posting block CRC32 mismatch)");
    }
    const FileIds ids{block, id_count};
    NodeId previous = 0;
    for (uint64_t i = 0; i < id_count; ++i) {
      const NodeId id = ids[i];
      check_id(id, previous);
      previous = id;
    }
    if (mapped) {
      map_entry(at, key);
    } else {
      list_entry(postings, key, ids);
    }
  }

  static void list_entry(Postings& postings, std::string_view key, FileIds ids) {
    auto& list = postings.list;
    if (!postings.unsorted && !list.empty()) {
      const std::string_view last = list.back().first;
      if (key == last) duplicate_key();
      if (key < last) {
        postings.unsorted = true;
        for (const auto& [k, unused] : list) postings.seen.insert(k);
      }
    }
    if (postings.unsorted && !postings.seen.insert(key).second) duplicate_key();
    list.emplace_back(key, ids);
  }

  // Adds an entry of the mapped record being read to the directory. Keys
  // a writer made come in ascending order; out of order, every key of the
  // record so far is remembered to find a repeat, and the record is sorted
  // at its end.
  void map_entry(uint64_t entry_start, std::string_view key) {
    std::vector<uint64_t>& entries = loaded_.entries;
    const uint64_t in_record = entries.size() - record_first_;
    if (!record_unsorted_ && in_record > 0) {
      const std::string_view last = key_at(entries.back());
      if (key == last) duplicate_key();
      if (key < last) {
        record_unsorted_ = true;
        record_keys_.clear();
        for (uint64_t i = record_first_; i < entries.size(); ++i) record_keys_.insert(key_at(entries[i]));
      }
    }
    if (record_unsorted_ && !record_keys_.insert(key).second) duplicate_key();
    entries.push_back(entry_start);
  }

  [[noreturn]] static void duplicate_key() { corrupt("属性索引包含重复键 (Property index contains duplicate keys)"); }

  static void check_id(NodeId id, NodeId previous) {
    if (id == 0 || id <= previous) {
      corrupt("属性索引 NodeId 无效或未严格排序 (Invalid or unsorted property index NodeId)");
    }
  }

  static FieldList split_name(const std::string& name) {
    FieldList fields;
    size_t start = 0;
    while (true) {
      const size_t nul = name.find('\0', start);
      fields.push_back(name.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
      if (nul == std::string::npos) break;
      start = nul + 1;
    }
    return fields;
  }

  // The directory range of the mapped hash record just read. A mapped
  // record without entries has no range to serve it: it becomes an empty
  // in-memory index, so every access mode lists and serves the same indexes.
  void install_mapped(bool unique, std::string name) {
    const uint64_t first = record_first_;
    const uint64_t end = loaded_.entries.size();
    if (first != end && record_unsorted_) {
      std::sort(loaded_.entries.begin() + static_cast<ptrdiff_t>(first), loaded_.entries.end(),
                [&](uint64_t a, uint64_t b) { return key_at(a) < key_at(b); });
      record_keys_.clear();
    }
    Mapped m{unique, std::move(name), first, end};
    if (deferred_) {
      mapped_.push_back(std::move(m));
      return;
    }
    apply_mapped(std::move(m));
  }

  // A mapped record's constraint and index, its entries in the directory.
  struct Mapped {
    bool unique = false;
    std::string name;
    uint64_t first = 0;
    uint64_t end = 0;
  };
  void apply_mapped(Mapped m) {
    if (m.unique) set_.unique_fields.insert(m.name);
    if (m.first == m.end) {
      set_.adopt_hash_index(std::move(m.name), IndexTree());
      return;
    }
    loaded_.fields.push_back({std::move(m.name), m.first, m.end});
  }

  // Makes b's index, on this thread or a new one; waits first for the
  // oldest build when kMaxBuildThreads are running.
  void start(std::unique_ptr<Build> build) {
    Build& b = *build;
    builds_.push_back(std::move(build));
    if (deferred_ || b.postings.list.size() < kThreadedBuildEntries) {
      make(b);
      return;
    }
    while (running_ < builds_.size() - 1 && builds_.size() - 1 - running_ >= kMaxBuildThreads) {
      if (builds_[running_]->thread.joinable()) builds_[running_]->thread.join();
      ++running_;
    }
    try {
      b.thread = std::jthread([&b] { make(b); });
    } catch (const std::system_error&) {
      make(b);
    }
  }

  static void make(Build& b) {
    try {
      build_index(b);
    } catch (...) {
      b.error = std::current_exception();
    }
  }

  // The index of a checked list, as the kind keeps it. Touches nothing but
  // `b` and the mapping.
  static void build_index(Build& b) {
    auto& list = b.postings.list;
    if (b.postings.unsorted) {
      std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    }
    switch (b.kind) {
      case PropertyIndexKind::Hash:
      case PropertyIndexKind::Ordered:
      case PropertyIndexKind::Composite: {
        // Keys go straight from the mapping into the tree's blocks; a key
        // of one id takes no list of its own.
        for (const auto& [key, ids] : list) {
          if (ids.count == 1) {
            b.tree.append_one(key, ids[0]);
          } else {
            b.tree.append(key, ids.list());
          }
        }
        b.tree.shrink_to_fit();
        break;
      }
      case PropertyIndexKind::Bitmap: {
        b.bitmap.reserve(list.size());
        IdList scratch;
        for (const auto& [key, ids] : list) {
          scratch.clear();
          for (uint64_t i = 0; i < ids.count; ++i) scratch.push_back(ids[i]);
          Roaring64Map bits;
          bits.addMany(scratch.size(), scratch.data());
          b.bitmap.emplace(std::string(key), std::move(bits));
        }
        break;
      }
      case PropertyIndexKind::Ngram: {
        b.ngram.grams.reserve(list.size());
        for (const auto& [gram, ids] : list) b.ngram.grams.emplace(std::string(gram), ids.list());
        break;
      }
    }
    // The views into the mapping are done with.
    std::vector<PostingEntry>().swap(list);
    HashSet<std::string_view>().swap(b.postings.seen);
  }

  void install(Build& b) {
    switch (b.kind) {
      case PropertyIndexKind::Hash:
        if (b.unique) set_.unique_fields.insert(b.name);
        set_.adopt_hash_index(std::move(b.name), std::move(b.tree));
        break;
      case PropertyIndexKind::Ordered: set_.adopt_ordered_index(std::move(b.name), std::move(b.tree)); break;
      case PropertyIndexKind::Composite: {
        FieldList fields = split_name(b.name);
        if (b.unique) set_.unique_composites.insert(fields);
        set_.adopt_composite_index(std::move(fields), std::move(b.tree));
        break;
      }
      case PropertyIndexKind::Bitmap: set_.adopt_bitmap_index(std::move(b.name), std::move(b.bitmap)); break;
      case PropertyIndexKind::Ngram: set_.adopt_ngram_index(std::move(b.name), std::move(b.ngram)); break;
    }
  }

  std::span<const uint8_t> data_;
  uint16_t format_;
  uint64_t nodes_;
  bool map_hash_;
  PropertyIndexSet& set_;
  LoadedPropertyIndex& loaded_;
  HashSet<std::pair<uint8_t, std::string>> seen_;
  // The mapped record being read: its first entry, and whether its keys
  // came out of order (then record_keys_ holds them all).
  uint64_t record_first_ = 0;
  bool record_unsorted_ = false;
  HashSet<std::string_view> record_keys_;
  // The records' builds in file order; those before running_ are joined.
  std::vector<std::unique_ptr<Build>> builds_;
  size_t running_ = 0;
  // A reader of one record among several read at once: it makes its index
  // on its own thread and leaves it, and its mapped records, to the caller.
  bool deferred_ = false;
  std::vector<Mapped> mapped_;
};

}  // namespace

namespace {

// The main file's size and CRC-32 as the generation binding reads them, or
// the error of reading them.
struct MainFileFacts {
  uint64_t size = 0;
  uint32_t crc = 0;
  std::exception_ptr error;
};

MainFileFacts main_file_facts(const std::string& main_path) {
  MainFileFacts facts;
  try {
    struct stat st {};
    if (::stat(main_path.c_str(), &st) != 0) throw DatabaseError::io(errno);
    facts.size = static_cast<uint64_t>(st.st_size);
    facts.crc = file_crc32(main_path);
  } catch (...) {
    facts.error = std::current_exception();
  }
  return facts;
}

bool whole_file_crc_matches(std::span<const uint8_t> data) {
  const uint64_t length = data.size();
  return crc32(data.data(), length - 4) == load_le<uint32_t>(data.data() + length - 4);
}

}  // namespace

std::optional<PropertyIndexSidecarFile> read_property_index_sidecar_file(const std::string& main_path,
                                                                         bool map_hash_postings,
                                                                         PidxRecordReading reading) {
  const std::string path = property_index_sidecar_path(main_path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw DatabaseError::io(errno);
  }
  MappedFile mapping = MappedFile::open_read(path);
  const std::span<const uint8_t> data(mapping.data(), mapping.size());
  const uint64_t length = data.size();
  if (length < kMinFileBytes) corrupt("属性索引文件头被截断 (Property index header is truncated)");
  const bool at_once = reading == PidxRecordReading::AtOnce;

  // Read at once, the two long scans (this file's CRC, the main file's) run
  // on threads of their own while the header and the records are read; a
  // failure is then reported in the place of the check that meets it in
  // order: the CRC, the header, the main file, the records.
  std::optional<bool> crc_matches;
  std::optional<MainFileFacts> main_facts;
  std::jthread crc_thread;
  std::jthread main_thread;
  if (at_once) {
    try {
      crc_thread = std::jthread([&] { crc_matches = whole_file_crc_matches(data); });
      main_thread = std::jthread([&] { main_facts = main_file_facts(main_path); });
    } catch (const std::system_error&) {
    }
  }
  auto check_crc = [&] {
    if (crc_thread.joinable()) crc_thread.join();
    if (!crc_matches) crc_matches = whole_file_crc_matches(data);
    if (!*crc_matches) corrupt("属性索引 CRC32 不匹配 (Property index CRC32 mismatch)");
  };
  auto main_file = [&]() -> const MainFileFacts& {
    if (main_thread.joinable()) main_thread.join();
    if (!main_facts) main_facts = main_file_facts(main_path);
    if (main_facts->error) std::rethrow_exception(main_facts->error);
    return *main_facts;
  };
  if (!at_once) check_crc();

  uint64_t cur = 4;
  uint16_t format = 0;
  uint16_t key_encoding = 0;
  uint64_t main_size = 0;
  uint32_t main_crc = 0;
  uint64_t file_nodes = 0;
  uint32_t field_count = 0;
  uint32_t binding = 0;
  auto read_header = [&] {
    if (std::memcmp(data.data(), kMagic, 4) != 0) corrupt("属性索引魔数无效 (Invalid property index magic)");
    format = pidx_read_u16(data, cur, "format_version");
    key_encoding = pidx_read_u16(data, cur, "key_encoding_version");
    if (format < 1 || format > 6 || key_encoding < 1 || key_encoding > 2) {
      corrupt(fmt::format("不支持的属性索引版本 (Unsupported property index version): {}/{}", format, key_encoding));
    }
    main_size = pidx_read_u64(data, cur, "main_size");
    main_crc = pidx_read_u32(data, cur, "main_crc");
    file_nodes = pidx_read_u64(data, cur, "node_count");
    field_count = pidx_read_u32(data, cur, "field_count");
    binding = pidx_read_u32(data, cur, "reserved");
  };

  PropertyIndexSidecarFile result;
  auto loaded = std::make_shared<LoadedPropertyIndex>();
  loaded->mapping = std::move(mapping);
  // The records, parsed against the file's own node count: a file bound to
  // the store has the store's, and a stale one may still give its
  // definitions.
  auto read_records = [&] {
    // Deletes can leave fewer nodes than indexes, so the count is bounded
    // by the bytes that could hold its records.
    if (field_count > (length - kMinFileBytes) / kMinRecordBytes) {
      corrupt("属性索引字段数量不合理 (Unreasonable property index field count)");
    }
    result.set.key_encoding_version = key_encoding;
    result.node_count = file_nodes;
    SidecarParser parser(data, format, file_nodes, map_hash_postings, result.set, *loaded);
    if (!at_once || !parser.records_at_once(cur, field_count)) {
      for (uint32_t i = 0; i < field_count; ++i) parser.record(cur);
    }
    if (cur != length - 4) corrupt("属性索引包含尾部垃圾数据 (Property index contains trailing bytes)");
    parser.finish();
  };

  auto bind = [&] {
    const MainFileFacts& facts = main_file();
    result.files_mismatch = main_size != facts.size || main_crc != facts.crc ||
                            (binding != 0 && binding != marker_binding(main_path));
  };
  if (at_once) {
    std::exception_ptr header_error;
    std::exception_ptr records_error;
    try {
      read_header();
    } catch (...) {
      header_error = std::current_exception();
    }
    if (!header_error) {
      try {
        read_records();
      } catch (...) {
        records_error = std::current_exception();
      }
    }
    check_crc();
    if (header_error) std::rethrow_exception(header_error);
    bind();
    if (records_error) std::rethrow_exception(records_error);
  } else {
    read_header();
    bind();
    read_records();
  }
  if (!loaded->entries.empty()) {
    // Records come sorted by name from a writer; any file is served in
    // field order.
    std::sort(loaded->fields.begin(), loaded->fields.end(),
              [](const LoadedPropertyIndex::Field& a, const LoadedPropertyIndex::Field& b) { return a.name < b.name; });
    result.set.loaded = std::move(loaded);
  }
  return result;
}

std::optional<PropertyIndexSidecarRead> read_property_index_sidecar(const std::string& main_path,
                                                                    uint64_t node_count, bool map_hash_postings) {
  return bind_property_index_sidecar(read_property_index_sidecar_file(main_path, map_hash_postings), node_count);
}

std::optional<PropertyIndexSidecarRead> bind_property_index_sidecar(std::optional<PropertyIndexSidecarFile> file,
                                                                    uint64_t node_count) {
  if (!file) return std::nullopt;
  PropertyIndexSidecarRead read;
  read.set = std::move(file->set);
  read.generation_mismatch = file->files_mismatch || file->node_count != node_count;
  return read;
}

}  // namespace zorvanedb
