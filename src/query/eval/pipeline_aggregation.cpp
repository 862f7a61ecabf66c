#include "query/eval/pipeline_aggregation.hpp"

#include "common/error.hpp"
#include "common/hash_map.hpp"
#include "common/json_prefetch.hpp"
#include "common/json_scan.hpp"
#include "query/eval/aggregate_state.hpp"
#include "query/eval/render.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <span>

namespace zorvanedb::zql {

namespace {

const ReturnExpr::Aggregate* aggregate_of(const ReturnItem& item) {
  return std::get_if<ReturnExpr::Aggregate>(&item.expr.node);
}

bool is_star(const ReturnExpr& arg) {
  const auto* v = std::get_if<ReturnExpr::Variable>(&arg.node);
  return v && v->name == "*";
}

struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};

// One aggregate over the group's members; `value_of(k)` is the argument's
// value on member k, read in member order.
template <typename ValueOf>
ResultValue accumulate_cell(const ReturnItem& item, const ReturnExpr::Aggregate& agg, size_t members,
                            BudgetScope& scope, ValueOf&& value_of) {
  AggregateAccumulator acc(agg.func, item.distinct, scope);
  const bool numeric = agg.func == AggregateFunction::Sum || agg.func == AggregateFunction::Avg ||
                       agg.func == AggregateFunction::Min || agg.func == AggregateFunction::Max;
  for (size_t k = 0; k < members; ++k) {
    // A value, or a reference to one the reader holds (copied only when
    // collected).
    decltype(auto) value = value_of(k);
    if (value.is_null() || !acc.admit(value)) continue;
    acc.count_one();
    if (numeric && value.is_number()) {
      const double x = value.template get<double>();
      if (std::isfinite(x)) acc.add_number(x);
    }
    if (agg.func == AggregateFunction::Collect) acc.collect(std::move(value));
  }
  return acc.finish_pipeline();
}

// What an item reads of each member's payload.
enum class ItemRead { None, OneField, Other };

ItemRead item_read(const ReturnExpr& expr) {
  if (const auto* agg = std::get_if<ReturnExpr::Aggregate>(&expr.node)) {
    if (is_star(*agg->arg)) return ItemRead::None;
    return item_read(*agg->arg);
  }
  if (const auto* p = std::get_if<ReturnExpr::Property>(&expr.node)) {
    return p->field == "id" ? ItemRead::None : ItemRead::OneField;
  }
  return ItemRead::Other;
}

// Rows a read runs behind the cache fetch it started: the cache probes of a
// long run of reads overlap instead of each waiting for memory. A fetch
// counts and changes nothing.
constexpr size_t kFetchAhead = 8;

template <typename T>
ResultValue aggregate_cell(const ReturnItem& item, const ReturnExpr::Aggregate& agg, const std::vector<uint32_t>& rows,
                           const std::vector<CandidateRow>& input, const ItemContext<T>& ctx, BudgetScope& scope) {
  const bool star = is_star(*agg.arg);
  const PreparedItem<T> arg(*agg.arg, ctx);
  const bool reads = !star && item_read(*agg.arg) != ItemRead::None;
  const PayloadStore& payloads = ctx.store.payloads();
  return accumulate_cell(item, agg, rows.size(), scope, [&](size_t k) {
    if (star) return Json(true);
    if (reads && k + kFetchAhead < rows.size()) payloads.prefetch_cached(input[rows[k + kFetchAhead]].node_id);
    return arg.json(input[rows[k]]);
  });
}

// Shared payload reads of one group. Where a run of items reads at most one
// property of each member (a property other than "id" reads the payload;
// count(*) and "id" read nothing), the first item of the run reads each
// member's payload once and the later items take it from there. The
// per-item road read it again at each item through PayloadStore::get; the shared road counts exactly what
// those reads counted and leaves the cache's recency order as they left it,
// but only where both are provable: every payload of the store is cached
// (so every per-item read was a hit, or a miss of a node without payload,
// and none of them inserted or evicted; a repeat is counted as the hit it
// was without a probe). Recency: the per-item road touched every member again at each
// item of the run, in member order; the last of those passes decides the
// order, and it is the same member order the first pass leaves, since
// nothing else is touched in between.

// The span [first, last] of items that share their reads, or none.
struct SharedSpan {
  size_t first = 0;
  size_t last = 0;
  bool active = false;
};

SharedSpan shared_span(const std::vector<ReturnItem>& items) {
  SharedSpan span;
  bool found = false;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!aggregate_of(items[i]) || item_read(items[i].expr) != ItemRead::OneField) continue;
    if (!found) span.first = i;
    span.last = i;
    found = true;
  }
  if (!found || span.first == span.last) return span;
  for (size_t i = span.first; i <= span.last; ++i) {
    if (item_read(items[i].expr) == ItemRead::Other) return span;
  }
  span.active = true;
  return span;
}

