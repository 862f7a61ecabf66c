/*
 * Checks the derived graph indexes against the out-edge lists, and runs the index repair.
 * Expectation is fed each source's edge list, counts the bad edges and builds the indexes that the
 * good ones imply. validate_graph then collects the stored indexes into the same shapes, with the
 * sidecar filling in keys that memory lacks, and compares the two. The Database methods add the
 * locking, and the repair also flushes.
 */
#include "database/reads/graph_health.hpp"

#include "common/hash_map.hpp"
#include "database/database.hpp"
#include "database/store_lock.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace zorvanedb {
namespace {

using SourceSets = HashMap<NodeId, std::set<NodeId>>;
using LabelSets = std::map<std::string, std::set<NodePair>, std::less<>>;

// Each source must be passed to add_list once, with its whole list: duplicates are tracked per
// call, while the degrees add up across calls.
class Expectation {
 public:
  explicit Expectation(const MemTableBase& store) : store_(store), no_nodes_(store.node_count() == 0) {}

  void add_list(NodeId source, const EdgeList& edges) {
    // The views point into the labels of edges, which outlive this set.
    std::set<std::pair<NodeId, std::string_view>> seen;
    for (const EdgeRecord& e : edges) {
      // Liveness is tested first, so a repeated edge to a dead node counts as dangling each time
      // and never as a duplicate. With 9 dead, the list (5,"a"), (5,"a"), (9,"a") gives one
      // duplicate, one dangling edge and a degree of 1 for node 5.
      if (no_nodes_ || !store_.contains_node(source) || !store_.contains_node(e.target)) {
        ++report_.dangling_edges;
      } else if (!seen.emplace(e.target, e.label).second) {
        ++report_.duplicate_edges;
      } else {
        incoming_[e.target].insert(source);
        // Degree counts edges, whereas incoming_ holds distinct sources: edges 1 to 2 labelled "a"
        // and "b" give incoming_[2] = {1} but degree_[2] = 2.
        ++degree_[e.target];
        labels_[e.label].insert(NodePair{source, e.target});
      }
    }
  }

  GraphValidationReport& report() { return report_; }
  const SourceSets& incoming() const { return incoming_; }
  const HashMap<NodeId, uint64_t>& degree() const { return degree_; }
  const LabelSets& labels() const { return labels_; }

 private:
  const MemTableBase& store_;
  bool no_nodes_;
  GraphValidationReport report_;
  SourceSets incoming_;
  HashMap<NodeId, uint64_t> degree_;
  LabelSets labels_;
};

// Expected counts are at least 1, since add_list creates an entry only by incrementing it. If each
// non-zero observed entry matches and the totals agree, no expected target is left over: observed
// {5:2, 7:0} equals expected {5:2}, but against {5:2, 8:1} the totals are 1 and 2, so it fails.
template <class Map>
bool same_non_zero_degrees(const Map& observed, const HashMap<NodeId, uint64_t>& expected) {
  size_t non_zero = 0;
  for (const auto& [target, count] : observed) {
    if (count == 0) continue;
    ++non_zero;
    auto it = expected.find(target);
    if (it == expected.end() || it->second != count) return false;
  }
  return non_zero == expected.size();
}

}  // namespace

