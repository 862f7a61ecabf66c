// MemTable: capacity reservation ahead of bulk inserts and the memory
// estimate used by the memory limit.
#include "storage/memtable/memtable.hpp"

#include "common/error.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <limits>
#include <new>
#include <stdexcept>

namespace zorvanedb {

namespace {

// Works out and carries out the growth that room for `a` more entries needs, and totals the memory
// the store holds. reserve_bytes_needed only computes: it prices the entries that don't fit the
// spare room and throws on overflow. reserve_capacity grows the containers one after another,
// vector delta first and the per-slot arrays last, skipping those with room enough. A failure
// throws at once and leaves the growth of earlier steps in place; sizes don't change, so the
// stored entries are unaffected.
constexpr uint64_t kSignedMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Figures per missing entry used by the reservation.
constexpr uint64_t kPayloadEntryBytes = 48;  // counted twice
constexpr uint64_t kIdMapEntryBytes = 64;
constexpr uint64_t kSlotEntryBytes = 16;

// Floors at zero because the operands are unsigned: a size above its capacity figure counts as no
// spare room, not as a huge wrapped number.
uint64_t sub_floor0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

[[noreturn]] void overflow(const char* group) {
  throw DatabaseError(err::CapacityAllocationFailed{fmt::format("{}容量计算溢出", group)});
}

[[noreturn]] void allocation_failed(const char* prefix, const std::string& description) {
  throw DatabaseError(err::CapacityAllocationFailed{std::string(prefix) + description});
}

uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1. UINT64_MAX then makes exceeds_physical_memory accept every
  // request, so an unknown memory size never blocks a reservation.
  if (pages <= 0 || page_size <= 0) return UINT64_MAX;
  uint64_t bytes;
  if (__builtin_mul_overflow(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size), &bytes)) {
    return UINT64_MAX;
  }
  return bytes;
}

// The reason a reservation of `bytes` is refused before trying it, or empty.
// Linux lets far larger reservations succeed than it can back, and the
// process would be killed later when it touches the memory.
std::string exceeds_physical_memory(uint64_t count, uint64_t unit_bytes) {
  uint64_t bytes;
  // Saturated, so a product too large for 64 bits is compared as the largest value instead of a
  // small wrapped one.
  if (__builtin_mul_overflow(count, unit_bytes, &bytes)) bytes = UINT64_MAX;
  const uint64_t physical = physical_memory_bytes();
  if (bytes <= physical) return {};
  return fmt::format("{} bytes exceed the machine's physical memory of {} bytes", bytes, physical);
}

// Grows an array to hold `additional` more elements with the usual
// amortised rule (at least double, at least the required length, at least 4).
template <class V>
void grow_array(V& array, uint64_t additional) {
  if (array.capacity() - array.size() >= additional) return;
  const uint64_t max = array.max_size();
  // Compared by subtraction, since size() + additional could itself wrap before the check.
  if (additional > max - array.size()) throw std::length_error("array size overflow");
  const uint64_t required = array.size() + additional;
  uint64_t target = array.capacity() > max / 2 ? max : array.capacity() * 2;
  // With capacity 10 and size 8, 5 more elements need 13 and get 20, while 30 more get exactly 38.
  // An empty array asked for 1 gets 4.
  target = std::max<uint64_t>({target, required, 4});
  array.reserve(static_cast<size_t>(target));
}

}  // namespace

template <typename T>
uint64_t MemTable<T>::reserve_bytes_needed(uint64_t a) const {
  constexpr uint64_t E = ElementTraits<T>::width;
  const uint64_t delta_spare = vec_pool_.delta_capacity() - vec_pool_.delta().size();
  // Only whole free slots count, and a dimension of 0 must not reach the division. With dim_ 128
  // and 300 spare elements, 2 slots are free, so a = 10 leaves 8 missing, or 1024 elements.
  const uint64_t spare_slots = dim_ == 0 ? 0 : delta_spare / dim_;
  const uint64_t v = sub_floor0(a, spare_slots);
  uint64_t elements;
  uint64_t vector_bytes;
  if (__builtin_mul_overflow(v, dim_, &elements)) overflow("向量增量层");
  if (__builtin_mul_overflow(elements, E, &vector_bytes)) overflow("向量增量层");

  // The inner difference is the spare room, the outer one what it can't cover: capacity 64 with 40
  // used leaves 24, so a = 100 gives 76 missing entries.
  const uint64_t p = sub_floor0(a, sub_floor0(payloads_.directory_capacity(), payloads_.size()));
  uint64_t payload_bytes;
  // The signed bound also keeps the doubling in the total below from wrapping: twice kSignedMax
  // still fits in 64 bits.
  if (__builtin_mul_overflow(p, kPayloadEntryBytes, &payload_bytes) || payload_bytes > kSignedMax) {
    overflow("Payload 映射");
  }
  const uint64_t i = sub_floor0(a, sub_floor0(hash_map_capacity(id_to_slot_), id_to_slot_.size()));
  uint64_t id_bytes;
  if (__builtin_mul_overflow(i, kIdMapEntryBytes, &id_bytes) || id_bytes > kSignedMax) {
    overflow("ID 映射");
  }
  const uint64_t s = sub_floor0(a, slot_to_id_.capacity() - slot_to_id_.size());
  uint64_t slot_bytes;
  if (__builtin_mul_overflow(s, kSlotEntryBytes, &slot_bytes) || slot_bytes > kSignedMax) {
    overflow("槽位数组");
  }

  uint64_t total = vector_bytes;
  if (__builtin_add_overflow(total, payload_bytes * 2, &total) ||
      __builtin_add_overflow(total, id_bytes, &total) ||
      __builtin_add_overflow(total, slot_bytes, &total)) {
    overflow("核心容器");
  }
  return total;
}