bool every_payload_cached(const PayloadStore& payloads) {
  return payloads.cached_entries() == payloads.size();
}

// Objects up to this many members are searched by a scan, lengths first.
constexpr size_t kScannedMembers = 16;

// The member `field` of a payload (null: none, or not an object). Keys are
// unique, so on a small object the scan finds the member find() finds.
const Json* find_member(const Json* payload, std::string_view field) {
  if (!payload || !payload->is_object()) return nullptr;
  const auto& object = payload->get_ref<const Json::object_t&>();
  if (object.size() <= kScannedMembers) {
    for (const auto& [key, value] : object) {
      if (key.size() == field.size() && std::memcmp(key.data(), field.data(), field.size()) == 0) return &value;
    }
    return nullptr;
  }
  const auto it = object.find(field);
  return it == object.end() ? nullptr : &it->second;
}

// The value of `field` in a payload, as the store evaluators read it.
EvalValue field_value(const Json* payload, const std::string& field) {
  const Json* m = find_member(payload, field);
  return m ? json_to_eval_value(*m) : EvalValue::null();
}

// Whether a property item's cell for member `m` is `m` itself: a string, a
// boolean, an unsigned integer that reads as Int or a finite float come
// back from the cell unchanged; every other value is converted.
bool cell_is_member(const Json& m) {
  switch (m.type()) {
    case Json::value_t::string:
    case Json::value_t::boolean: return true;
    case Json::value_t::number_unsigned:
      return *m.get_ptr<const Json::number_unsigned_t*>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    case Json::value_t::number_float: return std::isfinite(*m.get_ptr<const Json::number_float_t*>());
    default: return false;
  }
}

// The JSON of a property item's cell whose member is `m` (null: none), as
// PreparedItem gives it.
Json member_cell_json(const Json* m) {
  if (m != nullptr && cell_is_member(*m)) return *m;
  return result_value_to_json(eval_value_to_result(m ? json_to_eval_value(*m) : EvalValue::null()));
}

// Appends json_dump of member_cell_json(m) without building it when it is
// the member itself.
void append_member_cell(std::string& out, const Json* m) {
  if (m != nullptr && m->is_string()) {
    // A text with nothing to escape is written between quotes as it is.
    const std::string& text = m->get_ref<const std::string&>();
    bool plain = true;
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      plain &= u >= 0x20 && u != '"' && u != '\\';
    }
    if (plain) {
      out += '"';
      out += text;
      out += '"';
      return;
    }
  }
  if (m != nullptr && cell_is_member(*m)) {
    json_dump_append(out, *m);
    return;
  }
  json_dump_append(out, member_cell_json(m));
}

// The JSON of `field` in a payload, as PreparedItem gives a property item.
Json field_json(const Json* payload, const std::string& field) { return member_cell_json(find_member(payload, field)); }

// The field a grouping item reads as a plain property of the payload, or
// null (its key text then comes from PreparedItem).
const std::string* key_member_field(const ReturnItem& item) {
  const auto* p = std::get_if<ReturnExpr::Property>(&item.expr.node);
  return p && p->field != "id" ? &p->field : nullptr;
}

