/*
 * Widens a list of scored hits by letting their scores flow along graph edges for a number of
 * hops, then ranks every node reached. Each sa_ppr_expand call that has work to do builds one
 * Expansion, and run() drives it: the hits become seeds and the first frontier, spread() splits
 * each frontier node's activation between seeds and neighbours, and collect() ranks the
 * accumulated sums. Sums are gathered in hash maps, but seeds and frontiers are walked in
 * ascending id order, which keeps float rounding independent of hash order. The working state is
 * not cleared at the start of a run, so one object serves one run.
 */
#include "cognitive/spreading_activation.hpp"

#include "cognitive/ranking.hpp"
#include "common/half.hpp"
#include "common/hash_map.hpp"
#include "common/id_hash.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>

namespace zorvanedb {
namespace {

using ActivationMap = HashMap<NodeId, float, NodeIdHash>;
using IdActivation = std::pair<NodeId, float>;

// An edge with this label lowers its target's activation whatever the sign of its weight.
constexpr std::string_view kInhibitionLabel = "inhibition";
constexpr float kDampingExponent = 0.55f;
// Largest frontier x seeds product of a hop whose restarts go to the seeds
// one source at a time; above it the hop pools them (see spread).
constexpr uint64_t kPerSourceRestartWork = uint64_t{1} << 20;

struct Neighbour {
  std::string_view label;
  NodeId id;
  float weight;
};

// The sign is kept apart so that the magnitude can be tested for being positive and divided by the
// total before it is applied.
struct Contribution {
  NodeId id;
  float sign;
  float magnitude;
};

inline float element_value(float v) { return v; }
inline float element_value(F16 v) { return half_to_float(v.bits); }
// Converts the number itself, rounding to the nearest f32 where the integer has too many digits.
inline float element_value(uint64_t v) { return static_cast<float>(v); }

// The entries of a map, ascending by id.
std::vector<IdActivation> sorted_entries(const ActivationMap& map) {
  std::vector<IdActivation> out(map.begin(), map.end());
  std::sort(out.begin(), out.end(), [](const IdActivation& a, const IdActivation& b) { return a.first < b.first; });
  return out;
}

template <typename T>
class Expansion {
 public:
  // The clamp is repeated here because the overloads with separate arguments do not validate them;
  // a NaN teleport_alpha becomes 0, as fmax returns its other operand.
  Expansion(const MemTable<T>& store, float teleport_alpha, bool degree_damping, uint64_t max_frontier,
            bool fatigue, std::optional<std::span<const float>> bias,
            std::optional<std::span<const std::string>> labels, uint64_t max_edges, float min_edge_weight,
            uint8_t direction)
      : store_(store),
        view_(store.flat_adjacency()),
        alpha_(std::fmin(1.0f, std::fmax(0.0f, teleport_alpha))),
        beta_(1.0f - alpha_),
        degree_damping_(degree_damping),
        max_frontier_(max_frontier),
        fatigue_(fatigue),
        labels_(labels),
        max_edges_(max_edges),
        min_edge_weight_(min_edge_weight),
        direction_(direction) {
    if (bias && !bias->empty()) {
      bias_ = *bias;
      // Dividing the dot product by the square root of the dimension keeps long vectors from
      // driving the gate to its extremes: 4 dimensions give a scale of 0.5.
      bias_scale_ = 1.0f / std::sqrt(static_cast<float>(bias_.size()));
    }
  }

