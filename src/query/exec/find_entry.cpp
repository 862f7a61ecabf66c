#include "query/exec/find_entry.hpp"

#include "common/error.hpp"
#include "common/json_scan.hpp"
#include "index/property/filter_candidates.hpp"
#include "query/eval/eval_expr.hpp"
#include "query/eval/eval_value.hpp"
#include "query/eval/memory_budget.hpp"
#include "query/eval/node_view.hpp"
#include "query/eval/render.hpp"
#include "query/exec/flat_members.hpp"
#include "query/exec/member_views.hpp"
#include "query/exec/text_needles.hpp"
#include "query/plan/start_paths.hpp"
#include "query/plan/where_start.hpp"

#include <roaring/roaring64map.hh>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <numeric>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvanedb::zql {

namespace {

constexpr uint64_t kCancelEvery = 256;
// How far ahead of the candidate under test the plain loop fetches the
// directory entries and the stored texts of the candidates to come.
constexpr size_t kEntryAhead = 16;
constexpr size_t kTextAhead = 8;
// The cache line, and the most bytes of a stored text fetched ahead.
constexpr uintptr_t kLine = 64;
constexpr size_t kMostTextAhead = 512;
// The most rows an ORDER BY ... LIMIT keeps while its candidates are walked.
constexpr uint64_t kMostRankedRows = 10000;
constexpr std::string_view kIdField = "id";

// The single ORDER BY key an ordered index can serve: (field, descending).
std::optional<std::pair<std::string, bool>> index_order_key(const QueryStatement& statement) {
  if (statement.order_by.size() != 1 || statement.rank) return std::nullopt;
  const OrderKey& key = statement.order_by.front();
  const auto* property = std::get_if<Expression::Property>(&key.expr.node);
  if (property == nullptr || property->field == kIdField) return std::nullopt;
  return std::pair(property->field, key.descending);
}

// The ORDER BY value of a payload: its member `field` (json_to_eval_value),
// Null when the payload is not an object or lacks it.
EvalValue member_value(const Json& payload, const std::string& field) {
  if (!payload.is_object()) return EvalValue::null();
  auto it = payload.find(field);
  return it == payload.end() ? EvalValue::null() : json_to_eval_value(*it);
}

bool is_number(const EvalValue& v) { return v.kind() == EvalValue::Kind::Int || v.kind() == EvalValue::Kind::Float; }

double as_double(const EvalValue& v) {
  return v.kind() == EvalValue::Kind::Int ? static_cast<double>(v.as_int()) : v.as_float();
}

// Whether the statement reads nothing of a row but that it is there: every
// RETURN item a plain count(*), no ORDER BY, no RANK.
bool counts_rows_only(const QueryStatement& statement) {
  if (!statement.order_by.empty() || statement.rank) return false;
  const auto* list = std::get_if<ReturnClause::Items>(&statement.return_clause.node);
  if (list == nullptr) return false;
  return std::all_of(list->items.begin(), list->items.end(), [](const ReturnItem& item) {
    const auto* agg = std::get_if<ReturnExpr::Aggregate>(&item.expr.node);
    if (agg == nullptr || agg->func != AggregateFunction::Count || item.distinct) return false;
    const auto* v = std::get_if<ReturnExpr::Variable>(&agg->arg->node);
    return v != nullptr && v->name == "*";
  });
}

// Whether a RETURN item is an aggregate (the rows are grouped).
bool has_aggregate_item(const QueryStatement& statement) {
  const auto* list = std::get_if<ReturnClause::Items>(&statement.return_clause.node);
  return list != nullptr && std::any_of(list->items.begin(), list->items.end(), [](const ReturnItem& item) {
           return std::holds_alternative<ReturnExpr::Aggregate>(item.expr.node);
         });
}

// The rows an ORDER BY ... LIMIT keeps (OFFSET + LIMIT of them), when the
// statement sorts what the loop delivers and reads only named members of
// its rows: every ORDER BY key a property, no row limit or memory limit to
// enforce (an unlimited fetch). Nothing otherwise.
std::optional<uint64_t> ranked_rows_kept(const QueryStatement& statement, uint64_t fetch_limit) {
  if (statement.order_by.empty() || !statement.limit || fetch_limit != std::numeric_limits<uint64_t>::max()) {
    return std::nullopt;
  }
  const uint64_t offset = statement.offset.value_or(0);
  if (*statement.limit > kMostRankedRows || offset > kMostRankedRows - *statement.limit) return std::nullopt;
  const uint64_t kept = offset + *statement.limit;
  if (kept == 0) return std::nullopt;
  return kept;
}

// The top-level fields a filter reads (collect_text_fields).
std::vector<std::string_view> text_fields_of(const PayloadFilter& filter) {
  std::vector<std::string_view> fields;
  filter.collect_text_fields(fields);
  return fields;
}

// The payload of a view no one reads (rows that are only counted).
const PayloadRef& unread_payload() {
  static const PayloadRef value = std::make_shared<const Json>(Json::object());
  return value;
}

template <typename T>
class FindRun {
  // A candidate of a ranked walk: its sort keys, its place in the order
  // drawn, the charge of its keys, its row once it is kept.
  struct Ranked {
    std::vector<EvalValue> keys;
    uint64_t drawn = 0;
    uint64_t charge = 0;
    QueryRow row;
  };

 public:
  FindRun(const PayloadFilter& filter, const QueryStatement& statement, const MemTable<T>& store,
          uint64_t fetch_limit, const CancelToken* cancel, bool result_cells)
      : filter_(filter),
        needles_(filter),
        where_(statement.where ? &*statement.where : nullptr),
        store_(store),
        fetch_limit_(fetch_limit),
        cancel_(cancel),
        column_(find_binding_column(statement.return_clause)),
        count_only_(counts_rows_only(statement)),
        view_fields_(count_only_ ? std::nullopt : statement_view_fields(statement, false)),
        filter_fields_(text_fields_of(filter)),
        filter_members_(filter_fields_),
        filter_integers_(filter, filter_fields_),
        live_have_vectors_(store.every_slot_has_vector()) {
    filter_texts_.resize(filter_fields_.size());
    if (view_fields_) {
      scan_fields_ = *view_fields_;
      filter_.collect_text_fields(scan_fields_);
      scan_texts_.resize(scan_fields_.size());
      scan_members_.emplace(scan_fields_);
      scan_integers_.emplace(filter, scan_fields_);
    }
    if (result_cells && view_fields_) plan_cells(statement);
    // A ranked walk keeps rows, so it serves only rows the statement does
    // not group: OFFSET and LIMIT of grouped rows count groups.
    if (view_fields_ && column_ && !has_aggregate_item(statement)) {
      if (const std::optional<uint64_t> kept = ranked_rows_kept(statement, fetch_limit)) {
        keys_ = &statement.order_by.list();
        ranked_kept_ = *kept;
        for (const OrderKey& key : statement.order_by) {
          const auto& property = std::get<Expression::Property>(key.expr.node);
          if (property.field != kIdField &&
              std::find(key_fields_.begin(), key_fields_.end(), property.field) == key_fields_.end()) {
            key_fields_.push_back(property.field);
          }
        }
        plan_text_keys();
      }
    }
  }

