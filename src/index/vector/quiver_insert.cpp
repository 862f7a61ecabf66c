// Incremental upkeep of a QuIVer index between builds: QuiverIndex::insert
// and QuiverIndex::mark_deleted (declared in quiver.hpp).
#include <algorithm>
#include <cmath>

#include "common/check.hpp"
#include "index/vector/bq_distance.hpp"
#include "index/vector/quiver.hpp"
#include "index/vector/quiver_build.hpp"

namespace zorvanedb {
namespace {

// The level of a node from its seed (stepped in place).
uint64_t draw_insert_level(uint64_t& seed, double level_multiplier) {
  // The state is stepped before use and written back, so successive inserts need the same seed
  // variable. Its top 31 bits scaled by 2^-31 give u in [0, 1). With a multiplier of 1, u = 0.5
  // gives floor(0.69) = 0 and u = 0.05 gives floor(2.99) = 2.
  seed = seed * 0x5851F42D4C957F2Dull + 0x14057B7EF767814Full;
  double u = static_cast<double>(seed >> 33) * 0x1p-31;
  // u is 0 when those 31 bits are all zero; the clamp keeps the logarithm finite, at most about
  // 34.5 before scaling.
  if (u <= 1e-15) u = 1e-15;
  const double level = std::floor(-std::log(u) * level_multiplier);
  if (!(level > 0.0)) return 0;
  // Converting a double of 2^64 or more to uint64_t is undefined, hence the cap.
  if (level >= 0x1p64) return UINT64_MAX;
  return static_cast<uint64_t>(level);
}

void sort_by_distance(std::vector<BqCandidate>& list) {
  std::sort(list.begin(), list.end(), [](const BqCandidate& a, const BqCandidate& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
  });
}

}  // namespace

// Appends the node to every per-node array, then descends from the entry point and, from its own
// level down to layer 0, links it both ways with the neighbours select_neighbors_alpha picks.
void QuiverIndex::insert(std::span<const float> vector, uint64_t external_id, uint64_t slot, uint64_t& level_seed) {
  ZV_CHECK(vector.size() == dim, "QuIVer insert: the vector length differs from the index dimension");
  // Keeps the new index below kQuiverEmptySlot, which pads unused row entries.
  ZV_CHECK(node_count < kQuiverEmptySlot - 1, "QuIVer insert: the index holds as many nodes as u32 indices allow");
  const uint32_t i = static_cast<uint32_t>(node_count);
  const uint64_t stride = layer0_stride;

  codes.push(vector);
  external_ids.push_back(external_id);
  slot_indices.push_back(slot);
  // A repeated id now maps to the new node. mark_deleted finds nodes through this map, so the
  // older node must be tombstoned beforehand, or load refuses the saved index.
  id_to_index[external_id] = i;
  tombstones.push_back(0);
  const uint64_t level = draw_insert_level(level_seed, level_multiplier);
  node_max_layer.push_back(static_cast<uint8_t>(level));
  layer0.resize(layer0.size() + static_cast<size_t>(stride), kQuiverEmptySlot);
  layer0[static_cast<size_t>(i) * stride] = 0;
  // New layers get empty lists for the i older nodes, and the loop after this adds one for i to
  // every layer, even those above its level, so each layer holds node_count lists.
  while (upper_layers.size() < level) {
    upper_layers.emplace_back(static_cast<size_t>(i));
    upper_list_bytes_ += 24 * static_cast<uint64_t>(i);
  }
  for (auto& layer : upper_layers) {
    layer.emplace_back();
    upper_list_bytes_ += 24;
  }
  node_count += 1;
  if (node_count == 1) {
    entry_point = 0;
    max_level = level;
    return;
  }

  const BqQueryCode query = bq_query_from_store(codes, i);
  std::vector<uint64_t> visited(static_cast<size_t>((node_count + 63) / 64), 0);
  uint32_t current = entry_point;
  if (level < max_level) current = greedy_descent(query, current, max_level, level + 1);
  if (level <= max_level) {
    for (uint64_t layer = max_level;; --layer) {
      const auto found = search_upper_layer(query, layer, current, 1, visited);
      if (!found.empty()) current = found.front().index;
      if (layer == level) break;
    }
  }

  std::vector<BqCandidate> candidates;
  std::vector<BqCandidate> back;
  // Layers are unsigned, so the loop ends by the break at 0 rather than by a condition that could
  // never fail.
  for (uint64_t lc = level;; --lc) {
    const auto results = lc == 0 ? beam_search_layer0(query, current, ef_construction, visited)
                                 : search_upper_layer(query, lc, current, ef_construction, visited);
    candidates.clear();
    // Selection compares these values with bq_distance between candidates, so both sides must use
    // the same measure.
    for (const QuiverCandidate& r : results) candidates.push_back({bq_distance(codes, i, r.index, dim), r.index});
    const uint64_t limit = lc == 0 ? m0 : m;
    const std::vector<uint32_t> chosen = select_neighbors_alpha(codes, i, candidates, limit, dim, alpha);

    // Forward links.
    if (lc == 0) {
      uint32_t* row = layer0.data() + static_cast<size_t>(i) * stride;
      for (const uint32_t s : chosen) {
        const uint64_t degree = row[0];
        if (std::find(row + 1, row + 1 + degree, s) != row + 1 + degree) continue;
        if (degree + 1 < stride) {
          row[degree + 1] = s;
          row[0] = static_cast<uint32_t>(degree + 1);
        }
      }
    } else {
      std::vector<uint32_t>& list = upper_layers[lc - 1][i];
      for (const uint32_t s : chosen) {
        if (std::find(list.begin(), list.end(), s) != list.end()) continue;
        list.push_back(s);
        upper_list_bytes_ += 4;
      }
    }

    // Back links: every chosen neighbour re-selects its list with i offered.
    for (const uint32_t s : chosen) {
      // Up to `limit` entries all survive through the fill pass. A full list loses one: with a
      // limit of 32, 32 neighbours plus i make 33 candidates, and the one dropped may be i itself,
      // leaving the link one-way.
      back.clear();
      bool has_i = false;
      auto offer = [&](uint32_t x) {
        has_i = has_i || x == i;
        back.push_back({bq_distance(codes, s, x, dim), x});
      };
      if (lc == 0) {
        for (const uint32_t x : layer0_neighbors(s)) offer(x);
      } else {
        for (const uint32_t x : upper_layers[lc - 1][s]) offer(x);
      }
      if (!has_i) back.push_back({bq_distance(codes, s, i, dim), i});
      sort_by_distance(back);
      const std::vector<uint32_t> kept = select_neighbors_alpha(codes, s, back, limit, dim, alpha);
      if (lc == 0) {
        uint32_t* row = layer0.data() + static_cast<size_t>(s) * stride;
        const uint64_t degree = std::min<uint64_t>(stride - 1, kept.size());
        row[0] = static_cast<uint32_t>(degree);
        std::copy(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(degree), row + 1);
        std::fill(row + 1 + degree, row + stride, kQuiverEmptySlot);
      } else {
        std::vector<uint32_t>& list = upper_layers[lc - 1][s];
        // Must run before the assignment, while list still has its old size.
        upper_list_bytes_ = upper_list_bytes_ - 4 * list.size() + 4 * kept.size();
        list = kept;
      }
    }
    // A node above max_level is exempt because it becomes the entry point below.
    if (lc == 0 && !results.empty() && level <= max_level) {
      // Reachable again only through a back link: when every neighbour's
      // re-selection left the node out, its nearest found node links it.
      bool linked = false;
      for (const uint32_t s : chosen) {
        const auto row = layer0_neighbors(s);
        linked = linked || std::find(row.begin(), row.end(), i) != row.end();
      }
      if (!linked) add_layer0_in_edge(results.front().index, i);
    }
    if (!results.empty()) current = results.front().index;
    if (lc == 0) break;
  }
  // Moved only after linking, since the searches above had to start from the old, connected entry
  // point.
  if (level > max_level) {
    entry_point = i;
    max_level = level;
  }
}

// Only flags the node: its links, code and id mapping stay. Unknown or already deleted ids change
// nothing, so dirty_count rises once per node.
void QuiverIndex::mark_deleted(uint64_t external_id) {
  const auto it = id_to_index.find(external_id);
  if (it == id_to_index.end() || tombstones[it->second] != 0) return;
  tombstones[it->second] = 1;
  dirty_count += 1;
}

}  // namespace zorvanedb
