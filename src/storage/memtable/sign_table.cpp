/*
 * Keeps an array of fixed-size records either in its own vector or as bytes inside a shared file
 * map, and reads both through one byte pointer. Switching source replaces the vector, map, pointer
 * and count together, so they agree afterwards.
 */
#include "storage/memtable/sign_table.hpp"

#include "common/error.hpp"

#include <bit>
#include <cstring>
#include <utility>

namespace zorvanedb {

static_assert(std::endian::native == std::endian::little && sizeof(SignRecord) == kSignWords * 8,
              "a record's bytes are its words as the main file stores them");

SignRecord SignTable::operator[](size_t slot) const {
  SignRecord record;
  std::memcpy(record.data(), data() + slot * sizeof(SignRecord), sizeof(SignRecord));
  return record;
}

void SignTable::assign(std::vector<SignRecord> records) {
  owned_ = std::move(records);
  map_.reset();
  view_ = nullptr;
  count_ = owned_.size();
}

void SignTable::view(std::shared_ptr<const MappedFile> map, uint64_t offset, uint64_t count) {
  if (!map) internal_failure("sign table view without a map");
  const uint64_t size = map->size();
  // Dividing the remaining bytes avoids overflowing count times 384: size 1000 and offset 200
  // leave 800 bytes, so at most 2 records.
  if (offset > size || count > (size - offset) / sizeof(SignRecord)) {
    internal_failure("sign table view outside its map");
  }
  owned_ = std::vector<SignRecord>();
  view_ = map->data() + offset;
  count_ = static_cast<size_t>(count);
  map_ = std::move(map);
}

bool operator==(const SignTable& a, const SignTable& b) {
  if (a.count_ != b.count_) return false;
  // An empty table may have a null data pointer, which memcmp must not be given.
  return a.count_ == 0 || std::memcmp(a.data(), b.data(), a.count_ * sizeof(SignRecord)) == 0;
}

}  // namespace zorvanedb
