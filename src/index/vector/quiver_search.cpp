// The read-only searches of QuiverIndex (declared in quiver.hpp).
#include <algorithm>
#include <limits>

#include "common/check.hpp"
#include "index/vector/bq_distance.hpp"
#include "index/vector/quiver.hpp"
#include "index/vector/quiver_heap.hpp"

namespace zorvanedb {
namespace {

// Touches the first 64 bytes of a code's planes, and the next 64 when a code
// is longer than eight words.
inline void prefetch_code(const Bq2Store& codes, uint32_t i) {
  const uint64_t* s = codes.sign(i);
  const uint64_t* g = codes.strong(i);
  __builtin_prefetch(s);
  __builtin_prefetch(g);
  if (codes.words_per_code() > 8) {
    __builtin_prefetch(s + 8);
    __builtin_prefetch(g + 8);
  }
}

inline bool test_and_set(uint64_t* words, uint32_t i) {
  uint64_t& w = words[i >> 6];
  const uint64_t bit = uint64_t{1} << (i & 63);
  if (w & bit) return false;
  w |= bit;
  return true;
}

}  // namespace

uint32_t QuiverIndex::greedy_descent(const BqQueryCode& query, uint32_t start, uint64_t top, uint64_t bottom) const {
  ZV_CHECK(start < node_count, "QuIVer search entry out of range");
  uint32_t current = start;
  const uint64_t low = bottom < 1 ? 1 : bottom;
  for (uint64_t level = top; level >= low; --level) {
    if (level - 1 < upper_layers.size()) {
      uint32_t d = bq_distance(codes, current, query, dim);
      for (;;) {
        const auto& list = upper_layers[level - 1][current];
        bool moved = false;
        for (const uint32_t x : list) {
          if (x >= node_count) continue;
          const uint32_t dx = bq_distance(codes, x, query, dim);
          if (dx < d) {
            d = dx;
            current = x;
            moved = true;
          }
        }
        if (!moved) break;
      }
    }
    if (level == low) break;
  }
  return current;
}

std::vector<QuiverCandidate> QuiverIndex::search_upper_layer(const BqQueryCode& query, uint64_t level, uint32_t entry,
                                                             uint64_t ef, std::span<uint64_t> visited) const {
  if (level == 0 || level > upper_layers.size()) return {};
  ZV_CHECK(entry < node_count, "QuIVer search entry out of range");
  ZV_CHECK(visited.size() >= (node_count + 63) / 64, "QuIVer visited set too small");
  std::fill(visited.begin(), visited.end(), 0);
  const auto& layer = upper_layers[level - 1];
  const size_t width = quiver_clamp_ef(ef, node_count);
  CandidateBeam beam(width, node_count);
  auto score = [&](uint32_t i) { return static_cast<float>(bq_distance(codes, i, query, dim)); };
  beam.run(
      entry, score, [&](uint32_t i) { return test_and_set(visited.data(), i); },
      [&](uint32_t c, auto&& visit) {
        for (const uint32_t x : layer[c]) {
          if (x < node_count) visit(x);
        }
      });
  return beam.take_sorted();
}

namespace {

// The layer-0 row of c as (first neighbour, count): the degree capped at
// stride - 1, as layer0_neighbors gives it, without its per-call range check
// (c always comes from the search itself, below n).
inline std::pair<const uint32_t*, uint64_t> row_of(const QuiverIndex& index, uint32_t c) {
  const uint32_t* row = index.layer0.data() + static_cast<size_t>(c) * index.layer0_stride;
  return {row + 1, std::min<uint64_t>(row[0], index.layer0_stride - 1)};
}

template <class Traverse>
std::vector<QuiverCandidate> layer0_beam(const QuiverIndex& index, const BqQueryCode& query, uint32_t entry,
                                         uint64_t* visited, Traverse&& traverse, CandidateBeam& beam,
                                         std::vector<uint64_t>* touched) {
  ZV_CHECK(entry < index.node_count, "QuIVer search entry out of range");
  const uint64_t n = index.node_count;
  auto mark = [&](uint32_t i) {
    uint64_t& w = visited[i >> 6];
    const uint64_t bit = uint64_t{1} << (i & 63);
    if (w & bit) return false;
    if (touched != nullptr && w == 0) touched->push_back(i >> 6);
    w |= bit;
    return true;
  };
  // The next candidate's row is read right after this expansion: start
  // loading its first two cache lines now.
  auto peek = [&](uint32_t next) {
    const uint32_t* row = index.layer0.data() + static_cast<size_t>(next) * index.layer0_stride;
    __builtin_prefetch(row);
    __builtin_prefetch(row + 16);
  };
  beam.run(
      entry, traverse, mark,
      [&](uint32_t c, auto&& visit) {
        const auto [row, degree] = row_of(index, c);
        for (uint64_t k = 0; k < degree; ++k) {
          const uint32_t x = row[k];
          if (x < n && (visited[x >> 6] & (uint64_t{1} << (x & 63))) == 0) prefetch_code(index.codes, x);
        }
        for (uint64_t k = 0; k < degree; ++k) {
          const uint32_t x = row[k];
          if (x < n) visit(x);
        }
      },
      peek);
  std::vector<QuiverCandidate> out = beam.take_results();
  // One kernel choice for every rescoring of this search.
  const BqKernel kernel = bq_distance_kernel(index.dim);
  for (auto& c : out) {
    const uint64_t* s = index.codes.sign(c.index);
    const uint64_t* g = index.codes.strong(c.index);
    uint32_t d;
    switch (kernel) {
      case BqKernel::Avx512:
        d = bq_distance_avx512(s, g, query.sign.data(), query.strong.data(), index.dim);
        break;
      case BqKernel::Avx2:
        d = bq_distance_avx2(s, g, query.sign.data(), query.strong.data(), index.dim);
        break;
      default:
        d = bq_distance_portable(s, g, query.sign.data(), query.strong.data(), index.dim);
        break;
    }
    c.distance = static_cast<float>(d);
  }
  quiver_sort_candidates(out);
  return out;
}

}  // namespace

std::vector<QuiverCandidate> QuiverIndex::beam_search_layer0(const BqQueryCode& query, uint32_t entry, uint64_t ef,
                                                             std::span<uint64_t> visited) const {
  ZV_CHECK(visited.size() >= (node_count + 63) / 64, "QuIVer visited set too small");
  std::fill(visited.begin(), visited.end(), 0);
  CandidateBeam beam(quiver_clamp_ef(ef, node_count), node_count);
  if (use_bq_distance_384(dim)) {
    auto score = [&](uint32_t i) {
      return static_cast<float>(
          bq_distance_384(codes.sign(i), codes.strong(i), query.sign.data(), query.strong.data()));
    };
    return layer0_beam(*this, query, entry, visited.data(), score, beam, nullptr);
  }
  // Short codes: a kernel for their exact width, chosen once for the search.
  if (const BqHammingFixed fixed = bq_hamming_fixed_kernel(codes.words_per_code())) {
    auto score = [&](uint32_t i) {
      return static_cast<float>(fixed(codes.sign(i), codes.strong(i), query.sign.data(), query.strong.data()));
    };
    return layer0_beam(*this, query, entry, visited.data(), score, beam, nullptr);
  }
  auto score = [&](uint32_t i) { return static_cast<float>(bq_distance_query(*this, query, i)); };
  return layer0_beam(*this, query, entry, visited.data(), score, beam, nullptr);
}

std::vector<QuiverCandidate> QuiverIndex::beam_search_layer0_384(const BqQueryCode& query, uint32_t entry,
                                                                 uint64_t ef, QuiverSearchScratch& scratch) const {
  ZV_CHECK(dim == 384, "QuIVer 384 search on another dimension");
  for (const uint64_t w : scratch.touched) scratch.visited[w] = 0;
  scratch.touched.clear();
  const size_t words = static_cast<size_t>((node_count + 63) / 64);
  if (scratch.visited.size() < words) scratch.visited.resize(words, 0);
  CandidateBeam beam(quiver_clamp_ef(ef, node_count), node_count, std::move(scratch.candidates),
                     std::move(scratch.results));
  auto score = [&](uint32_t i) {
    return static_cast<float>(bq_distance_384(codes.sign(i), codes.strong(i), query.sign.data(), query.strong.data()));
  };
  auto out = layer0_beam(*this, query, entry, scratch.visited.data(), score, beam, &scratch.touched);
  beam.give_back(scratch.candidates, scratch.results);
  // Leave the visited words clean for the next search of this thread.
  for (const uint64_t w : scratch.touched) scratch.visited[w] = 0;
  scratch.touched.clear();
  return out;
}

std::vector<uint32_t> QuiverIndex::live_sample(std::span<const uint64_t> ids) const {
  std::vector<uint32_t> live;
  live.reserve(ids.size());
  for (const uint64_t id : ids) {
    const auto it = id_to_index.find(id);
    if (it == id_to_index.end() || it->second >= node_count || tombstones[it->second] != 0) continue;
    live.push_back(it->second);
  }
  std::sort(live.begin(), live.end());
  live.erase(std::unique(live.begin(), live.end()), live.end());
  constexpr size_t kSample = 256;
  if (live.size() <= kSample) return live;
  std::vector<uint32_t> sample(kSample);
  const uint64_t last = live.size() - 1;
  for (size_t j = 0; j < kSample; ++j) sample[j] = live[j * last / (kSample - 1)];
  return sample;
}

std::optional<double> QuiverIndex::mean_consecutive_distance(std::span<const uint32_t> indices) const {
  if (indices.size() < 2) return std::nullopt;
  uint64_t sum = 0;
  for (size_t k = 0; k + 1 < indices.size(); ++k) {
    const uint64_t d = bq_distance(codes, indices[k], indices[k + 1], dim);
    sum = sum > std::numeric_limits<uint64_t>::max() - d ? std::numeric_limits<uint64_t>::max() : sum + d;
  }
  return static_cast<double>(sum) / static_cast<double>(indices.size() - 1);
}

std::optional<std::pair<double, uint64_t>> QuiverIndex::filter_spread_ratio(std::span<const uint64_t> ids) const {
  const std::vector<uint32_t> a = live_sample(ids);
  // Every id the map knows, in internal-index order.
  std::vector<std::pair<uint32_t, uint64_t>> known;
  known.reserve(id_to_index.size());
  for (const auto& [id, index] : id_to_index) known.emplace_back(index, id);
  std::sort(known.begin(), known.end());
  std::vector<uint64_t> all_ids;
  all_ids.reserve(known.size());
  for (const auto& k : known) all_ids.push_back(k.second);
  const std::vector<uint32_t> b = live_sample(all_ids);
  const auto ma = mean_consecutive_distance(a);
  const auto mb = mean_consecutive_distance(b);
  if (!ma || !mb) return std::nullopt;
  double ratio = 1.0;
  if (*mb > 2.220446049250313e-16) ratio = std::clamp(*ma / *mb, 0.25, 4.0);
  return std::make_pair(ratio, static_cast<uint64_t>(a.size()));
}

}  // namespace zorvanedb
