// Where a FIND or MATCH statement starts: the index chooser's candidates as
// an IndexCandidates with its AccessPath, and MATCH start planning (id
// shortcut, edge-label pushdown, scans, and running the path backwards from
// a selective end node).
//
// candidate_ids_from_indexes(filter, store): choose_filter_candidates
// (index/property/equality_candidates.hpp) named as an access path:
// ngram_property_index, composite_property_index (both composite steps),
// ordered_property_index (descending false), bitmap_property_index (tree
// and terms), property_index (one term), property_index_intersection, or
// cold_payload_scan, whose estimate is the live node count and whose ids
// are left to the live-id view (IndexCandidates::scan_ids).
//
// label_index_candidates(pattern, store, where): the start candidates in
// the written direction. A start filter with an "id" equality: primary_key
// (the id when live, else none); another start filter: the index chooser.
// No start filter and edge 0 naming labels: the ascending distinct sources
// (outgoing), targets (incoming) or both of every pair of those labels, from
// the store's label directory, else from a loaded graph-block sidecar;
// except when edge 0 has a hop range with minimum 0 (the start then binds
// the next node whatever its edges): full_node_scan. Otherwise
// full_node_scan. Then, unless that is primary_key: with the statement's
// WHERE given, its equalities on the start variable served by a hash index
// (where_start.hpp) replace those candidates when they are fewer (a scan
// counts as the live node count).
//
// plan_match_candidates(pattern, store, optional, force, where): OPTIONAL
// MATCH never reads the WHERE: it keeps the
// pattern and starts from node 0 alone (every live node without a filter,
// else the index chooser). MATCH also plans the reversed pattern when it
// has edges, none with a hop range, and its last node has a filter; the
// reversal wins on fewer estimated rows, or equal rows and a smaller
// access_path_order_key. So a MATCH costs at most two start selections.
// full_node_scan views the live ids. The candidates hold every node the
// pattern's start can bind; the matcher tests each. plan_match_starts: the
// same choice, with the pattern left to the caller (MatchStarts).
//
// All read the store under the caller's shared lock and never fail.
#pragma once

#include "query/parse/expression.hpp"
#include "query/parse/pattern.hpp"
#include "query/run/filter_stages.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace zorvanedb::zql {

IndexCandidates candidate_ids_from_indexes(const PayloadFilter& filter, const MemTableBase& store);

// The plan of a MATCH start: the pattern to run (the statement's, or its
// reversal), the start candidates and whether the pattern was reversed.
struct MatchPlan {
  PathPattern pattern;
  IndexCandidates candidates;
  bool reversed = false;
};

// A MatchPlan without its pattern: the walked pattern is the written one,
// or reverse_path_pattern of it when `reversed`. Spares a caller that holds
// the written pattern a copy of it.
struct MatchStarts {
  IndexCandidates candidates;
  bool reversed = false;
};

// A test and benchmark seam: forces the start of a MATCH (written or
// reversed direction; a reversal of a pattern without edges is the pattern
// itself) or a scan start for FIND and MATCH.
enum class StartPathOverride : uint8_t { None = 0, Forward = 1, Reversed = 2, Scan = 3 };

IndexCandidates label_index_candidates(const PathPattern& pattern, const MemTableBase& store,
                                       const Predicate* where = nullptr);
MatchPlan plan_match_candidates(const PathPattern& pattern, const MemTableBase& store, bool optional,
                                StartPathOverride force = StartPathOverride::None, const Predicate* where = nullptr);
MatchStarts plan_match_starts(const PathPattern& pattern, const MemTableBase& store, bool optional,
                              StartPathOverride force = StartPathOverride::None, const Predicate* where = nullptr);
// The FIND start: the index chooser, or a forced scan.
IndexCandidates plan_find_candidates(const PayloadFilter& filter, const MemTableBase& store,
                                     StartPathOverride force = StartPathOverride::None);

PathPattern reverse_path_pattern(const PathPattern& pattern);

// How many start selections (label_index_candidates, or the OPTIONAL
// start) this thread has made: lets tests check that a MATCH of any length
// costs at most two.
uint64_t start_selections_on_this_thread();

// (rank = the variant's position, text): the id in decimal; the field; the
// field, ":" and "true"/"false"; fields or labels joined by NUL; empty for
// the scans.
std::pair<uint8_t, std::string> access_path_order_key(const AccessPath& path);

}  // namespace zorvanedb::zql
