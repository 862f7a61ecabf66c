#include "storage/memtable/flat_adjacency.hpp"

#include "common/error.hpp"
#include "common/roaring_count.hpp"
#include "storage/memtable/memtable.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <numeric>

namespace zorvanedb {

namespace {

using Index = FlatAdjacency::Index;
using LabelId = FlatAdjacency::LabelId;
using Range = FlatAdjacency::Range;

// Largest index count the 32-bit indices can express (kNone stays free).
constexpr uint64_t kMaxNodes = UINT32_MAX - 1;
// Largest list the 32-bit positions can express.
constexpr uint64_t kMaxListRecords = UINT32_MAX;
// Nodes per parallel piece of the build.
constexpr size_t kBuildGrain = 2048;
// The id table is direct while it has at most this many entries per id.
constexpr uint64_t kDirectSpread = 4;

[[noreturn]] void too_large(const char* what) {
  throw DatabaseError(err::CapacityAllocationFailed{what});
}

// One out entry while a list is sorted.
struct Pending {
  uint64_t key;  // target index << 32 | label rank
  uint32_t position;
  uint32_t label;  // label word
  float weight;
};

bool pending_less(const Pending& a, const Pending& b) {
  return a.key != b.key ? a.key < b.key : a.position < b.position;
}

void sort_pending(std::vector<Pending>& entries) {
  if (std::is_sorted(entries.begin(), entries.end(), pending_less)) return;
  if (entries.size() <= 16) {
    for (size_t i = 1; i < entries.size(); ++i) {
      const Pending p = entries[i];
      size_t j = i;
      for (; j > 0 && pending_less(p, entries[j - 1]); --j) entries[j] = entries[j - 1];
      entries[j] = p;
    }
    return;
  }
  std::sort(entries.begin(), entries.end(), pending_less);
}

template <class V>
uint64_t capacity_bytes(const FlatArray<V>& v) {
  return v.capacity() * sizeof(V);
}

// Room for `more` entries behind the arrays, growing by an eighth at least:
// patches append a few entries at a time, and doubling would leave arrays
// of a large graph half empty.
template <class V>
void make_room(FlatArray<V>& v, size_t more) {
  if (v.capacity() - v.size() >= more) return;
  v.reserve(v.size() + std::max(more, v.size() / 8 + 16));
}

}  // namespace

// ---- FlatAdjacency ---------------------------------------------------------------------

FlatAdjacency::~FlatAdjacency() = default;

const EdgeRecord& FlatAdjacency::out_record(Index i, uint32_t position) const {
  return (*store_->out_edges(ids_[i]))[position];
}

std::optional<uint32_t> FlatAdjacency::out_position(Index i, Index target, LabelId label) const {
  const std::span<const Index> nodes = out_nodes(i);
  auto it = std::lower_bound(nodes.begin(), nodes.end(), target);
  const std::span<const uint32_t> labels = out_labels(i);
  const std::span<const uint32_t> positions = out_positions(i);
  for (size_t k = static_cast<size_t>(it - nodes.begin()); k < nodes.size() && nodes[k] == target; ++k) {
    if ((labels[k] & kLabelMask) == label) return positions[k];
  }
  return std::nullopt;
}

std::span<const FlatAdjacency::Index> FlatAdjacency::source_only(Index i) const {
  if (source_only_.empty()) return {};
  auto it = source_only_.find(i);
  if (it == source_only_.end()) return {};
  return it->second;
}

std::optional<FlatAdjacency::LabelId> FlatAdjacency::find_label(std::string_view text) const {
  auto it = label_ids_.find(text);
  if (it == label_ids_.end()) return std::nullopt;
  return it->second;
}

uint64_t FlatAdjacency::memory_bytes() const {
  uint64_t bytes = capacity_bytes(ids_) + capacity_bytes(live_) + capacity_bytes(direct_) +
                   hashed_.capacity() * (sizeof(NodeId) + sizeof(Index) + 1);
  for (const Side* side : {&out_, &in_}) {
    bytes += capacity_bytes(side->range) + capacity_bytes(side->node) + capacity_bytes(side->label) +
             capacity_bytes(side->weight);
  }
  bytes += capacity_bytes(out_position_);
  for (const auto& [i, list] : source_only_) bytes += sizeof(i) + sizeof(list) + list.capacity() * sizeof(Index);
  for (const std::string& text : label_text_) bytes += sizeof(std::string) + text.capacity() + sizeof(uint32_t) * 2;
  return bytes;
}

void FlatAdjacency::map_ids() {
  direct_.clear();
  hashed_.clear();
  if (ids_.empty()) return;
  first_id_ = ids_.front();
  const uint64_t spread = ids_.back() - ids_.front();
  if (spread / kDirectSpread < ids_.size()) {
    direct_.assign(spread + 1, kNone);
    for (size_t i = 0; i < ids_.size(); ++i) direct_[ids_[i] - first_id_] = static_cast<Index>(i);
    return;
  }
  hashed_.reserve(ids_.size());
  for (size_t i = 0; i < ids_.size(); ++i) hashed_.emplace(ids_[i], static_cast<Index>(i));
}

// ---- LabelSet --------------------------------------------------------------------------

LabelSet::LabelSet(const FlatAdjacency& view, const std::optional<std::vector<std::string>>& labels) {
  if (!labels) return;
  all_ = false;
  for (const std::string& text : *labels) add(view, text);
}

LabelSet::LabelSet(const FlatAdjacency& view, std::optional<std::string_view> label) {
  if (!label) return;
  all_ = false;
  add(view, *label);
}

void LabelSet::add(const FlatAdjacency& view, std::string_view text) {
  const std::optional<FlatAdjacency::LabelId> id = view.find_label(text);
  if (!id) return;
  if (member_.empty()) member_.assign(view.label_count(), 0);
  if (member_[*id] == 0) ++count_;
  member_[*id] = 1;
}

// ---- building --------------------------------------------------------------------------

class FlatAdjacencyBuilder {
 public:
  explicit FlatAdjacencyBuilder(const MemTableBase& store) : store_(store) {}

