#include "query/exec/distinct_end_query.hpp"

#include "common/hash_map.hpp"
#include "common/id_hash.hpp"
#include "common/json.hpp"
#include "query/eval/eval_value.hpp"
#include "query/eval/memory_budget.hpp"
#include "query/eval/node_view.hpp"
#include "query/eval/paging.hpp"
#include "query/eval/render.hpp"
#include "query/eval/statement_aggregation.hpp"
#include "query/exec/match_entry.hpp"
#include "query/exec/result_projection.hpp"
#include "query/exec/statement_core.hpp"
#include "query/exec/statement_limits.hpp"

#include <absl/hash/hash.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorvanedb::zql {

namespace {

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};
using KeySet = HashSet<std::string, KeyHash, std::equal_to<>>;

// The RETURN items when every one is a property of one variable and one at
// least is DISTINCT; else null.
const std::vector<ReturnItem>* property_items(const QueryStatement& statement) {
  const auto* items = std::get_if<ReturnClause::Items>(&statement.return_clause.node);
  if (items == nullptr || items->items.empty()) return nullptr;
  const std::string* var = nullptr;
  bool distinct = false;
  for (const ReturnItem& item : items->items) {
    const auto* p = std::get_if<ReturnExpr::Property>(&item.expr.node);
    if (p == nullptr || (var != nullptr && p->var != *var)) return nullptr;
    var = &p->var;
    distinct = distinct || item.distinct;
  }
  return distinct ? &items->items.list() : nullptr;
}

// What a row gives for a property: no payload (the row holds no node view:
// every piece is null), the node id ("id"), or the payload's member (null
// when it lacks it), with its integer kind and value decoded as
// EndRecord::carry decodes them. Looked up once per row: the key and the
// cell both come from it.
struct PropertyRead {
  enum class Kind : uint8_t { NoView, Id, Member } kind = Kind::NoView;
  const Json* member = nullptr;
  NodeId id = 0;
  EndRecord::Integer integer = EndRecord::Integer::None;
  uint64_t number = 0;
};

PropertyRead read_property(const EndRecord& record, std::string_view field) {
  if (record.payload == nullptr) return {};
  if (field == "id") return {PropertyRead::Kind::Id, nullptr, record.id};
  EndRecord decoded;
  decoded.carry(payload_member(*record.payload, field));
  return {PropertyRead::Kind::Member, decoded.member, record.id, decoded.integer, decoded.number};
}

// read_property of the member the record carries (MatchEndRecords::field).
PropertyRead read_carried(const EndRecord& record) {
  if (record.payload == nullptr) return {};
  return {PropertyRead::Kind::Member, record.member, record.id, record.integer, record.number};
}

// The DISTINCT key piece of a property (append_property_json of the row's
// view; null without one).
void append_key_value(std::string& out, const PropertyRead& read) {
  if (read.kind == PropertyRead::Kind::Id) {
    out += std::to_string(read.id);
  } else if (read.member != nullptr) {
    json_dump_append(out, *read.member);
  } else {
    out += "null";
  }
}

// A key piece that is an integer's text (the node id, or an integer
// member), as its sign and magnitude: the decimal text of an integer is
// unique to it, and no other value's compact JSON is a bare run of digits
// (a float always has a point or an exponent), so two pieces are equal
// texts exactly when these are equal. Nothing for any other piece.
struct IntegerPiece {
  bool negative = false;
  uint64_t magnitude = 0;
};

std::optional<IntegerPiece> integer_piece(const PropertyRead& read) {
  if (read.kind == PropertyRead::Kind::Id) return IntegerPiece{false, read.id};
  switch (read.integer) {
    case EndRecord::Integer::Unsigned:
      return IntegerPiece{false, read.number};
    case EndRecord::Integer::Signed: {
      const auto v = static_cast<int64_t>(read.number);
      return v < 0 ? IntegerPiece{true, 0 - read.number} : IntegerPiece{false, read.number};
    }
    case EndRecord::Integer::None:
      break;
  }
  return std::nullopt;
}

// The length of an integer piece's text.
uint64_t integer_text_size(const IntegerPiece& piece) {
  uint64_t digits = 1;
  for (uint64_t bound = 10; digits < 20 && piece.magnitude >= bound; bound *= 10) ++digits;
  return digits + (piece.negative ? 1 : 0);
}