  // The finder of key_fields_'s member texts, and where each key's text
  // lies among them when keys are read from texts (keys_of_texts): when
  // every key is a member of the probe row's view (its variable the
  // binding column, or the column "_", which the sort's lookup falls back
  // to). None otherwise.
  void plan_text_keys() {
    key_members_.emplace(key_fields_);
    key_texts_.resize(key_fields_.size());
    for (const OrderKey& key : *keys_) {
      const auto& property = std::get<Expression::Property>(key.expr.node);
      if (property.field == kIdField || (property.var != *column_ && *column_ != "_")) {
        key_text_of_.clear();
        break;
      }
      key_text_of_.push_back(static_cast<size_t>(
          std::find(key_fields_.begin(), key_fields_.end(), property.field) - key_fields_.begin()));
    }
    key_values_.resize(key_text_of_.size());
  }

  void waive_filter() { waived_ = true; }

  // The next walk is over every live id (see walk_tested_count).
  void scans_all() { scans_all_ = true; }

  // The index proves the filter for every candidate but `unproven`
  // (ascending; the candidates then come in ascending id): only those are
  // tested.
  void prove_all_but(const IdList& unproven) {
    unproven_ = &unproven;
    unproven_at_ = 0;
  }

  // The filter's verdict on a stored text: a text missing a needle the
  // filter requires fails without the members being looked for.
  bool text_passes(std::string_view text) const { return needles_.may_pass(text) && text_matches(text); }

  // PayloadFilter::matches_text(text): the filter's members found (on a
  // flat text by their bytes) and tested (plain integers compared here).
  bool text_matches(std::string_view text) const {
    filter_members_.find(text, filter_texts_);
    return members_match(filter_integers_, filter_fields_, filter_texts_);
  }

  // The filter's verdict on the member texts of `fields`: plain integers
  // compared by `integers`, anything else by the filter itself.
  bool members_match(const IntegerVerdict& integers, std::span<const std::string_view> fields,
                     std::span<const std::string_view> texts) const {
    if (const std::optional<bool> verdict = integers.verdict(texts)) return *verdict;
    return filter_.matches_member_texts(fields, texts);
  }

  // Whether the filter must be tested on the candidate `id`.
  bool needs_test(NodeId id) {
    if (waived_) return false;
    if (unproven_ == nullptr) return true;
    while (unproven_at_ < unproven_->size() && (*unproven_)[unproven_at_] < id) ++unproven_at_;
    return unproven_at_ < unproven_->size() && (*unproven_)[unproven_at_] == id;
  }

  // Before every candidate drawn: the token at its cadence.
  void check_cancel() const {
    if (cancel_ != nullptr && examined_ % kCancelEvery == 0 && cancel_->is_cancelled()) {
      throw DatabaseError(err::QueryCancelled{});
    }
  }

  // check_cancel, then whether the rows leave room for another.
  bool open() const {
    check_cancel();
    return rows_.size() + counted_ < fetch_limit_;
  }

  // Reads a candidate's payload (counted as examined).
  PayloadRef read(NodeId id) {
    ++examined_;
    return store_.payloads().get(id);
  }

  // A candidate's payload when the node passes the filter and WHERE, else
  // null (counted as examined). The filter is tested on the stored text
  // when the cache does not hold the value, and only a passing node's text
  // is parsed (and offered to the cache): a scan over more payloads than
  // the cache holds would otherwise parse every one and push out of the
  // cache values it then parses again. The cache's lookup, miss and
  // parsed-byte counters see what read() would give them.
  // `ahead`: a candidate read soon, whose cache slot the lookup fetches.
  PayloadRef accept(NodeId id) { return accept(id, id); }
  PayloadRef accept(NodeId id, NodeId ahead) {
    ++examined_;
    const PayloadStore& payloads = store_.payloads();
    if (count_only_ && waived_ && where_ == nullptr) return payloads.contains(id) ? unread_payload() : nullptr;
    std::optional<PayloadPeek> peek = payloads.peek(id, ahead);
    if (!peek) return nullptr;
    // A member view of a text: the filter's members and the view's found in
    // one pass.
    if (view_fields_ && !peek->value) return view_from_text(id, peek->text);
    if (needs_test(id) && !(peek->value ? filter_.matches(*peek->value) : text_passes(peek->text))) {
      return nullptr;
    }
    if (count_only_ && where_ == nullptr) return unread_payload();
    PayloadRef payload = peek->value ? std::move(peek->value) : payloads.get_peeked(id, peek->text);
    if (!payload) return nullptr;
    if (where_ != nullptr && !eval_predicate_on_node(*where_, id, store_)) return nullptr;
    return payload;
  }

  // The member view of a candidate's stored text when it passes the filter
  // (tested unless the index proves it), else null: one pass finds the
  // members the view holds (scan_fields_'s first ones) and those the filter
  // reads (the rest).
  PayloadRef view_from_text(NodeId id, std::string_view text) {
    if (!scan_text_members(id, text)) return nullptr;
    const size_t viewed = view_fields_->size();
    return member_payload_of_texts(std::span<const std::string_view>(scan_fields_.data(), viewed),
                                   std::span<const std::string_view>(scan_texts_.data(), viewed));
  }

  // Finds scan_fields_'s members of a candidate's stored text (into
  // scan_texts_) and tells whether the text passes the filter (tested
  // unless the index proves it; a text missing a needle fails before the
  // pass). While few tested texts pass, the filter's own members are found
  // first and the view's only in a text that passes: a pass over a text
  // costs per key sought, and most texts then need only the filter's. Both
  // ways find the same member texts and give the same verdict.
  bool scan_text_members(NodeId id, std::string_view text) {
    if (!needs_test(id)) {
      scan_members_->find(text, scan_texts_);
      return true;
    }
    if (!needles_.may_pass(text)) return false;
    const bool filter_first = scan_tested_ >= kScanRateWarmup && scan_passed_ * kFewPassRatio < scan_tested_;
    ++scan_tested_;
    bool passes = true;
    if (filter_first) {
      passes = text_matches(text);
      if (passes) scan_members_->find(text, scan_texts_);
    } else {
      scan_members_->find(text, scan_texts_);
      passes = members_match(*scan_integers_, scan_fields_, scan_texts_);
    }
    scan_passed_ += passes ? 1 : 0;
    return passes;
  }

  // An object of the members `view_fields_` names of a stored text (none
  // when the text is no object): what the statement reads of the payload.
  PayloadRef members_of(std::string_view text) { return members_of(text, *view_fields_); }