  std::unique_ptr<FlatAdjacency> build() {
    std::vector<NodeId> extra_ids;
    std::vector<std::string> extra_labels;
    for (;;) {
      std::unique_ptr<FlatAdjacency> view(new FlatAdjacency(store_));
      const size_t extra_before = extra_ids.size();
      const size_t labels_before = extra_labels.size();
      place_ids(*view, extra_ids);
      place_labels(*view, extra_labels);
      std::vector<const EdgeList*> lists = find_lists(*view, extra_ids);
      if (extra_ids.size() == extra_before) fill_out(*view, lists, extra_ids, extra_labels);
      if (extra_ids.size() == extra_before && extra_labels.size() == labels_before) {
        fill_in(*view, extra_ids);
        if (extra_ids.size() == extra_before) return view;
      }
      // Ids or labels beyond the first guess (dangling ends, a damaged
      // directory): place them too and start over. Each round adds at least
      // one id or label, so this ends.
      std::sort(extra_ids.begin(), extra_ids.end());
      extra_ids.erase(std::unique(extra_ids.begin(), extra_ids.end()), extra_ids.end());
    }
  }

  // Brings `view` up to date with `changes`; false when that is not possible
  // or not worth it (the caller builds anew; the view may be half patched).
  bool refresh(FlatAdjacency& view, const FlatAdjacencyChanges& changes) {
    std::vector<NodeId> outs = sorted_unique(changes.out);
    std::vector<NodeId> ins = sorted_unique(changes.in);
    std::vector<NodeId> nodes = sorted_unique(changes.nodes);

    // Noted work against a quarter of the arrays: beyond that a build is
    // about as quick and leaves no garbage.
    uint64_t work = 0;
    for (NodeId id : outs) {
      if (const EdgeList* list = store_.out_edges(id)) work += list->size();
    }
    for (NodeId id : ins) work += store_.incoming_sources(id).size();
    if (work > std::max<uint64_t>(view.out_.live_entries / 4, 4096)) return false;

    // New ids above every known one take the next indices.
    std::vector<NodeId> all;
    all.reserve(outs.size() + ins.size() + nodes.size());
    all.insert(all.end(), outs.begin(), outs.end());
    all.insert(all.end(), ins.begin(), ins.end());
    all.insert(all.end(), nodes.begin(), nodes.end());
    all = sorted_unique(all);
    for (NodeId id : all) {
      if (view.find(id) != FlatAdjacency::kNone) continue;
      if (!view.ids_.empty() && id < view.ids_.back()) return false;
      if (!append_id(view, id)) return false;
    }
    for (NodeId id : nodes) view.live_[view.find(id)] = store_.contains_node(id) ? 1 : 0;

    std::vector<Pending> scratch;
    for (NodeId id : outs) {
      if (!derive_out(view, view.find(id), scratch)) return false;
    }
    for (NodeId id : ins) {
      if (!derive_in(view, view.find(id))) return false;
    }
    compact_if_worth(view.out_, &view.out_position_);
    compact_if_worth(view.in_, nullptr);
    ++view.refreshes_;
    return true;
  }

