#include "index/property/property_index_tree.hpp"

#include <algorithm>
#include <stdexcept>

namespace zorvanedb {

bool id_list_insert(IdList& ids, NodeId id) {
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it != ids.end() && *it == id) return false;
  ids.insert(it, id);
  return true;
}

bool id_list_remove(IdList& ids, NodeId id) {
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) return false;
  ids.erase(it);
  return true;
}

void id_list_normalize(IdList& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

namespace {

uint64_t entry_bytes(uint64_t key_size, uint64_t capacity) { return key_size + 8 * capacity; }

}  // namespace

// ---- positions ---------------------------------------------------------------------

size_t IndexTree::Block::bound(std::string_view key, bool upper) const {
  size_t lo = 0;
  size_t hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = this->key(mid).compare(key);
    if (c < 0 || (upper && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void IndexTree::Block::insert_key(size_t at, std::string_view key, uint64_t slot) {
  if (ends.empty()) {
    if (slots.empty()) {
      width = static_cast<uint32_t>(key.size());
    } else if (key.size() != width) {
      // Keys of unequal lengths: the block keeps their ends from now on.
      ends.reserve(std::max(slots.capacity(), slots.size() + 1));
      for (size_t i = 0; i < slots.size(); ++i) ends.push_back(static_cast<uint32_t>((i + 1) * width));
    }
  }
  const uint32_t from = start(at);
  keys.insert(from, key);
  if (!ends.empty()) {
    ends.insert(ends.begin() + static_cast<ptrdiff_t>(at), static_cast<uint32_t>(from + key.size()));
    for (size_t i = at + 1; i < ends.size(); ++i) ends[i] += static_cast<uint32_t>(key.size());
  }
  slots.insert(slots.begin() + static_cast<ptrdiff_t>(at), slot);
}

void IndexTree::Block::erase_key(size_t at) {
  const uint32_t from = start(at);
  const uint32_t length = stop(at) - from;
  keys.erase(from, length);
  if (!ends.empty()) {
    ends.erase(ends.begin() + static_cast<ptrdiff_t>(at));
    for (size_t i = at; i < ends.size(); ++i) ends[i] -= length;
  }
  slots.erase(slots.begin() + static_cast<ptrdiff_t>(at));
}

IndexTree::Block IndexTree::Block::split_off(size_t cut) {
  const size_t n = size();
  const uint32_t offset = start(cut);
  Block upper;
  upper.width = width;
  upper.keys.assign(keys, offset, std::string::npos);
  if (!ends.empty()) {
    upper.ends.reserve(n - cut + 1);
    for (size_t i = cut; i < n; ++i) upper.ends.push_back(ends[i] - offset);
    ends.resize(cut);
    ends.shrink_to_fit();
  }
  upper.slots.assign(slots.begin() + static_cast<ptrdiff_t>(cut), slots.end());
  keys.resize(offset);
  keys.shrink_to_fit();
  slots.resize(cut);
  slots.shrink_to_fit();
  return upper;
}

IndexTree::Pos IndexTree::bound(std::string_view key, bool upper) const {
  // The first block whose last key is not below (above) the key holds the
  // position; past every block it is the end. A key past the tree's last
  // one (a probe of a type the index holds none of, whose tag sorts after
  // theirs) is told by that one comparison.
  if (blocks_.empty()) return end();
  {
    const Block& last = blocks_.back();
    const int c = last.key(last.size() - 1).compare(key);
    if (c < 0 || (upper && c == 0)) return end();
  }
  size_t lo = 0;
  size_t hi = blocks_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const Block& b = blocks_[mid];
    const int c = b.key(b.size() - 1).compare(key);
    if (c < 0 || (upper && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == blocks_.size()) return end();
  return {lo, blocks_[lo].bound(key, upper)};
}

void IndexTree::step(Pos& p) const {
  if (++p.at == blocks_[p.block].size()) {
    ++p.block;
    p.at = 0;
  }
}

void IndexTree::step_back(Pos& p) const {
  if (p.at == 0) {
    --p.block;
    p.at = blocks_[p.block].size() - 1;
  } else {
    --p.at;
  }
}

// ---- id lists ----------------------------------------------------------------------

namespace {

uint64_t head_size(uint64_t head) { return head & 0xFFFFFFFF; }
uint64_t head_room(uint64_t head) { return head >> 32; }
uint64_t make_head(uint64_t size, uint64_t room) { return size | room << 32; }

// The capacity a std::vector of `size` ids and capacity `capacity` has
// after one more id is inserted.
uint64_t grown_capacity(uint64_t size, uint64_t capacity) {
  return size < capacity ? capacity : size + std::max<uint64_t>(size, 1);
}

}  // namespace

uint64_t IndexTree::slot_capacity(uint64_t slot) const {
  return (slot & kListTag) ? pool_[(slot & ~kListTag) + 1] : 1;
}

uint64_t IndexTree::slot_size(uint64_t slot) const {
  return (slot & kListTag) ? head_size(pool_[slot & ~kListTag]) : 1;
}

IdSpan IndexTree::list_ids(uint64_t slot) const {
  const uint64_t at = slot & ~kListTag;
  return IdSpan(pool_.data() + at + kListHead, head_size(pool_[at]));
}

IndexTreeEntry IndexTree::entry_at(const Pos& p) const {
  const Block& b = blocks_[p.block];
  const uint64_t& slot = b.slots[p.at];
  if (slot & kListTag) return {b.key(p.at), list_ids(slot), pool_[(slot & ~kListTag) + 1]};
  return {b.key(p.at), IdSpan(&slot, 1), 1};
}

uint64_t IndexTree::store_list(const NodeId* ids, uint64_t size, uint64_t capacity) {
  if (size > kMaxListRoom) throw std::length_error("index key list too long");
  const uint64_t at = pool_.size();
  pool_.resize(at + kListHead + size);
  pool_[at] = make_head(size, size);
  pool_[at + 1] = capacity;
  std::copy(ids, ids + size, pool_.begin() + static_cast<ptrdiff_t>(at + kListHead));
  return kListTag | at;
}

void IndexTree::free_list(uint64_t slot) {
  if (!(slot & kListTag)) return;
  dead_words_.add(kListHead + head_room(pool_[slot & ~kListTag]));
}

uint64_t IndexTree::slot_for(const IdList& ids) {
  if (ids.size() == 1 && ids.capacity() == 1 && !(ids[0] & kListTag)) return ids[0];
  return store_list(ids.data(), ids.size(), ids.capacity());
}

void IndexTree::list_insert(uint64_t& slot, size_t at, NodeId id) {
  uint64_t start = slot & ~kListTag;
  const uint64_t size = head_size(pool_[start]);
  const uint64_t room = head_room(pool_[start]);
  pool_[start + 1] = grown_capacity(size, pool_[start + 1]);
  if (size == room) {
    if (size == kMaxListRoom) throw std::length_error("index key list too long");
    const uint64_t new_room = std::min<uint64_t>(kMaxListRoom, size + std::max<uint64_t>(size, 1));
    if (start + kListHead + room == pool_.size()) {
      // The pool's last list grows where it is.
      pool_.resize(start + kListHead + new_room);
    } else {
      const uint64_t moved = pool_.size();
      pool_.resize(moved + kListHead + new_room);
      std::copy(pool_.begin() + static_cast<ptrdiff_t>(start),
                pool_.begin() + static_cast<ptrdiff_t>(start + kListHead + size),
                pool_.begin() + static_cast<ptrdiff_t>(moved));
      dead_words_.add(kListHead + room);
      start = moved;
      slot = kListTag | start;
    }
    pool_[start] = make_head(size, new_room);
  }
  const auto ids = pool_.begin() + static_cast<ptrdiff_t>(start + kListHead);
  std::copy_backward(ids + static_cast<ptrdiff_t>(at), ids + static_cast<ptrdiff_t>(size),
                     ids + static_cast<ptrdiff_t>(size + 1));
  ids[static_cast<ptrdiff_t>(at)] = id;
  pool_[start] = make_head(size + 1, head_room(pool_[start]));
}

void IndexTree::maybe_compact() {
  const uint64_t dead = dead_words_.get();
  if (dead < 1024 || dead < pool_.size() - dead || dead < len_ / 4) return;
  compact();
}

void IndexTree::compact() {
  uint64_t live = 0;
  for (const Block& b : blocks_) {
    for (const uint64_t slot : b.slots) {
      if (slot & kListTag) live += kListHead + head_size(pool_[slot & ~kListTag]);
    }
  }
  decltype(pool_) pool;
  pool.reserve(live);
  for (Block& b : blocks_) {
    for (uint64_t& slot : b.slots) {
      if (!(slot & kListTag)) continue;
      const uint64_t start = slot & ~kListTag;
      const uint64_t size = head_size(pool_[start]);
      slot = kListTag | pool.size();
      pool.push_back(make_head(size, size));
      pool.push_back(pool_[start + 1]);
      pool.insert(pool.end(), pool_.begin() + static_cast<ptrdiff_t>(start + kListHead),
                  pool_.begin() + static_cast<ptrdiff_t>(start + kListHead + size));
    }
  }
  pool_ = std::move(pool);
  dead_words_.set(0);
}

// ---- changes -----------------------------------------------------------------------

void IndexTree::insert_at(Pos p, std::string_view key, uint64_t slot) {
  ++len_;
  if (blocks_.empty()) {
    blocks_.emplace_back();
    p = {0, 0};
  } else if (p.block == blocks_.size()) {
    // Past the last key: the last block takes it.
    p.block = blocks_.size() - 1;
    p.at = blocks_[p.block].size();
  }
  Block* b = &blocks_[p.block];
  const bool too_many = b->size() + 1 > kBlockEntries;
  const bool too_big = b->keys.size() + key.size() > kBlockKeyBytes;
  if (too_many || too_big) {
    // Split the block at its middle (by keys, or at the new key's place when
    // it is the size that overflows) and insert into the half that holds
    // the place; a block of one key never splits: the key gets its own.
    const size_t n = b->size();
    size_t cut = too_many ? n / 2 : p.at;
    if (cut == 0 || cut == n) {
      // The new key goes alone into a block before or after this one.
      Block single;
      single.insert_key(0, key, slot);
      blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(p.block + (cut == n ? 1 : 0)), std::move(single));
      return;
    }
    Block upper = b->split_off(cut);
    blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(p.block + 1), std::move(upper));
    if (p.at > cut || (p.at == cut && !too_many)) {
      p.block += 1;
      p.at -= cut;
    }
    b = &blocks_[p.block];
    if (b->keys.size() + key.size() > kBlockKeyBytes && b->size() > 0) {
      // Still too big: the key takes a block of its own here, cutting the
      // half at the key's place.
      len_ -= 1;
      insert_at(p, key, slot);
      return;
    }
  }
  b->insert_key(p.at, key, slot);
}

void IndexTree::erase_at(Pos p) {
  --len_;
  Block& b = blocks_[p.block];
  if (b.size() == 1) {
    blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(p.block));
    return;
  }
  b.erase_key(p.at);
}

std::optional<IdSpan> IndexTree::find(std::string_view key) const {
  const Pos p = bound(key, false);
  if (same(p, end()) || key_at(p) != key) return std::nullopt;
  return entry_at(p).ids;
}

void IndexTree::put(std::string_view key, IdList ids) {
  const uint64_t added = entry_bytes(key.size(), ids.capacity());
  const uint64_t added_ids = ids.size();
  const Pos p = bound(key, false);
  if (!same(p, end()) && key_at(p) == key) {
    uint64_t& slot = blocks_[p.block].slots[p.at];
    memory_bytes_.sub(entry_bytes(key.size(), slot_capacity(slot)));
    id_count_.sub(slot_size(slot));
    free_list(slot);
    slot = slot_for(ids);
  } else {
    insert_at(p, key, slot_for(ids));
  }
  memory_bytes_.add(added);
  id_count_.add(added_ids);
  maybe_compact();
}

void IndexTree::append(std::string_view key, IdList ids) {
  if (!blocks_.empty()) {
    const Block& last = blocks_.back();
    if (last.key(last.size() - 1) >= key) return put(key, std::move(ids));
  }
  memory_bytes_.add(entry_bytes(key.size(), ids.capacity()));
  id_count_.add(ids.size());
  const uint64_t slot = slot_for(ids);
  ++len_;
  push_back_key(key, slot);
}

void IndexTree::push_back_key(std::string_view key, uint64_t slot) {
  if (blocks_.empty() || blocks_.back().size() >= kBlockEntries ||
      blocks_.back().keys.size() + key.size() > kBlockKeyBytes) {
    if (!blocks_.empty()) {
      blocks_.back().keys.shrink_to_fit();
      blocks_.back().ends.shrink_to_fit();
      blocks_.back().slots.shrink_to_fit();
    }
    blocks_.emplace_back();
    blocks_.back().slots.reserve(kBlockEntries);
    // Room for a full block of keys this long, so the arena is not grown
    // by doubling through a chain of sizes that stay behind as heap
    // fragments (the close above trims what keys of other lengths leave).
    blocks_.back().keys.reserve(std::min(kBlockKeyBytes, kBlockEntries * key.size()));
  }
  Block& b = blocks_.back();
  b.insert_key(b.size(), key, slot);
}

void IndexTree::append_one(std::string_view key, NodeId id) {
  if ((id & kListTag) || (!blocks_.empty() && blocks_.back().key(blocks_.back().size() - 1) >= key)) {
    return append(key, IdList{id});
  }
  memory_bytes_.add(entry_bytes(key.size(), 1));
  id_count_.add(1);
  ++len_;
  push_back_key(key, id);
}

void IndexTree::shrink_to_fit() {
  if (!blocks_.empty()) {
    blocks_.back().keys.shrink_to_fit();
    blocks_.back().ends.shrink_to_fit();
    blocks_.back().slots.shrink_to_fit();
  }
  blocks_.shrink_to_fit();
  if (dead_words_.get() != 0) compact();
  pool_.shrink_to_fit();
}

void IndexTree::add_id(std::string_view key, NodeId id) {
  const Pos p = bound(key, false);
  if (!same(p, end()) && key_at(p) == key) {
    uint64_t& slot = blocks_[p.block].slots[p.at];
    if (!(slot & kListTag)) {
      if (slot == id) return;
      // A one-id list (capacity one) growing the way a vector grows: two
      // ids, capacity two.
      const NodeId pair[2] = {std::min(slot, id), std::max(slot, id)};
      memory_bytes_.add(entry_bytes(key.size(), 2) - entry_bytes(key.size(), 1));
      id_count_.add(1);
      slot = store_list(pair, 2, 2);
      return;
    }
    const IdSpan ids = list_ids(slot);
    const auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it != ids.end() && *it == id) return;
    const uint64_t before = entry_bytes(key.size(), slot_capacity(slot));
    list_insert(slot, static_cast<size_t>(it - ids.begin()), id);
    id_count_.add(1);
    memory_bytes_.add(entry_bytes(key.size(), slot_capacity(slot)) - before);
    maybe_compact();
    return;
  }
  memory_bytes_.add(entry_bytes(key.size(), 1));
  id_count_.add(1);
  if (id & kListTag) {
    insert_at(p, key, store_list(&id, 1, 1));
  } else {
    insert_at(p, key, id);
  }
}

void IndexTree::remove_id(std::string_view key, NodeId id) {
  const Pos p = bound(key, false);
  if (same(p, end()) || key_at(p) != key) return;
  uint64_t& slot = blocks_[p.block].slots[p.at];
  const uint64_t before = entry_bytes(key.size(), slot_capacity(slot));
  if (!(slot & kListTag)) {
    if (slot != id) return;
    id_count_.sub(1);
    memory_bytes_.sub(before);
    erase_at(p);
    return;
  }
  const uint64_t start = slot & ~kListTag;
  const IdSpan ids = list_ids(slot);
  uint64_t size = ids.size();
  const auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it != ids.end() && *it == id) {
    // Removing keeps the room and the counted capacity, as a vector's erase.
    const auto first = pool_.begin() + static_cast<ptrdiff_t>(start + kListHead);
    const auto at = first + (it - ids.begin());
    std::copy(at + 1, first + static_cast<ptrdiff_t>(size), at);
    --size;
    pool_[start] = make_head(size, head_room(pool_[start]));
    id_count_.sub(1);
  }
  if (size == 0) {
    memory_bytes_.sub(before);
    free_list(slot);
    erase_at(p);
    maybe_compact();
  }
}