// Appends the key text of a property item reading `field` of node `id`,
// with the one payload read its evaluation made: a peek, counted as get()
// counts it; a value the cache does not hold is read from the stored text
// and nothing is cached; `ahead`: a node read soon (0: none), whose cache
// slot the lookup starts fetching. `on_read(held, payload)` sees what the read found
// while it is at hand: held with the cached value (null: no payload), or
// not held when the read went to the stored text.
template <class OnRead>
void append_key_member(std::string& key, const PayloadStore& payloads, NodeId id, NodeId ahead,
                       const std::string& field, OnRead&& on_read) {
  PayloadCache::Borrow borrow;
  const std::optional<PayloadBorrowedPeek> peek = payloads.peek_borrowed(id, borrow, ahead);
  if (!peek || peek->value) {
    const Json* payload = peek ? peek->value : nullptr;
    // The members are searched one after another: fetched together, they
    // arrive in one wait instead of several.
    if (payload != nullptr) json_prefetch_members(*payload);
    on_read(true, payload);
    append_member_cell(key, find_member(payload, field));
    return;
  }
  on_read(false, nullptr);
  EvalValue value = EvalValue::null();
  if (const std::optional<std::string_view> text = json_member_text(peek->text, field)) {
    bool ok = false;
    const Json member = json_read_stored(*text, kMaxJsonDepth, &ok);
    if (ok) value = json_to_eval_value(member);
  }
  json_dump_append(key, result_value_to_json(eval_value_to_result(std::move(value))));
}

class SharedReads {
 public:
  // `fields`: the payload fields the span's aggregates read, each once.
  SharedReads(const PayloadStore& payloads, std::vector<const std::string*> fields)
      : payloads_(payloads), fields_(std::move(fields)) {}
  SharedReads(const SharedReads&) = delete;
  SharedReads& operator=(const SharedReads&) = delete;
  ~SharedReads() { count_held_hits(); }

  // The values of the span's fields on every input row, row-major, taken
  // from the same cached payloads before the groups were read (the first
  // reads then only count and order, and find nothing in the payloads).
  void use_row_values(const std::vector<Json>* values) { row_values_ = values; }

  // Also ends the previous group's borrow: its values are read no more.
  // `members`: the group's rows of `input`, in order. `in_runs`: the span's
  // first item reads every member whatever it finds (it charges nothing per
  // value, so nothing stops it part way), so its reads are made together
  // at its first one, as runs of lookups, with nothing else reading the
  // cache in between.
  void begin_group(const std::vector<uint32_t>& members, const std::vector<CandidateRow>& input, bool in_runs) {
    members_ = &members;
    input_ = &input;
    in_runs_ = in_runs;
    count_held_hits();
    skipped_.clear();
    values_.clear();
    payloads_held_.clear();
    kept_.clear();
    borrow_.end();
  }

  // The span's first item reads member `k`, members in order from 0: the
  // counted read, at the point the per-item road made it. The values of
  // every field of the span are taken from the payload now, while it is at
  // hand, so the later items do not look for them in the payload again.
  // Returns the value of field `f`. Member rows are read only where a
  // lookup needs their node: in runs, read_all reads them all at once.
  const Json& first(size_t k, size_t f) {
    const Json* payload = nullptr;
    if (in_runs_) {
      if (k == 0) read_all();
      payload = payloads_held_[k];
    } else {
      // The payload is borrowed for the group (the cache's value, no share
      // taken); a miss's value, if any, is kept here. The lookup starts
      // fetching the slot of a member read soon.
      const NodeId ahead = k + kFetchAhead < members_->size() ? node_of(k + kFetchAhead) : 0;
      PayloadRef keep;
      payload = payloads_.get_borrowed(node_of(k), borrow_, keep, ahead);
      if (keep) kept_.push_back(std::move(keep));
      payloads_held_.push_back(payload);
    }
    if (row_values_ != nullptr) return row_value(k, f);
    for (const std::string* field : fields_) values_.push_back(field_json(payload, *field));
    return values_[k * fields_.size() + f];
  }

  // A later read of member `k` for field `f`: counted as again() counts it.
  const Json& again_value(size_t k, size_t f) {
    again(k);
    if (row_values_ != nullptr) return row_value(k, f);
    return values_[k * fields_.size() + f];
  }

  // A later read of member `k`: counted as the per-item road's get()
  // counted it, without probing when the payload is held (the member's row
  // is then not read at all).
  const Json* again(size_t k) {
    // Each later item reads members from 0 on: note how far it got.
    if (k == 0) skipped_.push_back(0);
    skipped_.back() = k + 1;
    if (payloads_held_[k] != nullptr) {
      // Every payload is cached and nothing was inserted or evicted since
      // the first read: the per-item road's get() hit here. Hits are sums:
      // they are counted together when the group ends.
      ++held_hits_;
      return payloads_held_[k];
    }
    // No payload: a miss again, nothing inserted.
    PayloadRef keep;
    payloads_held_[k] = payloads_.get_borrowed(node_of(k), borrow_, keep);
    if (keep) kept_.push_back(std::move(keep));
    return payloads_held_[k];
  }

