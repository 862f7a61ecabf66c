// Database<T>: the installed search hook, the search entry and the clearing
// of the refractory-fatigue state.
#include "database/database.hpp"
#include "database/hook_depth.hpp"

namespace zorvanedb {

template <typename T>
std::shared_ptr<SearchHook> Database<T>::search_hook() const {
  std::lock_guard lock(hook_mutex_);
  return hook_;
}

template <typename T>
void Database<T>::install_hook(std::shared_ptr<SearchHook> hook) {
  if (hook == nullptr) hook = std::make_shared<NoopHook>();
  std::shared_ptr<SearchHook> replaced;
  {
    std::lock_guard lock(hook_mutex_);
    replaced = std::exchange(hook_, std::move(hook));
  }
  // `replaced` is released here, outside the mutex: when no search holds it
  // any more, its destructor runs without blocking other installs.
}

template <typename T>
void Database<T>::clear_search_state() {
  // A fatigue search holds the refractory mutex while its hooks run; waiting
  // for it from inside one of them would never end.
  refuse_inside_search_hook();
  MutexGuard fatigue = lock_mutex_recover(*refractory_lock_);
  ReadGuard store_lock = read_lock_recover(store_->lock);
  store_->table->refractory_state().clear();
}

#define ZORVANEDB_INSTANTIATE_SEARCH_ENTRY(T)                                 \
  template std::shared_ptr<SearchHook> Database<T>::search_hook() const;     \
  template void Database<T>::install_hook(std::shared_ptr<SearchHook>);      \
  template void Database<T>::clear_search_state();

ZORVANEDB_INSTANTIATE_SEARCH_ENTRY(float)
ZORVANEDB_INSTANTIATE_SEARCH_ENTRY(F16)
ZORVANEDB_INSTANTIATE_SEARCH_ENTRY(uint64_t)

#undef ZORVANEDB_INSTANTIATE_SEARCH_ENTRY

}  // namespace zorvanedb