  PayloadRef members_of(std::string_view text, const std::vector<std::string_view>& fields) {
    return member_payload(text, fields);
  }

  // Whether a node with this payload passes the filter and WHERE.
  bool passes(NodeId id, const Json& payload) const {
    if (!waived_ && !filter_.matches(payload)) return false;
    return where_ == nullptr || eval_predicate_on_node(*where_, id, store_);
  }

  // Appends the node's row; false when it has no view. A row that is only
  // counted holds no cell: count(*) counts it all the same, and the view it
  // would hold is never read.
  bool emit(NodeId id, PayloadRef payload) {
    if (count_only_) return count_row(id);
    std::optional<NodeView> view = materialize_node_view(id, std::move(payload), store_);
    if (!view) return false;
    QueryRow row;
    if (column_) row.insert(*column_, ResultValue::node(std::move(*view)));
    rows_.push_back(std::move(row));
    return true;
  }

  // The row of a passing node that is only counted: none without a view.
  // The rows are not made: the result counts them (counted_rows). Only a live node is
  // counted (its payload was read), so when every live node has a vector
  // the id table is not consulted.
  bool count_row(NodeId id) {
    if (!live_have_vectors_ && !store_.vector_of(id)) return false;
    ++counted_;
    return true;
  }

  // accept() of a candidate whose row is only counted, without WHERE: the
  // same reads and counts, and no payload handed on.
  bool accept_counted(NodeId id, NodeId ahead) {
    ++examined_;
    const PayloadStore& payloads = store_.payloads();
    if (waived_) return payloads.contains(id);
    const std::optional<PayloadPeek> peek = payloads.peek(id, ahead);
    if (!peek) return false;
    return !needs_test(id) || (peek->value ? filter_.matches(*peek->value) : text_passes(peek->text));
  }

  // The plain loop over a source. Candidates further down the list are
  // fetched ahead (their directory entries, then their stored texts): a
  // scan's time is mostly spent waiting for memory. Fetching ahead reads
  // nothing that is counted.
  template <class Ids>
  void walk(const Ids& ids) {
    if constexpr (std::is_same_v<Ids, IdList>) {
      if (count_only_ && where_ == nullptr && keys_ == nullptr && !waived_ && unproven_ != nullptr) {
        walk_proven_count(ids);
        return;
      }
    }
    const bool tests_alone = (count_only_ && where_ == nullptr && keys_ == nullptr) || cells_ || keys_ != nullptr;
    if (tests_alone && !waived_ && unproven_ == nullptr && scans_all_) {
      walk_tested_count(ids);
      return;
    }
    const PayloadStore& payloads = store_.payloads();
    const bool counted = count_only_ && where_ == nullptr && keys_ == nullptr;
    // A counted row needs no id-table entry when every live node has a
    // vector (count_row), so it is made right after its test.
    const bool slots_unread = counted && live_have_vectors_;
    // Where the index proves (nearly) every candidate, nearly every one is
    // a row: its id-table entry, read for its view, is fetched ahead too.
    const bool rows_ahead = (waived_ || unproven_ != nullptr) && !slots_unread;
    // Those entries already on their way, a row is made right after its test.
    rows_behind_ = !rows_ahead && !slots_unread;
    auto expect = [&](NodeId id) {
      if (rows_ahead) {
        store_.expect_node(id);
      } else {
        payloads.expect(id);
      }
    };
    auto entry_ahead = ids.begin();
    auto text_ahead = ids.begin();
    for (size_t i = 0; i < kEntryAhead && entry_ahead != ids.end(); ++i, ++entry_ahead) expect(*entry_ahead);
    for (size_t i = 0; i < kTextAhead && text_ahead != ids.end(); ++i, ++text_ahead) fetch_text(*text_ahead);
    for (NodeId id : ids) {
      // Rows waiting for their id-table entries count toward the fetch
      // limit: before it can be reached they are made, so that the loop
      // stops exactly where it would have stopped.
      if (behind_ != 0 && rows_.size() + counted_ + behind_ >= fetch_limit_) make_rows_behind();
      if (!open()) return;
      if (entry_ahead != ids.end()) expect(*entry_ahead++);
      // The cache's slot of the candidate whose text is fetched now is
      // fetched with this candidate's cache lookup.
      NodeId ahead = id;
      if (text_ahead != ids.end()) {
        ahead = *text_ahead++;
        fetch_text(ahead);
      }
      if (counted) {
        if (accept_counted(id, ahead)) {
          if (rows_behind_) {
            keep_behind(id, nullptr);
          } else {
            count_row(id);
          }
        }
      } else if (cells_) {
        take_cells(id, ahead);
      } else if (keys_ != nullptr) {
        rank(id, ahead);
      } else if (PayloadRef payload = accept(id, ahead)) {
        emit(id, std::move(payload));
      }
    }
    make_rows_behind();
  }

  // The plain loop of a count without WHERE whose filter the index proves
  // for every candidate but a few (prove_all_but). A proven candidate is a
  // row when it has a payload and a view: its payload is read only to count
  // the read, so runs of proven candidates are read in batches
  // (peek_each_borrowed: the same counts, meters and recency as a peek per
  // candidate), then counted: every read that found an entry when every
  // live node has a vector, else each such candidate with a view, their
  // id-table entries fetched a few candidates ahead (fetched all before the
  // batch's reads, they would crowd those reads' fetches and be pushed out
  // again). An unproven
  // candidate is read and tested alone in its place, so the reads keep the
  // candidates' order. A batch ends before the next unproven candidate, at
  // the token's cadence and within the rows left to the fetch limit (a
  // candidate makes one row at most): the token is consulted and the loop
  // stops exactly where the plain loop does.
  void walk_proven_count(const IdList& ids) {
    constexpr size_t kBatch = 256;
    constexpr size_t kSlotAhead = 16;
    std::array<std::optional<PayloadBorrowedPeek>, kBatch> peeks;
    PayloadCache::Borrow borrow;
    const PayloadStore& payloads = store_.payloads();
    size_t at = 0;
    while (at < ids.size()) {
      if (!open()) return;
      const NodeId id = ids[at];
      if (needs_test(id)) {
        if (accept_counted(id, id)) count_row(id);
        ++at;
        continue;
      }
      // needs_test left unproven_at_ at the first unproven candidate above.
      const NodeId next_unproven =
          unproven_at_ < unproven_->size() ? (*unproven_)[unproven_at_] : std::numeric_limits<NodeId>::max();
      const uint64_t room = fetch_limit_ - (rows_.size() + counted_);
      size_t n = std::min<uint64_t>({kBatch, ids.size() - at, kCancelEvery - examined_ % kCancelEvery, room});
      for (size_t k = 1; k < n; ++k) {
        if (ids[at + k] >= next_unproven) {
          n = k;
          break;
        }
      }
      const std::span<const NodeId> batch(ids.data() + at, n);
      payloads.peek_each_borrowed(batch, std::span(peeks.data(), n), borrow);
      examined_ += n;
      // Nothing borrowed is read: the borrow need not hold back what the
      // cache drops meanwhile.
      borrow.end();
      if (live_have_vectors_) {
        for (size_t k = 0; k < n; ++k) counted_ += peeks[k].has_value() ? 1 : 0;
      } else {
        for (size_t k = 0; k < n && k < kSlotAhead; ++k) store_.expect_slot(batch[k]);
        for (size_t k = 0; k < n; ++k) {
          if (k + kSlotAhead < n) store_.expect_slot(batch[k + kSlotAhead]);
          if (peeks[k]) count_row(batch[k]);
        }
      }
      at += n;
    }
  }

