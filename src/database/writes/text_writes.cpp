// Database<T>: feeding and rebuilding the store's text index.
#include "database/database.hpp"
#include "database/store_lock.hpp"
#include "database/hook_depth.hpp"

namespace zorvanedb {
namespace {

template <typename T, class Change>
void change_text_index(Database<T>& db, const char* operation, NodeId id, Change&& change) {
  if (!db.is_read_write()) throw DatabaseError(err::ReadOnly{operation});
  OperationGuard guard = db.gate()->begin();
  refuse_inside_search_hook();
  {
    WriteGuard lock = lock_store_for_write(*db.store());
    MemTable<T>& table = *db.store()->table;
    if (table.contains_node(id)) change(table);
  }
  guard.release();
}

}  // namespace

template <typename T>
void Database<T>::index_text(NodeId id, std::string_view text) {
  check_utf8_text(text);
  change_text_index(*this, "index_text", id, [&](MemTable<T>& table) { table.index_text(id, text); });
}

template <typename T>
void Database<T>::index_keyword(NodeId id, std::string_view keyword) {
  // The ".text" reader refuses keys that are not UTF-8: such a key would
  // make everything the next flush saves unreadable.
  check_utf8_text(keyword);
  change_text_index(*this, "index_keyword", id, [&](MemTable<T>& table) { table.index_keyword(id, keyword); });
}

template <typename T>
void Database<T>::build_text_index() {
  if (!is_read_write()) return;
  try {
    OperationGuard guard = gate_->begin();
    refuse_inside_search_hook();
    {
      WriteGuard lock = lock_store_for_write(*store_);
      store_->table->rebuild_text_index();
    }
    guard.release();
  } catch (const DatabaseError&) {
    // Refused (closed, or inside a search hook): nothing to report.
  }
}

#define ZORVANEDB_INSTANTIATE_TEXT_WRITES(T)                                 \
  template void Database<T>::index_text(NodeId, std::string_view);         \
  template void Database<T>::index_keyword(NodeId, std::string_view);      \
  template void Database<T>::build_text_index();

ZORVANEDB_INSTANTIATE_TEXT_WRITES(float)
ZORVANEDB_INSTANTIATE_TEXT_WRITES(F16)
ZORVANEDB_INSTANTIATE_TEXT_WRITES(uint64_t)

#undef ZORVANEDB_INSTANTIATE_TEXT_WRITES

}  // namespace zorvanedb