 private:
  static std::vector<NodeId> sorted_unique(std::vector<NodeId> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }

  // ids = live ids plus `extra`, ascending; live flags; id table.
  void place_ids(FlatAdjacency& view, const std::vector<NodeId>& extra) {
    const Roaring64Map& live = store_.node_ids();
    const uint64_t live_count = roaring64_cardinality(live);
    if (live_count + extra.size() > kMaxNodes) too_large("平面邻接表节点数超过 32 位索引范围");
    view.ids_.reserve(live_count + extra.size());
    view.live_.reserve(live_count + extra.size());
    auto it = live.begin();
    size_t e = 0;
    while (it != live.end() || e < extra.size()) {
      if (e == extra.size() || (it != live.end() && *it < extra[e])) {
        view.ids_.push_back(*it);
        view.live_.push_back(1);
        ++it;
      } else if (it == live.end() || extra[e] < *it) {
        view.ids_.push_back(extra[e++]);
        view.live_.push_back(0);
      } else {
        ++e;  // a live id noted as extra in an earlier round
      }
    }
    view.map_ids();
  }

  // Label ids in byte order of every label the store's directories name,
  // plus `extra`.
  void place_labels(FlatAdjacency& view, const std::vector<std::string>& extra) {
    std::vector<std::string> texts = extra;
    for (const auto& [text, pairs] : store_.label_directory()) texts.push_back(text);
    if (const GraphBlockSidecar* blocks = store_.graph_blocks()) {
      for (const auto& [text, pairs] : blocks->label_directory()) texts.push_back(text);
    }
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    view.label_text_ = std::move(texts);
    view.label_rank_.resize(view.label_text_.size());
    view.label_ids_.reserve(view.label_text_.size());
    for (uint32_t i = 0; i < view.label_text_.size(); ++i) {
      view.label_rank_[i] = i;
      view.label_ids_.emplace(view.label_text_[i], i);
    }
  }

