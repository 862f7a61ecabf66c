#include "database/search/admitted_recall.hpp"

#include "cognitive/recall.hpp"
#include "common/roaring_count.hpp"
#include "common/saturating.hpp"
#include "filter/payload_filter.hpp"
#include "filter/stored_filter.hpp"
#include "index/vector/exact_similarity.hpp"

#include <algorithm>
#include <optional>

namespace zorvanedb {
namespace {

// Entries fetched ahead of the one being read.
constexpr size_t kLookahead = 16;

struct Scored {
  float score;
  uint64_t slot;
  NodeId id;
};

// Entries of the per-thread list kept between searches; a larger one is
// given back after its search.
constexpr size_t kKeptScratch = size_t{1} << 18;

thread_local std::vector<Scored> t_scored;

// The exact scan's order: score descending, equal scores by ascending slot.
bool scored_before(const Scored& a, const Scored& b) {
  return a.score > b.score || (a.score == b.score && a.slot < b.slot);
}

}  // namespace

template <typename T>
bool admitted_vector_recall(const MemTable<T>& store, const VectorRecallOptions& options, std::span<const T> query,
                            std::vector<std::pair<NodeId, float>>& out) {
  const PayloadFilter* filter = options.payload_filter;
  if (filter == nullptr || filter->admission == nullptr || !filter->admission->exact) return false;
  const Roaring64Map& admitted = filter->admission->ids;
  const std::span<const NodeId> slot_ids = store.slot_to_id();
  const uint64_t admitted_count = roaring64_cardinality(admitted);
  if (saturating_mul(admitted_count, kAdmittedScanShare) > slot_ids.size()) return false;
  if (!vector_recall_scans_at_once(store, options)) return false;

  // The slab the scan reads and the slots it covers.
  const VecPool<T>& pool = store.vec_pool();
  const uint64_t dim = store.dim();
  const bool in_place = pool.base() != nullptr && pool.base_count() != 0 && !pool.flat_valid();
  const std::span<const T> slab = in_place ? std::span<const T>() : pool.base() == nullptr || pool.base_count() == 0
                                                                        ? pool.delta()
                                                                        : pool.flat();
  if (!in_place && (slab.empty() || dim == 0)) return true;
  const uint64_t scanned = in_place ? pool.slot_count() : (slab.size() + dim - 1) / dim;
  const auto vector_of = [&](uint64_t slot) -> std::optional<std::span<const T>> {
    if (in_place) return pool.slot(slot);
    const uint64_t start = slot * dim;
    return slab.subspan(static_cast<size_t>(start), static_cast<size_t>(std::min<uint64_t>(dim, slab.size() - start)));
  };

  // Two passes over one list, each fetching ahead what it reads at random:
  // the id-table entries of the admitted ids, then the per-slot words,
  // norms and vectors of their slots. The list is the thread's, kept
  // between searches: a fresh one of this size per search would be mapped
  // and zeroed by the kernel each time, and concurrent searches would
  // queue on its mapping lock.
  std::vector<Scored>& hits = t_scored;
  hits.clear();
  hits.reserve(static_cast<size_t>(admitted_count));
  const auto locate = [&](NodeId id) {
    if (id == 0) return;
    const std::optional<uint64_t> slot = store.slot_of(id);
    if (!slot || *slot >= scanned || *slot >= slot_ids.size()) return;
    hits.push_back({0.0f, *slot, id});
  };
  NodeId ahead[kLookahead];
  uint64_t seen = 0;
  for (const NodeId id : admitted) {
    store.expect_slot(id);
    if (seen >= kLookahead) locate(ahead[seen % kLookahead]);
    ahead[seen % kLookahead] = id;
    ++seen;
  }
  for (uint64_t j = seen > kLookahead ? seen - kLookahead : 0; j < seen; ++j) locate(ahead[j % kLookahead]);

  const uint64_t signature = filter->signature();
  const std::span<const uint64_t> words = store.fast_tags();
  const std::span<const float> norms = pool.norms_valid() ? pool.norms() : std::span<const float>();
  ExactScorer<T> score_of(query, norms);
  size_t scored = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i + kLookahead < hits.size()) {
      const uint64_t next = hits[i + kLookahead].slot;
      if (signature != 0 && next < words.size()) __builtin_prefetch(words.data() + next);
      if (next < norms.size()) __builtin_prefetch(norms.data() + next);
      if (!in_place) __builtin_prefetch(slab.data() + next * dim);
    }
    // The store maps an id to a slot exactly when that slot holds the id.
    const uint64_t slot = hits[i].slot;
    const NodeId id = hits[i].id;
    if (signature != 0 && slot < words.size() && (signature & ~words[static_cast<size_t>(slot)]) != 0) continue;
    const std::optional<std::span<const T>> v = vector_of(slot);
    if (!v) continue;
    const float score = score_of.at_slot(*v, slot);
    if (!(score >= options.min_score)) continue;
    hits[scored++] = {score, slot, id};
  }
  hits.resize(scored);

  // The first K in the scan's order among the hits whose node has a
  // payload (the admission's last test), tested in rank order: the best K
  // sorted first, the rest only when some of those fail it.
  const uint64_t k = vector_recall_size(options);
  size_t ranked = static_cast<size_t>(std::min<uint64_t>(k, hits.size()));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(ranked), hits.end(), scored_before);
  for (size_t i = 0, kept = 0; i < hits.size() && kept < k; ++i) {
    if (i == ranked) {
      std::sort(hits.begin() + static_cast<ptrdiff_t>(ranked), hits.end(), scored_before);
      ranked = hits.size();
    }
    if (!store.payloads().contains(hits[i].id)) continue;
    out.emplace_back(hits[i].id, hits[i].score);
    ++kept;
  }
  if (hits.capacity() > kKeptScratch) std::vector<Scored>().swap(hits);
  return true;
}

template bool admitted_vector_recall<float>(const MemTable<float>&, const VectorRecallOptions&,
                                            std::span<const float>, std::vector<std::pair<NodeId, float>>&);
template bool admitted_vector_recall<F16>(const MemTable<F16>&, const VectorRecallOptions&, std::span<const F16>,
                                          std::vector<std::pair<NodeId, float>>&);
template bool admitted_vector_recall<uint64_t>(const MemTable<uint64_t>&, const VectorRecallOptions&,
                                               std::span<const uint64_t>, std::vector<std::pair<NodeId, float>>&);

}  // namespace zorvanedb