  // The plain loop of a count without WHERE, of result cells, or of a
  // ranked walk, that tests every candidate: the candidates' payloads are
  // read in batches (peek_each_borrowed: the same counts, meters and
  // recency as a peek per candidate; a count, a result row or a ranked
  // candidate parses and caches nothing, so no read of the batch could see
  // the cache another way), then each is tested on its cached value or
  // stored text in order, the texts of the candidates to come fetched
  // meanwhile, and a passing one kept behind as the plain loop keeps it (a
  // result row with a share of the cached value it was tested on, taken
  // while the borrow is open), or ranked as rank() ranks it. A batch ends at the token's
  // cadence and within the rows left to the fetch limit counting those
  // kept behind (a candidate adds one at most): the token is consulted and
  // the loop stops exactly where the plain loop does. Only for a walk over
  // every live id, whose texts lie mostly one after another in the order
  // they were stored: the texts of fewer candidates, or of candidates in key
  // order, lie far apart, and the plain loop's steady fetching ahead, which
  // no batch boundary interrupts, serves them better.
  template <class Ids>
  void walk_tested_count(const Ids& ids) {
    rows_behind_ = true;
    constexpr size_t kBatch = 64;
    std::array<NodeId, kBatch> batch;
    std::array<std::optional<PayloadBorrowedPeek>, kBatch> peeks;
    PayloadCache::Borrow borrow;
    const PayloadStore& payloads = store_.payloads();
    auto next = ids.begin();
    const auto end = ids.end();
    while (next != end) {
      if (behind_ != 0 && rows_.size() + counted_ + behind_ >= fetch_limit_) make_rows_behind();
      if (!open()) break;
      const uint64_t room = fetch_limit_ - (rows_.size() + counted_ + behind_);
      const size_t most = std::min<uint64_t>({kBatch, kCancelEvery - examined_ % kCancelEvery, room});
      size_t n = 0;
      for (; n < most && next != end; ++n, ++next) batch[n] = *next;
      payloads.peek_each_borrowed(std::span<const NodeId>(batch.data(), n), std::span(peeks.data(), n), borrow);
      examined_ += n;
      for (size_t k = 0; k < n && k < kTextAhead; ++k) fetch_peeked_text(peeks[k]);
      for (size_t k = 0; k < n; ++k) {
        if (k + kTextAhead < n) fetch_peeked_text(peeks[k + kTextAhead]);
        const std::optional<PayloadBorrowedPeek>& peek = peeks[k];
        if (!peek) continue;
        if (cells_) {
          take_peeked_cells(batch[k], *peek);
        } else if (keys_ != nullptr) {
          rank_peeked(batch[k], *peek);
        } else if (peek->value != nullptr ? filter_.matches(*peek->value) : text_passes(peek->text)) {
          // A row needs no id-table entry when every live node has a vector.
          if (live_have_vectors_) {
            ++counted_;
          } else {
            keep_behind(batch[k], nullptr);
          }
        }
      }
      // The borrowed values are read no more.
      borrow.end();
    }
    make_rows_behind();
  }

  // Starts fetching the first bytes of a peeked stored text (as fetch_text).
  static void fetch_peeked_text(const std::optional<PayloadBorrowedPeek>& peek) {
    if (!peek || peek->value != nullptr) return;
    const uintptr_t first = reinterpret_cast<uintptr_t>(peek->text.data()) & ~uintptr_t{kLine - 1};
    const uintptr_t end = reinterpret_cast<uintptr_t>(peek->text.data()) + std::min(peek->text.size(), kMostTextAhead);
    for (uintptr_t line = first; line < end; line += kLine) __builtin_prefetch(reinterpret_cast<const void*>(line));
  }

  // A passing candidate of a counted or result-cell walk whose row is made
  // a few candidates later (make_rows_behind), once its id-table entry,
  // read to tell whether it has a view, has been fetched: rows still come
  // in candidate order. `value`: the cached payload it was tested on, or
  // null (its member texts are those scan_texts_ holds now). Where the
  // walk fetches those entries ahead anyway (rows_behind_ false), a result
  // row is made at once.
  void keep_behind(NodeId id, PayloadRef value) {
    if (!rows_behind_) {
      if (!store_.vector_of(id)) return;
      rows_.push_back(value ? cells_of_value(id, *value) : cells_of_texts(id, scan_texts_));
      return;
    }
    store_.expect_slot(id);
    Behind& b = behind_rows_[behind_];
    b.id = id;
    b.value = std::move(value);
    if (cells_ && !b.value) {
      const size_t viewed = view_fields_->size();
      std::copy(scan_texts_.begin(), scan_texts_.begin() + static_cast<ptrdiff_t>(viewed),
                behind_texts_.begin() + static_cast<ptrdiff_t>(behind_ * viewed));
    }
    if (++behind_ == kRowsBehind) make_rows_behind();
  }

  // The rows of the candidates kept behind, in order: none for a node
  // without a view.
  void make_rows_behind() {
    const size_t viewed = view_fields_ ? view_fields_->size() : 0;
    for (size_t i = 0; i < behind_; ++i) {
      Behind& b = behind_rows_[i];
      if (!cells_) {
        count_row(b.id);
      } else if (store_.vector_of(b.id)) {
        rows_.push_back(b.value ? cells_of_value(b.id, *b.value)
                                : cells_of_texts(b.id, std::span<const std::string_view>(
                                                           behind_texts_.data() + i * viewed, viewed)));
      }
      b.value.reset();
    }
    behind_ = 0;
  }

  // accept() and emit() of a candidate of a ranked walk: the row is built
  // only while it is among the best `ranked_kept_` in ORDER BY order (ties
  // in the order drawn), which are all the sort after the entry can hand
  // to OFFSET and LIMIT. Its keys are those the sort reads of the row (a
  // view holding just the key members has the same members as the row's),
  // and each key is charged as the sort would charge it.
  void rank(NodeId id, NodeId ahead) {
    ++examined_;
    std::optional<PayloadPeek> peek = store_.payloads().peek(id, ahead);
    if (!peek) return;
    if (needs_test(id) && !(peek->value ? filter_.matches(*peek->value) : text_passes(peek->text))) return;
    if (!has_view(id)) return;
    Ranked& candidate = next_candidate();
    eval_keys(id, peek->value ? peek->value : members_of(peek->text, key_fields_), candidate);
    if (!admit(candidate)) return;
    keep_ranked(id, peek->value ? std::move(peek->value) : members_of(peek->text), std::move(candidate));
  }