  // The stored out-edge list of every index (null: none); sources outside
  // the index space go to `extra`.
  std::vector<const EdgeList*> find_lists(const FlatAdjacency& view, std::vector<NodeId>& extra) {
    std::vector<const EdgeList*> lists(view.size(), nullptr);
    for (const auto& [id, list] : store_.out_edge_map()) {
      const Index i = view.find(id);
      if (i == FlatAdjacency::kNone) {
        extra.push_back(id);
      } else {
        lists[i] = &list;
      }
    }
    if (store_.graph_blocks() != nullptr) {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, view.size(), kBuildGrain),
                        [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i != r.end(); ++i) {
                            if (lists[i] == nullptr) lists[i] = store_.out_edges(view.ids_[i]);
                          }
                        });
    }
    return lists;
  }

  // The label word of `record`; kNone when its text has no id.
  static uint32_t label_word(const FlatAdjacency& view, const EdgeRecord& record, std::string_view& last_text,
                             uint32_t& last_id) {
    uint32_t id;
    if (last_id != FlatAdjacency::kNone && record.label == last_text) {
      id = last_id;
    } else {
      auto it = view.label_ids_.find(record.label);
      if (it == view.label_ids_.end()) return FlatAdjacency::kNone;
      id = it->second;
      last_text = record.label;
      last_id = id;
    }
    return record.metadata.is_null() ? id : id | FlatAdjacency::kMetadataBit;
  }

  void fill_out(FlatAdjacency& view, const std::vector<const EdgeList*>& lists, std::vector<NodeId>& extra_ids,
                std::vector<std::string>& extra_labels) {
    const Index n = view.size();
    FlatAdjacency::Side& out = view.out_;
    out.range.resize(n);
    uint64_t total = 0;
    for (Index i = 0; i < n; ++i) {
      const uint64_t size = lists[i] ? lists[i]->size() : 0;
      if (size > kMaxListRecords) too_large("平面邻接表单个出边列表超过 32 位位置范围");
      out.range[i] = {total, total + size};
      total += size;
    }
    out.node.resize(total);
    out.label.resize(total);
    out.weight.resize(total);
    view.out_position_.resize(total);
    out.live_entries = total;

    struct Misses {
      std::vector<NodeId> ids;
      std::vector<std::string> labels;
      std::vector<Pending> scratch;
    };
    tbb::enumerable_thread_specific<Misses> misses;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kBuildGrain), [&](const tbb::blocked_range<size_t>& r) {
      Misses& local = misses.local();
      std::string_view last_text;
      uint32_t last_id = FlatAdjacency::kNone;
      for (size_t i = r.begin(); i != r.end(); ++i) {
        const EdgeList* list = lists[i];
        if (list == nullptr || list->empty()) continue;
        std::vector<Pending>& pending = local.scratch;
        pending.clear();
        for (size_t k = 0; k < list->size(); ++k) {
          const EdgeRecord& record = (*list)[k];
          const Index t = view.find(record.target);
          const uint32_t word = label_word(view, record, last_text, last_id);
          if (t == FlatAdjacency::kNone) local.ids.push_back(record.target);
          if (word == FlatAdjacency::kNone) local.labels.push_back(record.label);
          const uint32_t rank = word == FlatAdjacency::kNone ? 0 : view.label_rank_[word & FlatAdjacency::kLabelMask];
          pending.push_back({(uint64_t{t} << 32) | rank, static_cast<uint32_t>(k), word, record.weight});
        }
        sort_pending(pending);
        const uint64_t at = out.range[i].begin;
        for (size_t k = 0; k < pending.size(); ++k) {
          out.node[at + k] = static_cast<Index>(pending[k].key >> 32);
          out.label[at + k] = pending[k].label;
          out.weight[at + k] = pending[k].weight;
          view.out_position_[at + k] = pending[k].position;
        }
      }
    });
    for (Misses& local : misses) {
      extra_ids.insert(extra_ids.end(), local.ids.begin(), local.ids.end());
      extra_labels.insert(extra_labels.end(), local.labels.begin(), local.labels.end());
    }
    std::sort(extra_labels.begin(), extra_labels.end());
    extra_labels.erase(std::unique(extra_labels.begin(), extra_labels.end()), extra_labels.end());
  }

  // Sorted indices of the ids the incoming index lists for `t`; false when
  // one of them has no index (it is added to `extra` when given).
  bool incoming_indices(const FlatAdjacency& view, Index t, std::vector<Index>& out,
                        std::vector<NodeId>* extra) const {
    out.clear();
    bool known = true;
    for (NodeId source : store_.incoming_sources(view.ids_[t])) {
      const Index s = view.find(source);
      if (s == FlatAdjacency::kNone) {
        known = false;
        if (extra) extra->push_back(source);
        continue;
      }
      out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return known;
  }

  // The in side by transposing the out side, then checked target by target
  // against the incoming index; a target where the two disagree is derived
  // again from the index (derive_in).
  void fill_in(FlatAdjacency& view, std::vector<NodeId>& extra_ids) {
    const Index n = view.size();
    const FlatAdjacency::Side& out = view.out_;
    FlatAdjacency::Side& in = view.in_;
    in.range.assign(n, Range{});
    std::vector<uint64_t> fill(n + 1, 0);
    for (Index i = 0; i < n; ++i) {
      const Range r = out.range[i];
      for (uint64_t k = r.begin; k < r.end; ++k) ++fill[out.node[k] + 1];
    }
    for (Index i = 0; i < n; ++i) fill[i + 1] += fill[i];
    for (Index i = 0; i < n; ++i) in.range[i] = {fill[i], fill[i + 1]};
    const uint64_t total = fill[n];
    in.node.resize(total);
    in.label.resize(total);
    in.weight.resize(total);
    in.live_entries = total;
    for (Index s = 0; s < n; ++s) {
      const Range r = out.range[s];
      for (uint64_t k = r.begin; k < r.end; ++k) {
        const uint64_t at = fill[out.node[k]]++;
        in.node[at] = s;
        in.label[at] = out.label[k];
        in.weight[at] = out.weight[k];
      }
    }

    struct Local {
      std::vector<Index> mismatched;
      std::vector<Index> sources;
      std::vector<NodeId> extra;
    };
    tbb::enumerable_thread_specific<Local> locals;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kBuildGrain), [&](const tbb::blocked_range<size_t>& r) {
      Local& local = locals.local();
      for (size_t t = r.begin(); t != r.end(); ++t) {
        const Index ti = static_cast<Index>(t);
        const bool known = incoming_indices(view, ti, local.sources, &local.extra);
        const std::span<const Index> nodes = view.in_.slice(in.node, ti);
        size_t distinct = 0;
        bool same = known;
        for (size_t k = 0; same && k < nodes.size(); ++k) {
          if (k > 0 && nodes[k] == nodes[k - 1]) continue;
          same = distinct < local.sources.size() && local.sources[distinct] == nodes[k];
          ++distinct;
        }
        if (!same || distinct != local.sources.size()) local.mismatched.push_back(ti);
      }
    });
    std::vector<Index> mismatched;
    const size_t extra_before = extra_ids.size();
    for (Local& local : locals) {
      mismatched.insert(mismatched.end(), local.mismatched.begin(), local.mismatched.end());
      extra_ids.insert(extra_ids.end(), local.extra.begin(), local.extra.end());
    }
    if (extra_ids.size() != extra_before) return;
    std::sort(mismatched.begin(), mismatched.end());
    for (Index t : mismatched) derive_in(view, t);
  }

  // Adds one id above every known id.
  bool append_id(FlatAdjacency& view, NodeId id) {
    if (view.ids_.size() >= kMaxNodes) return false;
    const Index i = static_cast<Index>(view.ids_.size());
    make_room(view.ids_, 1);
    make_room(view.live_, 1);
    view.ids_.push_back(id);
    view.live_.push_back(store_.contains_node(id) ? 1 : 0);
    make_room(view.out_.range, 1);
    make_room(view.in_.range, 1);
    view.out_.range.push_back(Range{view.out_.node.size(), view.out_.node.size()});
    view.in_.range.push_back(Range{view.in_.node.size(), view.in_.node.size()});
    if (view.ids_.size() == 1) {
      view.map_ids();
      return true;
    }
    if (!view.direct_.empty()) {
      const uint64_t k = id - view.first_id_;
      if (k / kDirectSpread < view.ids_.size()) {
        if (k >= view.direct_.size()) {
          // Grow by half at least, so appends cost O(1) amortised.
          const uint64_t room = std::max<uint64_t>(k + 1, view.direct_.size() + view.direct_.size() / 2);
          view.direct_.resize(room, FlatAdjacency::kNone);
        }
        view.direct_[k] = i;
        return true;
      }
      view.map_ids();
      return true;
    }
    view.hashed_.emplace(id, i);
    return true;
  }

  // Interns a label met after the build; ranks are renumbered.
  static LabelId intern(FlatAdjacency& view, const std::string& text) {
    const LabelId id = static_cast<LabelId>(view.label_text_.size());
    view.label_text_.push_back(text);
    view.label_ids_.emplace(text, id);
    std::vector<LabelId> order(view.label_text_.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](LabelId a, LabelId b) { return view.label_text_[a] < view.label_text_[b]; });
    view.label_rank_.resize(order.size());
    for (uint32_t r = 0; r < order.size(); ++r) view.label_rank_[order[r]] = r;
    return id;
  }

  // Derives i's out list from the store again, behind the arrays.
  bool derive_out(FlatAdjacency& view, Index i, std::vector<Pending>& pending) {
    const EdgeList* list = store_.out_edges(view.ids_[i]);
    const size_t size = list ? list->size() : 0;
    if (size > kMaxListRecords) return false;
    pending.clear();
    std::string_view last_text;
    uint32_t last_id = FlatAdjacency::kNone;
    for (size_t k = 0; k < size; ++k) {
      const EdgeRecord& record = (*list)[k];
      const Index t = view.find(record.target);
      if (t == FlatAdjacency::kNone) return false;
      uint32_t word = label_word(view, record, last_text, last_id);
      if (word == FlatAdjacency::kNone) {
        const LabelId id = intern(view, record.label);
        last_id = FlatAdjacency::kNone;
        word = record.metadata.is_null() ? id : id | FlatAdjacency::kMetadataBit;
      }
      pending.push_back({(uint64_t{t} << 32) | view.label_rank_[word & FlatAdjacency::kLabelMask],
                         static_cast<uint32_t>(k), word, record.weight});
    }
    // Ranks may have moved with a new label: the keys above use the final
    // ranks only when every label was known before; renumber to be sure.
    for (Pending& p : pending) {
      p.key = (p.key & ~uint64_t{0xFFFFFFFF}) | view.label_rank_[p.label & FlatAdjacency::kLabelMask];
    }
    sort_pending(pending);
    FlatAdjacency::Side& out = view.out_;
    make_room(out.node, pending.size());
    make_room(out.label, pending.size());
    make_room(out.weight, pending.size());
    make_room(view.out_position_, pending.size());
    const uint64_t at = out.node.size();
    for (const Pending& p : pending) {
      out.node.push_back(static_cast<Index>(p.key >> 32));
      out.label.push_back(p.label);
      out.weight.push_back(p.weight);
      view.out_position_.push_back(p.position);
    }
    out.live_entries = out.live_entries - out.range[i].size() + pending.size();
    out.range[i] = {at, at + pending.size()};
    return true;
  }

  // Derives the records into t from the incoming index and the out side,
  // behind the arrays; sources listed without a record become source-only.
  bool derive_in(FlatAdjacency& view, Index t) {
    std::vector<Index> sources;
    if (!incoming_indices(view, t, sources, nullptr)) return false;
    FlatAdjacency::Side& in = view.in_;
    const size_t expected = sources.size();
    make_room(in.node, expected);
    make_room(in.label, expected);
    make_room(in.weight, expected);
    const uint64_t at = in.node.size();
    std::vector<Index> only;
    for (Index s : sources) {
      const std::span<const Index> nodes = view.out_nodes(s);
      auto it = std::lower_bound(nodes.begin(), nodes.end(), t);
      if (it == nodes.end() || *it != t) {
        only.push_back(s);
        continue;
      }
      const FlatAdjacency::Range r = view.out_.range[s];
      for (uint64_t k = r.begin + static_cast<uint64_t>(it - nodes.begin()); k < r.end && view.out_.node[k] == t; ++k) {
        in.node.push_back(s);
        in.label.push_back(view.out_.label[k]);
        in.weight.push_back(view.out_.weight[k]);
      }
    }
    in.live_entries = in.live_entries - in.range[t].size() + (in.node.size() - at);
    in.range[t] = {at, in.node.size()};
    if (only.empty()) {
      view.source_only_.erase(t);
    } else {
      view.source_only_[t] = std::move(only);
    }
    return true;
  }

  // Copies every node's range into fresh arrays once garbage outweighs the
  // entries in use.
  static void compact_if_worth(FlatAdjacency::Side& side, FlatArray<uint32_t>* positions) {
    if (side.garbage() <= std::max<uint64_t>(side.live_entries, 1 << 16)) return;
    FlatAdjacency::Side fresh;
    FlatArray<uint32_t> fresh_positions;
    fresh.range.resize(side.range.size());
    fresh.node.reserve(side.live_entries);
    fresh.label.reserve(side.live_entries);
    fresh.weight.reserve(side.live_entries);
    if (positions) fresh_positions.reserve(side.live_entries);
    for (size_t i = 0; i < side.range.size(); ++i) {
      const Range r = side.range[i];
      const uint64_t at = fresh.node.size();
      fresh.node.insert(fresh.node.end(), side.node.begin() + r.begin, side.node.begin() + r.end);
      fresh.label.insert(fresh.label.end(), side.label.begin() + r.begin, side.label.begin() + r.end);
      fresh.weight.insert(fresh.weight.end(), side.weight.begin() + r.begin, side.weight.begin() + r.end);
      if (positions) fresh_positions.insert(fresh_positions.end(), positions->begin() + r.begin, positions->begin() + r.end);
      fresh.range[i] = {at, fresh.node.size()};
    }
    fresh.live_entries = fresh.node.size();
    side = std::move(fresh);
    if (positions) *positions = std::move(fresh_positions);
  }

  const MemTableBase& store_;
};

