/*
 * Wraps each hook point in a function that holds a HookDepthRaiser while the hook runs. The raiser
 * is a local built before the virtual call and destroyed when the function exits, whether the hook
 * returns or throws. Calling a hook's methods directly would bypass it. Arguments and results pass
 * through unchanged.
 */
#include "hook/search_hook.hpp"

#include "database/hook_depth.hpp"

namespace zorvanedb {

void run_hook_pre_search(SearchHook& hook, std::vector<float>& query, SearchConfig& options, HookContext& ctx) {
  HookDepthRaiser depth;
  hook.on_pre_search(query, options, ctx);
}

std::optional<std::vector<SearchHit>> run_hook_custom_recall(SearchHook& hook, std::span<const float> query,
                                                             const SearchConfig& options, HookContext& ctx) {
  HookDepthRaiser depth;
  // The hook's result is complete before the raiser is destroyed, so the whole call is covered.
  return hook.on_custom_recall(query, options, ctx);
}

void run_hook_post_recall(SearchHook& hook, std::vector<SearchHit>& candidates, HookContext& ctx) {
  HookDepthRaiser depth;
  hook.on_post_recall(candidates, ctx);
}

void run_hook_pre_graph_expand(SearchHook& hook, std::vector<SearchHit>& seeds, HookContext& ctx) {
  HookDepthRaiser depth;
  hook.on_pre_graph_expand(seeds, ctx);
}

std::optional<std::vector<SearchHit>> run_hook_rerank(SearchHook& hook, std::span<const SearchHit> expanded,
                                                      HookContext& ctx) {
  HookDepthRaiser depth;
  return hook.on_rerank(expanded, ctx);
}

void run_hook_post_search(SearchHook& hook, std::vector<SearchHit>& hits, HookContext& ctx) {
  HookDepthRaiser depth;
  hook.on_post_search(hits, ctx);
}

}  // namespace zorvanedb