  // Whether a candidate whose payload was read (so a live node) has a view
  // (none: no row). When every live node has a vector the id table is not
  // consulted: that lookup would cost a passing candidate more than its
  // keys do.
  bool has_view(NodeId id) const { return live_have_vectors_ || store_.vector_of(id).has_value(); }

  // The candidate drawn now, its keys still to be added: one kept for the
  // walk, so a candidate that is not admitted allocates nothing.
  Ranked& next_candidate() {
    candidate_.keys.clear();
    candidate_.charge = 0;
    candidate_.drawn = ranked_drawn_++;
    return candidate_;
  }

  // rank() of a candidate whose payload a batch has read (see
  // walk_tested_count): the same tests, keys, charges and kept rows. The
  // key members of a stored text that passes are found by their bytes
  // (FlatMembers), and keys that are plain member values are read straight
  // from their texts (text_key), so that no object is built for a
  // candidate that is not kept.
  void rank_peeked(NodeId id, const PayloadBorrowedPeek& peek) {
    if (peek.value != nullptr) {
      if (needs_test(id) && !filter_.matches(*peek.value)) return;
      if (!has_view(id)) return;
      PayloadRef value = store_.payloads().share_borrowed(id, peek.value);
      Ranked& candidate = next_candidate();
      eval_keys(id, value, candidate);
      if (!admit(candidate)) return;
      keep_ranked(id, std::move(value), std::move(candidate));
      return;
    }
    if (needs_test(id) && !text_passes(peek.text)) return;
    if (!has_view(id)) return;
    Ranked& candidate = next_candidate();
    key_members_->find(peek.text, key_texts_);
    if (!keys_of_texts(candidate)) eval_keys(id, member_payload_of_texts(key_fields_, key_texts_), candidate);
    if (!admit(candidate)) return;
    keep_ranked(id, members_of(peek.text), std::move(candidate));
  }

  // The keys of a candidate as the sort reads them of a row whose view
  // holds `key_payload`.
  void eval_keys(NodeId id, PayloadRef key_payload, Ranked& candidate) {
    probe_.insert(*column_, ResultValue::node(NodeView{id, std::move(key_payload), 0}));
    for (const OrderKey& key : *keys_) add_key(eval_expr_on_query_row(key.expr, probe_), candidate);
  }

  // The keys of a candidate from the member texts key_texts_ holds, when
  // every key is a member of the row's view (key_text_of_) whose text
  // text_key reads; false otherwise (nothing added).
  bool keys_of_texts(Ranked& candidate) const {
    if (key_text_of_.empty()) return false;
    for (size_t k = 0; k < key_text_of_.size(); ++k) {
      if (!text_key(key_texts_[key_text_of_[k]], key_values_[k])) return false;
    }
    for (EvalValue& value : key_values_) add_key(std::move(value), candidate);
    return true;
  }

  // The value view_property gives of a member whose text (empty: absent)
  // the member payload reads (json_read_stored, then json_to_eval_value),
  // for the texts read here without building a value: absent, a string
  // without escapes, a literal, an array or object (Null), a number
  // json_number_of takes. False for any other text.
  static bool text_key(std::string_view text, EvalValue& out) {
    if (text.empty()) {
      out = EvalValue::null();
      return true;
    }
    switch (text.front()) {
      case '"': {
        const std::string_view inside = text.substr(1, text.size() - 2);
        if (std::memchr(inside.data(), '\\', inside.size()) != nullptr) return false;
        out = EvalValue::text(std::string(inside));
        return true;
      }
      case 't': out = EvalValue::boolean(true); return true;
      case 'f': out = EvalValue::boolean(false); return true;
      case 'n':
      case '[':
      case '{': out = EvalValue::null(); return true;
      default: {
        Json number;
        if (!json_number_of(text, number)) return false;
        out = json_to_eval_value(number);
        return true;
      }
    }
  }

  // Adds a key to a candidate, charged as the sort charges it.
  static void add_key(EvalValue value, Ranked& candidate) {
    // The sort keeps only the block of a Boolean.
    if (value.kind() == EvalValue::Kind::Bool) value = EvalValue::boolean(false);
    candidate.charge += value.kind() == EvalValue::Kind::Str ? value.as_str().size() : kChargePerValue;
    candidate.keys.push_back(std::move(value));
  }

  // Charges a candidate's keys; whether it is among the best so far (the
  // one that sorts last then leaves the heap when it is full).
  bool admit(const Ranked& candidate) {
    ranked_charge_ += candidate.charge;
    if (ranked_.size() == ranked_kept_) {
      if (!ranked_before(candidate, ranked_.front())) return false;
      std::pop_heap(ranked_.begin(), ranked_.end(), [this](const Ranked& a, const Ranked& b) {
        return ranked_before(a, b);
      });
      ranked_.pop_back();
    }
    return true;
  }

  // Keeps an admitted candidate's row, its view holding `payload`.
  void keep_ranked(NodeId id, PayloadRef payload, Ranked candidate) {
    std::optional<NodeView> view = materialize_node_view(id, std::move(payload), store_, live_have_vectors_);
    if (!view) return;
    candidate.row = QueryRow();
    candidate.row.insert(*column_, ResultValue::node(std::move(*view)));
    ranked_.push_back(std::move(candidate));
    std::push_heap(ranked_.begin(), ranked_.end(), [this](const Ranked& a, const Ranked& b) {
      return ranked_before(a, b);
    });
  }

  // The result row's layout: one cell per distinct column name, in the
  // order the names first appear (a later item of the same name fills the
  // earlier cell, as QueryRow::insert does), and the cell each item fills.
  void plan_cells(const QueryStatement& statement) {
    const auto& items = std::get<ReturnClause::Items>(statement.return_clause.node).items;
    for (const ReturnItem& item : items) {
      const auto& property = std::get<ReturnExpr::Property>(item.expr.node);
      const std::string name = item_column_name(item);
      row_template_.insert(name, ResultValue::null());
      size_t slot = 0;
      while (row_template_.entries()[slot].first != name) ++slot;
      CellItem cell{slot, property.field == kIdField, 0};
      if (!cell.id) {
        cell.member = static_cast<size_t>(
            std::find(view_fields_->begin(), view_fields_->end(), property.field) - view_fields_->begin());
      }
      cell_items_.push_back(cell);
    }
    cells_ = true;
    behind_texts_.resize(kRowsBehind * view_fields_->size());
  }