  // Needs non-empty hits, since the seed weights divide by their number. Starting scores count
  // towards the final activation, and a node listed twice starts with the sum of both entries.
  template <class Hit>
  std::vector<Hit> run(const std::vector<Hit>& hits, uint64_t depth) {
    set_seed_weights(hits);
    ActivationMap frontier_map;
    for (const Hit& h : hits) {
      // A non-finite score counts as 0, so the node stays in the result without poisoning the
      // sums.
      const float score = std::isfinite(h.score) ? h.score : 0.0f;
      const float x = fatigue_factor(h.id) * score;
      accumulated_[h.id] += x;
      frontier_map[h.id] += x;
    }
    std::vector<IdActivation> frontier = sorted_entries(frontier_map);
    ActivationMap next;
    // The cap is applied again for callers that pass a depth without validating a SearchConfig.
    for (uint64_t hop = 0; hop < std::min(depth, kMaxExpandDepth); ++hop) {
      next.clear();
      // Decided anew for each hop: 1,024 sources and 1,024 seeds are exactly at the limit and
      // still restart one by one, while 2,000 and 1,000 are pooled.
      pool_restarts_ = static_cast<uint64_t>(frontier.size()) * seeds_.size() > kPerSourceRestartWork;
      pooled_ = 0.0f;
      for (const auto& [u, a] : frontier) spread(u, a, next);
      // Must run before next_frontier, or the seeds would miss this hop's restarts when the
      // frontier is chosen.
      if (pool_restarts_ && pooled_ != 0.0f) send_to_seeds(pooled_, next);
      frontier = next_frontier(next);
      if (frontier.empty()) break;
    }
    std::vector<Hit> result = collect<Hit>();
    // Left until the end because it needs the ranking, and because fatigue_factor must see the
    // same state through all hops.
    if (fatigue_) update_refractory_state(result);
    return result;
  }

 private:
  template <class Hit>
  void set_seed_weights(const std::vector<Hit>& hits) {
    const auto part = [](float score) { return std::isfinite(score) ? std::fmax(score, 0.0f) : 0.0f; };
    // Negative zero is the exact identity of float addition, so the first term is added unchanged.
    float sum = -0.0f;
    for (const Hit& h : hits) sum += part(h.score);
    ActivationMap weights;
    const float uniform = 1.0f / static_cast<float>(hits.size());
    // Scores 3 and 1 give weights 0.75 and 0.25. If no score is positive, as with 0 and -2, each
    // seed gets an equal share, here 0.5.
    for (const Hit& h : hits) weights[h.id] = sum > 0.0f ? part(h.score) / sum : uniform;
    seeds_ = sorted_entries(weights);
  }

  // 0.15 for a fatigued node when fatigue is on (the id is recorded), else 1.
  float fatigue_factor(NodeId id) {
    if (!fatigue_ || !store_.refractory_state().is_fatigued(id)) return 1.0f;
    // An id is recorded again for each edge that reaches it; update_refractory_state removes the
    // repeats.
    fatigued_.push_back(id);
    return kFatigueFactor;
  }

  // Sends `amount` back to the seeds by seed weight. Each source's restart
  // would touch every seed, frontier x seeds work per hop, which is unbounded
  // when both are large (a spread from 100,000 rows); past
  // kPerSourceRestartWork the hop adds its sources' restart amounts in
  // source order and sends the sum once, after the neighbour flow. The
  // activations are the same up to f32 rounding; smaller hops keep the exact
  // per-source order.
  void restart(float amount, ActivationMap& next) {
    if (pool_restarts_) {
      pooled_ += amount;
      return;
    }
    send_to_seeds(amount, next);
  }

  // Adds to both maps: `next` decides who spreads in the following hop, accumulated_ holds the
  // final score.
  void send_to_seeds(float amount, ActivationMap& next) {
    for (const auto& [s, w] : seeds_) {
      const float d = w * amount;
      next[s] += d;
      accumulated_[s] += d;
    }
  }

  // Shares out one node's activation. With a = 0.8 and alpha 0.25, 0.2 restarts at the seeds and
  // 0.6 flows on; a node with no usable neighbour sends that 0.6 to the seeds too, so dead ends
  // lose nothing.
  void spread(NodeId u, float a, ActivationMap& next) {
    if (!(std::isfinite(a) && a > 0.0f)) return;
    // A zero restart adds +0 to entries that can never hold -0, so skipping
    // it when alpha is 0 changes no value.
    if (alpha_ != 0.0f) restart(alpha_ * a, next);
    const float ap = a * beta_;
    // Nothing is left to flow when alpha is 1, so the neighbour lookup is skipped.
    if (!(ap > 0.0f)) return;
    gather_neighbours(u);
    if (neighbours_.empty()) {
      restart(ap, next);
      return;
    }
    contributions_.clear();
    float total = 0.0f;
    for (const Neighbour& n : neighbours_) {
      // Damping, fatigue and gate each scale the edge by at most 1. The parentheses fix the order
      // of the multiplications and so the f32 rounding.
      const float magnitude = ((damping(n.id) * std::fabs(n.weight)) * fatigue_factor(n.id)) * gate(n.id);
      if (!(std::isfinite(magnitude) && magnitude > 0.0f)) continue;
      const float sign = (n.label == kInhibitionLabel || n.weight < 0.0f) ? -1.0f : 1.0f;
      contributions_.push_back({n.id, sign, magnitude});
      // The total adds raw weights, not reduced magnitudes, so what the factors take away is lost
      // instead of moving to the other neighbours. With ap 0.6, weights 3 and 1 and a factor of
      // 0.5 on the first, the shares are 1.5/4 x 0.6 = 0.225 and 0.15.
      total += std::fabs(n.weight);
    }
    // Reached with a zero total when every edge was skipped above; the division below relies on
    // this test.
    if (!(total > 0.0f)) {
      restart(ap, next);
      return;
    }
    for (const Contribution& c : contributions_) {
      // An inhibiting edge makes this negative, which can cancel what other sources sent to the
      // same node.
      const float d = ((c.magnitude / total) * ap) * c.sign;
      next[c.id] += d;
      accumulated_[c.id] += d;
    }
  }

