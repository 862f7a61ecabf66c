/*
 * Carries search hits over a C function boundary: hits are copied into flat records, a library
 * entry works on that array, and the usable records become hits again. With invoke_v2 set, every
 * stage method goes through ffi_hook_invoke, which swaps in the new hits or leaves an error text
 * in the context. Without it, recall and rerank use the legacy entries, where an absent list means
 * that the entry was missing, skipped or failed. load_ffi_hook resolves the entries and hands them
 * over together with the library they point into.
 */
#include "hook/ffi_hook.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/saturating.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zorvanedb {

namespace {

// Because arrays start zero-filled, a slot the library counted but never wrote has id 0 and falls
// out here. Dropping NaN also matters to the legacy rerank, whose sort needs scores that compare
// consistently.
bool record_kept(const FfiHookHit& record) { return record.id != 0 && std::isfinite(record.score); }

// The first `count` records as hits, without the dropped ones.
std::vector<SearchHit> hits_from_records(std::span<const FfiHookHit> records) {
  std::vector<SearchHit> hits;
  hits.reserve(records.size());
  for (const FfiHookHit& record : records) {
    if (record_kept(record)) hits.push_back(SearchHit{record.id, record.score, Json()});
  }
  return hits;
}

}  // namespace

void ffi_hook_invoke(FfiInvokeV2Fn invoke, uint32_t stage, std::span<const float> query,
                     std::vector<SearchHit>& hits, size_t capacity_hint, HookContext& ctx) {
  if (invoke == nullptr) return;
  // The lower bound of 1 keeps the array non-empty, so records.data() is a real pointer even with
  // no hits and a hint of 0. With 30 hits and a hint of 20 the capacity is 30.
  const size_t capacity = std::clamp<size_t>(std::max(hits.size(), capacity_hint), 1, kFfiMaxCapacity);
  std::vector<FfiHookHit> records(capacity);  // zero-filled, reserved bytes included
  // The count goes in as the number of filled records and comes out as the library's result. A
  // library that leaves it alone gets the same records read back, though the hits then lose their
  // payloads.
  size_t count = std::min(hits.size(), capacity);
  for (size_t i = 0; i < count; ++i) {
    records[i].id = hits[i].id;
    records[i].score = hits[i].score;
  }
  const int32_t status = invoke(stage, query.empty() ? nullptr : query.data(), query.size(), records.data(),
                                capacity, &count);
  if (status != 0) {
    ctx.hook_error = fmt::format("FFI Hook v2 阶段 {} 返回错误码 {}", stage, status);
    return;
  }
  // Must come before first(count) below, which is undefined for a count larger than the array.
  if (count > capacity) {
    ctx.hook_error = fmt::format("FFI Hook v2 阶段 {} 返回数量 {} 超过容量 {}", stage, count, capacity);
    return;
  }
  hits = hits_from_records(std::span<const FfiHookHit>(records).first(count));
}

// The record's id only decides whether the candidate stays; the id kept is the candidate's. A
// library therefore has to rescore in place, since a record moved to another position would give
// its score to a different candidate.
void ffi_rerank_zip_step(const SearchHit& candidate, const FfiHookHit& record, std::vector<SearchHit>& kept) {
  if (!record_kept(record)) return;
  kept.push_back(SearchHit{candidate.id, record.score, candidate.payload});
}

std::optional<std::vector<SearchHit>> ffi_legacy_recall(FfiRecallFn recall, std::span<const float> query,
                                                        uint64_t top_k) {
  if (recall == nullptr) return std::nullopt;
  // Saturation keeps a huge top_k from wrapping round to a small number that would pass the cap. A
  // top_k of 500000 gives 1000000 slots and is still served; 500001 gives 1000002 and is skipped.
  const uint64_t slots = saturating_mul(2, top_k);
  if (slots > kFfiMaxCapacity) {
    log::logf(log::Level::Warn, log::kHook,
              "FFI recall 已跳过：top_k {} 超过上限 500000 (FFI recall skipped: top_k {} exceeds 500000)", top_k,
              top_k);
    return std::nullopt;
  }
  std::vector<FfiHookHit> records(static_cast<size_t>(slots));
  size_t count = 0;
  const int32_t status = recall(query.empty() ? nullptr : query.data(), query.size(), static_cast<size_t>(top_k),
                                records.data(), &count);
  if (status != 0) {
    log::logf(log::Level::Warn, log::kHook, "FFI recall 函数返回错误码 (FFI recall returned error code): {}",
              status);
    return std::nullopt;
  }
  // An excessive count is cut to the array size here, whereas invoke_v2 treats it as an error.
  return hits_from_records(std::span<const FfiHookHit>(records).first(std::min<size_t>(count, records.size())));
}