  // accept() and emit() of a candidate whose row is its result row: the
  // same reads, counts and tests, and the row's cells read straight from
  // the cached value or from the members found in the stored text, with no
  // member payload, node view or projection in between. A member read as
  // the member payload would hold it gives the cell the projection gives.
  void take_cells(NodeId id, NodeId ahead) {
    ++examined_;
    std::optional<PayloadPeek> peek = store_.payloads().peek(id, ahead);
    if (!peek) return;
    if (peek->value) {
      if (needs_test(id) && !filter_.matches(*peek->value)) return;
      keep_behind(id, std::move(peek->value));
      return;
    }
    if (scan_text_members(id, peek->text)) keep_behind(id, nullptr);
  }

  // take_cells() of a candidate whose payload a batch has read (see
  // walk_tested_count): the same tests, and the same row kept behind.
  void take_peeked_cells(NodeId id, const PayloadBorrowedPeek& peek) {
    if (peek.value != nullptr) {
      if (needs_test(id) && !filter_.matches(*peek.value)) return;
      keep_behind(id, store_.payloads().share_borrowed(id, peek.value));
      return;
    }
    if (scan_text_members(id, peek.text)) keep_behind(id, nullptr);
  }

  // The result row of node `id` from its cached payload.
  QueryRow cells_of_value(NodeId id, const Json& value) const {
    QueryRow row = row_template_;
    std::span<QueryRow::Entry> cells = row.entries();
    for (const CellItem& item : cell_items_) {
      ResultValue& cell = cells[item.slot].second;
      if (item.id) {
        cell = eval_value_to_result(EvalValue::unsigned_integer(id));
      } else if (value.is_object()) {
        const auto& object = value.get_ref<const Json::object_t&>();
        const auto it = object.find((*view_fields_)[item.member]);
        cell = it == object.end() ? ResultValue::null() : json_to_result_value(it->second);
      } else {
        cell = ResultValue::null();
      }
    }
    return row;
  }

  // The result row of node `id` from the texts of its view's members
  // (texts[i] that of view field i, empty when absent): each read as the
  // member payload would hold it (a text that does not read back: absent);
  // a number json_number_of takes is read by it alone, which reads it as
  // the member payload's reader does.
  QueryRow cells_of_texts(NodeId id, std::span<const std::string_view> texts) const {
    QueryRow row = row_template_;
    std::span<QueryRow::Entry> cells = row.entries();
    for (const CellItem& item : cell_items_) {
      ResultValue& cell = cells[item.slot].second;
      if (item.id) {
        cell = eval_value_to_result(EvalValue::unsigned_integer(id));
        continue;
      }
      const std::string_view text = texts[item.member];
      cell = ResultValue::null();
      if (text.empty()) continue;
      if (text.front() == '-' || (text.front() >= '0' && text.front() <= '9')) {
        Json number;
        if (json_number_of(text, number)) {
          cell = json_to_result_value(std::move(number));
          continue;
        }
      }
      bool ok = false;
      Json member = json_read_stored(text, kMaxJsonDepth, &ok);
      if (ok) cell = json_to_result_value(std::move(member));
    }
    return row;
  }

  // Whether `a` sorts before `b`: by the keys, then in the order drawn.
  bool ranked_before(const Ranked& a, const Ranked& b) const {
    for (size_t k = 0; k < keys_->size(); ++k) {
      const int c = sort_compare(a.keys[k], b.keys[k]);
      if (c != 0) return (*keys_)[k].descending ? c > 0 : c < 0;
    }
    return a.drawn < b.drawn;
  }

  // Starts fetching the first bytes of a candidate's stored text.
  void fetch_text(NodeId id) const {
    if (count_only_ && waived_ && where_ == nullptr) return;  // its text is not read
    // A count proven by the index reads only the few texts at its bounds.
    if (count_only_ && unproven_ != nullptr && where_ == nullptr) return;
    const std::optional<std::string_view> text = store_.payloads().raw_bytes(id);
    if (!text) return;
    // The whole text is read (a later duplicate key wins), so every line
    // of it is fetched, up to a few: a stored text lies wherever its copy
    // was allocated, and the lines after the first would otherwise be
    // waited for one after another.
    const uintptr_t first = reinterpret_cast<uintptr_t>(text->data()) & ~uintptr_t{kLine - 1};
    const uintptr_t end = reinterpret_cast<uintptr_t>(text->data()) + std::min(text->size(), kMostTextAhead);
    for (uintptr_t line = first; line < end; line += kLine) __builtin_prefetch(reinterpret_cast<const void*>(line));
  }

  // The nodes the ordered index holds no key for, in ascending id: those
  // whose ORDER BY value is a boolean (`booleans`) or Null (the others).
  void walk_unkeyed(const Roaring64Map& keyed, const std::string& field, bool booleans) {
    for (NodeId id : store_.live_ids()) {
      if (keyed.contains(id)) continue;
      if (!open()) return;
      PayloadRef payload = accept(id);
      if (!payload) continue;
      if ((member_value(*payload, field).kind() == EvalValue::Kind::Bool) != booleans) continue;
      emit(id, std::move(payload));
    }
  }