  bool keeps(std::string_view label, float weight) const {
    if (!std::isfinite(weight) || weight == 0.0f || std::fabs(weight) < min_edge_weight_) return false;
    // No label list admits every label, whereas a list that is present but empty admits none.
    if (!labels_) return true;
    return std::any_of(labels_->begin(), labels_->end(), [&](const std::string& l) { return l == label; });
  }

  // Fills neighbours_ with the edges of `u` to follow, strongest first. An id unknown to the
  // adjacency view leaves it empty, which spread() treats as a dead end.
  void gather_neighbours(NodeId u) {
    neighbours_.clear();
    const FlatAdjacency::Index i = view_.find(u);
    if (i != FlatAdjacency::kNone) {
      // Out-edges first, then in-edges (by source id, then label): among
      // equal sort keys below that order stands.
      if (direction_ != kEdgeDirectionIn) add_side(view_.out_nodes(i), view_.out_labels(i), view_.out_weights(i));
      if (direction_ != kEdgeDirectionOut) add_side(view_.in_nodes(i), view_.in_labels(i), view_.in_weights(i));
    }
    if (neighbours_.size() >= 2) {
      // Edges that differ only in the sign of their weight tie on all three keys, so the sort has
      // to be stable to give them a fixed order.
      std::stable_sort(neighbours_.begin(), neighbours_.end(), [](const Neighbour& a, const Neighbour& b) {
        const float wa = std::fabs(a.weight);
        const float wb = std::fabs(b.weight);
        if (wa != wb) return wa > wb;
        if (a.id != b.id) return a.id < b.id;
        return a.label < b.label;
      });
      // Compares the signed weight, so 0.5 and -0.5 stay separate. Adjacent equal entries merge,
      // such as a self-loop listed on both sides when both directions are followed.
      const auto same = [](const Neighbour& a, const Neighbour& b) {
        return a.id == b.id && a.label == b.label && a.weight == b.weight;
      };
      neighbours_.erase(std::unique(neighbours_.begin(), neighbours_.end(), same), neighbours_.end());
    }
    // The cut relies on the sort above to keep the largest absolute weights; 0 means no limit.
    if (max_edges_ != 0 && neighbours_.size() > max_edges_) neighbours_.resize(max_edges_);
  }

  // The three spans run in parallel, one entry per edge. A label word is masked before the lookup
  // because only the bits of kLabelMask select the label text.
  void add_side(std::span<const FlatAdjacency::Index> nodes, std::span<const uint32_t> words,
                std::span<const float> weights) {
    for (size_t k = 0; k < nodes.size(); ++k) {
      const std::string_view label = view_.label_text(words[k] & FlatAdjacency::kLabelMask);
      if (keeps(label, weights[k])) neighbours_.push_back({label, view_.id(nodes[k]), weights[k]});
    }
  }

  float damping(NodeId id) const {
    if (!degree_damping_) return 1.0f;
    const auto& degrees = store_.in_degree_map();
    const auto it = degrees.find(id);
    if (it == degrees.end()) return 1.0f;
    // An in-degree of 1 leaves the edge alone and 10 scales it to about 0.28, so much-linked nodes
    // do not soak up the flow. Raising 0 to 1 avoids a division by zero.
    return 1.0f / std::pow(static_cast<float>(std::max<uint64_t>(it->second, 1)), kDampingExponent);
  }