// ---- cache -----------------------------------------------------------------------------

FlatAdjacencyCache::FlatAdjacencyCache() = default;
FlatAdjacencyCache::~FlatAdjacencyCache() = default;

const FlatAdjacency& FlatAdjacencyCache::bring_up_to_date(const MemTableBase& store) const {
  std::lock_guard lock(mutex_);
  // Another reader may have brought it up to date while this one waited.
  if (current_.load(std::memory_order_relaxed)) return *view_;
  if (view_ && changes_.size() != 0) {
    bool patched = false;
    try {
      patched = FlatAdjacencyBuilder(store).refresh(*view_, changes_);
    } catch (...) {
      // A half-patched view must not survive.
      drop();
      throw;
    }
    if (!patched) view_.reset();
    changes_ = FlatAdjacencyChanges{};
    if (view_) new_state();
  }
  if (!view_) {
    bytes_.store(0, std::memory_order_relaxed);
    tracking_ = false;
    changes_ = FlatAdjacencyChanges{};
    // Isolated: while it waits for its pieces, this thread (which holds the
    // mutex) must not take up an unrelated task that could ask for the view.
    tbb::this_task_arena::isolate([&] { view_ = FlatAdjacencyBuilder(store).build(); });
    new_state();
  }
  // Notes beyond an eighth of the view's edges (and at least 4096) are not
  // worth keeping: the view is dropped and built again when next read.
  note_limit_ = std::max<size_t>(4096, static_cast<size_t>(view_->edge_count() / 8));
  tracking_ = true;
  // The view does not change until the next noted write: its bytes are
  // counted here, once per state, and readers after this one skip the mutex.
  bytes_.store(view_->memory_bytes(), std::memory_order_relaxed);
  current_.store(true, std::memory_order_release);
  return *view_;
}

