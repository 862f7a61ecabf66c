// The shared sequence of every single write (one node or one edge outside
// a transaction): the definition of Database<T>::write_one. Include this
// header to build a write on it; database.hpp has its contract.
//
// Steps, in order; a failing step ends the write, releasing what was taken:
//   1. read-only refusal naming the operation (nothing touched);
//   2. the operation gate (DatabaseClosed once closing);
//   3. refusal on a thread inside a search hook;
//   4. the payload: nesting deeper than 128 levels refused, the compact text
//      written once, longer than 8 MiB refused (PayloadTooLarge), a string
//      that is not valid UTF-8 refused (InvalidInput kTextNotUtf8);
//   5. memory pre-check when a limit is set and the write asks for it: the
//      estimate under the store read lock (released again), refused when
//      estimate + payload text + memory_bytes passes the limit;
//   6. store write lock; validate(store) runs every check the change could
//      fail, so nothing is logged that the store would refuse;
//   7. WAL mutex; the entry is built and appended (synced by the sync mode);
//      a failed append leaves the store unchanged;
//   8. apply(store); an error here means the log holds a record the store
//      lacks: it is logged at ERROR level and thrown;
//   9. WAL mutex released, then the store lock; the memory warning when
//      asked; the operation guard last.
#pragma once

#include "common/log.hpp"
#include "database/database.hpp"
#include "database/store_lock.hpp"
#include "database/hook_depth.hpp"
#include "storage/memtable/payload_store.hpp"

#include <utility>

namespace zorvanedb {

template <typename T>
template <class Validate, class MakeEntry, class Apply>
std::invoke_result_t<Apply&, MemTable<T>&> Database<T>::write_one(const SingleWriteSpec& spec,
                                                                   Validate&& validate, MakeEntry&& make_entry,
                                                                   Apply&& apply) {
  using Result = std::invoke_result_t<Apply&, MemTable<T>&>;
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{spec.operation});
  OperationGuard guard = gate_->begin();
  refuse_inside_search_hook();

  std::string payload_text;
  if (spec.payload != nullptr) {
    if (spec.payload->too_deep || json_depth(spec.payload->value) > kMaxJsonDepth) {
      throw DatabaseError::invalid_input(kJsonTooDeepMessage);
    }
    payload_text = payload_text_checked(spec.payload->value);
  }
  if (spec.memory_bytes) check_memory_precheck(saturating_add(payload_text.size(), *spec.memory_bytes));

  auto run = [&]() -> Result {
    WriteGuard store_lock = lock_store_for_write(*store_);
    MemTable<T>& table = *store_->table;
    validate(std::as_const(table));
    MutexGuard log_lock = lock_mutex_recover(wal_->mutex);
    wal_->writer.append(make_entry(std::move(payload_text)));
    try {
      return apply(table);
    } catch (const DatabaseError& e) {
      log::logf(log::Level::Error, log::kDatabase, "{} 已写入 WAL 但未应用到内存 (logged but not applied): {}",
                spec.operation, e.message());
      throw;
    }
  };

  if constexpr (std::is_void_v<Result>) {
    run();
    if (spec.warn_memory) warn_memory_limit(*store_, memory_limit_bytes());
    guard.release();
  } else {
    Result result = run();
    if (spec.warn_memory) warn_memory_limit(*store_, memory_limit_bytes());
    guard.release();
    return result;
  }
}

}  // namespace zorvanedb