std::optional<std::vector<SearchHit>> ffi_legacy_rerank(FfiRerankFn rerank, std::span<const SearchHit> candidates) {
  if (rerank == nullptr) return std::nullopt;
  std::vector<FfiHookHit> records(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    records[i].id = candidates[i].id;
    records[i].score = candidates[i].score;
  }
  const int32_t status = rerank(records.data(), records.size());
  if (status != 0) {
    log::logf(log::Level::Warn, log::kHook, "FFI rerank 函数返回错误码 (FFI rerank returned error code): {}",
              status);
    return std::nullopt;
  }
  std::vector<SearchHit> kept;
  kept.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) ffi_rerank_zip_step(candidates[i], records[i], kept);
  // Candidates with equal scores keep their incoming order, so a library returning the same score
  // for all of them changes nothing in the ranking.
  std::stable_sort(kept.begin(), kept.end(), [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
  return kept;
}

// ---- FfiHook ----------------------------------------------------------------------

namespace {
constexpr uint32_t stage_number(FfiStage stage) { return static_cast<uint32_t>(stage); }
}  // namespace

void FfiHook::on_pre_search(std::vector<float>& query, SearchConfig&, HookContext& ctx) {
  if (entries_.invoke_v2 == nullptr) return;
  // Starts empty, so the library sees a count of 0 and room for one record. The call can still
  // affect the search through hook_error.
  std::vector<SearchHit> written;  // whatever the library writes here is not used
  ffi_hook_invoke(entries_.invoke_v2, stage_number(FfiStage::PreSearch), query, written, 1, ctx);
}

std::optional<std::vector<SearchHit>> FfiHook::on_custom_recall(std::span<const float> query,
                                                                const SearchConfig& options, HookContext& ctx) {
  // A top_k of 0 is raised to 1, so the library is offered at least two slots on either path.
  const uint64_t top_k = std::max<uint64_t>(options.top_k, 1);
  if (entries_.invoke_v2 == nullptr) return ffi_legacy_recall(entries_.recall, query, top_k);
  std::vector<SearchHit> hits;
  // Unlike the legacy path, a large top_k is capped instead of skipped: 10 asks for 20 records,
  // 600000 for 1000000. If the call fails, the list returned below is empty but present, and
  // hook_error carries the failure.
  const uint64_t hint = std::min<uint64_t>(saturating_mul(2, top_k), kFfiMaxCapacity);
  ffi_hook_invoke(entries_.invoke_v2, stage_number(FfiStage::CustomRecall), query, hits, static_cast<size_t>(hint),
                  ctx);
  return hits;
}

// No null test is needed here, since ffi_hook_invoke returns at once without an entry and leaves
// the candidates as they are.
void FfiHook::on_post_recall(std::vector<SearchHit>& candidates, HookContext& ctx) {
  ffi_hook_invoke(entries_.invoke_v2, stage_number(FfiStage::PostRecall), {}, candidates, candidates.size(), ctx);
}

void FfiHook::on_pre_graph_expand(std::vector<SearchHit>& seeds, HookContext& ctx) {
  ffi_hook_invoke(entries_.invoke_v2, stage_number(FfiStage::PreGraphExpand), {}, seeds, seeds.size(), ctx);
}

std::optional<std::vector<SearchHit>> FfiHook::on_rerank(std::span<const SearchHit> expanded, HookContext& ctx) {
  if (entries_.invoke_v2 == nullptr) return ffi_legacy_rerank(entries_.rerank, expanded);
  // The call works on a list of its own: the expanded hits are read only. At
  // most the capacity's worth is copied, since no more can reach the library.
  std::vector<SearchHit> hits(expanded.begin(), expanded.begin() + std::min(expanded.size(), kFfiMaxCapacity));
  // After a failed call the list returned is still the copy made above, payloads included; after a
  // successful one the payloads are null.
  ffi_hook_invoke(entries_.invoke_v2, stage_number(FfiStage::Rerank), {}, hits, expanded.size(), ctx);
  return hits;
}

void FfiHook::on_post_search(std::vector<SearchHit>& hits, HookContext& ctx) {
  ffi_hook_invoke(entries_.invoke_v2, stage_number(FfiStage::PostSearch), {}, hits, hits.size(), ctx);
}

// ---- loading ----------------------------------------------------------------------

std::shared_ptr<FfiHook> load_ffi_hook(std::string_view path) {
  std::string loader_text;
  DynamicLibrary library = DynamicLibrary::open(path, loader_text);
  if (!library.loaded()) {
    throw DatabaseError(err::HookLoad{
        fmt::format("无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '{}': {}", path, loader_text)});
  }
  std::optional<uint32_t> version;
  if (auto* fn = reinterpret_cast<FfiAbiVersionFn>(library.symbol("zorvane_hook_abi_version"))) version = fn();
  FfiHook::Entries entries;
  entries.invoke_v2 = reinterpret_cast<FfiInvokeV2Fn>(library.symbol("zorvane_hook_invoke_v2"));
  // An absent version compares unequal to any number, so a library exporting invoke_v2 without the
  // version function is refused too. A library with only legacy entries is not held to a version.
  if (entries.invoke_v2 != nullptr && version != kFfiAbiVersion) {
    const std::string actual = version ? fmt::format("Some({})", *version) : std::string("None");
    throw DatabaseError(err::HookLoad{fmt::format("FFI Hook ABI 版本不匹配：期望 {}，实际 {}", kFfiAbiVersion, actual)});
  }
  entries.recall = reinterpret_cast<FfiRecallFn>(library.symbol("zorvane_recall"));
  entries.rerank = reinterpret_cast<FfiRerankFn>(library.symbol("zorvane_rerank"));
  log::logf(log::Level::Info, log::kHook, "已加载外置 Hook 模块 (FFI Hook loaded): {} (recall={}, rerank={})", path,
            entries.recall != nullptr, entries.rerank != nullptr);
  // The library moves into the hook along with its entries, because the function pointers are
  // valid only while it stays loaded.
  return std::make_shared<FfiHook>(std::move(library), entries);
}

}  // namespace zorvanedb