void FlatAdjacencyCache::invalidate() { drop(); }

void FlatAdjacencyCache::new_state() const {
  // Starts at 1: 0 is no state.
  static std::atomic<uint64_t> next_stamp{1};
  view_->stamp_ = next_stamp.fetch_add(1, std::memory_order_relaxed);
  keep_derived_workspace(nullptr);
}

std::shared_ptr<const DerivedGraphWorkspace> FlatAdjacencyCache::derived_workspace() const {
  std::lock_guard lock(derived_mutex_);
  return derived_;
}

void FlatAdjacencyCache::keep_derived_workspace(std::shared_ptr<const DerivedGraphWorkspace> value) const {
  std::shared_ptr<const DerivedGraphWorkspace> old;
  {
    std::lock_guard lock(derived_mutex_);
    old.swap(derived_);
    derived_ = std::move(value);
  }
  // `old` is freed here, outside the lock.
}

void FlatAdjacencyCache::drop() const {
  current_.store(false, std::memory_order_relaxed);
  view_.reset();
  keep_derived_workspace(nullptr);
  changes_ = FlatAdjacencyChanges{};
  tracking_ = false;
  bytes_.store(0, std::memory_order_relaxed);
}

bool FlatAdjacencyCache::has_view() const {
  std::lock_guard lock(mutex_);
  return view_ != nullptr;
}

}  // namespace zorvanedb