  // When the group fails part way (the statement's memory budget), the
  // later reads' recency moves are no longer overtaken by a whole pass:
  // they are made now, in their order, as re-offers of the held values
  // (which move an entry to the newest place and count nothing).
  void settle_recency(const std::vector<uint32_t>& members, const std::vector<CandidateRow>& input) const {
    for (size_t count : skipped_) {
      for (size_t k = 0; k < count; ++k) {
        if (payloads_held_[k] == nullptr) continue;
        const NodeId id = input[members[k]].node_id;
        payloads_.cache_insert(id, payloads_.share_borrowed(id, payloads_held_[k]));
      }
    }
  }

 private:
  void count_held_hits() {
    payloads_.count_hits(held_hits_);
    held_hits_ = 0;
  }

  const Json& row_value(size_t k, size_t f) const { return (*row_values_)[(*members_)[k] * fields_.size() + f]; }
  // The node of member `k` of the group.
  NodeId node_of(size_t k) const { return (*input_)[(*members_)[k]].node_id; }

  // The first item's reads of every member, in member order: runs of
  // peeks, each ended by a miss, which is read on as get() reads it (a
  // stored text parsed and offered to the cache, nothing counted again).
  void read_all() {
    const std::vector<uint32_t>& members = *members_;
    ids_.resize(members.size());
    for (size_t k = 0; k < members.size(); ++k) ids_[k] = (*input_)[members[k]].node_id;
    payloads_held_.assign(members.size(), nullptr);
    if (row_values_ != nullptr) {
      read_all_counted();
      return;
    }
    size_t done = 0;
    while (done < ids_.size()) {
      std::optional<PayloadPeek> missed;
      done += payloads_.peek_run_borrowed(std::span<const NodeId>(ids_).subspan(done), payloads_held_.data() + done,
                                          borrow_, missed);
      if (missed) {
        PayloadRef value = payloads_.get_peeked(ids_[done - 1], missed->text);
        payloads_held_[done - 1] = value.get();
        if (value) kept_.push_back(std::move(value));
      }
    }
  }

  // read_all where the values were taken at the keys: every member's key
  // read found its cached value or no node, and nothing was inserted since,
  // so every peek hits or finds no node and no run would end at a stored
  // text. The reads are then only counted and stamped, in member order, as
  // batches of peeks (peek_each_borrowed: the same counts, meters and
  // recency as one peek per id) that fetch no values. Should a stored text
  // turn up all the same, it is read on as get() reads it.
  void read_all_counted() {
    constexpr size_t kBatch = 256;
    std::array<std::optional<PayloadBorrowedPeek>, kBatch> peeked;
    for (size_t at = 0; at < ids_.size(); at += kBatch) {
      const size_t n = std::min(kBatch, ids_.size() - at);
      payloads_.peek_each_borrowed(std::span<const NodeId>(ids_).subspan(at, n),
                                   std::span<std::optional<PayloadBorrowedPeek>>(peeked.data(), n), borrow_);
      for (size_t i = 0; i < n; ++i) {
        if (!peeked[i]) continue;
        if (peeked[i]->value != nullptr) {
          payloads_held_[at + i] = peeked[i]->value;
          continue;
        }
        PayloadRef value = payloads_.get_peeked(ids_[at + i], peeked[i]->text);
        payloads_held_[at + i] = value.get();
        if (value) kept_.push_back(std::move(value));
      }
    }
  }

  const PayloadStore& payloads_;
  std::vector<const std::string*> fields_;
  PayloadCache::Borrow borrow_;             // keeps the group's cached values alive
  std::vector<const Json*> payloads_held_;  // per member: its payload (null: none)
  std::vector<PayloadRef> kept_;            // values read on a miss
  std::vector<Json> values_;                // member-major: the value of each field
  std::vector<size_t> skipped_;             // per later item of the span: members read
  const std::vector<uint32_t>* members_ = nullptr;  // the group's input rows
  const std::vector<Json>* row_values_ = nullptr;   // see use_row_values
  const std::vector<CandidateRow>* input_ = nullptr;
  bool in_runs_ = false;  // see begin_group
  std::vector<NodeId> ids_;  // the group's nodes, for read_all
  uint64_t held_hits_ = 0;                  // hits of held payloads not counted yet
};