  // The keyed nodes in index order, then put in the exact order of their
  // values: an index key joins values that sorting tells apart (integers
  // beyond 2^53), so at the fetch limit the candidates of the last key are
  // drawn too before the rows are cut.
  void walk_keyed(const IdList& ids, const std::string& field, bool descending) {
    const size_t first = rows_.size();
    std::vector<EvalValue> keys;
    size_t i = 0;
    for (; i < ids.size(); ++i) {
      if (!open()) break;
      const NodeId id = ids[i];
      PayloadRef payload = accept(id, i + kTextAhead < ids.size() ? ids[i + kTextAhead] : id);
      if (!payload) continue;
      EvalValue key = member_value(*payload, field);
      if (emit(id, std::move(payload))) keys.push_back(std::move(key));
    }
    if (i < ids.size() && !keys.empty() && is_number(keys.back())) {
      const double boundary = as_double(keys.back());
      for (; i < ids.size(); ++i) {
        check_cancel();
        const NodeId id = ids[i];
        PayloadRef payload = read(id);
        if (!payload) continue;
        EvalValue key = member_value(*payload, field);
        if (!is_number(key) || as_double(key) != boundary) break;
        if (passes(id, *payload) && emit(id, std::move(payload))) keys.push_back(std::move(key));
      }
    }
    auto before = [&](size_t a, size_t b) {
      const int c = sort_compare(keys[a], keys[b]);
      return descending ? c > 0 : c < 0;
    };
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), size_t{0});
    if (!std::is_sorted(order.begin(), order.end(), before)) {
      std::stable_sort(order.begin(), order.end(), before);
      std::vector<QueryRow> sorted;
      sorted.reserve(order.size());
      for (size_t k : order) sorted.push_back(std::move(rows_[first + k]));
      std::move(sorted.begin(), sorted.end(), rows_.begin() + static_cast<ptrdiff_t>(first));
    }
    if (rows_.size() > fetch_limit_) rows_.resize(fetch_limit_);
  }

  FindEntryResult result(bool ordered_by_index) {
    FindEntryResult out;
    out.counted_rows = counted_;
    counted_ = 0;
    out.rows = take_rows();
    out.ordered_by_index = ordered_by_index;
    out.ranked_out_charge = ranked_out_charge_;
    return out;
  }

  std::vector<QueryRow> take_rows() {
    if (keys_ != nullptr) {
      // The kept rows in the order drawn: the sort after the entry puts
      // them in the order it would have given them among all rows.
      std::sort(ranked_.begin(), ranked_.end(), [](const Ranked& a, const Ranked& b) { return a.drawn < b.drawn; });
      // The sort charges the keys of two rows or more, and none of one.
      uint64_t kept = 0;
      if (ranked_.size() >= 2) {
        for (const Ranked& r : ranked_) kept += r.charge;
      }
      if (ranked_drawn_ >= 2) ranked_out_charge_ = ranked_charge_ - kept;
      for (Ranked& r : ranked_) rows_.push_back(std::move(r.row));
      ranked_.clear();
    }
    return std::move(rows_);
  }

 private:
  const PayloadFilter& filter_;
  // What a stored text must hold to pass filter_ (a test before the filter's).
  TextNeedles needles_;
  const Predicate* where_;
  const MemTable<T>& store_;
  uint64_t fetch_limit_;
  const CancelToken* cancel_;
  std::optional<std::string> column_;
  bool waived_ = false;
  bool scans_all_ = false;
  // Candidates the index does not prove (see prove_all_but), and the first
  // one not below the candidate under test.
  const IdList* unproven_ = nullptr;
  size_t unproven_at_ = 0;
  // Rows only counted: a passing node's payload is not parsed, and when the
  // filter is waived and there is no WHERE, not read at all.
  bool count_only_ = false;
  // The members the statement reads of a view, when that is all it reads:
  // a passing node's view holds just those, read from its text, and the
  // text is not parsed or offered to the cache.
  std::optional<std::vector<std::string_view>> view_fields_;
  // With view_fields_: those fields, then the other fields the filter
  // reads, and the texts one pass over a stored text finds for them.
  std::vector<std::string_view> scan_fields_;
  std::vector<std::string_view> scan_texts_;
  // Their finder, and the filter's integer verdict over them.
  std::optional<FlatMembers> scan_members_;
  std::optional<IntegerVerdict> scan_integers_;
  // Texts scan_text_members tested, and those that passed: once
  // kScanRateWarmup are tested and fewer than one in kFewPassRatio passed,
  // it seeks the filter's members alone first.
  static constexpr uint64_t kScanRateWarmup = 64;
  static constexpr uint64_t kFewPassRatio = 8;
  uint64_t scan_tested_ = 0;
  uint64_t scan_passed_ = 0;
  // The fields the filter reads, their finder, the texts found of a
  // stored text, and the filter's integer verdict over them (text_matches).
  std::vector<std::string_view> filter_fields_;
  FlatMembers filter_members_;
  mutable std::vector<std::string_view> filter_texts_;
  IntegerVerdict filter_integers_;
  uint64_t examined_ = 0;
  std::vector<QueryRow> rows_;
  // Rows only counted, not made yet (see count_row).
  uint64_t counted_ = 0;
  // Whether every live node has a vector (MemTable::every_slot_has_vector):
  // then a counted row needs no look at the id table.
  bool live_have_vectors_ = false;
  // A ranked walk (ORDER BY ... LIMIT): the keys, the members they read,
  // how many rows it keeps, the kept rows as a heap whose front sorts
  // last (Ranked), the candidates drawn and the charge of all their keys.
  const std::vector<OrderKey>* keys_ = nullptr;
  std::vector<std::string_view> key_fields_;
  uint64_t ranked_kept_ = 0;
  std::vector<Ranked> ranked_;
  uint64_t ranked_drawn_ = 0;
  uint64_t ranked_charge_ = 0;
  uint64_t ranked_out_charge_ = 0;
  // The candidate under test (next_candidate).
  Ranked candidate_;
  // The row a candidate's keys are read from (its cell replaced each time).
  QueryRow probe_;
  // The finder of key_fields_'s member texts and the texts it found; per
  // key, the place of its member text when keys are read from texts
  // (plan_text_keys), and the values read.
  std::optional<FlatMembers> key_members_;
  std::vector<std::string_view> key_texts_;
  std::vector<size_t> key_text_of_;
  mutable std::vector<EvalValue> key_values_;
  // Result rows built in the entry (plan_cells): the row of the column
  // names, each cell null, and per RETURN item its cell and what fills it
  // (the node id, or the view field `member`).
  struct CellItem {
    size_t slot = 0;
    bool id = false;
    size_t member = 0;
  };
  bool cells_ = false;
  QueryRow row_template_;
  std::vector<CellItem> cell_items_;
  // Passing candidates whose rows are not made yet (keep_behind): their
  // ids, cached payloads, and (for result cells from text) their view
  // members' texts, kRowsBehind x the view fields.
  struct Behind {
    NodeId id = 0;
    PayloadRef value;
  };
  static constexpr size_t kRowsBehind = 16;
  std::array<Behind, kRowsBehind> behind_rows_;
  std::vector<std::string_view> behind_texts_;
  size_t behind_ = 0;
  // Whether rows wait (see keep_behind), else each is made at once.
  bool rows_behind_ = true;
};

// The other side of a two-sided range on `first`'s field: a range term of
// the opposite direction among the children of a top-level And (nested Ands
// depth-first), or nothing.
std::optional<RangeTerm> opposite_range_term(const PayloadFilter& filter, const RangeTerm& first) {
  if (filter.kind != FilterKind::And) return std::nullopt;
  for (const PayloadFilter& child : filter.children) {
    std::optional<RangeTerm> term =
        child.kind == FilterKind::And ? opposite_range_term(child, first) : ordered_range_from_filter(child);
    if (term && term->field == first.field && term->direction != first.direction) return term;
  }
  return std::nullopt;
}

// Whether a filter is exactly the range of `a` and `b` on one field: an And
// of the two comparisons with a number or string operand. Such a filter
// holds for every value strictly between the bounds (the two comparisons are
// exact there), so an index key strictly between them proves the match.
bool is_exactly_range(const PayloadFilter& filter, const RangeTerm& a, const RangeTerm& b) {
  if (filter.kind != FilterKind::And || filter.children.size() != 2) return false;
  for (const PayloadFilter& child : filter.children) {
    if (child.kind != FilterKind::Range) return false;
    const std::optional<RangeTerm> term = ordered_range_from_filter(child);
    if (!term || !(*term == a || *term == b)) return false;
  }
  return !(a == b);
}