// ---- walks -------------------------------------------------------------------------

std::vector<IndexTreeEntry> IndexTree::entries() const {
  std::vector<IndexTreeEntry> out;
  out.reserve(len_);
  for (Pos p = begin(); !same(p, end()); step(p)) out.push_back(entry_at(p));
  return out;
}

std::vector<IndexTreeEntry> IndexTree::prefix_entries(std::string_view prefix) const {
  std::vector<IndexTreeEntry> out;
  for (Pos p = bound(prefix, false); !same(p, end()) && key_at(p).starts_with(prefix); step(p)) {
    out.push_back(entry_at(p));
  }
  return out;
}

std::vector<IdSpan> IndexTree::walk(bool descending) const {
  std::vector<IdSpan> out;
  out.reserve(len_);
  if (descending) {
    for (Pos p = end(); !same(p, begin());) {
      step_back(p);
      out.push_back(entry_at(p).ids);
    }
  } else {
    for (Pos p = begin(); !same(p, end()); step(p)) out.push_back(entry_at(p).ids);
  }
  return out;
}

std::vector<IdSpan> IndexTree::range_same_tag(std::string_view bound_key, RangeSide side, bool inclusive,
                                              bool descending, std::optional<uint64_t> limit_keys) const {
  std::vector<IdSpan> out;
  if (bound_key.empty()) return out;
  const uint64_t limit = limit_keys.value_or(UINT64_MAX);
  if (limit == 0) return out;
  // The keys of the bound's kind: those that begin with its tag byte.
  const std::string_view tag = bound_key.substr(0, 1);
  const Pos tag_begin = bound(tag, false);
  Pos tag_end = tag_begin;
  {
    const auto tag_byte = static_cast<uint8_t>(tag[0]);
    if (tag_byte == 0xFF) {
      tag_end = end();
    } else {
      const char next = static_cast<char>(tag_byte + 1);
      tag_end = bound(std::string_view(&next, 1), false);
    }
  }
  Pos first = tag_begin;
  Pos last = tag_end;  // one past
  switch (side) {
    case RangeSide::Equal:
      first = bound(bound_key, false);
      last = bound(bound_key, true);
      break;
    case RangeSide::Greater:
      first = bound(bound_key, !inclusive);
      break;
    case RangeSide::Less:
      last = bound(bound_key, inclusive);
      break;
  }
  // `first` and `last` lie within the tag's run: the bound begins with the
  // tag byte, so its positions do too.
  if (descending) {
    for (Pos p = last; !same(p, first) && out.size() < limit;) {
      step_back(p);
      out.push_back(entry_at(p).ids);
    }
  } else {
    for (Pos p = first; !same(p, last) && out.size() < limit; step(p)) out.push_back(entry_at(p).ids);
  }
  return out;
}