// The integer pieces met so far, of one sign: an open-addressed table of
// magnitudes, at most half full, sized once for every row the loop can
// keep, so it never grows. Values are the stored payloads', so their slots
// come from the keyed id hash: no payload can line up long probe runs.
class IntegerKeys {
 public:
  explicit IntegerKeys(size_t most) {
    while ((size_t{1} << bits_) < 2 * most) ++bits_;
    slots_.assign(size_t{1} << bits_, kFree);
  }
  // Adds `magnitude`; false when it was there already.
  bool insert(uint64_t magnitude) {
    if (magnitude == kFree) return !std::exchange(has_free_value_, true);
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash_(magnitude) >> (64 - bits_);; at = (at + 1) & mask) {
      if (slots_[at] == magnitude) return false;
      if (slots_[at] == kFree) {
        slots_[at] = magnitude;
        return true;
      }
    }
  }

 private:
  static constexpr uint64_t kFree = UINT64_MAX;  // a free slot; the value itself is kept apart
  unsigned bits_ = 4;
  std::vector<uint64_t> slots_;
  bool has_free_value_ = false;
  NodeIdHash hash_;
};

// The projected cell of a property (statement_item_cell of the row). An
// integer member is turned into its cell as json_to_result_value turns it,
// without a copy of the member to hand over.
ResultValue property_cell(const PropertyRead& read) {
  if (read.kind == PropertyRead::Kind::Id) return eval_value_to_result(EvalValue::unsigned_integer(read.id));
  if (read.member == nullptr) return ResultValue::null();
  if (read.integer == EndRecord::Integer::Signed) return ResultValue::integer(static_cast<int64_t>(read.number));
  if (read.integer == EndRecord::Integer::Unsigned) {
    if (read.number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return ResultValue::integer(static_cast<int64_t>(read.number));
    }
    return ResultValue::real(static_cast<double>(read.number));
  }
  return json_to_result_value(*read.member);
}

// What the key loop reads of a record's payload when the record carries no
// member sits in three blocks found one through the other: the value, the
// object, the object's members. The object and then its members start
// arriving a few records ahead, once the block each is found through has
// had time to arrive.
constexpr size_t kObjectAhead = 16;
constexpr size_t kMembersAhead = 8;

void fetch_records_ahead(const std::vector<EndRecord>& records, size_t r) {
  if (r + kObjectAhead < records.size() && records[r + kObjectAhead].payload != nullptr) {
    const Json& value = *records[r + kObjectAhead].payload;
    if (value.is_object()) __builtin_prefetch(&value.get_ref<const Json::object_t&>());
  }
  if (r + kMembersAhead < records.size() && records[r + kMembersAhead].payload != nullptr) {
    const Json& value = *records[r + kMembersAhead].payload;
    if (value.is_object()) {
      const auto& object = value.get_ref<const Json::object_t&>();
      if (object.begin() != object.end()) __builtin_prefetch(&*object.begin());
    }
  }
}

}  // namespace

