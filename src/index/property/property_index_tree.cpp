#include "index/property/property_index_tree.hpp"

#include <algorithm>
#include <cstring>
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

// ---- listed entries ----------------------------------------------------------------

void IndexTreeEntries::add(std::string_view key, IdSpan ids, uint64_t capacity) {
  keys_.insert(keys_.end(), key.begin(), key.end());
  key_ends_.push_back(keys_.size());
  entries_.push_back({std::string_view(), ids, capacity});
}

void IndexTreeEntries::seal() {
  size_t from = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    entries_[i].key = std::string_view(keys_.data() + from, key_ends_[i] - from);
    from = key_ends_[i];
  }
  std::vector<size_t>().swap(key_ends_);
}

// ---- blocks ------------------------------------------------------------------------

int IndexTree::Block::compare(size_t i, std::string_view key) const {
  const size_t n = std::min<size_t>(prefix, key.size());
  if (n != 0) {
    const int c = std::memcmp(keys.data(), key.data(), n);
    if (c != 0) return c;
  }
  // The key is a proper prefix of the shared bytes: every key here is longer.
  if (key.size() < prefix) return 1;
  return rest(i).compare(key.substr(prefix));
}

size_t IndexTree::Block::bound(std::string_view key, bool upper) const {
  // The shared bytes decide for every key of the block at once, unless the
  // key begins with them.
  {
    const size_t n = std::min<size_t>(prefix, key.size());
    const int c = n == 0 ? 0 : std::memcmp(keys.data(), key.data(), n);
    if (c > 0 || (c == 0 && key.size() < prefix)) return 0;
    if (c < 0) return size();
  }
  const std::string_view tail = key.substr(prefix);
  size_t lo = 0;
  size_t hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = rest(mid).compare(tail);
    if (c < 0 || (upper && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void IndexTree::Block::share_less(uint32_t shared) {
  const uint32_t delta = prefix - shared;
  if (delta == 0) return;
  const size_t n = size();
  const size_t old_size = keys.size();
  keys.resize(old_size + delta * n);
  char* data = keys.data();
  // Rest i moves right by delta * (i + 1) bytes and takes the unshared bytes
  // (which stay where they are, in front of rest 0) in front of it; the
  // last rest first, so no rest is overwritten before it moves.
  for (size_t i = n; i-- > 1;) {
    const uint32_t from = start(i);
    const uint32_t length = stop(i) - from;
    char* to = data + shared + from + delta * i;
    std::memmove(to + delta, data + prefix + from, length);
    std::memcpy(to, data + shared, delta);
  }
  if (ends.empty()) {
    width += delta;
  } else {
    for (size_t i = 0; i < n; ++i) ends[i] += static_cast<uint32_t>(delta * (i + 1));
  }
  prefix = shared;
}

void IndexTree::Block::insert_key(size_t at, std::string_view key, uint32_t slot) {
  if (slots.empty()) {
    // A lone key is all shared bytes.
    keys.assign(key);
    ends.clear();
    prefix = static_cast<uint32_t>(key.size());
    width = 0;
    slots.push_back(slot);
    return;
  }
  {
    const size_t n = std::min<size_t>(prefix, key.size());
    size_t shared = 0;
    while (shared < n && keys[shared] == key[shared]) ++shared;
    share_less(static_cast<uint32_t>(shared));
  }
  const std::string_view tail = key.substr(prefix);
  if (ends.empty() && tail.size() != width) {
    // Rests of unequal lengths: the block keeps their ends from now on.
    ends.reserve(std::max(slots.capacity(), slots.size() + 1));
    for (size_t i = 0; i < slots.size(); ++i) ends.push_back(static_cast<uint32_t>((i + 1) * width));
  }
  const uint32_t from = start(at);
  keys.insert(prefix + from, tail);
  if (!ends.empty()) {
    ends.insert(ends.begin() + static_cast<ptrdiff_t>(at), static_cast<uint32_t>(from + tail.size()));
    for (size_t i = at + 1; i < ends.size(); ++i) ends[i] += static_cast<uint32_t>(tail.size());
  }
  slots.insert(slots.begin() + static_cast<ptrdiff_t>(at), slot);
}

void IndexTree::Block::erase_key(size_t at) {
  const uint32_t from = start(at);
  const uint32_t length = stop(at) - from;
  keys.erase(prefix + from, length);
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
  upper.prefix = prefix;
  upper.keys.reserve(prefix + (keys.size() - prefix - offset));
  upper.keys.assign(keys, 0, prefix);
  upper.keys.append(keys, prefix + offset, std::string::npos);
  if (!ends.empty()) {
    upper.ends.reserve(n - cut + 1);
    for (size_t i = cut; i < n; ++i) upper.ends.push_back(ends[i] - offset);
    ends.resize(cut);
    ends.shrink_to_fit();
  }
  upper.slots.assign(slots.begin() + static_cast<ptrdiff_t>(cut), slots.end());
  keys.resize(prefix + offset);
  keys.shrink_to_fit();
  slots.resize(cut);
  slots.shrink_to_fit();
  return upper;
}

// ---- positions ---------------------------------------------------------------------

IndexTree::Pos IndexTree::bound(std::string_view key, bool upper) const {
  // The first block whose last key is not below (above) the key holds the
  // position; past every block it is the end. A key past the tree's last
  // one (a probe of a type the index holds none of, whose tag sorts after
  // theirs) is told by that one comparison.
  if (blocks_.empty()) return end();
  {
    const Block& last = blocks_.back();
    const int c = last.compare(last.size() - 1, key);
    if (c < 0 || (upper && c == 0)) return end();
  }
  size_t lo = 0;
  size_t hi = blocks_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const Block& b = blocks_[mid];
    const int c = b.compare(b.size() - 1, key);
    if (c < 0 || (upper && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == blocks_.size()) return end();
  return {lo, blocks_[lo].bound(key, upper)};
}

bool IndexTree::last_key_not_below(std::string_view key) const {
  if (blocks_.empty()) return false;
  const Block& last = blocks_.back();
  return last.compare(last.size() - 1, key) >= 0;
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

// The first head word of a two-word head carries this bit, and the first
// of either form kWideList when the ids take two words.
constexpr uint32_t kShortHead = uint32_t{1} << 31;
constexpr uint32_t kWideList = uint32_t{1} << 30;
constexpr uint64_t kShortLimit = 0xFFFF;

// The capacity a std::vector of `size` ids and capacity `capacity` has
// after one more id is inserted.
uint64_t grown_capacity(uint64_t size, uint64_t capacity) {
  return size < capacity ? capacity : size + std::max<uint64_t>(size, 1);
}

}  // namespace

uint32_t IndexTree::head_words(uint64_t size, uint64_t room, uint64_t capacity) {
  return size <= kShortLimit && room <= kShortLimit && capacity <= kShortLimit ? 2 : 5;
}

IndexTree::ListHead IndexTree::head_at(const uint32_t* words) {
  ListHead h;
  const uint32_t first = words[0];
  h.wide = (first & kWideList) != 0;
  if (first & kShortHead) {
    h.size = first & kShortLimit;
    h.room = words[1] & kShortLimit;
    h.capacity = words[1] >> 16;
    h.words = 2;
  } else {
    h.size = words[1];
    h.room = words[2];
    h.capacity = words[3] | (uint64_t{words[4]} << 32);
    h.words = 5;
  }
  return h;
}

void IndexTree::write_head(uint64_t at, const ListHead& h) {
  const uint32_t wide = h.wide ? kWideList : 0;
  if (h.words == 2) {
    pool_[at] = kShortHead | wide | static_cast<uint32_t>(h.size);
    pool_[at + 1] = static_cast<uint32_t>(h.room | h.capacity << 16);
  } else {
    pool_[at] = wide;
    pool_[at + 1] = static_cast<uint32_t>(h.size);
    pool_[at + 2] = static_cast<uint32_t>(h.room);
    pool_[at + 3] = static_cast<uint32_t>(h.capacity);
    pool_[at + 4] = static_cast<uint32_t>(h.capacity >> 32);
  }
}

NodeId IndexTree::list_id(uint64_t ids_at, bool wide, uint64_t i) const {
  if (!wide) return pool_[ids_at + i];
  NodeId id;
  std::memcpy(&id, pool_.data() + ids_at + 2 * i, 8);
  return id;
}

void IndexTree::set_list_id(uint64_t ids_at, bool wide, uint64_t i, NodeId id) {
  if (wide) {
    std::memcpy(pool_.data() + ids_at + 2 * i, &id, 8);
  } else {
    pool_[ids_at + i] = static_cast<uint32_t>(id);
  }
}

uint32_t IndexTree::new_list(const ListHead& h) {
  const uint64_t at = pool_.size();
  if (at + list_words(h) > kListTag) throw std::length_error("index list pool too large");
  pool_.resize(at + list_words(h));
  write_head(at, h);
  return kListTag | static_cast<uint32_t>(at);
}

uint64_t IndexTree::slot_capacity(uint32_t slot) const {
  return (slot & kListTag) ? read_head(slot & ~kListTag).capacity : 1;
}

uint64_t IndexTree::slot_size(uint32_t slot) const {
  return (slot & kListTag) ? read_head(slot & ~kListTag).size : 1;
}

IdSpan IndexTree::slot_ids(const uint32_t& slot) const {
  if (!(slot & kListTag)) return IdSpan::narrow(&slot, 1);
  const uint64_t at = slot & ~kListTag;
  const ListHead h = read_head(at);
  const uint32_t* ids = pool_.data() + at + h.words;
  return h.wide ? IdSpan::wide(ids, h.size) : IdSpan::narrow(ids, h.size);
}

uint32_t IndexTree::store_list(IdSpan ids, uint64_t capacity) {
  const uint64_t size = ids.size();
  if (size > kMaxListRoom) throw std::length_error("index key list too long");
  ListHead h;
  h.size = size;
  h.room = size;
  h.capacity = capacity;
  h.words = head_words(size, size, capacity);
  h.wide = std::any_of(ids.begin(), ids.end(), [](NodeId id) { return id > UINT32_MAX; });
  const uint32_t slot = new_list(h);
  const uint64_t ids_at = (slot & ~kListTag) + h.words;
  for (uint64_t i = 0; i < size; ++i) set_list_id(ids_at, h.wide, i, ids[i]);
  return slot;
}

void IndexTree::free_list(uint32_t slot) {
  if (!(slot & kListTag)) return;
  dead_words_.add(list_words(read_head(slot & ~kListTag)));
}

uint32_t IndexTree::slot_for(const IdList& ids) {
  if (ids.size() == 1 && ids.capacity() == 1 && ids[0] < kListTag) return static_cast<uint32_t>(ids[0]);
  return store_list(IdSpan(ids), ids.capacity());
}

void IndexTree::list_insert(uint32_t& slot, size_t at, NodeId id) {
  uint64_t start = slot & ~kListTag;
  const ListHead old = read_head(start);
  ListHead h = old;
  h.size = old.size + 1;
  h.capacity = grown_capacity(old.size, old.capacity);
  h.wide = old.wide || id > UINT32_MAX;
  if (old.size == old.room) {
    if (old.size == kMaxListRoom) throw std::length_error("index key list too long");
    h.room = std::min<uint64_t>(kMaxListRoom, old.size + std::max<uint64_t>(old.size, 1));
  }
  // A head keeps its form while the figures fit it; a short one that no
  // longer holds them is made long.
  if (h.words == 2 && head_words(h.size, h.room, h.capacity) != 2) h.words = 5;
  if (h.room != old.room || h.wide != old.wide || h.words != old.words) {
    if (h.wide == old.wide && h.words == old.words && start + list_words(old) == pool_.size()) {
      // The pool's last list grows where it is.
      if (start + list_words(h) > kListTag) throw std::length_error("index list pool too large");
      pool_.resize(start + list_words(h));
    } else {
      const uint32_t moved = new_list(h);
      const uint64_t to = (moved & ~kListTag) + h.words;
      const uint64_t from = start + old.words;
      for (uint64_t i = 0; i < old.size; ++i) set_list_id(to, h.wide, i, list_id(from, old.wide, i));
      dead_words_.add(list_words(old));
      start = moved & ~kListTag;
      slot = moved;
    }
  }
  const uint64_t ids_at = start + h.words;
  for (uint64_t i = old.size; i > at; --i) set_list_id(ids_at, h.wide, i, list_id(ids_at, h.wide, i - 1));
  set_list_id(ids_at, h.wide, at, id);
  write_head(start, h);
}

void IndexTree::maybe_compact() {
  const uint64_t dead = dead_words_.get();
  if (dead < 1024 || dead < pool_.size() - dead || dead < len_ / 4) return;
  compact();
}

void IndexTree::compact() {
  uint64_t live = 0;
  for (const Block& b : blocks_) {
    for (const uint32_t slot : b.slots) {
      if (!(slot & kListTag)) continue;
      const ListHead h = read_head(slot & ~kListTag);
      live += head_words(h.size, h.size, h.capacity) + h.size * (h.wide ? 2 : 1);
    }
  }
  decltype(pool_) pool;
  pool.reserve(live);
  pool_.swap(pool);
  // `pool` now holds the old lists; each is laid out again at the new
  // pool's end, room cut to size.
  for (Block& b : blocks_) {
    for (uint32_t& slot : b.slots) {
      if (!(slot & kListTag)) continue;
      const uint64_t from_at = slot & ~kListTag;
      ListHead h = head_at(pool.data() + from_at);
      const uint64_t from = from_at + h.words;
      h.room = h.size;
      h.words = head_words(h.size, h.size, h.capacity);
      slot = new_list(h);
      const uint64_t words = h.size * (h.wide ? 2 : 1);
      std::copy(pool.begin() + static_cast<ptrdiff_t>(from), pool.begin() + static_cast<ptrdiff_t>(from + words),
                pool_.begin() + static_cast<ptrdiff_t>((slot & ~kListTag) + h.words));
    }
  }
  dead_words_.set(0);
}

// ---- changes -----------------------------------------------------------------------

void IndexTree::insert_at(Pos p, std::string_view key, uint32_t slot) {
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
  if (same(p, end()) || !key_equals(p, key)) return std::nullopt;
  return ids_at(p);
}

void IndexTree::put(std::string_view key, IdList ids) {
  const uint64_t added = entry_bytes(key.size(), ids.capacity());
  const uint64_t added_ids = ids.size();
  const Pos p = bound(key, false);
  if (!same(p, end()) && key_equals(p, key)) {
    const uint32_t old = blocks_[p.block].slots[p.at];
    memory_bytes_.sub(entry_bytes(key.size(), slot_capacity(old)));
    id_count_.sub(slot_size(old));
    free_list(old);
    const uint32_t slot = slot_for(ids);
    blocks_[p.block].slots[p.at] = slot;
  } else {
    insert_at(p, key, slot_for(ids));
  }
  memory_bytes_.add(added);
  id_count_.add(added_ids);
  maybe_compact();
}

void IndexTree::append(std::string_view key, IdList ids) {
  if (last_key_not_below(key)) return put(key, std::move(ids));
  memory_bytes_.add(entry_bytes(key.size(), ids.capacity()));
  id_count_.add(ids.size());
  const uint32_t slot = slot_for(ids);
  ++len_;
  push_back_key(key, slot);
}

void IndexTree::push_back_key(std::string_view key, uint32_t slot) {
  if (blocks_.empty() || blocks_.back().size() >= kBlockEntries ||
      blocks_.back().keys.size() + key.size() > kBlockKeyBytes) {
    size_t room = 0;
    if (!blocks_.empty()) {
      blocks_.back().keys.shrink_to_fit();
      blocks_.back().ends.shrink_to_fit();
      blocks_.back().slots.shrink_to_fit();
      room = blocks_.back().keys.size();
    }
    blocks_.emplace_back();
    blocks_.back().slots.reserve(kBlockEntries);
    // Room for as many bytes as the block before took (sorted keys share
    // alike from block to block), so the arena is not grown by doubling
    // through a chain of sizes that stay behind as heap fragments (the
    // close above trims what is left over).
    blocks_.back().keys.reserve(std::min(kBlockKeyBytes, std::max(room, key.size())));
  }
  Block& b = blocks_.back();
  b.insert_key(b.size(), key, slot);
}

void IndexTree::append_one(std::string_view key, NodeId id) {
  if (id >= kListTag || last_key_not_below(key)) return append(key, IdList{id});
  memory_bytes_.add(entry_bytes(key.size(), 1));
  id_count_.add(1);
  ++len_;
  push_back_key(key, static_cast<uint32_t>(id));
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
  if (!same(p, end()) && key_equals(p, key)) {
    uint32_t slot = blocks_[p.block].slots[p.at];
    if (!(slot & kListTag)) {
      if (slot == id) return;
      // A one-id list (capacity one) growing the way a vector grows: two
      // ids, capacity two.
      const NodeId pair[2] = {std::min<NodeId>(slot, id), std::max<NodeId>(slot, id)};
      memory_bytes_.add(entry_bytes(key.size(), 2) - entry_bytes(key.size(), 1));
      id_count_.add(1);
      blocks_[p.block].slots[p.at] = store_list(IdSpan(pair, 2), 2);
      return;
    }
    const IdSpan ids = slot_ids(slot);
    const auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it != ids.end() && *it == id) return;
    const uint64_t before = entry_bytes(key.size(), slot_capacity(slot));
    list_insert(slot, static_cast<size_t>(it - ids.begin()), id);
    blocks_[p.block].slots[p.at] = slot;
    id_count_.add(1);
    memory_bytes_.add(entry_bytes(key.size(), slot_capacity(slot)) - before);
    maybe_compact();
    return;
  }
  memory_bytes_.add(entry_bytes(key.size(), 1));
  id_count_.add(1);
  if (id >= kListTag) {
    insert_at(p, key, store_list(IdSpan(&id, 1), 1));
  } else {
    insert_at(p, key, static_cast<uint32_t>(id));
  }
}

void IndexTree::remove_id(std::string_view key, NodeId id) {
  const Pos p = bound(key, false);
  if (same(p, end()) || !key_equals(p, key)) return;
  const uint32_t slot = blocks_[p.block].slots[p.at];
  const uint64_t before = entry_bytes(key.size(), slot_capacity(slot));
  if (!(slot & kListTag)) {
    if (slot != id) return;
    id_count_.sub(1);
    memory_bytes_.sub(before);
    erase_at(p);
    return;
  }
  const uint64_t start = slot & ~kListTag;
  ListHead h = read_head(start);
  const IdSpan ids = slot_ids(slot);
  const auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it != ids.end() && *it == id) {
    // Removing keeps the room and the counted capacity, as a vector's erase.
    const uint64_t ids_at = start + h.words;
    for (uint64_t i = static_cast<uint64_t>(it - ids.begin()); i + 1 < h.size; ++i) {
      set_list_id(ids_at, h.wide, i, list_id(ids_at, h.wide, i + 1));
    }
    --h.size;
    write_head(start, h);
    id_count_.sub(1);
  }
  if (h.size == 0) {
    memory_bytes_.sub(before);
    free_list(slot);
    erase_at(p);
    maybe_compact();
  }
}

// ---- walks -------------------------------------------------------------------------

void IndexTree::add_entries(Pos first, const Pos& last, IndexTreeEntries& out) const {
  std::string key;
  for (Pos p = first; !same(p, last); step(p)) {
    const Block& b = blocks_[p.block];
    const uint32_t slot = b.slots[p.at];
    b.key_into(p.at, key);
    out.add(key, slot_ids(b.slots[p.at]), slot_capacity(slot));
  }
}

IndexTreeEntries IndexTree::entries() const {
  IndexTreeEntries out;
  out.entries_.reserve(len_);
  out.key_ends_.reserve(len_);
  add_entries(begin(), end(), out);
  out.seal();
  return out;
}

IndexTreeEntries IndexTree::prefix_entries(std::string_view prefix) const {
  IndexTreeEntries out;
  const Pos first = bound(prefix, false);
  Pos last = first;
  while (!same(last, end()) && blocks_[last.block].starts_with(last.at, prefix)) step(last);
  add_entries(first, last, out);
  out.seal();
  return out;
}

std::vector<IdSpan> IndexTree::walk(bool descending) const {
  std::vector<IdSpan> out;
  out.reserve(len_);
  if (descending) {
    for (Pos p = end(); !same(p, begin());) {
      step_back(p);
      out.push_back(ids_at(p));
    }
  } else {
    for (Pos p = begin(); !same(p, end()); step(p)) out.push_back(ids_at(p));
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
      out.push_back(ids_at(p));
    }
  } else {
    for (Pos p = first; !same(p, last) && out.size() < limit; step(p)) out.push_back(ids_at(p));
  }
  return out;
}

IndexTreeEntries IndexTree::range_between(std::string_view low, bool low_inclusive, std::string_view high,
                                          bool high_inclusive) const {
  IndexTreeEntries out;
  // Keys of two kinds never meet: every key begins with its kind's byte.
  if (low.empty() || high.empty() || low[0] != high[0]) return out;
  const Pos first = bound(low, !low_inclusive);
  const Pos last = bound(high, high_inclusive);
  const bool before = first.block < last.block || (first.block == last.block && first.at < last.at);
  if (!before) return out;
  add_entries(first, last, out);
  out.seal();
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
      const uint32_t slot = block.slots[i];
      if (slot & kListTag) {
        slot_ids(slot).append_to(ids);
      } else {
        ids.push_back(slot);
      }
    }
  }
  // Only the first key can equal the low bound and only the last the high.
  auto at_bound = [&](const Pos& p) {
    if (!key_equals(p, low) && !key_equals(p, high)) return;
    ids_at(p).append_to(at_bounds);
  };
  at_bound(first);
  Pos final_key = last;
  step_back(final_key);
  if (!same(final_key, first)) at_bound(final_key);
}

}  // namespace zorvanedb