GraphValidationReport validate_graph(const MemTableBase& store) {
  Expectation expect(store);
  const GraphBlockSidecar* sidecar = store.graph_blocks();

  for (const auto& [source, edges] : store.out_edge_map()) expect.add_list(source, edges);
  if (sidecar != nullptr) {
    // The sidecar has no list of its sources; every source is a live node
    // or appears in its directories.
    HashSet<NodeId> sources;
    for (NodeId id : store.node_ids()) sources.insert(id);
    for (const auto& [target, list] : sidecar->incoming_directory()) sources.insert(list.begin(), list.end());
    for (const auto& [label, pairs] : sidecar->label_directory()) {
      for (const NodePair& p : pairs) sources.insert(p.first);
    }
    for (NodeId source : sources) {
      // An in-memory list replaces the sidecar's, even when it is empty. Such a source was already
      // added above, and adding it again would inflate its degrees.
      if (store.out_edge_map().count(source) != 0) continue;
      if (const EdgeList* edges = sidecar->edges_of(source)) expect.add_list(source, *edges);
    }
  }

  SourceSets observed_incoming;
  for (const auto& [target, list] : store.incoming_index()) {
    // operator[] creates the key, so it must run only for a non-empty list; an empty set left here
    // would make the map comparison below report a mismatch.
    if (!list.empty()) observed_incoming[target].insert(list.begin(), list.end());
  }
  LabelSets observed_labels;
  for (const auto& [label, pairs] : store.label_directory()) {
    if (pairs.empty()) continue;
    std::set<NodePair>& set = observed_labels[label];
    pairs.for_each([&](const NodePair& p) { set.insert(p); });
  }
  if (sidecar != nullptr) {
    for (const auto& [target, list] : sidecar->incoming_directory()) {
      // The fallback depends on the key being absent from memory, not on its list being empty: an
      // empty in-memory entry still hides the sidecar's list for that target. Labels follow the
      // same rule below.
      if (store.incoming_index().count(target) == 0 && !list.empty()) {
        observed_incoming[target].insert(list.begin(), list.end());
      }
    }
    for (const auto& [label, pairs] : sidecar->label_directory()) {
      if (store.label_directory().find(label) == store.label_directory().end() && !pairs.empty()) {
        observed_labels[label].insert(pairs.begin(), pairs.end());
      }
    }
  }

  GraphValidationReport& report = expect.report();
  report.incoming_index_mismatch = observed_incoming != expect.incoming();
  report.degree_index_mismatch = !same_non_zero_degrees(store.in_degree_map(), expect.degree());
  report.label_index_mismatch = observed_labels != expect.labels();
  return report;
}

Json GraphValidationReport::to_json() const {
  return Json{{"dangling_edges", dangling_edges},
              {"degree_index_mismatches", uint64_t{degree_index_mismatch ? 1u : 0u}},
              {"duplicate_edges", duplicate_edges},
              {"incoming_index_mismatches", uint64_t{incoming_index_mismatch ? 1u : 0u}},
              {"label_index_mismatches", uint64_t{label_index_mismatch ? 1u : 0u}},
              {"valid", valid()}};
}

Json GraphRepairReport::to_json() const {
  return Json{{"rebuilt_indexes", true},
              {"removed_dangling_edges", removed_dangling_edges},
              {"removed_duplicate_edges", removed_duplicate_edges}};
}

template <typename T>
GraphValidationReport Database<T>::validate_graph() const {
  ReadGuard lock = read_lock_recover(store_->lock);
  // The qualified name selects the free function; unqualified, the lookup would stop at this
  // member, which takes no argument.
  return zorvanedb::validate_graph(*store_->table);
}

template <typename T>
GraphRepairReport Database<T>::repair_graph_indexes() {
  // The refusal comes before any lock or change, so a read-only handle leaves the store as it was.
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{"repair_graph_indexes"});
  GraphRepairReport report;
  {
    // This scope ends the write lock before the gate and flush() are reached, so the counts are
    // copied into report inside it.
    WriteGuard lock = lock_store_for_write(*store_);
    const EdgeRepairCounts counts = store_->table->repair_edge_indexes();
    report.removed_dangling_edges = counts.removed_dangling;
    report.removed_duplicate_edges = counts.removed_duplicates;
  }
  OperationGuard guard = gate_->begin();
  flush();
  guard.release();
  return report;
}

#define ZORVANEDB_INSTANTIATE_GRAPH_HEALTH(T)                                \
  template GraphValidationReport Database<T>::validate_graph() const;        \
  template GraphRepairReport Database<T>::repair_graph_indexes();

ZORVANEDB_INSTANTIATE_GRAPH_HEALTH(float)
ZORVANEDB_INSTANTIATE_GRAPH_HEALTH(F16)
ZORVANEDB_INSTANTIATE_GRAPH_HEALTH(uint64_t)

#undef ZORVANEDB_INSTANTIATE_GRAPH_HEALTH

}  // namespace zorvanedb