// An aggregate of a OneField or None argument, its values as PreparedItem
// gives them, read through `reads`; `starting`: this is the span's first
// item; `f`: the item's field among the span's.
ResultValue shared_aggregate_cell(const ReturnItem& item, const ReturnExpr::Aggregate& agg,
                                  const std::vector<uint32_t>& rows, const std::vector<CandidateRow>& input,
                                  SharedReads& reads, bool starting, size_t f, BudgetScope& scope) {
  static const Json kStar(true);
  const bool star = is_star(*agg.arg);
  const bool id = !star && std::get<ReturnExpr::Property>(agg.arg->node).field == "id";
  Json id_value;
  return accumulate_cell(item, agg, rows.size(), scope, [&](size_t k) -> const Json& {
    if (star) return kStar;
    if (id) {
      id_value = result_value_to_json(eval_value_to_result(EvalValue::unsigned_integer(input[rows[k]].node_id)));
      return id_value;
    }
    // The member's row (a wide one) is read only where a lookup needs it.
    return starting ? reads.first(k, f) : reads.again_value(k, f);
  });
}

// The payload fields the span's aggregates read, each once, and for each
// item of the span the index of its field there (0 when it reads none).
std::pair<std::vector<const std::string*>, std::vector<size_t>> span_fields(const std::vector<ReturnItem>& items,
                                                                            const SharedSpan& span) {
  std::vector<const std::string*> fields;
  std::vector<size_t> index(items.size(), 0);
  if (!span.active) return {fields, index};
  for (size_t i = span.first; i <= span.last; ++i) {
    const ReturnExpr::Aggregate* agg = aggregate_of(items[i]);
    if (!agg || item_read(items[i].expr) != ItemRead::OneField) continue;
    const std::string& field = std::get<ReturnExpr::Property>(agg->arg->node).field;
    size_t f = 0;
    while (f < fields.size() && *fields[f] != field) ++f;
    if (f == fields.size()) fields.push_back(&field);
    index[i] = f;
  }
  return {fields, index};
}

// ---- the member road ------------------------------------------------------
//
// Grouping and aggregates over payloads the cache does not all hold, when
// every grouping item is a property and every aggregate argument "*" or a
// property. The per-item road reads a member's payload once per item that
// reads it (PayloadReads: a peek, the member read from the stored text of
// an uncached node, nothing cached); this road finds the members every
// item names in each row's payload at the row's first read and answers the
// later reads from there. Every read is still the peek the per-item road
// made, in its place, so the lookups, hits, misses, parsed bytes and the
// cache's recency order come out the same.

// Whether every item is one the member road serves.
bool member_road_serves(const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items) {
    const ReturnExpr* e = &item.expr;
    if (const ReturnExpr::Aggregate* agg = aggregate_of(item)) {
      if (is_star(*agg->arg)) continue;
      e = agg->arg.get();
    }
    if (!std::holds_alternative<ReturnExpr::Property>(e->node)) return false;
  }
  return true;
}

class MemberReads {
 public:
  // `fields`: the payload fields the items read, each once.
  MemberReads(const PayloadStore& payloads, const std::vector<CandidateRow>& rows,
              std::vector<const std::string*> fields)
      : payloads_(payloads), rows_(rows), fields_(std::move(fields)), read_(rows.size(), false),
        values_(rows.size() * fields_.size()) {
    names_.reserve(fields_.size());
    for (const std::string* f : fields_) names_.emplace_back(*f);
    texts_.resize(fields_.size());
  }
  MemberReads(const MemberReads&) = delete;
  MemberReads& operator=(const MemberReads&) = delete;

  // One read of row `r`'s payload, as the per-item road's peek; the value
  // of field `f` there. `ahead`: a row read soon (its cache slot and text
  // are fetched now), or the row itself.
  const EvalValue& read(uint32_t r, size_t f, uint32_t ahead) {
    if (!read_[r]) {
      first_read(r, ahead);
    } else {
      (void)payloads_.peek(rows_[r].node_id);
    }
    return values_[r * fields_.size() + f];
  }

