// MemTable: node deletion.
#include "storage/memtable/memtable.hpp"

#include "common/error.hpp"

#include <algorithm>

namespace zorvanedb {

void MemTableBase::remove_node_records(NodeId id) {
  flat_adjacency_.note_node(id);
  flat_adjacency_.note_out(id);
  flat_adjacency_.note_in(id);
  if (PayloadRef payload = payloads_.get(id)) secondary_index_remove(id, *payload);
  payloads_.remove(id);
  node_ids_.remove(id);
  if (text_index_.remove_node(id)) text_index_changed_ = true;

  // Every removed edge as (label, source, target); sorted and deduplicated
  // below so each reaches the statistics once, independent of hashing.
  std::vector<std::pair<std::string, NodePair>> removed;

  // Out-edges. A self-loop takes id out of its own incoming list here, so the
  // in-edge pass below does not see it again.
  if (auto it = out_edges_.find(id); it != out_edges_.end()) {
    EdgeList list = std::move(it->second);
    out_edges_.erase(it);
    in_memory_edges_ -= list.size();
    for (EdgeRecord& e : list) {
      flat_adjacency_.note_in(e.target);
      if (auto d = in_degree_.find(e.target); d != in_degree_.end() && d->second > 0) --d->second;
      if (auto in = incoming_.find(e.target); in != incoming_.end()) {
        SourceList& sources = in->second;
        sources.erase(std::remove(sources.begin(), sources.end(), id), sources.end());
      }
      removed.emplace_back(std::move(e.label), NodePair{id, e.target});
    }
  }

  // In-edges: out of each listed source's list, keeping its other edges in
  // order. The sources' own in-degrees and incoming lists stay as they are.
  if (auto it = incoming_.find(id); it != incoming_.end()) {
    const SourceList sources = std::move(it->second);
    incoming_.erase(it);
    for (NodeId source : sources) {
      flat_adjacency_.note_out(source);
      auto out = out_edges_.find(source);
      if (out == out_edges_.end()) continue;
      EdgeList& list = out->second;
      const size_t before = list.size();
      std::erase_if(list, [&](EdgeRecord& e) {
        if (e.target != id) return false;
        removed.emplace_back(std::move(e.label), NodePair{source, id});
        return true;
      });
      in_memory_edges_ -= before - list.size();
    }
  }

  in_degree_.erase(id);

  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  for (size_t i = 0; i < removed.size();) {
    // One label's run of pairs.
    size_t end = i;
    while (end < removed.size() && removed[end].first == removed[i].first) ++end;
    auto it = labels_.find(removed[i].first);
    if (it != labels_.end() && !it->second.empty()) {
      for (size_t k = i; k < end; ++k) {
        if (it->second.remove(removed[k].second)) --label_pairs_;
      }
    }
    i = end;
  }

  {
    std::unique_lock lock(graph_stats_mutex_);
    for (const auto& [label, pair] : removed) graph_stats_.remove_edge(pair.first, pair.second, label);
    graph_stats_.remove_node(id);
  }
  invalidate_search_caches();
  raise_graph_stats_version();
  sign_signatures_stale_ = true;
}

template <typename T>
void MemTable<T>::delete_node(NodeId id) {
  if (!contains_node(id)) throw DatabaseError(err::NodeNotFound{id});
  if (std::optional<uint64_t> slot = release_slot(id)) vec_pool_.zero_slot(*slot);
  remove_node_records(id);
  if (!quiver_upkeep_deferred_) vector_index_after_delete(id);
  bump_mutation();
  bump_vector_mutation();
}

template void MemTable<float>::delete_node(NodeId);
template void MemTable<F16>::delete_node(NodeId);
template void MemTable<uint64_t>::delete_node(NodeId);

}  // namespace zorvanedb
