#include "query/exec/match_entry.hpp"

#include "common/error.hpp"
#include "common/isolated_parallel.hpp"
#include "common/json_prefetch.hpp"
#include "common/roaring_chunks.hpp"
#include "common/roaring_count.hpp"
#include "filter/payload_filter.hpp"
#include "query/eval/eval_expr.hpp"
#include "query/eval/node_view.hpp"
#include "query/eval/render.hpp"
#include "query/exec/member_views.hpp"
#include "query/exec/pattern_matching.hpp"
#include "query/exec/text_needles.hpp"
#include "query/parse/scope_check.hpp"
#include "query/plan/start_paths.hpp"
#include "query/run/pipeline_pools.hpp"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

namespace zorvanedb::zql {

namespace {

constexpr uint64_t kCancelEvery = 256;
// The fewest starts whose member scan is split over the query pool's
// threads (below it the hand-over costs more than it saves), and the
// smallest piece of a split scan.
constexpr uint64_t kSplitScanStarts = 16384;
constexpr size_t kSplitScanGrain = 4096;
// The most starts one sweep of a split scan takes (a multiple of
// kCancelEvery, so that the token is consulted where the runs would).
constexpr size_t kSweepStarts = size_t{1} << 16;
static_assert(kSweepStarts % kCancelEvery == 0);
// The most listed starts of a lone node whose cache slots are fetched
// before the walk is set up.
constexpr size_t kPrefetchedStarts = 8;

// A list of variable names: a std::vector, or an inline list for a caller
// that should not allocate one.
template <class Names>
void add_name(Names& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

template <class Names>
void add_expression_variables(Names& names, const Expression& expr) {
  std::vector<std::string> written;
  expression_variables(expr, written);
  for (const std::string& name : written) add_name(names, name);
}

template <class Names>
void add_return_expr_variables(Names& names, const ReturnExpr& expr) {
  const ReturnExpr* e = &expr;
  while (const auto* agg = std::get_if<ReturnExpr::Aggregate>(&e->node)) e = &*agg->arg;
  if (const auto* v = std::get_if<ReturnExpr::Variable>(&e->node)) {
    add_name(names, v->name);
  } else if (const auto* p = std::get_if<ReturnExpr::Property>(&e->node)) {
    add_name(names, p->var);
  } else if (const auto* s = std::get_if<ReturnExpr::Scalar>(&e->node)) {
    add_expression_variables(names, s->expr);
  }
}

void check_cancel(const CancelToken* cancel, uint64_t counter) {
  if (cancel != nullptr && counter % kCancelEvery == 0 && cancel->is_cancelled()) {
    throw DatabaseError(err::QueryCancelled{});
  }
}

// The row of an unmatched OPTIONAL MATCH start: the first element's
// variable when it is needed and the node can be materialised.
template <typename T>
QueryRow optional_start_row(const NodePattern& first, NodeId start, std::span<const std::string> needed,
                            const MemTable<T>& store) {
  QueryRow row;
  if (!first.variable || std::find(needed.begin(), needed.end(), *first.variable) == needed.end()) return row;
  PayloadRef payload = store.payloads().get(start);
  if (!payload) return row;
  if (std::optional<NodeView> view = materialize_node_view(start, std::move(payload), store)) {
    row.insert(*first.variable, ResultValue::node(std::move(*view)));
  }
  return row;
}

// Whether the statement's column pruning zeroes the edge count of the
// pattern's end node (prune_row_columns: a variable RETURN items read only
// through properties) before any reader sees it.
bool end_edges_pruned(const QueryStatement& statement, const PathPattern& pattern) {
  const auto* items = std::get_if<ReturnClause::Items>(&statement.return_clause.node);
  const std::optional<std::string>& end = pattern.nodes.back().variable;
  if (items == nullptr || !end) return false;
  const std::vector<std::string> pruned = return_items_variables(items->items);
  return std::find(pruned.begin(), pruned.end(), *end) != pruned.end();
}

// The first look at the stored text of a node for a WHERE that is one
// comparison of a member of `var` (other than "id") with a literal (see
// text_needles.hpp): an equality with a string V needs the needle of the
// filter {field: V} (the member's bytes between two quotes, in a text
// without a backslash); an equality with an integer looks at the member's
// value for a number that cannot equal it (no digit of V is required of a
// number equal to it). Any other comparison gets no first look.
class WhereFirstLook {
 public:
  WhereFirstLook(const Predicate* where, const std::string* var) : needles_(PayloadFilter::all_of({})) {
    const auto* c = where != nullptr && var != nullptr ? std::get_if<Predicate::Compare>(&where->node) : nullptr;
    if (c == nullptr || c->op != CompareOp::Eq) return;
    const auto* property = std::get_if<Expression::Property>(&c->left.node);
    const auto* literal = std::get_if<Expression::Literal>(&c->right.node);
    if (property == nullptr) {
      property = std::get_if<Expression::Property>(&c->right.node);
      literal = std::get_if<Expression::Literal>(&c->left.node);
    }
    if (property == nullptr || literal == nullptr || property->var != *var || property->field == "id") return;
    if (const auto* text = std::get_if<std::string>(&literal->value.value)) {
      std::vector<PayloadFilter> leaf;
      leaf.push_back(PayloadFilter::eq(property->field, Json(*text)));
      needles_ = TextNeedles(PayloadFilter::all_of(std::move(leaf)));
    } else if (const auto* integer = std::get_if<int64_t>(&literal->value.value)) {
      integer_.emplace(property->field, *integer);
    }
  }

  bool active() const { return !needles_.empty() || integer_.has_value(); }

  // False only when the comparison fails on `text`.
  bool may_pass(std::string_view text) const {
    return needles_.may_pass(text) && (!integer_ || integer_->may_pass(text));
  }

 private:
  TextNeedles needles_;
  std::optional<IntegerMemberTest> integer_;
};

// The fast tags (MemTableBase::fast_tags) of the nodes of a scan, asked in
// ascending id order. Slots are mostly handed out in id order, so the slot
// after the last one found is tried first and the id table is asked only
// when that slot holds another node; once the id table has been asked for
// more than a sixteenth of the nodes, every later node gets every bit, as
// does a node without a slot.
class ScanTags {
 public:
  explicit ScanTags(const MemTableBase& store)
      : store_(store), slot_ids_(store.slot_to_id()), tags_(store.fast_tags()) {}

  uint64_t of(NodeId id) {
    if (off_) return ~uint64_t{0};
    ++asked_;
    uint64_t slot = next_;
    if (slot >= slot_ids_.size() || slot_ids_[slot] != id) {
      ++looked_up_;
      if (looked_up_ > kFreeLookups && looked_up_ * 16 > asked_) off_ = true;
      const std::optional<uint64_t> found = store_.slot_of(id);
      if (!found) return ~uint64_t{0};
      slot = *found;
    }
    next_ = slot + 1;
    // The two tables are read in slot order, between the cache probes of
    // the scan, which keep the memory busy: their lines a few runs on are
    // fetched here, one per eight slots.
    if (slot % 8 == 0 && slot + kSlotsAhead < slot_ids_.size()) {
      __builtin_prefetch(slot_ids_.data() + slot + kSlotsAhead);
      if (slot + kSlotsAhead < tags_.size()) __builtin_prefetch(tags_.data() + slot + kSlotsAhead);
    }
    return slot < tags_.size() ? tags_[slot] : ~uint64_t{0};
  }

 private:
  static constexpr uint64_t kFreeLookups = 32;
  static constexpr uint64_t kSlotsAhead = 256;
  const MemTableBase& store_;
  std::span<const NodeId> slot_ids_;
  std::span<const uint64_t> tags_;
  uint64_t next_ = 0;
  uint64_t asked_ = 0;
  uint64_t looked_up_ = 0;
  bool off_ = false;
};

}  // namespace

std::vector<std::string> match_return_variables(const std::vector<ReturnItem>& items) {
  std::vector<std::string> names;
  for (const ReturnItem& item : items) add_return_expr_variables(names, item.expr);
  return names;
}

namespace {

// match_needed_variables into `names` (empty).
template <class Names>
void collect_needed_variables(const QueryStatement& statement, const PathPattern& pattern, Names& names) {
  std::visit(
      [&](const auto& clause) {
        using C = std::decay_t<decltype(clause)>;
        if constexpr (std::is_same_v<C, ReturnClause::Star>) {
          for (const NodePattern& node : pattern.nodes) {
            if (node.variable) add_name(names, *node.variable);
          }
        } else if constexpr (std::is_same_v<C, ReturnClause::Variables>) {
          for (const std::string& name : clause.names) add_name(names, name);
        } else {
          for (const ReturnItem& item : clause.items) add_return_expr_variables(names, item.expr);
        }
      },
      statement.return_clause.node);
  for (const OrderKey& key : statement.order_by) add_expression_variables(names, key.expr);
  if (statement.rank) add_name(names, statement.rank->variable);
}

}  // namespace

std::vector<std::string> match_needed_variables(const QueryStatement& statement, const PathPattern& pattern) {
  std::vector<std::string> names;
  collect_needed_variables(statement, pattern, names);
  return names;
}

template <typename T>
std::vector<QueryRow> execute_match_entry(const PathPattern& pattern, const QueryStatement& statement,
                                          const MemTable<T>& store, uint64_t fetch_limit, bool optional,
                                          const CancelToken* cancel, MatchEndRecords* ends) {
  const Predicate* where = statement.where ? &*statement.where : nullptr;
  const MatchStarts plan = plan_match_starts(pattern, store, optional, StartPathOverride::None, where);
  // The walked pattern: the written one, or its reversal (no copy of the
  // written one).
  std::optional<PathPattern> reversed_pattern;
  if (plan.reversed) reversed_pattern.emplace(reverse_path_pattern(pattern));
  const PathPattern& walked = reversed_pattern ? *reversed_pattern : pattern;
  // The cache slots of a few listed starts of a lone node (a point read
  // through an index) are fetched while the walk is set up: their lookups
  // come next. Counts and changes nothing.
  if (pattern.edges.empty() && walked.edges.empty() && plan.candidates.scan_ids == nullptr &&
      plan.candidates.ids.size() <= kPrefetchedStarts) {
    for (NodeId id : plan.candidates.ids) store.payloads().prefetch_cached(id);
  }

  MatchBinding binding;
  auto add_slot = [&binding](const std::string& name) {
    for (const auto& [var, slot] : binding.variables) {
      if (var == name) return;
    }
    binding.variables.emplace_back(name, binding.variables.size());
  };
  for (const NodePattern& node : pattern.nodes) {
    if (node.variable) add_slot(*node.variable);
  }
  // match_needed_variables, inline: a point read allocates no list.
  absl::InlinedVector<std::string, 4> needed;
  collect_needed_variables(statement, pattern, needed);
  for (const std::string& name : needed) add_slot(name);
  const size_t slot_count = binding.variables.size();
  const uint64_t budget = pattern.edges.empty() ? std::numeric_limits<uint64_t>::max() : kMatchStepBudget;

  std::vector<QueryRow> rows;
  uint64_t steps = 0;
  const NodePattern& first = pattern.nodes.front();
  // A pattern of one node needs no walker: a start is a row when it passes
  // the node's filter and the WHERE, as the walker would decide it, and the
  // row holds the node under its variable when that is needed (the other
  // needed variables stay unbound). No step budget applies without an edge.
  const bool lone_node = pattern.edges.empty() && walked.edges.empty();
  std::optional<MatchState<T>> state;
  if (!lone_node) {
    state.emplace(store, walked, where, needed, binding, rows, steps, budget, fetch_limit);
    state->fold_distinct_ends = distinct_end_rows_suffice(statement, walked, needed, optional);
    if (state->fold_distinct_ends) state->fold_end_edge_counts = !end_edges_pruned(statement, walked);
    if (state->fold_distinct_ends && ends != nullptr) {
      ends->used = true;
      state->end_records = ends;
    }
  }
  const bool lone_output =
      first.variable && std::find(needed.begin(), needed.end(), *first.variable) != needed.end();
  // The view of a lone node: the whole value through get(), or, when the
  // statement reads only named members of its views, the cached value on a
  // hit and else an object of those members read from the stored text,
  // which is neither parsed whole nor cached (the lookup is counted as get()
  // counts it). A statement that sorts whole views by their members gets,
  // on a miss, a deferred view of the stored text instead, read and counted
  // the same way. The WHERE has been tested by then: its reads do not
  // depend on which view follows.
  const std::optional<std::vector<std::string_view>> view_fields =
      lone_node ? statement_view_fields(statement, true) : std::nullopt;
  const std::shared_ptr<const DeferredPayload::Fields> deferred_fields =
      lone_node && lone_output && !view_fields ? statement_deferred_fields(statement) : nullptr;
  auto lone_view = [&](NodeId start) -> std::optional<NodeView> {
    if (!view_fields && !deferred_fields) {
      PayloadRef payload = store.payloads().get(start);
      if (!payload) return std::nullopt;
      return materialize_node_view(start, std::move(payload), store);
    }
    std::optional<PayloadPeek> peek = store.payloads().peek(start);
    if (!peek) return std::nullopt;
    if (peek->value) return materialize_node_view(start, std::move(peek->value), store);
    if (view_fields) return materialize_node_view(start, member_payload(peek->text, *view_fields), store);
    return materialize_deferred_node_view(start, peek->text, deferred_fields, store);
  };
  std::optional<BindingPredicate> where_test;
  if (where != nullptr) where_test.emplace(*where);
  // Whether every live node has a vector (MemTable::every_slot_has_vector).
  // A node whose payload a lookup just gave is live (the cache holds only
  // stored payloads, and nothing changes under the read lock), so then its
  // view needs no look at the id table: materialize_node_view would find
  // the vector.
  const bool live_have_vectors = lone_output && store.every_slot_has_vector();
  // The row of a lone node that passed; `cached` is its payload when the
  // walk holds the value a lookup just gave (no other payload read since),
  // which is what get() would give, and counted as get() counts that hit.
  auto lone_row = [&](NodeId start, PayloadRef cached) {
    QueryRow row;
    if (lone_output) {
      std::optional<NodeView> view;
      if (cached) {
        store.payloads().count_hits(1);
        view = materialize_node_view(start, std::move(cached), store, live_have_vectors);
      } else {
        view = lone_view(start);
      }
      if (view) row.insert(*first.variable, ResultValue::node(std::move(*view)));
    }
    rows.push_back(std::move(row));
  };
  // The walk of a lone node from `start`; false once the rows are full.
  auto match_lone = [&](NodeId start) {
    const NodePattern& node = walked.nodes.front();
    if (node.filter && !filter_matches_node(*node.filter, start, store)) return true;
    if (node.variable) binding.slots[0] = start;  // the first slot is the node's
    if (where_test && !(*where_test)(binding, store)) return true;
    lone_row(start, nullptr);
    return rows.size() < fetch_limit;
  };
  uint64_t started = 0;

  // A lone node without a filter whose WHERE always reads its payload first
  // (or with a one-member filter and no WHERE, below) looks the starts'
  // payloads up a run at a time (peek_run: the cache
  // probes overlap, one lock hold per run) and hands each evaluation the
  // lookup of its first read. Every start of a run is walked, as a run
  // never holds more starts than the rows have room for, nor passes a start
  // the token is consulted before; a run ends at the first payload the
  // cache does not hold, so whatever that start's walk does to the cache
  // (a passing node is parsed and cached) comes before the next lookup. So
  // the lookups, hits, misses, parsed bytes, recency and rows are those of
  // the walk one start at a time.
  const NodePattern& lone = walked.nodes.front();
  // A lone node whose one test is a document filter of one member other
  // than "id" (no WHERE) reads its payload once, through get(), first: its
  // starts go by runs as well. On a hit the filter takes the borrowed value
  // (get() would have counted and stamped as the run did); on a miss the
  // peeked text is parsed and offered to the cache as get() does.
  const bool filter_runs = lone_node && !optional && !where_test && lone.filter && lone.variable &&
                           lone.filter->kind != FilterKind::And && lone.filter->kind != FilterKind::Or &&
                           !(lone.filter->kind == FilterKind::Eq && lone.filter->field == "id");
  const bool runs = filter_runs || (lone_node && !optional && where_test && !lone.filter && lone.variable &&
                                    where_test->reads_payload_of(*lone.variable));
  // A WHERE that is one comparison of a member of the lone node is decided
  // on the borrowed value directly: the only bound slot is the node's, so
  // that is what the general evaluation of the binding decides.
  const bool member_test = runs && !filter_runs && where_test->compares_member_of(*lone.variable);
  // Such a comparison reads the node's payload once: on a miss, its member
  // found in the peeked text, nothing cached and nothing counted beyond the
  // peek. So a text the first look rules out fails with the same counts,
  // recency and cache before its member is looked for.
  // Made at the first miss: a walk whose every start is a hit needs none.
  std::optional<WhereFirstLook> first_look;
  auto ruled_out_by_first_look = [&](std::string_view text) {
    if (!first_look) first_look.emplace(where, &*lone.variable);
    return first_look->active() && !first_look->may_pass(text);
  };
  // An equality of a member with a literal passes only on a node whose
  // payload signature carries one of the literal's bits (every live node's
  // fast tag holds its signature, or every bit): a cached value the tag
  // rules out is looked up and counted as any other but neither fetched
  // nor tested. The tags serve a scan: the listed starts of such a WHERE
  // come from the index of that very member (its one comparison is the only
  // term that can serve a start), whose nodes a tag seldom rules out, so
  // there a tag would mostly add a slot lookup per start.
  const std::optional<uint64_t> member_bits = member_test && plan.candidates.scan_ids != nullptr
                                                  ? where_test->member_signature_bits()
                                                  : std::optional<uint64_t>();
  std::optional<ScanTags> scan_tags;
  if (member_bits) scan_tags.emplace(store);
  // `more()`: whether a start is left; `fill(out, want)`: the next starts,
  // at most `want` of them (fewer only when none is left).
  auto walk_runs = [&](auto more, auto fill) {
    // Runs as long as the token allows: a run of 64 ids or more may stamp
    // its hits without an atomic read-modify-write each (lookup_run_with).
    constexpr size_t kRun = 256;
    static_assert(kRun <= kCancelEvery);
    constexpr size_t kMembersAhead = 4;
    // Runs of at most this many starts share their hits instead of
    // borrowing them.
    constexpr size_t kSharedStarts = 8;
    // Written before they are read (fill, peek_run_borrowed): a point read
    // clears no 4 KiB of scratch.
    std::array<NodeId, kRun> ids;
    std::array<const Json*, kRun> values;
    // 0: the start's fast tag rules the WHERE out.
    std::array<uint8_t, kRun> maybe;
    maybe.fill(1);
    std::optional<PayloadPeek> missed;
    const PayloadStore& payloads = store.payloads();
    binding.slots.assign(slot_count, std::nullopt);
    while (more()) {
      check_cancel(cancel, started);
      if (rows.size() >= fetch_limit) return;
      const uint64_t room = fetch_limit - rows.size();
      const uint64_t to_check = kCancelEvery - started % kCancelEvery;
      const uint64_t want = std::min<uint64_t>({kRun, room, to_check});
      const size_t count = fill(std::span<NodeId>(ids.data(), static_cast<size_t>(want)));
      if (scan_tags) {
        for (size_t j = 0; j < count; ++j) maybe[j] = (scan_tags->of(ids[j]) & *member_bits) != 0;
      }
      // The verdict on ids[j] once its lookup is done: `value` its hit (null
      // for the miss that ends a run), `share()` a share of that value.
      auto decide = [&](size_t j, const Json* value, auto&& share) {
        const NodeId start = ids[j];
        binding.slots[0] = start;
        if (value) {
          const bool passes = filter_runs   ? lone.filter->matches(*value)
                              : member_test ? maybe[j] && where_test->member_verdict(*value)
                                            : where_test->with_borrowed_first_read(binding, store, start, value);
          if (passes) lone_row(start, lone_output ? share() : nullptr);
        } else if (filter_runs) {
          const PayloadRef parsed = missed ? payloads.get_peeked(start, missed->text) : nullptr;
          missed.reset();
          if (parsed && lone.filter->matches(*parsed)) lone_row(start, nullptr);
        } else if (member_test && missed && !missed->value && ruled_out_by_first_look(missed->text)) {
          missed.reset();
        } else if (where_test->with_first_read(binding, store, start, std::move(missed))) {
          lone_row(start, nullptr);
        }
        ++started;
      };
      if (count <= kSharedStarts) {
        // A few starts (a point read through an index) take shares of their
        // hits (peek_run): the lookups, counts and recency of a borrowed run,
        // without a borrow to open and close and a second probe of the cache
        // for a passing row's share.
        std::array<PayloadRef, kSharedStarts> shared;
        for (size_t done = 0; done < count;) {
          const size_t n =
              payloads.peek_run(std::span<const NodeId>(ids.data() + done, count - done), shared.data() + done, missed);
          for (size_t j = done; j < done + n; ++j) decide(j, shared[j].get(), [&] { return std::move(shared[j]); });
          done += n;
        }
        continue;
      }
      for (size_t done = 0; done < count;) {
        // The run's hits are borrowed, not shared (no count of a value is
        // written); the borrow ends with the run, so a value the cache
        // drops meanwhile waits one run at most to be freed. A passing row
        // takes a share of its value while the borrow is open.
        PayloadCache::Borrow borrow;
        const size_t n = payloads.peek_run_borrowed(std::span<const NodeId>(ids.data() + done, count - done),
                                                    values.data() + done, borrow, missed,
                                                    scan_tags ? maybe.data() + done : nullptr);
        // The members of a value a few tested values on, which its WHERE
        // reads: `ahead` is the next start whose members are not fetched
        // yet. Counted in tested values, not starts, the distance stays
        // the same however many starts the fast tags rule out between them.
        size_t ahead = done;
        size_t fetched = 0;  // fetched values not tested yet
        auto fetch_members = [&](size_t limit) {
          for (; ahead < done + n && fetched < limit; ++ahead) {
            if (values[ahead] && maybe[ahead]) {
              json_prefetch_members(*values[ahead]);
              ++fetched;
            }
          }
        };
        fetch_members(kMembersAhead);
        for (size_t j = done; j < done + n; ++j) {
          if (j < ahead && values[j] && maybe[j]) {
            --fetched;
            fetch_members(kMembersAhead);
          }
          decide(j, values[j], [&] { return payloads.share_borrowed(ids[j], values[j]); });
        }
        done += n;
      }
    }
  };

  // A scan whose WHERE is one member comparison, without a row cap below
  // its start count, may look its starts up all at once with the lookups
  // split over the query pool's threads (PayloadCache::Sweep): each piece
  // reads its fast tags, looks its ids up and decides the comparison on the
  // borrowed values; the rows are then made here, in id order. Everything
  // the cache counts and orders is what the runs above leave when every
  // start is a hit and no other thread's lookup comes between two runs,
  // which is one of the orders the runs allow; the token is consulted once,
  // before the first start. False, with nothing counted, stamped or made,
  // when the sweep cannot hold every slot lock or some start is not a hit:
  // the runs then walk the starts.
  auto walk_split = [&](std::span<const NodeId> all) {
    const size_t n = all.size();
    const PayloadStore& payloads = store.payloads();
    // Every position of these is written by the piece that holds it before
    // it is read (values by the sweep, which reads none of a range that
    // missed), so none is cleared here first.
    const auto values = std::make_unique_for_overwrite<const Json*[]>(n);
    const auto maybe = std::make_unique_for_overwrite<uint8_t[]>(n);
    const auto passes = std::make_unique_for_overwrite<uint8_t[]>(n);
    binding.slots.assign(slot_count, std::nullopt);
    // A pool that cannot be made leaves the scan to the runs, which need
    // none.
    std::shared_ptr<QueryThreadPool> pool;
    try {
      pool = query_thread_pool(query_thread_count(n, kSplitScanStarts, 0));
    } catch (const DatabaseError&) {
      return false;
    }
    PayloadCache::Borrow borrow;
    {
      PayloadCache::Sweep sweep = payloads.sweep(borrow, all);
      if (!sweep.held()) return false;
      pool->run([&] {
        isolated_parallel_for(oneapi::tbb::blocked_range<size_t>(0, n, kSplitScanGrain),
                              [&](const oneapi::tbb::blocked_range<size_t>& range) {
          constexpr size_t kRun = 256;
          constexpr size_t kMembersAhead = 4;
          ScanTags tags(store);
          for (size_t at = range.begin(); at < range.end(); at += kRun) {
            const size_t end = std::min(range.end(), at + kRun);
            if (member_bits) {
              for (size_t j = at; j < end; ++j) maybe[j] = (tags.of(all[j]) & *member_bits) != 0;
            } else {
              std::fill(maybe.get() + at, maybe.get() + end, uint8_t{1});
            }
            if (!sweep.take(at, end, values.get() + at, maybe.get() + at)) return;
            // The members a few tested values on, as the runs fetch them.
            size_t ahead = at;
            size_t fetched = 0;
            auto fetch_members = [&](size_t limit) {
              for (; ahead < end && fetched < limit; ++ahead) {
                if (maybe[ahead]) {
                  json_prefetch_members(*values[ahead]);
                  ++fetched;
                }
              }
            };
            fetch_members(kMembersAhead);
            for (size_t j = at; j < end; ++j) {
              passes[j] = 0;
              if (!maybe[j]) continue;
              if (j < ahead) {
                --fetched;
                fetch_members(kMembersAhead);
              }
              passes[j] = where_test->member_verdict(*values[j]) ? 1 : 0;
            }
          }
        });
      });
      if (!sweep.finish()) return false;
    }
    // The passing starts' shares are taken as one batch, their lookups
    // overlapped; then their rows are made in id order.
    std::vector<NodeId> passed;
    std::vector<const Json*> passed_values;
    for (size_t j = 0; j < n; ++j) {
      if (!passes[j]) continue;
      passed.push_back(all[j]);
      passed_values.push_back(values[j]);
    }
    std::vector<PayloadRef> shares(lone_output ? passed.size() : 0);
    if (lone_output) payloads.share_each_borrowed(passed, passed_values, shares.data());
    for (size_t k = 0; k < passed.size(); ++k) {
      binding.slots[0] = passed[k];
      lone_row(passed[k], lone_output ? std::move(shares[k]) : nullptr);
    }
    started += n;
    return true;
  };

  // False ends the walk over the starts.
  // Rows made so far (records, when the walk gives those).
  auto made = [&] { return state ? state->made_rows() : rows.size(); };
  auto match_start = [&](NodeId start) {
    check_cancel(cancel, started);
    if (made() >= fetch_limit) return false;
    binding.slots.assign(slot_count, std::nullopt);
    const size_t before = rows.size();
    if (!(lone_node ? match_lone(start) : match_pattern_step(*state, 0, start))) return false;
    if (optional && rows.size() == before && (!first.filter || filter_matches_node(*first.filter, start, store))) {
      rows.push_back(optional_start_row(first, start, needed, store));
      if (rows.size() >= fetch_limit) return false;
    }
    ++started;
    return true;
  };

  // A split scan walks the live ids (distinct, as a sweep needs them); the
  // cache can hold every start only with at least as many entries.
  const uint64_t start_count =
      plan.candidates.scan_ids != nullptr ? roaring64_cardinality(*plan.candidates.scan_ids) : 0;
  if (member_test && start_count >= kSplitScanStarts && fetch_limit >= start_count &&
      store.payloads().cached_entries() >= start_count && query_thread_count(start_count, kSplitScanStarts, 0) > 1) {
    // The starts go in pieces of kSweepStarts, each one sweep: the scratch
    // stays bounded whatever the store's size, and the token is consulted
    // between pieces. A piece that cannot be swept is walked by the runs
    // from its first start on, with every start after it.
    RoaringChunkReader reader(*plan.candidates.scan_ids);
    // Read into before it is swept (not cleared first).
    const auto buffer = std::make_unique_for_overwrite<NodeId[]>(kSweepStarts);
    std::span<const NodeId> piece;
    bool swept = true;
    while (swept && !reader.done()) {
      check_cancel(cancel, started);
      piece = std::span<const NodeId>(buffer.get(), reader.read(std::span<NodeId>(buffer.get(), kSweepStarts)));
      swept = walk_split(piece);
    }
    if (!swept) {
      size_t at = 0;
      walk_runs([&] { return at < piece.size() || !reader.done(); },
                [&](std::span<NodeId> out) {
                  size_t count = std::min(out.size(), piece.size() - at);
                  std::copy_n(piece.begin() + static_cast<std::ptrdiff_t>(at), count, out.begin());
                  at += count;
                  if (count < out.size()) count += reader.read(out.subspan(count));
                  return count;
                });
    }
  } else if (runs) {
    if (plan.candidates.scan_ids != nullptr) {
      RoaringChunkReader reader(*plan.candidates.scan_ids);
      walk_runs([&] { return !reader.done(); }, [&](std::span<NodeId> out) { return reader.read(out); });
    } else {
      auto it = plan.candidates.ids.begin();
      const auto end = plan.candidates.ids.end();
      walk_runs([&] { return it != end; },
                [&](std::span<NodeId> out) {
                  size_t count = 0;
                  for (; count < out.size() && it != end; ++it) out[count++] = *it;
                  return count;
                });
    }
  } else if (plan.candidates.scan_ids != nullptr) {
    for (NodeId id : *plan.candidates.scan_ids) {
      if (!match_start(id)) break;
    }
  } else {
    for (NodeId id : plan.candidates.ids) {
      if (!match_start(id)) break;
    }
  }
  return rows;
}

template std::vector<QueryRow> execute_match_entry(const PathPattern&, const QueryStatement&, const MemTable<float>&,
                                                   uint64_t, bool, const CancelToken*, MatchEndRecords*);
template std::vector<QueryRow> execute_match_entry(const PathPattern&, const QueryStatement&, const MemTable<F16>&,
                                                   uint64_t, bool, const CancelToken*, MatchEndRecords*);
template std::vector<QueryRow> execute_match_entry(const PathPattern&, const QueryStatement&,
                                                   const MemTable<uint64_t>&, uint64_t, bool, const CancelToken*,
                                                   MatchEndRecords*);

}  // namespace zorvanedb::zql
