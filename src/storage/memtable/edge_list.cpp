/*
 * Obtains and frees the arena's block as raw memory, reporting failure as false instead of
 * throwing.
 */
#include "storage/memtable/edge_list.hpp"

namespace zorvanedb {

bool EdgeArena::open_for_loading(size_t records) noexcept {
  if (block_ != nullptr || records == 0) return false;
  // Without this test the product below could wrap and yield a block smaller than capacity_
  // claims.
  if (records > static_cast<size_t>(-1) / sizeof(EdgeRecord)) return false;
  // Raw room: the lists construct their records in it.
  void* block = ::operator new(records * sizeof(EdgeRecord), std::nothrow);
  if (block == nullptr) return false;
  block_ = static_cast<EdgeRecord*>(block);
  capacity_ = records;
  used_ = 0;
  open_ = true;
  return true;
}

void EdgeArena::release() noexcept {
  ::operator delete(block_);
  block_ = nullptr;
  capacity_ = 0;
  used_ = 0;
  open_ = false;
}

}  // namespace zorvanedb