  // A sigmoid of how well the node's vector agrees with the bias: a dot product of 0 gives 0.5,
  // and 2 with a scale of 0.5 gives about 0.73. Without a bias or a vector the edge passes in
  // full.
  float gate(NodeId id) const {
    if (bias_.empty()) return 1.0f;
    const auto vector = store_.vector_of(id);
    if (!vector) return 1.0f;
    // The explicit-argument overloads do not check the bias length, so only the shared dimensions
    // are read.
    const size_t n = std::min(vector->size(), bias_.size());
    float dot = -0.0f;
    for (size_t i = 0; i < n; ++i) dot += bias_[i] * element_value((*vector)[i]);
    return 1.0f / (1.0f + std::exp(-dot * bias_scale_));
  }

  std::vector<IdActivation> next_frontier(const ActivationMap& next) const {
    std::vector<IdActivation> out;
    for (const auto& [id, a] : next) {
      // Nodes at or below zero stop spreading, but what they received stays in accumulated_.
      if (std::isfinite(a) && a > 0.0f) out.emplace_back(id, a);
    }
    if (max_frontier_ != 0 && out.size() > max_frontier_) {
      // Equal activations are decided by the smaller id; without that, the cut would depend on the
      // map's iteration order.
      const auto stronger = [](const IdActivation& x, const IdActivation& y) {
        return x.second != y.second ? x.second > y.second : x.first < y.first;
      };
      // Only membership matters here, so a partition is enough; the sort by id below sets the
      // order in which nodes spread.
      std::nth_element(out.begin(), out.begin() + static_cast<ptrdiff_t>(max_frontier_), out.end(), stronger);
      out.resize(max_frontier_);
    }
    std::sort(out.begin(), out.end(), [](const IdActivation& a, const IdActivation& b) { return a.first < b.first; });
    return out;
  }

  // Every node with activation and a payload; SearchHits carry a copy of
  // the payload, RecallHits only the id and the activation.
  template <class Hit>
  std::vector<Hit> collect() const {
    std::vector<Hit> result;
    // Walking by ascending id also makes the order of payload reads reproducible. Nodes that
    // inhibition pushed below zero are not filtered out; they rank last.
    for (const auto& [id, score] : sorted_entries(accumulated_)) {
      PayloadRef payload = store_.payloads().get(id);
      if (!payload) continue;
      if constexpr (std::is_same_v<Hit, SearchHit>) {
        result.push_back({id, score, *payload});
      } else {
        result.push_back({id, score});
      }
    }
    sort_by_rank(result);
    return result;
  }

  // Nodes that were weakened in this run go to reset and are left out of the new marks, so being
  // marked does not renew itself from one run to the next.
  template <class Hit>
  void update_refractory_state(const std::vector<Hit>& result) {
    std::sort(fatigued_.begin(), fatigued_.end());
    // Sorted and without repeats, as the binary search below requires the order.
    fatigued_.erase(std::unique(fatigued_.begin(), fatigued_.end()), fatigued_.end());
    // The store is const here, yet this reference is mutable: a run with fatigue on changes state
    // that later searches read.
    RefractoryState& state = store_.refractory_state();
    state.reset(fatigued_);
    std::vector<NodeId> fresh;
    // The result is already ranked, so these are its strongest nodes.
    for (size_t i = 0; i < result.size() && i < kFatigueMarkCount; ++i) {
      if (!std::binary_search(fatigued_.begin(), fatigued_.end(), result[i].id)) fresh.push_back(result[i].id);
    }
    state.mark(fresh);
  }

  const MemTable<T>& store_;
  const FlatAdjacency& view_;
  // Must stay declared before beta_, whose initialiser reads it: members are initialised in
  // declaration order.
  const float alpha_;
  const float beta_;
  const bool degree_damping_;
  const uint64_t max_frontier_;
  const bool fatigue_;
  // A view of the caller's strings, like bias_ below; both must outlive the run.
  const std::optional<std::span<const std::string>> labels_;
  const uint64_t max_edges_;
  const float min_edge_weight_;
  const uint8_t direction_;
  std::span<const float> bias_;
  float bias_scale_ = 1.0f;