std::vector<IndexTreeEntry> IndexTree::range_between(std::string_view low, bool low_inclusive, std::string_view high,
                                                     bool high_inclusive) const {
  std::vector<IndexTreeEntry> out;
  // Keys of two kinds never meet: every key begins with its kind's byte.
  if (low.empty() || high.empty() || low[0] != high[0]) return out;
  const Pos first = bound(low, !low_inclusive);
  const Pos last = bound(high, high_inclusive);
  const bool before = first.block < last.block || (first.block == last.block && first.at < last.at);
  if (!before) return out;
  for (Pos p = first; !same(p, last); step(p)) out.push_back(entry_at(p));
  return out;
}

void IndexTree::ids_between(std::string_view low, bool low_inclusive, std::string_view high, bool high_inclusive,
                            IdList& ids, IdList& at_bounds) const {
  if (low.empty() || high.empty() || low[0] != high[0]) return;
  const Pos first = bound(low, !low_inclusive);
  const Pos last = bound(high, high_inclusive);
  const bool before = first.block < last.block || (first.block == last.block && first.at < last.at);
  if (!before) return;
  // Every key holds one id at least, and most keys just one: the list is
  // reserved for the keys (counted block by block) and a few more.
  size_t keys = 0;
  for (size_t b = first.block; b <= last.block && b < blocks_.size(); ++b) {
    keys += (b == last.block ? last.at : blocks_[b].size()) - (b == first.block ? first.at : 0);
  }
  ids.reserve(ids.size() + keys + keys / 8);
  for (size_t b = first.block; b <= last.block && b < blocks_.size(); ++b) {
    const Block& block = blocks_[b];
    const size_t from = b == first.block ? first.at : 0;
    const size_t to = b == last.block ? last.at : block.size();
    for (size_t i = from; i < to; ++i) {
      const uint64_t slot = block.slots[i];
      if (slot & kListTag) {
        for (const NodeId id : list_ids(slot)) ids.push_back(id);
      } else {
        ids.push_back(slot);
      }
    }
  }
  // Only the first key can equal the low bound and only the last the high.
  auto at_bound = [&](const Pos& p) {
    const std::string_view key = key_at(p);
    if (key != low && key != high) return;
    const IdSpan held = entry_at(p).ids;
    at_bounds.insert(at_bounds.end(), held.begin(), held.end());
  };
  at_bound(first);
  Pos final_key = last;
  step_back(final_key);
  if (!same(final_key, first)) at_bound(final_key);
}

}  // namespace zorvanedb
