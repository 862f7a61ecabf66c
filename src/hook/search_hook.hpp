// SearchHook: the object through which user code steps into every search of
// a database, at six points (see the pipeline for the order and effects):
//   1 on_pre_search        query and options, both changeable
//   2 on_custom_recall     a returned list (even empty) replaces the recall
//   3 on_post_recall       the candidates, changeable
//   4 on_pre_graph_expand  the expansion seeds, changeable
//   5 on_rerank            a returned list replaces the expanded hits
//   6 on_post_search       the final hits, changeable
// A hook reports a failure only by setting the context's `hook_error` and
// returning normally; it must not let exceptions escape.
//
// The database holds its installed hook by shared reference; each search
// copies that reference once at its start and keeps it to its end, so a hook
// replaced meanwhile lives until the last search holding it returns.
//
// The pipeline calls the points only through the functions below, which
// raise the calling thread's hook-depth counter for the call (lowered on
// every way out, exceptions included). While it is raised, taking the
// database's store write lock on that thread is refused, so a hook cannot
// deadlock on the read lock its own search holds.
//
// Threading: searches of one database run concurrently, so one hook object
// may be called from several threads at once. NoopHook has no state.
#pragma once

#include "cognitive/search_config.hpp"
#include "cognitive/search_hit.hpp"
#include "hook/hook_context.hpp"

#include <optional>
#include <span>
#include <vector>

namespace zorvanedb {

class SearchHook {
 public:
  virtual ~SearchHook() = default;
  virtual void on_pre_search(std::vector<float>& query, SearchConfig& options, HookContext& ctx) = 0;
  virtual std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float> query,
                                                                 const SearchConfig& options,
                                                                 HookContext& ctx) = 0;
  virtual void on_post_recall(std::vector<SearchHit>& candidates, HookContext& ctx) = 0;
  virtual void on_pre_graph_expand(std::vector<SearchHit>& seeds, HookContext& ctx) = 0;
  virtual std::optional<std::vector<SearchHit>> on_rerank(std::span<const SearchHit> expanded, HookContext& ctx) = 0;
  virtual void on_post_search(std::vector<SearchHit>& hits, HookContext& ctx) = 0;
};

// Does nothing at every point; returns no list.
class NoopHook : public SearchHook {
 public:
  void on_pre_search(std::vector<float>&, SearchConfig&, HookContext&) override {}
  std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float>, const SearchConfig&,
                                                         HookContext&) override {
    return std::nullopt;
  }
  void on_post_recall(std::vector<SearchHit>&, HookContext&) override {}
  void on_pre_graph_expand(std::vector<SearchHit>&, HookContext&) override {}
  std::optional<std::vector<SearchHit>> on_rerank(std::span<const SearchHit>, HookContext&) override {
    return std::nullopt;
  }
  void on_post_search(std::vector<SearchHit>&, HookContext&) override {}
};

// The hook-point calls, each under a raised hook-depth counter.
void run_hook_pre_search(SearchHook& hook, std::vector<float>& query, SearchConfig& options, HookContext& ctx);
std::optional<std::vector<SearchHit>> run_hook_custom_recall(SearchHook& hook, std::span<const float> query,
                                                             const SearchConfig& options, HookContext& ctx);
void run_hook_post_recall(SearchHook& hook, std::vector<SearchHit>& candidates, HookContext& ctx);
void run_hook_pre_graph_expand(SearchHook& hook, std::vector<SearchHit>& seeds, HookContext& ctx);
std::optional<std::vector<SearchHit>> run_hook_rerank(SearchHook& hook, std::span<const SearchHit> expanded,
                                                      HookContext& ctx);
void run_hook_post_search(SearchHook& hook, std::vector<SearchHit>& hits, HookContext& ctx);

}  // namespace zorvanedb
