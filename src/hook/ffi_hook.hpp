// FfiHook: a search hook implemented by a native library through a small C
// interface, and the loader that builds one from a library path.
//
// Records: hits cross the interface as arrays of FfiHookHit (16 bytes: id
// u64, 0 marks an empty record; score f32; 4 reserved bytes). Every array the
// engine hands to a library is zero-filled whole, reserved bytes included,
// before the current hits are copied in. A record the library hands back
// becomes a hit with its id and score and a null payload; records with id 0
// or a NaN or infinite score are dropped at every stage.
//
// Entry points, all optional, with the C calling convention:
//   uint32_t zorvane_hook_abi_version(void);            must return 2 when
//                                                        invoke_v2 is exported
//   int32_t  zorvane_hook_invoke_v2(uint32_t stage, const float* query,
//              size_t query_len, FfiHookHit* hits, size_t capacity,
//              size_t* count);                          stages 1..6, in the
//                                                        hook-point order
//   int32_t  zorvane_recall(const float* query, size_t query_len,
//              size_t top_k, FfiHookHit* out, size_t* count);
//   int32_t  zorvane_rerank(FfiHookHit* hits, size_t count);
// With invoke_v2 every hook point calls it (see ffi_hook_invoke); without it
// only on_custom_recall and on_rerank do anything, through the two legacy
// entries when present. An empty query is passed with length 0 and its
// pointer must not be read.
//
// Failures: a failing invoke_v2 call (non-zero status, or a count above the
// capacity) sets the context's hook_error and leaves the hits unchanged; the
// pipeline fails the search at its next checkpoint. Legacy entries only log a
// WARN (target log::kHook) and return no list, so the built-in stage
// runs. Nothing here throws into the pipeline except std::bad_alloc.
//
// Memory: one array per call, at most kFfiMaxCapacity records (16 MB), so a
// misbehaving library cannot make the engine allocate more. The legacy recall
// array has 2 x top_k records and is never allocated beyond that cap: a
// larger top_k skips the library (WARN) and the built-in recall runs.
//
// Threading: no lock is taken; parallel searches call the entries
// concurrently, so a library must be safe for that. The library stays loaded
// as long as the FfiHook object lives.
#pragma once

#include "common/dynamic_library.hpp"
#include "hook/search_hook.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorvanedb {

struct FfiHookHit {
  uint64_t id = 0;
  float score = 0.0f;
  uint32_t reserved = 0;
};
static_assert(sizeof(FfiHookHit) == 16 && alignof(FfiHookHit) == 8);

using FfiAbiVersionFn = uint32_t (*)();
using FfiInvokeV2Fn = int32_t (*)(uint32_t stage, const float* query, size_t query_len, FfiHookHit* hits,
                                  size_t capacity, size_t* count);
using FfiRecallFn = int32_t (*)(const float* query, size_t query_len, size_t top_k, FfiHookHit* out,
                                size_t* count);
using FfiRerankFn = int32_t (*)(FfiHookHit* hits, size_t count);

inline constexpr uint32_t kFfiAbiVersion = 2;
inline constexpr size_t kFfiMaxCapacity = 1'000'000;

// Stage numbers of invoke_v2, in hook-point order.
enum class FfiStage : uint32_t { PreSearch = 1, CustomRecall, PostRecall, PreGraphExpand, Rerank, PostSearch };

// One invoke_v2 call. Without an entry nothing happens. Otherwise:
// capacity = max(hits.size(), capacity_hint) clamped to 1..kFfiMaxCapacity;
// the first min(hits, capacity) hits are copied into a zero-filled array,
// count = their number; on status != 0 hook_error becomes
// "FFI Hook v2 阶段 {stage} 返回错误码 {status}", on count > capacity
// "FFI Hook v2 阶段 {stage} 返回数量 {count} 超过容量 {capacity}" (hits
// unchanged either way); else hits become the first count records, without
// the dropped ones, each with a null payload.
void ffi_hook_invoke(FfiInvokeV2Fn invoke, uint32_t stage, std::span<const float> query,
                     std::vector<SearchHit>& hits, size_t capacity_hint, HookContext& ctx);

// One step of the legacy re-ranking's pairing of candidate i with record i:
// a record with id 0 or a non-finite score drops the candidate; otherwise the
// candidate (its own id and payload) is appended to `kept` with the record's
// score. Records are matched by position only.
void ffi_rerank_zip_step(const SearchHit& candidate, const FfiHookHit& record, std::vector<SearchHit>& kept);

// Legacy custom recall: none when 2 x top_k (saturating) exceeds
// kFfiMaxCapacity (WARN "FFI recall 已跳过..."), or the status is not 0
// (WARN "FFI recall 函数返回错误码..."); else the first min(count, 2 x top_k)
// records without the dropped ones.
std::optional<std::vector<SearchHit>> ffi_legacy_recall(FfiRecallFn recall, std::span<const float> query,
                                                        uint64_t top_k);

// Legacy re-ranking of `candidates`: none on a non-zero status (WARN
// "FFI rerank 函数返回错误码..."); else the zipped candidates, stably sorted
// by score, highest first.
std::optional<std::vector<SearchHit>> ffi_legacy_rerank(FfiRerankFn rerank, std::span<const SearchHit> candidates);

class FfiHook final : public SearchHook {
 public:
  struct Entries {
    FfiInvokeV2Fn invoke_v2 = nullptr;
    FfiRecallFn recall = nullptr;
    FfiRerankFn rerank = nullptr;
  };

  // Keeps `library` loaded for the hook's life; the entries must point into it
  // (or, for tests, into the running program with an empty library).
  FfiHook(DynamicLibrary library, Entries entries) : library_(std::move(library)), entries_(entries) {}

  const Entries& entries() const { return entries_; }

  void on_pre_search(std::vector<float>& query, SearchConfig& options, HookContext& ctx) override;
  std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float> query, const SearchConfig& options,
                                                         HookContext& ctx) override;
  void on_post_recall(std::vector<SearchHit>& candidates, HookContext& ctx) override;
  void on_pre_graph_expand(std::vector<SearchHit>& seeds, HookContext& ctx) override;
  std::optional<std::vector<SearchHit>> on_rerank(std::span<const SearchHit> expanded, HookContext& ctx) override;
  void on_post_search(std::vector<SearchHit>& hits, HookContext& ctx) override;

 private:
  DynamicLibrary library_;
  Entries entries_;
};

// Loads the library at `path` and builds its hook, in this order: load
// (HookLoad "无法加载外置 Hook 动态库 (Failed to load FFI Hook library)
// '{path}': {loader text}"); call zorvane_hook_abi_version once when
// exported; when invoke_v2 is exported and the version is absent or not 2,
// unload and fail with HookLoad "FFI Hook ABI 版本不匹配：期望 2，实际
// {None | Some(v)}"; look up the legacy entries; log INFO "已加载外置 Hook
// 模块 (FFI Hook loaded): {path} (recall={bool}, rerank={bool})". A library
// with none of the four exports loads as a hook that does nothing.
std::shared_ptr<FfiHook> load_ffi_hook(std::string_view path);

}  // namespace zorvanedb