  std::vector<IdActivation> seeds_;  // ascending id
  bool pool_restarts_ = false;        // this hop pools its restarts
  float pooled_ = 0.0f;               // the hop's pooled restart amount
  // Sum over all hops of everything a node received, starting scores included.
  ActivationMap accumulated_;
  std::vector<NodeId> fatigued_;
  std::vector<Neighbour> neighbours_;
  std::vector<Contribution> contributions_;
};

}  // namespace

template <typename T>
std::vector<SearchHit> sa_ppr_expand(const MemTable<T>& store, std::vector<SearchHit> hits, uint64_t depth,
                                     float teleport_alpha, bool enable_degree_damping,
                                     uint64_t max_frontier_per_hop, bool enable_refractory_fatigue,
                                     std::optional<std::span<const float>> diffusion_bias,
                                     std::optional<std::span<const std::string>> expand_labels,
                                     uint64_t max_edges_per_node, float min_edge_weight, uint8_t edge_direction) {
  // Nothing to expand: the hits come back in their given order, neither ranked again nor checked
  // for payloads.
  if (depth == 0 || hits.empty()) return hits;
  Expansion<T> expansion(store, teleport_alpha, enable_degree_damping, max_frontier_per_hop,
                         enable_refractory_fatigue, diffusion_bias, expand_labels, max_edges_per_node,
                         min_edge_weight, edge_direction);
  return expansion.run(hits, depth);
}

// The same activations without copying payloads; nodes that have no payload are still dropped.
template <typename T>
std::vector<RecallHit> sa_ppr_expand(const MemTable<T>& store, std::vector<RecallHit> seeds, uint64_t depth,
                                     float teleport_alpha, bool enable_degree_damping,
                                     uint64_t max_frontier_per_hop, bool enable_refractory_fatigue,
                                     std::optional<std::span<const float>> diffusion_bias,
                                     std::optional<std::span<const std::string>> expand_labels,
                                     uint64_t max_edges_per_node, float min_edge_weight, uint8_t edge_direction) {
  if (depth == 0 || seeds.empty()) return seeds;
  Expansion<T> expansion(store, teleport_alpha, enable_degree_damping, max_frontier_per_hop,
                         enable_refractory_fatigue, diffusion_bias, expand_labels, max_edges_per_node,
                         min_edge_weight, edge_direction);
  return expansion.run(seeds, depth);
}

template <typename T>
std::vector<SearchHit> sa_ppr_expand(const MemTable<T>& store, std::vector<SearchHit> hits,
                                     const SearchConfig& config) {
  // The spans point into `config`, which outlives the call. An absent option stays absent, which
  // matters for labels, where an empty list blocks every edge.
  std::optional<std::span<const float>> bias;
  if (config.diffusion_bias) bias = std::span<const float>(*config.diffusion_bias);
  std::optional<std::span<const std::string>> labels;
  if (config.expand_labels) labels = std::span<const std::string>(*config.expand_labels);
  return sa_ppr_expand(store, std::move(hits), config.expand_depth, config.teleport_alpha,
                       config.enable_degree_damping, config.max_frontier_per_hop,
                       config.enable_refractory_fatigue, bias, labels, config.max_edges_per_node,
                       config.min_edge_weight, config.edge_direction);
}

// The templates are defined in this source file, so other translation units can link only against
// the element types instantiated here.
#define ZV_INSTANTIATE(T)                                                                                     \
  template std::vector<SearchHit> sa_ppr_expand<T>(                                                          \
      const MemTable<T>&, std::vector<SearchHit>, uint64_t, float, bool, uint64_t, bool,                     \
      std::optional<std::span<const float>>, std::optional<std::span<const std::string>>, uint64_t, float, \
      uint8_t);                                                                                               \
  template std::vector<RecallHit> sa_ppr_expand<T>(                                                          \
      const MemTable<T>&, std::vector<RecallHit>, uint64_t, float, bool, uint64_t, bool,                     \
      std::optional<std::span<const float>>, std::optional<std::span<const std::string>>, uint64_t, float, \
      uint8_t);                                                                                               \
  template std::vector<SearchHit> sa_ppr_expand<T>(const MemTable<T>&, std::vector<SearchHit>,              \
                                                   const SearchConfig&);
ZV_INSTANTIATE(float)
ZV_INSTANTIATE(F16)
ZV_INSTANTIATE(uint64_t)
#undef ZV_INSTANTIATE

}  // namespace zorvanedb
