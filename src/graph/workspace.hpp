// GraphWorkspace: the adjacency snapshot of the subgraph induced by a node
// set, on which the workspace kernels (analytics.hpp) run.
//
// Layout: flat arrays. Node i is the i-th id of the set in ascending order,
// so index order is id order. Three compressed lists per node, each sorted
// ascending and duplicate-free, holding node indices:
//   out        targets v of admitted edges i -> v (i itself for a self loop);
//   in         sources u of admitted edges u -> i (self loops included);
//   undirected neighbours in either direction, never i itself.
// out_weight[k] is the weight of out entry k: the smallest stored weight
// (f32 widened to f64) among the admitted parallel records i -> v.
// Real size stays within what the budget charges: 80 B per node and 48 B
// per admitted edge record (the list arrays keep at most 24 B of room per
// admitted record, parallel ones and the undirected room included).
//
// An edge record is admitted when its source and target are both in the set
// and, when a label is given, its label equals it byte for byte. Ids of the
// set that name no stored node are nodes with empty lists. The builder slices
// the store's flat adjacency and re-indexes it to the set.
//
// The in and undirected lists are derived from the out lists when one of
// them is first read (kernels that read only out lists never pay for them),
// once, whichever thread asks first; the others wait for it. They are what
// the build would have made, within the same charged size.
//
// Ownership: a plain value owned by its builder's caller; never changed
// after building but for that derivation. Threading: any number of threads
// may read it. Errors: the first read of an in or undirected list may
// throw std::bad_alloc (the derivation is then tried again by the next).
#pragma once

#include "common/unfilled_allocator.hpp"
#include "storage/memtable/memtable.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvanedb {

class GraphWorkspace {
 public:
  using Index = uint32_t;

  size_t size() const { return ids_.size(); }
  NodeId id(Index i) const { return ids_[i]; }
  const std::vector<NodeId>& ids() const { return ids_; }
  // The index of `id`, or nothing when it is not a node of the set.
  std::optional<Index> index_of(NodeId id) const;

  std::span<const Index> out(Index i) const { return slice(out_, out_start_, i); }
  std::span<const double> out_weights(Index i) const { return slice(out_weight_, out_start_, i); }
  std::span<const Index> in(Index i) const { return slice(derived().in, in_start_, i); }
  std::span<const Index> undirected(Index i) const {
    const Derived& d = derived();
    return slice(d.und, d.und_start, i);
  }
  // All undirected lists at once: those of i are list[start[i]] up to
  // list[start[i + 1]]. For kernels that know which lists they will walk
  // next and fetch them ahead.
  struct Lists {
    std::span<const uint64_t> start;  // size n + 1
    std::span<const Index> list;
  };
  Lists undirected_lists() const {
    const Derived& d = derived();
    return {d.und_start, {d.und.data(), d.und.size()}};
  }
  // Number of (source, target) pairs, i.e. entries of all out lists.
  uint64_t out_entry_count() const { return out_.size(); }
  // Stored out-edge records read by the counting pass (saturating).
  uint64_t examined_edges() const { return examined_edges_; }
  // Admitted edge records, parallel ones each counted (what the budget
  // charges 48 bytes for).
  uint64_t admitted_records() const { return admitted_records_; }

  // Whether every out weight is finite and not below zero (-0.0 passes).
  bool weights_finite_nonnegative() const { return weights_ok_; }

  // Weight of the out entry i -> v, or nothing when there is none.
  std::optional<double> weight(Index i, Index v) const;

 private:
  friend GraphWorkspace build_graph_workspace(const MemTableBase&, std::span<const NodeId>,
                                              std::optional<std::string_view>, uint64_t, uint64_t);
  // Lists whose resize leaves the new elements unset: the builder writes
  // every entry before anything reads it, so a zero fill would only cost a
  // pass.
  template <class T>
  using ListArray = std::vector<T, UnfilledAllocator<T>>;

  template <class C>
  static std::span<const typename C::value_type> slice(const C& v, const std::vector<uint64_t>& start, Index i) {
    return {v.data() + start[i], v.data() + start[i + 1]};
  }

  // The lists derived on first use.
  struct Derived {
    ListArray<Index> in, und;
    std::vector<uint64_t> und_start;  // size n + 1
  };
  struct Lazy {
    std::atomic<const Derived*> ready{nullptr};  // set once derived
    std::once_flag once;
    Derived value;
  };
  const Derived& derived() const {
    if (const Derived* d = lazy_->ready.load(std::memory_order_acquire)) [[likely]] return *d;
    return derive();
  }
  const Derived& derive() const;

  std::vector<NodeId> ids_;
  std::vector<uint64_t> out_start_, in_start_;  // size n + 1 each
  ListArray<Index> out_;
  ListArray<double> out_weight_;
  std::unique_ptr<Lazy> lazy_ = std::make_unique<Lazy>();
  uint64_t examined_edges_ = 0;
  uint64_t admitted_records_ = 0;
  bool weights_ok_ = true;
};

// Builds the workspace of `nodes` (ascending, each id once; the caller holds
// the store read lock for the whole call). In this order: n x 80 overflow
// and budget (before any edge is read); the counting pass, which fails at
// the first record beyond `max_edges`; admitted x 48 overflow and the
// n x 80 + admitted x 48 budget (a total equal to the budget passes); then
// the arrays are filled. Throws DatabaseError (QueryExecution) with the
// messages of algorithm_errors.hpp; nothing partial is returned.
GraphWorkspace build_graph_workspace(const MemTableBase& store, std::span<const NodeId> nodes,
                                     std::optional<std::string_view> label, uint64_t max_edges,
                                     uint64_t temp_bytes);

// The checks build_graph_workspace makes, in its order, for a set of `nodes`
// ids whose records number `examined` (stored) and `admitted`: what a
// workspace already built must pass again under other budgets. Throws as
// the build does.
void check_graph_workspace_budgets(uint64_t nodes, uint64_t examined, uint64_t admitted, uint64_t max_edges,
                                   uint64_t temp_bytes);

// Bytes the budget charges per node and per admitted edge record.
inline constexpr uint64_t kWorkspaceNodeBytes = 80;
inline constexpr uint64_t kWorkspaceEdgeBytes = 48;

}  // namespace zorvanedb
