// MemTable: the per-slot sign-signature table and its freshness rule.
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

namespace zorvanedb {

namespace {

bool positive(float x) { return x > 0.0f; }  // NaN gives false
// A half is positive when its sign is clear and it is neither zero nor NaN.
bool positive(F16 x) {
  const uint16_t magnitude = x.bits & 0x7FFFu;
  return (x.bits & 0x8000u) == 0 && magnitude != 0 && magnitude <= 0x7C00u;
}
bool positive(uint64_t word) { return word != 0; }

template <typename T>
SignRecord sign_record(std::span<const T> v) {
  SignRecord record{};
  const size_t n = std::min<size_t>(v.size(), kSignMaxElements);
  for (size_t i = 0; i < n; ++i) {
    if (positive(v[i])) record[i / 64] |= uint64_t{1} << (i % 64);
  }
  return record;
}

}  // namespace

template <typename T>
SignRecord MemTable<T>::sign_record_of_slot(uint64_t slot) const {
  std::optional<std::span<const T>> view = vec_pool_.slot(slot);
  if (!view) return SignRecord{};
  return sign_record(*view);
}

template <typename T>
bool MemTable<T>::sign_signatures_fresh() const {
  return sign_signatures_.size() == vec_pool_.slot_count() && !sign_signatures_stale_;
}

template <typename T>
void MemTable<T>::rebuild_sign_signatures(uint64_t count) {
  // A new owned table; a table read in place from the main file's map
  // releases its share of the map here.
  std::vector<SignRecord> table;
  table.reserve(static_cast<size_t>(count));
  for (uint64_t slot = 0; slot < count; ++slot) table.push_back(sign_record_of_slot(slot));
  sign_signatures_.assign(std::move(table));
}

template <typename T>
bool MemTable<T>::refresh_sign_signatures() {
  if (sign_signatures_fresh()) return false;
  rebuild_sign_signatures(vec_pool_.slot_count());
  sign_signatures_stale_ = false;
  return true;
}

#define ZORVANEDB_INSTANTIATE_SIGNS(T)                                        \
  template SignRecord MemTable<T>::sign_record_of_slot(uint64_t) const;       \
  template bool MemTable<T>::sign_signatures_fresh() const;                   \
  template void MemTable<T>::rebuild_sign_signatures(uint64_t);               \
  template bool MemTable<T>::refresh_sign_signatures();

ZORVANEDB_INSTANTIATE_SIGNS(float)
ZORVANEDB_INSTANTIATE_SIGNS(F16)
ZORVANEDB_INSTANTIATE_SIGNS(uint64_t)

#undef ZORVANEDB_INSTANTIATE_SIGNS

}  // namespace zorvanedb
