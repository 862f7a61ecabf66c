/*
 * Chooses the node ids a FIND or MATCH begins from and, for a MATCH, which end of the path is
 * walked first. plan_match_candidates wraps plan_match_starts, which prices one or both directions
 * through label_index_candidates and compares their estimated counts. Each direction takes its own
 * candidates from the start filter, the edge labels or a scan, and may then swap them for a
 * smaller set served by the WHERE. Scans copy no ids but point at the store's live id list, so a
 * result must not outlive that list. The state kept between calls is a per-thread selection
 * counter.
 */
#include "query/plan/start_paths.hpp"

#include "index/property/equality_candidates.hpp"
#include "query/plan/where_start.hpp"

#include <algorithm>

namespace zorvanedb::zql {

namespace {

using Kind = AccessPath::Kind;

// Thread-local, so concurrent planners count without synchronizing and a reader sees its own
// thread's selections. A forced scan returns before anything is counted.
thread_local uint64_t t_start_selections = 0;

// The ids stay empty and scan_ids borrows the store's list, while the live node count serves as
// the estimate so that a scan can be compared with index results.
IndexCandidates scan_candidates(Kind kind, const MemTableBase& store) {
  IndexCandidates out;
  out.access_path.kind = kind;
  out.candidate_count = store.node_count();
  out.scan_ids = &store.live_ids();
  return out;
}

Kind path_kind(CandidateSource source) {
  switch (source) {
    case CandidateSource::Ngram: return Kind::NgramPropertyIndex;
    case CandidateSource::CompositeRange:
    case CandidateSource::CompositeEquality: return Kind::CompositePropertyIndex;
    case CandidateSource::OrderedRange: return Kind::OrderedPropertyIndex;
    case CandidateSource::BitmapTree:
    case CandidateSource::BitmapTerms: return Kind::BitmapPropertyIndex;
    case CandidateSource::HashTerm: return Kind::PropertyIndex;
    case CandidateSource::TermIntersection: return Kind::PropertyIndexIntersection;
    case CandidateSource::Scan: break;
  }
  return Kind::ColdPayloadScan;
}

// The start ids of edge 0's labels by its direction, ascending, once each.
std::vector<NodeId> label_start_ids(const EdgePattern& edge, const MemTableBase& store) {
  std::vector<NodeId> ids;
  auto take = [&](const NodePair& pair) {
    switch (edge.direction) {
      case TraversalDirection::Outgoing: ids.push_back(pair.first); break;
      case TraversalDirection::Incoming: ids.push_back(pair.second); break;
      default:
        ids.push_back(pair.first);
        ids.push_back(pair.second);
        break;
    }
  };
  // The label directory wins for each label separately; the sidecar is asked only when the
  // directory has no list for that label. A label found in neither adds no ids.
  for (const std::string& label : edge.labels) {
    if (const LabelPairList* pairs = store.label_pairs(label)) {
      pairs->for_each(take);
    } else if (const GraphBlockSidecar* blocks = store.graph_blocks()) {
      if (const std::vector<NodePair>* pairs = blocks->label_pairs(label)) {
        for (const NodePair& pair : *pairs) take(pair);
      }
    }
  }
  // A node repeats once per matching edge: outgoing pairs (1,2) and (1,3) collect 1, 1 and leave
  // 1. Without this the size, which the caller uses as the estimate, would count edges instead of
  // nodes.
  sort_distinct_ids(ids);
  return ids;
}

// The kind is tested as well as the empty list, because an index path with no ids means that
// nothing matches and must not turn into a scan.
void view_live_ids_when_scan(IndexCandidates& c, const MemTableBase& store) {
  if (c.access_path.kind == Kind::FullNodeScan && c.ids.empty()) c.scan_ids = &store.live_ids();
}

}  // namespace

IndexCandidates candidate_ids_from_indexes(const PayloadFilter& filter, const MemTableBase& store) {
  FilterIndexChoice choice = choose_filter_candidates(store.property_indexes(), store.live_ids(), filter);
  if (choice.source == CandidateSource::Scan) return scan_candidates(Kind::ColdPayloadScan, store);
  IndexCandidates out;
  out.access_path.kind = path_kind(choice.source);
  out.access_path.fields = std::move(choice.fields);
  // The size has to be read before the next line moves the ids away.
  out.candidate_count = choice.ids.size();
  out.ids = std::move(choice.ids);
  return out;
}

// Only the Scan override has an effect here; Forward and Reversed plan like None, since a FIND has
// no direction.
IndexCandidates plan_find_candidates(const PayloadFilter& filter, const MemTableBase& store,
                                     StartPathOverride force) {
  if (force == StartPathOverride::Scan) return scan_candidates(Kind::ColdPayloadScan, store);
  return candidate_ids_from_indexes(filter, store);
}

uint64_t start_selections_on_this_thread() { return t_start_selections; }

namespace {

// The start's own candidates: its filter, edge 0's labels, or a scan.
IndexCandidates own_start_candidates(const PathPattern& pattern, const MemTableBase& store) {
  ++t_start_selections;
  const NodePattern& start = pattern.nodes.front();
  if (start.filter) {
    if (std::optional<uint64_t> id = filter_id_equality(*start.filter)) {
      IndexCandidates out;
      out.access_path.kind = Kind::PrimaryKey;
      out.access_path.id = *id;
      // An id that is not live leaves the list empty under the PrimaryKey kind, so the start
      // matches nothing and does not fall back to a scan.
      if (store.node_count() != 0 && store.contains_node(*id)) {
        out.ids = {*id};
        out.candidate_count = 1;
      }
      return out;
    }
    return candidate_ids_from_indexes(*start.filter, store);
  }
  if (!pattern.edges.empty() && !pattern.edges[0].labels.empty()) {
    const EdgePattern& edge = pattern.edges[0];
    const bool binds_start_alone = edge.hop_range && edge.hop_range->min == 0;
    if (!binds_start_alone) {
      IndexCandidates out;
      out.access_path.kind = Kind::EdgeLabelIndex;
      out.access_path.fields = edge.labels;
      out.ids = label_start_ids(edge, store);
      out.candidate_count = out.ids.size();
      return out;
    }
  }
  // scan_ids is left unset here; plan_match_starts fills it through view_live_ids_when_scan once a
  // direction has won.
  IndexCandidates out;
  out.access_path.kind = Kind::FullNodeScan;
  out.candidate_count = store.node_count();
  return out;
}

}  // namespace

IndexCandidates label_index_candidates(const PathPattern& pattern, const MemTableBase& store, const Predicate* where) {
  IndexCandidates own = own_start_candidates(pattern, store);
  const NodePattern& start = pattern.nodes.front();
  // A WHERE equality can reach the start only through its variable, and a primary key start
  // already holds at most one id.
  if (where == nullptr || !start.variable || own.access_path.kind == Kind::PrimaryKey) return own;
  std::optional<IndexCandidates> served = where_equality_candidates(*where, &*start.variable, store);
  // Strictly fewer, so a tie keeps the start's own path: 12 served ids replace a scan of 1000
  // nodes but not another list of 12.
  if (served && served->candidate_count < own.candidate_count) return std::move(*served);
  return own;
}


// Reversing both lists keeps each edge between the same two nodes, and flipping its direction
// keeps its meaning: a->b<-c becomes c->b<-a. Other directions read the same both ways and stay as
// they are.
PathPattern reverse_path_pattern(const PathPattern& pattern) {
  PathPattern out;
  out.nodes.assign(pattern.nodes.rbegin(), pattern.nodes.rend());
  out.edges.assign(pattern.edges.rbegin(), pattern.edges.rend());
  for (EdgePattern& edge : out.edges) {
    if (edge.direction == TraversalDirection::Outgoing) {
      edge.direction = TraversalDirection::Incoming;
    } else if (edge.direction == TraversalDirection::Incoming) {
      edge.direction = TraversalDirection::Outgoing;
    }
  }
  return out;
}

// Breaks ties between equally large starts the same way on every run. The rank is the enumerator's
// numeric value, so reordering AccessPath::Kind changes which direction wins a tie.
std::pair<uint8_t, std::string> access_path_order_key(const AccessPath& path) {
  const auto rank = static_cast<uint8_t>(path.kind);
  auto joined = [&] {
    std::string text;
    for (size_t i = 0; i < path.fields.size(); ++i) {
      // The separator keeps different lists apart: without it "ab","c" and "a","bc" would both
      // join to "abc".
      if (i != 0) text.push_back('\0');
      text += path.fields[i];
    }
    return text;
  };
  switch (path.kind) {
    // Ids compare as text, so 10 sorts before 9; the order is stable but not numeric.
    case Kind::PrimaryKey: return {rank, std::to_string(path.id)};
    case Kind::PropertyIndex:
    case Kind::NgramPropertyIndex: return {rank, path.fields.empty() ? std::string() : path.fields[0]};
    case Kind::OrderedPropertyIndex:
      return {rank, (path.fields.empty() ? std::string() : path.fields[0]) + ":" +
                        (path.descending ? "true" : "false")};
    case Kind::CompositePropertyIndex:
    case Kind::BitmapPropertyIndex:
    case Kind::PropertyIndexIntersection:
    case Kind::EdgeLabelIndex: return {rank, joined()};
    case Kind::ColdPayloadScan:
    case Kind::FullNodeScan: break;
  }
  return {rank, std::string()};
}

MatchStarts plan_match_starts(const PathPattern& pattern, const MemTableBase& store, bool optional,
                              StartPathOverride force, const Predicate* where) {
  MatchStarts starts;
  if (force == StartPathOverride::Scan) {
    starts.candidates = scan_candidates(Kind::FullNodeScan, store);
    return starts;
  }
  // Forward and Reversed are ignored from here on for an optional match, which leaves reversed
  // false.
  if (optional) {
    ++t_start_selections;
    const NodePattern& start = pattern.nodes.front();
    starts.candidates = start.filter ? candidate_ids_from_indexes(*start.filter, store)
                                     : scan_candidates(Kind::FullNodeScan, store);
    return starts;
  }
  const bool may_reverse =
      !pattern.edges.empty() && pattern.nodes.back().filter.has_value() &&
      std::none_of(pattern.edges.begin(), pattern.edges.end(), [](const EdgePattern& e) { return e.hop_range; });
  bool reverse = false;
  IndexCandidates chosen;
  if (force == StartPathOverride::Reversed) {
    reverse = true;
    // A forced reversal skips the may_reverse test. The WHERE is not passed, so the far end is
    // priced by its own filter or labels alone.
    chosen = label_index_candidates(reverse_path_pattern(pattern), store);
  } else if (force == StartPathOverride::Forward || !may_reverse) {
    chosen = label_index_candidates(pattern, store, where);
  } else {
    IndexCandidates forward = label_index_candidates(pattern, store, where);
    IndexCandidates backward = label_index_candidates(reverse_path_pattern(pattern), store);
    // With 3 backward against 10 forward the path is reversed. At 5 each, a backward property
    // index on "age" beats a forward one on "name", and fully equal keys keep the written
    // direction.
    reverse = backward.candidate_count < forward.candidate_count ||
              (backward.candidate_count == forward.candidate_count &&
               access_path_order_key(backward.access_path) < access_path_order_key(forward.access_path));
    chosen = reverse ? std::move(backward) : std::move(forward);
  }
  view_live_ids_when_scan(chosen, store);
  starts.candidates = std::move(chosen);
  starts.reversed = reverse;
  return starts;
}

MatchPlan plan_match_candidates(const PathPattern& pattern, const MemTableBase& store, bool optional,
                                StartPathOverride force, const Predicate* where) {
  MatchStarts starts = plan_match_starts(pattern, store, optional, force, where);
  MatchPlan plan;
  plan.pattern = starts.reversed ? reverse_path_pattern(pattern) : pattern;
  plan.candidates = std::move(starts.candidates);
  plan.reversed = starts.reversed;
  return plan;
}

}  // namespace zorvanedb::zql