  // Starts fetching what the first read of row `r` reads.
  void fetch(uint32_t r) const {
    if (read_[r]) return;
    payloads_.prefetch_cached(rows_[r].node_id);
    if (const std::optional<std::string_view> text = payloads_.raw_bytes(rows_[r].node_id)) {
      __builtin_prefetch(text->data());
    }
  }

 private:
  void first_read(uint32_t r, uint32_t ahead) {
    const NodeId id = rows_[r].node_id;
    std::optional<PayloadPeek> peek = payloads_.peek(id, rows_[ahead].node_id);
    EvalValue* out = &values_[r * fields_.size()];
    read_[r] = true;
    if (!peek) return;
    if (peek->value) {
      for (size_t f = 0; f < fields_.size(); ++f) out[f] = field_value(peek->value.get(), *fields_[f]);
      return;
    }
    json_member_texts(peek->text, names_, texts_);
    for (size_t f = 0; f < fields_.size(); ++f) {
      if (texts_[f].empty()) continue;
      bool ok = false;
      const Json member = json_read_stored(texts_[f], kMaxJsonDepth, &ok);
      if (ok) out[f] = json_to_eval_value(member);
    }
  }

  const PayloadStore& payloads_;
  const std::vector<CandidateRow>& rows_;
  std::vector<const std::string*> fields_;
  std::vector<std::string_view> names_;
  std::vector<std::string_view> texts_;
  std::vector<bool> read_;         // rows whose members have been read
  std::vector<EvalValue> values_;  // row-major: the value of each field
};

// The index of the field an item's property reads among `fields` (added
// when new), or nothing for "*" and "id" (which read no payload).
// The output column of each item: its alias, else its display text.
std::vector<std::string> column_names(const std::vector<ReturnItem>& items) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const ReturnItem& item : items) names.push_back(item.alias ? *item.alias : projection_item_display(item));
  return names;
}

// Rows grouped by their key texts. Each new key is charged to the scope;
// the table is only probed, so no output follows its order.
struct KeyedGroups {
  HashMap<std::string, uint32_t, TransparentHash, std::equal_to<>> index;
  std::vector<std::string> keys;
  std::vector<std::vector<uint32_t>> members;

  void add(const std::string& key, uint32_t row, BudgetScope& scope) {
    auto it = index.find(std::string_view(key));
    if (it == index.end()) {
      scope.charge(key.size());
      it = index.emplace(key, static_cast<uint32_t>(keys.size())).first;
      keys.push_back(key);
      members.emplace_back();
    }
    members[it->second].push_back(row);
  }
  // The groups in ascending key order. Without rows and grouping items there
  // is one empty group, which the aggregates report over nothing.
  std::vector<size_t> ordered(bool no_rows, bool no_grouping) {
    if (no_rows && no_grouping) {
      keys.emplace_back();
      members.emplace_back();
    }
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    return order;
  }
};

std::optional<size_t> member_field(const ReturnExpr& expr, std::vector<const std::string*>& fields) {
  if (is_star(expr)) return std::nullopt;
  const auto& p = std::get<ReturnExpr::Property>(expr.node);
  if (p.field == "id") return std::nullopt;
  for (size_t f = 0; f < fields.size(); ++f) {
    if (*fields[f] == p.field) return f;
  }
  fields.push_back(&p.field);
  return fields.size() - 1;
}