template <typename T>
void MemTable<T>::reserve_capacity(uint64_t a) {
  constexpr uint64_t E = ElementTraits<T>::width;
  if (a == 0) return;
  uint64_t elements;
  // Checked before any container is touched, so this error leaves all capacities as they were.
  if (__builtin_mul_overflow(a, dim_, &elements)) {
    throw DatabaseError(err::CapacityAllocationFailed{"向量容量计算溢出"});
  }

  if (vec_pool_.delta_capacity() - vec_pool_.delta().size() < elements) {
    static constexpr const char* kPrefix = "向量增量层预留失败: ";
    // The full request is measured here, not just the part beyond the spare room, so the check is
    // stricter than the estimate of reserve_bytes_needed.
    if (std::string why = exceeds_physical_memory(elements, E); !why.empty()) allocation_failed(kPrefix, why);
    try {
      vec_pool_.reserve_delta(elements);
    } catch (const std::bad_alloc& e) {
      allocation_failed(kPrefix, e.what());
    } catch (const std::length_error& e) {
      allocation_failed(kPrefix, e.what());
    }
  }

  if (a > sub_floor0(payloads_.directory_capacity(), payloads_.size())) {
    // Refusals for the payload directory are raised as invalid input, unlike the other containers,
    // which report CapacityAllocationFailed.
    auto refuse = [a](const std::string& why) {
      throw DatabaseError::invalid_input(fmt::format(
          "Payload 目录预留失败 (Payload directory reservation failed): additional={}, error={}", a, why));
    };
    if (std::string why = exceeds_physical_memory(a, kPayloadEntryBytes * 2); !why.empty()) refuse(why);
    try {
      payloads_.reserve_directory(payloads_.size() + a);
    } catch (const std::exception& e) {
      refuse(e.what());
    }
  }

  if (a > sub_floor0(hash_map_capacity(id_to_slot_), id_to_slot_.size())) {
    static constexpr const char* kPrefix = "ID 映射预留失败: ";
    if (std::string why = exceeds_physical_memory(a, kIdMapEntryBytes); !why.empty()) allocation_failed(kPrefix, why);
    try {
      // reserve takes the total number of entries, not the additional ones, hence the current size
      // is added.
      id_to_slot_.reserve(static_cast<size_t>(id_to_slot_.size() + a));
    } catch (const std::exception& e) {
      allocation_failed(kPrefix, e.what());
    }
  }

  auto grow = [a](auto& array, const char* prefix) {
    // Returning here also skips the physical memory check, so an array with room enough is never
    // refused.
    if (array.capacity() - array.size() >= a) return;
    if (std::string why = exceeds_physical_memory(a, sizeof(array[0])); !why.empty()) {
      allocation_failed(prefix, why);
    }
    try {
      grow_array(array, a);
    } catch (const std::bad_alloc& e) {
      allocation_failed(prefix, e.what());
    } catch (const std::length_error& e) {
      allocation_failed(prefix, e.what());
    }
  };
  grow(slot_to_id_, "槽位数组预留失败: ");
  grow(fast_tags_, "快速标签数组预留失败: ");
}

template <typename T>
uint64_t MemTable<T>::estimated_memory_bytes() const {
  constexpr uint64_t E = ElementTraits<T>::width;
  uint64_t rest = 0;
  // Counts elements in use, not capacity, so room reserved ahead for vectors doesn't raise the
  // estimate.
  rest += E * (vec_pool_.delta().size() + vec_pool_.flat_length());
  rest += 72 * in_memory_edges_;
  rest += 8 * slot_to_id_.size();
  rest += 16 * label_pairs_;
  if (quiver_index_) rest += quiver_index_->heap_bytes();
  rest += flat_adjacency_.memory_bytes();
  rest += text_index_.estimated_memory_bytes();
  rest += 16 * id_to_slot_.size();
  // On overflow the builtin has already stored the wrapped sum in rest; the outer assignment
  // replaces it with UINT64_MAX.
  rest = __builtin_add_overflow(rest, property_indexes_.estimated_memory(), &rest) ? UINT64_MAX : rest;
  const uint64_t payload = payloads_.memory_bytes();
  uint64_t total;
  return __builtin_add_overflow(payload, rest, &total) ? UINT64_MAX : total;
}

// The member templates are defined in a .cpp, so other translation units can link only against the
// element types instantiated here. Another element type needs its own line below.
#define ZORVANEDB_INSTANTIATE_CAPACITY(T)                                   \
  template uint64_t MemTable<T>::reserve_bytes_needed(uint64_t) const;     \
  template void MemTable<T>::reserve_capacity(uint64_t);                    \
  template uint64_t MemTable<T>::estimated_memory_bytes() const;

ZORVANEDB_INSTANTIATE_CAPACITY(float)
ZORVANEDB_INSTANTIATE_CAPACITY(F16)
ZORVANEDB_INSTANTIATE_CAPACITY(uint64_t)

#undef ZORVANEDB_INSTANTIATE_CAPACITY

}  // namespace zorvanedb