// Whether the filter's one-sided range lies on `field` (then the ordered
// source is that range).
bool range_on(const PayloadFilter& filter, const std::string& field) {
  const std::optional<RangeTerm> range = ordered_range_from_filter(filter);
  return range && range->field == field;
}

}  // namespace

std::optional<std::string> find_binding_column(const ReturnClause& clause) {
  if (std::holds_alternative<ReturnClause::Star>(clause.node)) return std::string("_");
  if (const auto* names = std::get_if<ReturnClause::Variables>(&clause.node)) {
    if (names->names.empty()) return std::nullopt;
    return names->names.front();
  }
  for (const ReturnItem& item : std::get<ReturnClause::Items>(clause.node).items) {
    const ReturnExpr* e = &item.expr;
    while (const auto* agg = std::get_if<ReturnExpr::Aggregate>(&e->node)) e = &*agg->arg;
    if (const auto* v = std::get_if<ReturnExpr::Variable>(&e->node)) return v->name;
    if (const auto* p = std::get_if<ReturnExpr::Property>(&e->node)) return p->var;
    if (const auto* s = std::get_if<ReturnExpr::Scalar>(&e->node)) {
      if (const std::string* var = expr_first_variable(s->expr)) return *var;
    }
  }
  return std::string("_");
}

std::optional<IndexCandidates> ordered_index_candidates(const QueryStatement& statement, const PayloadFilter& filter,
                                                        const MemTableBase& store) {
  const std::optional<std::pair<std::string, bool>> key = index_order_key(statement);
  if (!key) return std::nullopt;
  const auto& [field, descending] = *key;
  const PropertyIndexSet& set = store.property_indexes();
  std::optional<IdList> ids;
  const std::optional<RangeTerm> range = ordered_range_from_filter(filter);
  if (range && range->field == field) {
    ids = set.ordered_range_lookup(field, range->direction, range->inclusive, range->bound, descending);
  } else {
    ids = set.ordered_scan(field, descending);
  }
  if (!ids) return std::nullopt;
  IndexCandidates out;
  out.candidate_count = ids->size();
  out.ids = std::move(*ids);
  out.access_path.kind = AccessPath::Kind::OrderedPropertyIndex;
  out.access_path.fields = {field};
  out.access_path.descending = descending;
  return out;
}

bool find_result_cells(const QueryStatement& statement) {
  if (statement.explain || !statement.steps.empty() || statement.where || statement.rank ||
      !statement.order_by.empty() || !std::holds_alternative<QueryEntry::Find>(statement.entry.node)) {
    return false;
  }
  const auto* list = std::get_if<ReturnClause::Items>(&statement.return_clause.node);
  if (list == nullptr || list->items.empty()) return false;
  const std::optional<std::string> column = find_binding_column(statement.return_clause);
  return column && std::all_of(list->items.begin(), list->items.end(), [&](const ReturnItem& item) {
           const auto* property = std::get_if<ReturnExpr::Property>(&item.expr.node);
           return !item.distinct && property != nullptr && property->var == *column;
         });
}

template <typename T>
FindEntryResult execute_find_entry(const PayloadFilter& filter, const QueryStatement& statement,
                                   const MemTable<T>& store, uint64_t fetch_limit, const CancelToken* cancel,
                                   bool result_cells) {
  if (result_cells && !find_result_cells(statement)) internal_failure("FIND result cells for another statement");
  FindRun<T> run(filter, statement, store, fetch_limit, cancel, result_cells);
  const PropertyIndexSet& set = store.property_indexes();

  // 1. The ORDER BY order from an ordered index.
  if (std::optional<IndexCandidates> ordered = ordered_index_candidates(statement, filter, store)) {
    const std::string& field = ordered->access_path.fields.front();
    const bool descending = ordered->access_path.descending;
    // A range on the ORDER BY field admits only keyed nodes.
    const bool whole_index = !range_on(filter, field);
    Roaring64Map keyed;
    if (whole_index) {
      for (NodeId id : ordered->ids) keyed.add(id);
    }
    if (!descending) run.walk_keyed(ordered->ids, field, false);
    if (whole_index) {
      run.walk_unkeyed(keyed, field, descending ? false : true);
      run.walk_unkeyed(keyed, field, descending ? true : false);
    }
    if (descending) run.walk_keyed(ordered->ids, field, true);
    return run.result(true);
  }

  // 2. An equality through its hash index.
  if (filter.kind == FilterKind::Eq && filter.field != kIdField) {
    const bool exact = !statement.where;
    std::optional<IdList> ids =
        set.hash_lookup(filter.field, filter.value, exact ? std::optional<uint64_t>(fetch_limit) : std::nullopt);
    if (ids) {
      if (exact) run.waive_filter();
      run.walk(*ids);
      return run.result(false);
    }
  }

  // 3. and 4. A one-sided range through a composite, else an ordered index.
  if (const std::optional<RangeTerm> range = ordered_range_from_filter(filter)) {
    const std::vector<EqualityCondition> equalities = equality_terms_of_filter(filter);
    if (auto found = set.composite_range_lookup(equalities, range->field, range->direction, range->inclusive,
                                                range->bound)) {
      run.walk(found->second);
      return run.result(false);
    }
    if (const std::optional<RangeTerm> other = opposite_range_term(filter, *range)) {
      const RangeTerm& low = range->direction == RangeSide::Greater ? *range : *other;
      const RangeTerm& high = range->direction == RangeSide::Greater ? *other : *range;
      if (auto found = set.ordered_between_lookup(low.field, low.bound, low.inclusive, high.bound, high.inclusive)) {
        if (!statement.where && is_exactly_range(filter, low, high)) run.prove_all_but(found->at_bounds);
        run.walk(found->ids);
        return run.result(false);
      }
    }
    if (auto ids = set.ordered_range_lookup(range->field, range->direction, range->inclusive, range->bound, false)) {
      run.walk(*ids);
      return run.result(false);
    }
  }

  // 5. The index chooser, or the WHERE's equalities through a hash index,
  // else every live node.
  const IndexCandidates candidates =
      find_start_candidates(filter, store, statement.where ? &*statement.where : nullptr);
  if (candidates.scan_ids != nullptr) {
    run.scans_all();
    run.walk(*candidates.scan_ids);
  } else {
    run.walk(candidates.ids);
  }
  return run.result(false);
}

template FindEntryResult execute_find_entry(const PayloadFilter&, const QueryStatement&, const MemTable<float>&,
                                            uint64_t, const CancelToken*, bool);
template FindEntryResult execute_find_entry(const PayloadFilter&, const QueryStatement&, const MemTable<F16>&,
                                            uint64_t, const CancelToken*, bool);
template FindEntryResult execute_find_entry(const PayloadFilter&, const QueryStatement&, const MemTable<uint64_t>&,
                                            uint64_t, const CancelToken*, bool);

}  // namespace zorvanedb::zql
