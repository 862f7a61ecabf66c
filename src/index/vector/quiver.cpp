/*
 * Sizes an empty graph from its build parameters and gives checked access to its neighbour lists,
 * along with id look-up, memory figures and the distance from a stored code to a query. Layer-0
 * reads cut equal rows out of one flat word array, while upper-layer reads go through nested
 * lists. The byte total comes either from a full walk or from a running sum.
 */
#include "index/vector/quiver.hpp"

#include <cmath>

#include "common/check.hpp"
#include "index/vector/bq_distance.hpp"

namespace zorvanedb {

// With the default M = 16 a row is 4 * 16 + 1 = 65 words: the degree, then 64 neighbour slots,
// twice m0 = 32.
QuiverIndex::QuiverIndex(uint64_t d, const QuiverBuildParams& params)
    : codes(bq_words_per_code(d)),
      layer0_stride(4 * params.m + 1),
      dim(d),
      m(params.m),
      m0(2 * params.m),
      ef_construction(params.ef_construction),
      level_multiplier(1.0 / std::log(static_cast<double>(params.m))),
      alpha(params.alpha) {
  ZV_CHECK(d <= kQuiverMaxDim, "QuIVer 维度超过安全上限");
  ZV_CHECK(params.m >= 2, "QuIVer M must be at least 2");
}

std::span<const uint32_t> QuiverIndex::layer0_row(uint32_t i) const {
  ZV_CHECK(i < node_count, "QuIVer internal index out of range");
  return {layer0.data() + static_cast<size_t>(i) * layer0_stride, static_cast<size_t>(layer0_stride)};
}

std::span<const uint32_t> QuiverIndex::layer0_neighbors(uint32_t i) const {
  const auto row = layer0_row(i);
  // Capped so that a stored degree above the slot count cannot carry the span past the row's end.
  const uint64_t degree = std::min<uint64_t>(row[0], layer0_stride - 1);
  return row.subspan(1, static_cast<size_t>(degree));
}

const std::vector<uint32_t>& QuiverIndex::upper_list(uint64_t level, uint32_t i) const {
  // Level 0 must be rejected first, since level - 1 would wrap around in the index that follows.
  ZV_CHECK(level >= 1 && level <= upper_layers.size() && i < upper_layers[level - 1].size(),
           "QuIVer upper-layer list out of range");
  return upper_layers[level - 1][i];
}

std::optional<uint32_t> QuiverIndex::index_of(uint64_t external_id) const {
  const auto it = id_to_index.find(external_id);
  if (it == id_to_index.end()) return std::nullopt;
  return it->second;
}

QuiverMemoryStats QuiverIndex::memory_stats() const {
  QuiverMemoryStats s;
  s.node_count = node_count;
  s.max_level = max_level;
  s.heap_bytes = 16 * codes.plane_words() + 4 * layer0.size();
  for (const auto& layer : upper_layers) {
    for (const auto& list : layer) s.heap_bytes += 24 + 4 * list.size();
  }
  for (const uint8_t t : tombstones) s.tombstone_count += t;
  s.dirty_count = dirty_count;
  if (node_count > 0) {
    uint64_t degrees = 0;
    // Tombstoned nodes keep their rows, so they count towards the mean too.
    for (uint64_t i = 0; i < node_count; ++i) degrees += layer0[i * layer0_stride];
    s.mean_layer0_degree = static_cast<double>(degrees) / static_cast<double>(node_count);
  }
  return s;
}

uint64_t QuiverIndex::heap_bytes() const {
  return 16 * codes.plane_words() + 4 * layer0.size() + upper_list_bytes_;
}

void QuiverIndex::recount_heap_bytes() {
  // Starting from zero lets this be called repeatedly without counting a list twice.
  upper_list_bytes_ = 0;
  for (const auto& layer : upper_layers) {
    for (const auto& list : layer) upper_list_bytes_ += 24 + 4 * list.size();
  }
}

uint32_t bq_distance_query(const QuiverIndex& index, const BqQueryCode& query, uint32_t i) {
  return bq_hamming(index.codes.sign(i), index.codes.strong(i), query.sign.data(), query.strong.data(),
                    index.codes.words_per_code(), index.dim);
}

}  // namespace zorvanedb
