/*
 * Works out from a parsed statement which payload members its rows need, and builds payload
 * objects holding just those. Both planning functions walk the ORDER BY keys, then the RETURN
 * items, and give up at the first shape they cannot serve. The deferred one asks
 * statement_view_fields first, so at most one of them yields fields for a statement.
 * member_payload locates the member texts and leaves their parsing to member_payload_of_texts.
 */
#include "query/exec/member_views.hpp"

#include "common/json_scan.hpp"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <memory>
#include <string>
#include <variant>

namespace zorvanedb::zql {

namespace {

constexpr std::string_view kIdField = "id";

// A linear search keeps first-mention order: ORDER BY n.age with RETURN n.id, n.name, n.age gives
// age, name.
void add_field(std::vector<std::string_view>& fields, std::string_view field) {
  if (field == kIdField) return;
  if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(field);
}

// The property a RETURN item or aggregate argument reads, or null.
const ReturnExpr::Property* property_of(const ReturnExpr& expr) {
  return std::get_if<ReturnExpr::Property>(&expr.node);
}

bool is_star(const ReturnExpr& expr) {
  const auto* v = std::get_if<ReturnExpr::Variable>(&expr.node);
  return v != nullptr && v->name == "*";
}

}  // namespace

std::optional<std::vector<std::string_view>> statement_view_fields(const QueryStatement& statement,
                                                                   bool where_allowed) {
  if (statement.rank || (statement.where && !where_allowed)) return std::nullopt;
  const auto* list = std::get_if<ReturnClause::Items>(&statement.return_clause.node);
  if (list == nullptr) return std::nullopt;
  std::vector<std::string_view> fields;
  for (const OrderKey& key : statement.order_by) {
    const auto* property = std::get_if<Expression::Property>(&key.expr.node);
    if (property == nullptr) return std::nullopt;
    add_field(fields, property->field);
  }
  for (const ReturnItem& item : list->items) {
    if (item.distinct) return std::nullopt;
    if (const ReturnExpr::Property* property = property_of(item.expr)) {
      add_field(fields, property->field);
      continue;
    }
    const auto* agg = std::get_if<ReturnExpr::Aggregate>(&item.expr.node);
    // A bare variable also ends here, since its row needs the whole payload.
    if (agg == nullptr) return std::nullopt;
    // A star argument reads no member. A statement with nothing else to read returns an empty
    // list, which still differs from nullopt.
    if (is_star(*agg->arg)) continue;
    const ReturnExpr::Property* property = property_of(*agg->arg);
    if (property == nullptr) return std::nullopt;
    add_field(fields, property->field);
  }
  return fields;
}

std::shared_ptr<const DeferredPayload::Fields> statement_deferred_fields(const QueryStatement& statement) {
  // Passing true keeps a WHERE from hiding that member views fit. The test is on presence, so an
  // empty field list also returns null here.
  if (statement.rank || statement.order_by.empty() || statement_view_fields(statement, true)) return nullptr;
  std::vector<std::string_view> fields;
  for (const OrderKey& key : statement.order_by) {
    const auto* property = std::get_if<Expression::Property>(&key.expr.node);
    if (property == nullptr) return nullptr;
    add_field(fields, property->field);
  }
  if (const auto* list = std::get_if<ReturnClause::Items>(&statement.return_clause.node)) {
    for (const ReturnItem& item : list->items) {
      if (item.distinct) return nullptr;
      if (const ReturnExpr::Property* property = property_of(item.expr)) {
        add_field(fields, property->field);
        continue;
      }
      const auto* variable = std::get_if<ReturnExpr::Variable>(&item.expr.node);
      // A bare variable is accepted but names no field of its own.
      if (variable == nullptr || is_star(item.expr)) return nullptr;
    }
  }
  return std::make_shared<const DeferredPayload::Fields>(fields.begin(), fields.end());
}

PayloadRef member_payload(std::string_view text, std::span<const std::string_view> fields) {
  absl::InlinedVector<std::string_view, 8> texts(fields.size());
  json_member_texts(text, fields, std::span<std::string_view>(texts.data(), texts.size()));
  return member_payload_of_texts(fields, texts);
}

// The spans run in parallel: texts needs at least as many entries as fields.
PayloadRef member_payload_of_texts(std::span<const std::string_view> fields, std::span<const std::string_view> texts) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    // Empty can only mean absent, as even an empty JSON string keeps its two quotes.
    if (texts[i].empty()) continue;
    bool ok = false;
    Json value = json_read_stored(texts[i], kMaxJsonDepth, &ok);
    // A text that fails to parse is left out, just like an absent member.
    if (ok) object[std::string(fields[i])] = std::move(value);
  }
  return std::make_shared<const Json>(std::move(object));
}

}  // namespace zorvanedb::zql