std::vector<QueryRow> aggregate_member_rows(const std::vector<CandidateRow>& rows, const std::vector<ReturnItem>& items,
                                            const PayloadStore& payloads, BudgetScope& scope) {
  // Per item: the property or argument it reads, and its field.
  std::vector<const ReturnExpr*> reads(items.size());
  std::vector<std::optional<size_t>> field_of(items.size());
  std::vector<const std::string*> fields;
  std::vector<size_t> grouping;
  for (size_t i = 0; i < items.size(); ++i) {
    const ReturnExpr::Aggregate* agg = aggregate_of(items[i]);
    reads[i] = agg ? agg->arg.get() : &items[i].expr;
    field_of[i] = member_field(*reads[i], fields);
    if (!agg) grouping.push_back(i);
  }
  MemberReads member_reads(payloads, rows, std::move(fields));
  // The value an item reads on row r, as PreparedItem evaluates it.
  auto value_of = [&](size_t i, uint32_t r, uint32_t ahead) -> EvalValue {
    if (field_of[i]) return member_reads.read(r, *field_of[i], ahead);
    return EvalValue::unsigned_integer(rows[r].node_id);
  };

  // Group keys first, for every row.
  KeyedGroups groups;
  std::string key;
  const uint32_t n = static_cast<uint32_t>(rows.size());
  for (uint32_t r = 0; r < n; ++r) {
    const uint32_t ahead = r + kFetchAhead < n ? r + static_cast<uint32_t>(kFetchAhead) : r;
    if (!grouping.empty() && ahead != r) member_reads.fetch(ahead);
    key.clear();
    for (size_t g = 0; g < grouping.size(); ++g) {
      if (g > 0) key += '\x1f';
      json_dump_append(key, result_value_to_json(eval_value_to_result(value_of(grouping[g], r, ahead))));
    }
    groups.add(key, r, scope);
  }
  const std::vector<size_t> order = groups.ordered(rows.empty(), grouping.empty());
  const std::vector<std::vector<uint32_t>>& members = groups.members;

  const std::vector<std::string> names = column_names(items);
  std::vector<QueryRow> out;
  out.reserve(order.size());
  for (size_t g : order) {
    const std::vector<uint32_t>& group = members[g];
    QueryRow row;
    for (size_t i = 0; i < items.size(); ++i) {
      const ReturnItem& item = items[i];
      const std::string& name = names[i];
      if (const ReturnExpr::Aggregate* agg = aggregate_of(item)) {
        const bool star = is_star(*agg->arg);
        row.insert(name, accumulate_cell(item, *agg, group.size(), scope, [&](size_t k) {
                     if (star) return Json(true);
                     const uint32_t ahead = k + kFetchAhead < group.size() ? group[k + kFetchAhead] : group[k];
                     return result_value_to_json(eval_value_to_result(value_of(i, group[k], ahead)));
                   }));
        continue;
      }
      if (group.empty()) {
        throw DatabaseError(err::QueryExecution{"空输入不能产生分组列 (Empty input cannot produce grouping columns)"});
      }
      row.insert(name, eval_value_to_result(value_of(i, group.front(), group.front())));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

template <typename T>
std::vector<std::string> aggregate_group_values(const std::vector<const ReturnItem*>& grouping,
                                                const CandidateRow& row, const ItemContext<T>& ctx) {
  std::vector<std::string> out;
  out.reserve(grouping.size());
  for (const ReturnItem* item : grouping) out.push_back(json_dump(projection_item_json(item->expr, row, ctx)));
  return out;
}

template <typename T>
std::vector<QueryRow> aggregate_rows(const std::vector<CandidateRow>& rows, const std::vector<ReturnItem>& items,
                                     const ItemContext<T>& ctx, QueryMemoryBudget& budget) {
  BudgetScope scope(budget);
  if (member_road_serves(items) && !every_payload_cached(ctx.store.payloads())) {
    return aggregate_member_rows(rows, items, ctx.store.payloads(), scope);
  }
  std::vector<const ReturnItem*> grouping;
  for (const ReturnItem& item : items) {
    if (!aggregate_of(item)) grouping.push_back(&item);
  }
  std::vector<PreparedItem<T>> prepared;
  prepared.reserve(grouping.size());
  for (const ReturnItem* item : grouping) prepared.emplace_back(item->expr, ctx);

  // Group keys first, for every row.
  KeyedGroups groups;
  std::string key;
  const bool key_reads = std::any_of(grouping.begin(), grouping.end(), [](const ReturnItem* item) {
    return item_read(item->expr) != ItemRead::None;
  });
  const PayloadStore& payloads = ctx.store.payloads();
  std::vector<const std::string*> key_fields;
  key_fields.reserve(grouping.size());
  for (const ReturnItem* item : grouping) key_fields.push_back(key_member_field(*item));

  const SharedSpan span = shared_span(items);
  const bool shared = span.active && every_payload_cached(payloads);
  auto [fields, field_index] = span_fields(items, span);
  // Where the keys read each row's cached payload and the span's reads
  // will take the same payloads, the span's values are taken now, while
  // the payload is at hand (unless some key read finds a stored text).
  const size_t field_count = fields.size();
  bool extract = shared && field_count > 0 &&
                 std::any_of(key_fields.begin(), key_fields.end(), [](const std::string* f) { return f != nullptr; });
  std::vector<Json> row_values(extract ? rows.size() * field_count : 0);
  // The first key's lookup starts fetching the slot of a row read soon.
  const bool ahead_in_lookup = !key_fields.empty() && key_fields.front() != nullptr;
  for (uint32_t r = 0; r < rows.size(); ++r) {
    const NodeId ahead = key_reads && r + kFetchAhead < rows.size() ? rows[r + kFetchAhead].node_id : 0;
    if (ahead != 0 && !ahead_in_lookup) payloads.prefetch_cached(ahead);
    key.clear();
    bool taken = false;  // the row's span values are taken
    for (size_t g = 0; g < prepared.size(); ++g) {
      if (g > 0) key += '\x1f';
      if (key_fields[g] != nullptr) {
        const NodeId next = g == 0 ? ahead : 0;
        append_key_member(key, payloads, rows[r].node_id, next, *key_fields[g], [&](bool held, const Json* payload) {
          if (!extract || taken) return;
          taken = true;
          if (!held) {
            extract = false;
            return;
          }
          for (size_t f = 0; f < field_count; ++f) row_values[r * field_count + f] = field_json(payload, *fields[f]);
        });
      } else {
        json_dump_append(key, prepared[g].json(rows[r]));
      }
    }
    groups.add(key, r, scope);
  }
  const std::vector<size_t> order = groups.ordered(rows.empty(), grouping.empty());
  const std::vector<std::vector<uint32_t>>& members = groups.members;

  const std::vector<std::string> names = column_names(items);

  SharedReads reads(ctx.store.payloads(), fields);
  // Whether the span's first item reads every member whatever it finds: no
  // DISTINCT texts or collected values are charged per value.
  const ReturnExpr::Aggregate* first_agg = span.active ? aggregate_of(items[span.first]) : nullptr;
  const bool first_in_runs =
      first_agg != nullptr && !items[span.first].distinct && first_agg->func != AggregateFunction::Collect;
  if (extract) reads.use_row_values(&row_values);
  std::vector<QueryRow> out;
  out.reserve(order.size());
  for (size_t g : order) {
    reads.begin_group(members[g], rows, shared && first_in_runs);
    QueryRow row;
    size_t next_grouping = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const ReturnItem& item = items[i];
      const bool in_span = shared && i >= span.first && i <= span.last;
      if (const ReturnExpr::Aggregate* agg = aggregate_of(item)) {
        if (!in_span) {
          row.insert(names[i], aggregate_cell(item, *agg, members[g], rows, ctx, scope));
          continue;
        }
        try {
          row.insert(names[i], shared_aggregate_cell(item, *agg, members[g], rows, reads, i == span.first,
                                                     field_index[i], scope));
        } catch (...) {
          reads.settle_recency(members[g], rows);
          throw;
        }
        continue;
      }
      const PreparedItem<T>& p = prepared[next_grouping++];
      if (members[g].empty()) {
        throw DatabaseError(err::QueryExecution{"空输入不能产生分组列 (Empty input cannot produce grouping columns)"});
      }
      if (in_span) {
        // A grouping column inside the span reads the group's first member.
        const auto& prop = std::get<ReturnExpr::Property>(item.expr.node);
        const CandidateRow& front = rows[members[g].front()];
        row.insert(names[i], eval_value_to_result(prop.field == "id" ? EvalValue::unsigned_integer(front.node_id)
                                                                     : field_value(reads.again(0), prop.field)));
        continue;
      }
      row.insert(names[i], p.eval(rows[members[g].front()]));
    }
    out.push_back(std::move(row));
  }
  return out;
}

#define ZQL_AGGREGATION_INSTANCES(T)                                                                           \
  template std::vector<QueryRow> aggregate_rows(const std::vector<CandidateRow>&, const std::vector<ReturnItem>&, \
                                                const ItemContext<T>&, QueryMemoryBudget&);                    \
  template std::vector<std::string> aggregate_group_values(const std::vector<const ReturnItem*>&,              \
                                                           const CandidateRow&, const ItemContext<T>&);
ZQL_AGGREGATION_INSTANCES(float)
ZQL_AGGREGATION_INSTANCES(F16)
ZQL_AGGREGATION_INSTANCES(uint64_t)
#undef ZQL_AGGREGATION_INSTANCES

}  // namespace zorvanedb::zql
