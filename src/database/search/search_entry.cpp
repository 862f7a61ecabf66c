// Database<T>: the installed search hook, the search entry and the clearing
// of the refractory-fatigue state.
#include "database/database.hpp"
#include "database/hook_depth.hpp"
#include "database/search/pipeline.hpp"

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

template <typename T>
SearchWithContext Database<T>::run_search_with_context(std::optional<std::string_view> query_text,
                                                       std::span<const T> query, const SearchConfig& config,
                                                       bool context_kept) {
  return search_entry(query_text, query, config, context_kept, nullptr);
}

template <typename T>
SearchWithContext Database<T>::search_entry(std::optional<std::string_view> query_text, std::span<const T> query,
                                            const SearchConfig& config, bool context_kept,
                                            std::vector<SharedHit>* shared_hits) {
  // The hook of this search, whatever is installed or cleared meanwhile.
  std::shared_ptr<SearchHook> hook = search_hook();
  if (config.enable_refractory_fatigue && !is_read_write()) throw DatabaseError::invalid_input(kFatigueReadOnly);
  OperationGuard guard = gate_->begin();
  const auto run = [&] {
    SearchWithContext out;
    out.results = search_pipeline<T>(*store_, quiver_builds_, memory_limit_bytes(), hook, query_text,
                                     query, config, out.context, context_kept, shared_hits);
    return out;
  };
  if (!config.enable_refractory_fatigue) return run();
  // The mutex is not recursive: a fatigue search may be the one whose hook
  // runs on this thread.
  refuse_inside_search_hook();
  MutexGuard fatigue = lock_mutex_recover(*refractory_lock_);
  return run();
}

template <typename T>
std::vector<SearchHit> Database<T>::run_search(std::optional<std::string_view> query_text, std::span<const T> query,
                                               const SearchConfig& config) {
  return std::move(run_search_with_context(query_text, query, config, false).results.hits);
}

template <typename T>
std::vector<SharedHit> Database<T>::run_search_shared(std::optional<std::string_view> query_text,
                                                      std::span<const T> query, const SearchConfig& config) {
  std::vector<SharedHit> hits;
  search_entry(query_text, query, config, false, &hits);
  return hits;
}

#define ZORVANEDB_INSTANTIATE_SEARCH_ENTRY(T)                                 \
  template std::shared_ptr<SearchHook> Database<T>::search_hook() const;     \
  template void Database<T>::install_hook(std::shared_ptr<SearchHook>);      \
  template void Database<T>::clear_search_state();                           \
  template SearchWithContext Database<T>::run_search_with_context(              \
      std::optional<std::string_view>, std::span<const T>, const SearchConfig&, bool); \
  template SearchWithContext Database<T>::search_entry(std::optional<std::string_view>, std::span<const T>, \
                                                       const SearchConfig&, bool, std::vector<SharedHit>*);  \
  template std::vector<SearchHit> Database<T>::run_search(std::optional<std::string_view>, std::span<const T>, \
                                                          const SearchConfig&);                              \
  template std::vector<SharedHit> Database<T>::run_search_shared(std::optional<std::string_view>,                  \
                                                                 std::span<const T>, const SearchConfig&);

ZORVANEDB_INSTANTIATE_SEARCH_ENTRY(float)
ZORVANEDB_INSTANTIATE_SEARCH_ENTRY(F16)
ZORVANEDB_INSTANTIATE_SEARCH_ENTRY(uint64_t)

#undef ZORVANEDB_INSTANTIATE_SEARCH_ENTRY

}  // namespace zorvanedb