template <typename T>
std::optional<std::vector<QueryRow>> execute_distinct_end_query(const QueryStatement& statement,
                                                                const MemTable<T>& store,
                                                                const QueryContext& context) {
  if (statement.explain || !statement.steps.empty() || statement.where || statement.rank ||
      !statement.order_by.empty()) {
    return std::nullopt;
  }
  const auto* match = std::get_if<QueryEntry::Match>(&statement.entry.node);
  if (match == nullptr) return std::nullopt;
  for (const EdgePattern& edge : match->pattern.edges) {
    if (edge.variable) return std::nullopt;
  }
  const std::vector<ReturnItem>* items = property_items(statement);
  if (items == nullptr) return std::nullopt;

  check_statement_start(statement, context);
  const StatementLimits limits = statement_limits(statement, context, store.dim(), sizeof(T), false);
  std::vector<std::pair<std::string_view, std::string>> keyed;  // (field, display) of each DISTINCT item
  for (const ReturnItem& item : *items) {
    if (item.distinct) {
      keyed.emplace_back(std::get<ReturnExpr::Property>(item.expr.node).field, projection_item_display(item));
    }
  }
  // One DISTINCT item of a member: the walk finds each record's member while
  // it reads the payload.
  const bool carried = keyed.size() == 1 && keyed[0].first != "id";
  MatchEndRecords ends;
  if (carried) ends.field = std::string(keyed[0].first);
  std::vector<QueryRow> rows = execute_match_entry(match->pattern, statement, store, limits.fetch_count, false,
                                                   context.cancel_token.get(), &ends);
  QueryMemoryBudget budget(effective_query_memory_limit(context.memory_limit_bytes));
  if (!ends.used) {
    // The common road, step for step.
    apply_row_overflow(rows, limits, context.row_overflow);
    rows = project_statement_rows(statement.return_clause, std::move(rows), false, budget, nullptr);
    drop_unlisted_columns(statement.return_clause, rows);
    apply_offset_limit_rows(rows, statement.offset, statement.limit);
    prune_row_columns(statement.return_clause, rows);
    return project_result_rows(statement, std::move(rows), store);
  }

  std::vector<EndRecord>& records = ends.records;
  if (records.size() > limits.row_cap) {
    // The overflow rule on as many rows: its error, or its cut.
    std::vector<QueryRow> counted(records.size());
    apply_row_overflow(counted, limits, context.row_overflow);
    records.resize(counted.size());
  }

  // The kept rows: their record, and when RETURN has one item (the keyed
  // one), its read, so that the cell is made without looking it up again.
  // Without OFFSET and LIMIT every kept row is a result row: the row of a
  // single item is then made when it is kept, while its read is at hand.
  const size_t width = items->size();
  const bool single = width == 1;
  const bool rows_at_once = single && !statement.offset && !statement.limit;
  struct Kept {
    size_t record = 0;
    PropertyRead read;
  };
  std::vector<Kept> kept;
  std::vector<std::string> names;
  names.reserve(width);
  for (const ReturnItem& item : *items) names.push_back(item_column_name(item));
  std::vector<QueryRow> out;
  if (rows_at_once) out.reserve(records.size());
  // A row of one item is a copy of this one with its cell set: one
  // allocation of the exact size, no search for the name.
  QueryRow single_row;
  if (single) single_row.insert(names[0], ResultValue::null());
  auto keep = [&](size_t r, const PropertyRead& read) {
    if (!rows_at_once) {
      kept.push_back(Kept{r, read});
      return;
    }
    out.push_back(single_row);
    out.back().entries()[0].second = property_cell(read);
  };
  {
    BudgetScope scope(budget);
    KeySet seen;
    std::string key;
    // One DISTINCT item: the keys share their "{display}=" head, and a piece
    // that is an integer is kept as a number, not as text (see
    // IntegerPiece); each new key charged at its text's length all the same.
    if (keyed.size() == 1) {
      const std::string_view field = keyed[0].first;
      const uint64_t head = keyed[0].second.size() + 1;
      IntegerKeys non_negative(records.size());
      std::optional<IntegerKeys> negative;
      for (size_t r = 0; r < records.size(); ++r) {
        if (!carried) fetch_records_ahead(records, r);
        const PropertyRead read = carried ? read_carried(records[r]) : read_property(records[r], field);
        if (const std::optional<IntegerPiece> piece = integer_piece(read)) {
          // Inserted before the charge: when the charge fails, the set goes
          // with the statement.
          if (piece->negative && !negative) negative.emplace(records.size());
          IntegerKeys& numbers = piece->negative ? *negative : non_negative;
          if (!numbers.insert(piece->magnitude)) continue;
          scope.charge(head + integer_text_size(*piece));
          keep(r, read);
          continue;
        }
        key.clear();
        key += keyed[0].second;
        key += '=';
        append_key_value(key, read);
        if (seen.contains(std::string_view(key))) continue;
        scope.charge(key.size());
        seen.insert(key);
        keep(r, read);
      }
    }
    for (size_t r = 0; r < records.size() && keyed.size() > 1; ++r) {
      fetch_records_ahead(records, r);
      key.clear();
      for (size_t k = 0; k < keyed.size(); ++k) {
        if (k > 0) key += '|';
        key += keyed[k].second;
        key += '=';
        append_key_value(key, read_property(records[r], keyed[k].first));
      }
      if (seen.contains(std::string_view(key))) continue;
      scope.charge(key.size());
      seen.insert(key);
      kept.push_back(Kept{r, {}});
    }
  }
  if (rows_at_once) return out;
  apply_offset_limit(kept, statement.offset, statement.limit);

  out.reserve(kept.size());
  for (const Kept& k : kept) {
    QueryRow projected;
    if (single) {
      projected = single_row;
      projected.entries()[0].second = property_cell(k.read);
    } else {
      for (size_t i = 0; i < width; ++i) {
        const std::string_view field = std::get<ReturnExpr::Property>((*items)[i].expr.node).field;
        projected.insert(names[i], property_cell(read_property(records[k.record], field)));
      }
    }
    out.push_back(std::move(projected));
  }
  return out;
}

template std::optional<std::vector<QueryRow>> execute_distinct_end_query(const QueryStatement&,
                                                                         const MemTable<float>&,
                                                                         const QueryContext&);
template std::optional<std::vector<QueryRow>> execute_distinct_end_query(const QueryStatement&,
                                                                         const MemTable<F16>&,
                                                                         const QueryContext&);
template std::optional<std::vector<QueryRow>> execute_distinct_end_query(const QueryStatement&,
                                                                         const MemTable<uint64_t>&,
                                                                         const QueryContext&);

}  // namespace zorvanedb::zql
