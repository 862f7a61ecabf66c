#include "query/eval/eval_expr.hpp"

#include "common/json_prefetch.hpp"
#include "common/json_scan.hpp"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

namespace zorvanedb::zql {

namespace {

using E = Expression;

// Objects up to this many members are searched by equality, lengths first.
constexpr size_t kScannedMembers = 16;

// The member `field` of an object payload, or null. Keys are unique, so on
// a small object the equality scan finds the member find() finds, with a
// byte comparison only where the lengths agree.
const Json* member_of(const Json& payload, std::string_view field) {
  if (!payload.is_object()) return nullptr;
  const auto& object = payload.get_ref<const Json::object_t&>();
  if (object.size() <= kScannedMembers) {
    for (const auto& [key, value] : object) {
      // The first byte decides most keys, and a one-byte key alone.
      if (key.size() == field.size() &&
          (field.empty() || (key[0] == field[0] &&
                             (field.size() == 1 || std::memcmp(key.data() + 1, field.data() + 1, field.size() - 1) == 0)))) {
        return &value;
      }
    }
    return nullptr;
  }
  const auto it = object.find(field);
  return it == object.end() ? nullptr : &it->second;
}

// ---- comparisons of a member with a literal, without building values ----
//
// Each gives compare_values(json_to_eval_value(member), op,
// literal_value(literal)) (a missing member reads as Null): the rules of
// eval_value.hpp, case by case.

// An Int member with the literal.
bool int_member_verdict(int64_t a, CompareOp op, const ParamValue& literal) {
  switch (literal.kind()) {
    case ParamValue::Kind::Int: return compare_ints(a, op, std::get<int64_t>(literal.value));
    case ParamValue::Kind::Float: return compare_f64(static_cast<double>(a), op, std::get<double>(literal.value));
    default: return false;
  }
}

// A Float member with the literal.
bool float_member_verdict(double a, CompareOp op, const ParamValue& literal) {
  switch (literal.kind()) {
    case ParamValue::Kind::Int: return compare_f64(a, op, static_cast<double>(std::get<int64_t>(literal.value)));
    case ParamValue::Kind::Float: return compare_f64(a, op, std::get<double>(literal.value));
    default: return false;
  }
}

// A member value (null: missing) with the literal.
bool json_member_verdict(const Json* member, CompareOp op, const ParamValue& literal) {
  if (member == nullptr) return false;
  switch (member->type()) {
    case Json::value_t::string:
      return literal.kind() == ParamValue::Kind::Str &&
             compare_texts(*member->get_ptr<const Json::string_t*>(), op, std::get<std::string>(literal.value));
    case Json::value_t::number_unsigned: {
      // Above 2^63 - 1 an unsigned number reads as the nearest Float.
      const uint64_t u = *member->get_ptr<const Json::number_unsigned_t*>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return int_member_verdict(static_cast<int64_t>(u), op, literal);
      }
      return float_member_verdict(static_cast<double>(u), op, literal);
    }
    case Json::value_t::number_integer:
      return int_member_verdict(*member->get_ptr<const Json::number_integer_t*>(), op, literal);
    case Json::value_t::number_float:
      return float_member_verdict(*member->get_ptr<const Json::number_float_t*>(), op, literal);
    case Json::value_t::boolean:
      return literal.kind() == ParamValue::Kind::Bool &&
             compare_bools(*member->get_ptr<const Json::boolean_t*>(), op, std::get<bool>(literal.value));
    default: return false;  // Null, arrays and objects compare false
  }
}

// A plain integer text of at most 18 digits, "-0" excepted (it reads as
// the Float -0.0): its value, which json_parse reads as that Int.
std::optional<int64_t> small_integer_text(std::string_view text) {
  size_t i = text[0] == '-' ? 1 : 0;
  const size_t digits = text.size() - i;
  if (digits == 0 || digits > 18) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(text[i]) - '0');
    if (d > 9) return std::nullopt;
    v = v * 10 + static_cast<int64_t>(d);
  }
  if (text[0] != '-') return v;
  if (v == 0) return std::nullopt;
  return -v;
}

EvalValue node_id_value(NodeId id) { return EvalValue::unsigned_integer(id); }

// Property access on a node through the store.
EvalValue stored_property(const MemTableBase& store, NodeId id, std::string_view field) {
  if (field == "id") return node_id_value(id);
  const PayloadRef payload = store.payloads().get(id);
  if (!payload) return EvalValue::null();
  const Json* m = member_of(*payload, field);
  return m ? json_to_eval_value(*m) : EvalValue::null();
}

// Property access on a bound node view.
EvalValue view_property(const NodeView& view, std::string_view field) {
  if (field == "id") return node_id_value(view.id);
  const Json* m = member_of(view.payload_json(), field);
  return m ? json_to_eval_value(*m) : EvalValue::null();
}

bool payload_passes(const MemTableBase& store, NodeId id, const PayloadFilter& filter) {
  const PayloadRef payload = store.payloads().get(id);
  return payload && filter.matches(*payload);
}

// json_to_eval_value of the value of a member text of a stored payload,
// read without building a tree (arrays and objects read as Null anyway).
EvalValue text_eval_value(std::string_view text) {
  if (text.empty()) return EvalValue::null();
  switch (text.front()) {
    case '"': {
      const std::string_view inside = text.substr(1, text.size() - 2);
      if (std::memchr(inside.data(), '\\', inside.size()) == nullptr) return EvalValue::text(std::string(inside));
      std::string decoded;
      if (json_decode_string(inside, decoded)) return EvalValue::text(std::move(decoded));
      break;
    }
    case 't': return EvalValue::boolean(true);
    case 'f': return EvalValue::boolean(false);
    case 'n':
    case '[':
    case '{': return EvalValue::null();
    default: {
      Json number;
      if (json_number_of(text, number)) return json_to_eval_value(number);
      break;
    }
  }
  // Whatever the one-pass reader leaves, the full parser reads.
  return json_to_eval_value(json_parse(text).value);
}

// The member text of a stored payload (empty: missing) with the literal, as
// json_member_verdict on the value the text reads as (text_eval_value).
bool text_member_verdict(std::string_view text, CompareOp op, const ParamValue& literal) {
  if (text.empty() || literal.kind() == ParamValue::Kind::Null) return false;
  switch (text.front()) {
    case '"': {
      if (literal.kind() != ParamValue::Kind::Str) return false;
      const std::string_view inside = text.substr(1, text.size() - 2);
      if (std::memchr(inside.data(), '\\', inside.size()) == nullptr) {
        return compare_texts(inside, op, std::get<std::string>(literal.value));
      }
      break;  // escapes are decoded where the value is built
    }
    case 't':
    case 'f':
      return literal.kind() == ParamValue::Kind::Bool && compare_bools(text.front() == 't', op, std::get<bool>(literal.value));
    case 'n':
    case '[':
    case '{': return false;
    default: {
      if (literal.kind() != ParamValue::Kind::Int && literal.kind() != ParamValue::Kind::Float) return false;
      if (const std::optional<int64_t> v = small_integer_text(text)) return int_member_verdict(*v, op, literal);
      Json number;
      if (json_number_of(text, number)) return json_member_verdict(&number, op, literal);
      break;
    }
  }
  return compare_values(text_eval_value(text), op, literal_value(literal));
}

// A comparison of a payload member with a literal (`var.field OP literal`
// or `literal OP var.field`, field not "id"), turned so the member is on
// the left: the verdicts of compare_values are symmetric under the swap of
// operands and the mirrored operator, and a literal reads nothing, so the
// payload reads are those of the general walk.
struct MemberCompare {
  const std::string* var;
  const std::string* field;
  CompareOp op;
  const ParamValue* literal;
};

CompareOp mirrored(CompareOp op) {
  switch (op) {
    case CompareOp::Gt: return CompareOp::Lt;
    case CompareOp::Gte: return CompareOp::Lte;
    case CompareOp::Lt: return CompareOp::Gt;
    case CompareOp::Lte: return CompareOp::Gte;
    default: return op;
  }
}

bool is_id_field(const std::string& field) { return field.size() == 2 && field[0] == 'i' && field[1] == 'd'; }

std::optional<MemberCompare> member_compare_of(const Predicate::Compare& c) {
  if (const auto* p = std::get_if<E::Property>(&c.left.node)) {
    if (const auto* l = std::get_if<E::Literal>(&c.right.node); l && !is_id_field(p->field)) {
      return MemberCompare{&p->var, &p->field, c.op, &l->value};
    }
  } else if (const auto* l = std::get_if<E::Literal>(&c.left.node)) {
    if (const auto* q = std::get_if<E::Property>(&c.right.node); q && !is_id_field(q->field)) {
      return MemberCompare{&q->var, &q->field, mirrored(c.op), &l->value};
    }
  }
  return std::nullopt;
}

// The payload fields (other than "id") an expression or predicate reads,
// each once, borrowed from it. A document filter reads the whole text.
class FieldList {
 public:
  void add(const Expression& expr) {
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, E::Binary>) {
            add(*n.left);
            add(*n.right);
          } else if constexpr (std::is_same_v<N, E::Coalesce>) {
            for (const Expression& e : n.exprs) add(e);
          } else if constexpr (std::is_same_v<N, E::IsNull>) {
            add(*n.expr);
          } else if constexpr (std::is_same_v<N, E::Property>) {
            add_name(n.field);
          }
        },
        expr.node);
  }
  void add(const Predicate& pred) {
    const Predicate* p = &pred;
    for (;;) {
      if (const auto* c = std::get_if<Predicate::Compare>(&p->node)) {
        add(c->left);
        add(c->right);
        return;
      }
      if (const auto* a = std::get_if<Predicate::And>(&p->node)) {
        add(*a->left);
        p = a->right.get();
      } else if (const auto* o = std::get_if<Predicate::Or>(&p->node)) {
        add(*o->left);
        p = o->right.get();
      } else if (const auto* n = std::get_if<Predicate::Not>(&p->node)) {
        p = n->inner.get();
      } else {
        return;
      }
    }
  }
  std::span<const std::string_view> names() const { return names_; }

 private:
  void add_name(std::string_view name) {
    if (name == "id") return;
    for (std::string_view n : names_) {
      if (n == name) return;
    }
    names_.push_back(name);
  }
  absl::InlinedVector<std::string_view, 8> names_;
};

// The payload reads of one evaluation. The per-read road called
// PayloadStore::get for every property read and document filter; this one
// gives the same values, verdicts and counters but reads a node the cache
// does not hold straight from its stored text, as long as the evaluation
// reads that node once:
// - a node's first read is a peek (counted as get() counts it). A cached
//   value is read as before; the reads of that node that follow it with no
//   other node read in between take the held value and are counted as the
//   hits they were (count_hits: the entry is the most recently used, so a
//   hit moves nothing), and every later read goes through get();
// - an uncached node is read from its text: the fields the evaluation names
//   are found in one pass and converted alone, and nothing is cached;
// - when the evaluation reads that node again before any other, the store
//   counts what get() counted there (count_repeat_read: a hit when the value
//   would have been cached, a miss and its parsed bytes when nothing can be
//   cached) and the read stays on the text; where the text's length cannot
//   tell, the text is parsed and offered to the cache as get() did at the
//   first read (nothing counted again) and the node is read through get();
// - when the evaluation first reads another node, the pending text is
//   parsed and offered to the cache the same way, so the cache is in the
//   state the per-read road left it in (its later hits on that node changed
//   nothing), and from then on that node is read through get(), counted as
//   before (a hit when the value was cached).
// Only a node whose reads all come before any other node's is left out of
// the cache.
class PayloadReads {
 public:
  PayloadReads(const MemTableBase& store, std::span<const std::string_view> fields)
      : store_(store), fields_(fields) {}
  // The fields are those `pred` (or `expr`) reads, found at the first read
  // of a stored text (a cached value needs none).
  PayloadReads(const MemTableBase& store, const Predicate& pred) : store_(store), pred_(&pred) {}
  PayloadReads(const MemTableBase& store, const Expression& expr) : store_(store), expr_(&expr) {}
  PayloadReads(const PayloadReads&) = delete;
  PayloadReads& operator=(const PayloadReads&) = delete;
  // Hits are sums: those of repeated reads are counted together at the end.
  ~PayloadReads() { store_.payloads().count_hits(hits_); }

  // Takes `first`, what PayloadStore::peek(id) gave (its lookup counted
  // already), as this evaluation's first payload read, which must be of
  // `id`: that read takes it instead of peeking.
  void seed_first_read(NodeId id, std::optional<PayloadPeek> first) {
    seeded_ = true;
    seed_id_ = id;
    seed_ = std::move(first);
  }

  EvalValue property(NodeId id, std::string_view field) {
    if (field == "id") return node_id_value(id);
    if (const std::string_view* text = text_of(id)) return member(*text, field);
    return stored_property(store_, id, field);
  }

  // compare_values(property(id, field), op, literal_value(literal)) for a
  // field other than "id", with the same reads, no value built.
  bool compare(NodeId id, std::string_view field, CompareOp op, const ParamValue& literal) {
    if (const std::string_view* text = text_of(id)) {
      if (text == &kNone) return json_member_verdict(value_ ? member_of(*value_, field) : nullptr, op, literal);
      return text_member_verdict(member_text(*text, field), op, literal);
    }
    const PayloadRef payload = store_.payloads().get(id);
    return payload && json_member_verdict(member_of(*payload, field), op, literal);
  }

  bool passes(NodeId id, const PayloadFilter& filter) {
    if (const std::string_view* text = text_of(id)) {
      return text == &kNone ? value_ && filter.matches(*value_) : filter.matches_text(*text);
    }
    return payload_passes(store_, id, filter);
  }

 private:
  // The stored text of `id` when this is the first read of an uncached
  // node (the reads of the text use it); null when the read goes through
  // get() instead (after this read's lookup was counted where it must be).
  const std::string_view* text_of(NodeId id) {
    if (held_) {
      if (value_id_ == id) {
        // The node read just before, whose value the cache held: the
        // per-read road's get() hit that same entry again (it was the most
        // recently used already, so its hit moved nothing).
        ++hits_;
        return &kNone;
      }
      held_ = false;
    }
    if (pending_) {
      if (pending_id_ == id) {
        // The per-read road read it through get() here, after caching it
        // (when it could) at the first read.
        if (store_.payloads().count_repeat_read(text_)) return &text_;
        settle();
        return nullptr;  // through get(), which hits as it did
      }
      // The per-read road had cached the pending node before this read.
      settle();
    }
    if (std::find(settled_.begin(), settled_.end(), id) != settled_.end()) return nullptr;
    if (seeded_ && seed_id_ == id) {
      seeded_ = false;
      return take_peek(id, std::move(seed_));
    }
    // The peek counts this read as get() would have.
    return take_peek(id, store_.payloads().peek(id));
  }

  // text_of's first read of `id`, given what its peek gave.
  const std::string_view* take_peek(NodeId id, std::optional<PayloadPeek> peek) {
    if (!peek || peek->value) {
      // A missing node or a cached value: read as before, and every later
      // read of the node through get().
      settled_.push_back(id);
      value_ = peek ? std::move(peek->value) : nullptr;
      value_id_ = id;
      held_ = value_ != nullptr;
      return &kNone;
    }
    pending_ = true;
    pending_id_ = id;
    text_ = peek->text;
    if (pred_ != nullptr || expr_ != nullptr) {
      if (pred_ != nullptr) own_fields_.add(*pred_);
      if (expr_ != nullptr) own_fields_.add(*expr_);
      fields_ = own_fields_.names();
      pred_ = nullptr;
      expr_ = nullptr;
    }
    members_.resize(fields_.size());
    json_member_texts(text_, fields_, members_);
    return &text_;
  }

  // Parses the pending node's text and offers it to the cache, as the
  // per-read road's first get() did.
  void settle() {
    store_.payloads().get_peeked(pending_id_, text_);
    settled_.push_back(pending_id_);
    pending_ = false;
  }

  // The member `field` of the text just read (or of `value_` / nothing,
  // when `text` is kNone).
  EvalValue member(const std::string_view& text, std::string_view field) const {
    if (&text == &kNone) {
      if (!value_ || !value_->is_object()) return EvalValue::null();
      const Json* m = member_of(*value_, field);
      return m ? json_to_eval_value(*m) : EvalValue::null();
    }
    return text_eval_value(member_text(text, field));
  }

  // The text of the member `field` of the text just read (empty: none).
  std::string_view member_text(std::string_view text, std::string_view field) const {
    const std::span<const std::string_view> names = fields_;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == field) return members_[i];
    }
    return json_member_text(text, field).value_or(std::string_view());
  }

  static const std::string_view kNone;

  const MemTableBase& store_;
  std::span<const std::string_view> fields_;
  const Predicate* pred_ = nullptr;  // the fields_ still to be found
  const Expression* expr_ = nullptr;
  FieldList own_fields_;
  uint64_t hits_ = 0;  // repeated reads of a held value, not yet counted
  bool seeded_ = false;  // seed_ is the first read of seed_id_, not yet taken
  NodeId seed_id_ = 0;
  std::optional<PayloadPeek> seed_;
  absl::InlinedVector<NodeId, 2> settled_;  // nodes read through get() from now on
  bool pending_ = false;                    // a node read once from its text
  NodeId pending_id_ = 0;
  std::string_view text_;
  absl::InlinedVector<std::string_view, 8> members_;
  PayloadRef value_;  // the value of the first read when it was cached
  NodeId value_id_ = 0;
  bool held_ = false;  // value_ is the cached value of the node read last
};

const std::string_view PayloadReads::kNone;

// The payload reads of an evaluation that reads one node only (a node, a
// pipeline row, a binding whose bound slots all hold that node), with the
// reads and counters of PayloadReads: the first read peeks; a value the
// cache holds is kept, and every later read takes it as the hit the
// per-read road counted there (the entry was the most recently used, so
// its hit moved nothing; the hits are counted together at the end). Any
// other first read (no node, or a stored text) hands the evaluation over to
// PayloadReads, seeded with that peek.
class OneNodeReads {
 public:
  // The fields PayloadReads looks for are those `pred` (or `expr`) reads,
  // or `fields` when both are null.
  OneNodeReads(const MemTableBase& store, NodeId id, const Predicate* pred, const Expression* expr,
               std::span<const std::string_view> fields = {})
      : store_(store), id_(id), pred_(pred), expr_(expr), fields_(fields) {}
  OneNodeReads(const OneNodeReads&) = delete;
  OneNodeReads& operator=(const OneNodeReads&) = delete;
  ~OneNodeReads() {
    if (held_reads_ > 1) store_.payloads().count_hits(held_reads_ - 1);
  }

  // The node the caller evaluates next (0: none), whose cache slot the
  // payload lookup starts fetching.
  void fetch_ahead(NodeId ahead) { ahead_ = ahead; }
  // The ids the caller evaluates next, whose fetches the payload lookup
  // takes one stage on.
  void fetch_ahead(const NodeLookahead& window) { window_ = &window; }

  // As PayloadReads::seed_first_read, for the evaluation's node.
  void seed_first_read(std::optional<PayloadPeek> first) {
    if (first && first->value) {
      seeded_ = std::move(first->value);
      value_ = seeded_.get();
      return;
    }
    hand_over(std::move(first));
  }

  // seed_first_read with a cached value the caller's open borrow keeps
  // alive for the whole evaluation: held without a share.
  void seed_borrowed(const Json* first) { value_ = first; }

  EvalValue property(NodeId, std::string_view field) {
    if (field == "id") return node_id_value(id_);
    if (const Json* value = held()) {
      const Json* m = member_of(*value, field);
      return m ? json_to_eval_value(*m) : EvalValue::null();
    }
    return general_->property(id_, field);
  }

  bool compare(NodeId, std::string_view field, CompareOp op, const ParamValue& literal) {
    if (const Json* value = held()) return json_member_verdict(member_of(*value, field), op, literal);
    return general_->compare(id_, field, op, literal);
  }

  bool passes(NodeId, const PayloadFilter& filter) {
    if (const Json* value = held()) return filter.matches(*value);
    return general_->passes(id_, filter);
  }

 private:
  // The held value, this read counted; null when the reads go through
  // PayloadReads.
  const Json* held() {
    if (!value_ && !general_) {
      // The value is read only during this evaluation: borrowed, not shared.
      const std::optional<PayloadBorrowedPeek> peek = window_ != nullptr
                                                          ? store_.payloads().peek_borrowed(id_, borrow_, stages())
                                                          : store_.payloads().peek_borrowed(id_, borrow_, ahead_);
      if (peek && peek->value) {
        value_ = peek->value;
        // The members are searched by bisection, each step deciding the
        // next: fetched together, they arrive in one wait instead of several.
        json_prefetch_members(*value_);
      } else {
        hand_over(peek ? std::optional<PayloadPeek>(PayloadPeek{nullptr, peek->text}) : std::nullopt);
      }
    }
    if (!value_) return nullptr;
    ++held_reads_;
    return value_;
  }

  // The window's ids at the stages of their fetch: an id named kDistance
  // evaluations ahead is taken one stage on every kDistance / 4
  // evaluations, so its members are fetched kDistance / 4 evaluations
  // before it is evaluated.
  PayloadCache::Ahead stages() const {
    constexpr size_t d = NodeLookahead::kDistance;
    return PayloadCache::Ahead{window_->at(d), window_->at(d * 3 / 4), window_->at(d / 2), window_->at(d / 4)};
  }

  void hand_over(std::optional<PayloadPeek> first) {
    if (pred_ != nullptr) {
      general_.emplace(store_, *pred_);
    } else if (expr_ != nullptr) {
      general_.emplace(store_, *expr_);
    } else {
      general_.emplace(store_, fields_);
    }
    general_->seed_first_read(id_, std::move(first));
  }

  const MemTableBase& store_;
  NodeId id_;
  const Predicate* pred_;
  const Expression* expr_;
  std::span<const std::string_view> fields_;
  PayloadCache::Borrow borrow_;  // keeps a borrowed value_ alive
  PayloadRef seeded_;            // the share of a seeded value_
  const Json* value_ = nullptr;  // the cached value of the node, once peeked
  uint64_t held_reads_ = 0;      // reads of value_, the first counted by its peek
  NodeId ahead_ = 0;             // see fetch_ahead
  const NodeLookahead* window_ = nullptr;
  std::optional<PayloadReads> general_;
};

template <class T>
struct IsRowValue : std::false_type {};
template <int Tag>
struct IsRowValue<E::RowValue<Tag>> : std::true_type {};

// The generic walk over the composite kinds; the context answers the leaf
// kinds: variable(name), property(var, field), row_value(node) (every
// column function and GraphMetric).
template <class Ctx>
EvalValue eval_with(const Expression& expr, const Ctx& ctx) {
  return std::visit(
      [&](const auto& n) -> EvalValue {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, E::Variable>) {
          return ctx.variable(n.name);
        } else if constexpr (std::is_same_v<N, E::Parameter>) {
          return EvalValue::null();
        } else if constexpr (std::is_same_v<N, E::Binary>) {
          EvalValue left = eval_with(*n.left, ctx);
          EvalValue right = eval_with(*n.right, ctx);
          return eval_binary_op(std::move(left), n.op, std::move(right));
        } else if constexpr (std::is_same_v<N, E::Coalesce>) {
          for (const Expression& e : n.exprs) {
            EvalValue v = eval_with(e, ctx);
            if (!v.is_null()) return v;
          }
          return EvalValue::null();
        } else if constexpr (std::is_same_v<N, E::IsNull>) {
          return EvalValue::boolean(eval_with(*n.expr, ctx).is_null() != n.negated);
        } else if constexpr (std::is_same_v<N, E::Property>) {
          return ctx.property(n.var, n.field);
        } else if constexpr (std::is_same_v<N, E::Literal>) {
          return literal_value(n.value);
        } else {
          static_assert(IsRowValue<N>::value || std::is_same_v<N, E::GraphMetric>);
          return ctx.row_value(n);
        }
      },
      expr.node);
}

// The generic predicate walk; the context also answers doc_filter(node).
template <class Ctx>
bool eval_predicate_with(const Predicate& pred, const Ctx& ctx) {
  bool negate = false;
  const Predicate* p = &pred;
  for (;;) {
    if (const auto* c = std::get_if<Predicate::Compare>(&p->node)) {
      if (const std::optional<MemberCompare> m = member_compare_of(*c)) return ctx.compare_member(*m) != negate;
      const EvalValue left = eval_with(c->left, ctx);
      const EvalValue right = eval_with(c->right, ctx);
      return compare_values(left, c->op, right) != negate;
    }
    if (const auto* d = std::get_if<Predicate::DocFilter>(&p->node)) return ctx.doc_filter(*d) != negate;
    if (const auto* a = std::get_if<Predicate::And>(&p->node)) {
      if (!eval_predicate_with(*a->left, ctx)) return negate;
      p = a->right.get();
      continue;
    }
    if (const auto* o = std::get_if<Predicate::Or>(&p->node)) {
      if (eval_predicate_with(*o->left, ctx)) return !negate;
      p = o->right.get();
      continue;
    }
    const auto& n = std::get<Predicate::Not>(p->node);
    negate = !negate;
    p = n.inner.get();
  }
}

EvalValue score_value(const std::optional<Score>& s) {
  return s ? EvalValue::real(static_cast<double>(s->value)) : EvalValue::null();
}

EvalValue unsigned_value(const std::optional<uint64_t>& v) {
  return v ? EvalValue::unsigned_integer(*v) : EvalValue::null();
}

template <class Reads>
struct RowCtx {
  const CandidateRow& row;
  Reads& reads;

  EvalValue variable(const std::string&) const { return node_id_value(row.node_id); }
  EvalValue property(const std::string&, const std::string& field) const { return reads.property(row.node_id, field); }
  EvalValue row_value(const E::GraphMetric& m) const {
    const std::optional<GraphMetricKind> kind = graph_metric_kind(m.metric);
    if (!kind) return EvalValue::null();
    const Score* s = row.graph_metrics.find(*kind);
    return s ? EvalValue::real(static_cast<double>(s->value)) : EvalValue::null();
  }
  EvalValue row_value(const E::Similarity&) const { return score_value(row.similarity); }
  EvalValue row_value(const E::GraphScore&) const { return score_value(row.graph_score); }
  EvalValue row_value(const E::TextScore&) const { return score_value(row.text_score); }
  EvalValue row_value(const E::DiversityScore&) const { return score_value(row.extras().diversity_score); }
  EvalValue row_value(const E::ResidualScore&) const { return score_value(row.extras().residual_score); }
  EvalValue row_value(const E::TopicScore&) const { return score_value(row.extras().topic_score); }
  EvalValue row_value(const E::PathStrength&) const { return score_value(row.extras().path_strength); }
  EvalValue row_value(const E::Topic&) const { return unsigned_value(row.extras().topic); }
  EvalValue row_value(const E::Community&) const { return unsigned_value(row.community); }
  EvalValue row_value(const E::PathCount&) const { return unsigned_value(row.path_count); }
  EvalValue row_value(const E::PathRank&) const { return unsigned_value(row.extras().path_rank); }
  EvalValue row_value(const E::Depth&) const { return unsigned_value(row.depth); }
  EvalValue row_value(const E::PairLeft&) const {
    return row.extras().pair ? node_id_value(row.extras().pair->left) : EvalValue::null();
  }
  EvalValue row_value(const E::PairRight&) const {
    return row.extras().pair ? node_id_value(row.extras().pair->right) : EvalValue::null();
  }
  EvalValue row_value(const E::Path&) const {
    return row.extras().path ? EvalValue::ids(row.extras().path->to_vector()) : EvalValue::null();
  }
  EvalValue row_value(const E::PathLength&) const {
    if (!row.extras().path) return EvalValue::null();
    const size_t n = row.extras().path->size();
    return EvalValue::integer(n == 0 ? 0 : static_cast<int64_t>(n - 1));
  }
  bool doc_filter(const Predicate::DocFilter& d) const { return reads.passes(row.node_id, *d.filter); }
  bool compare_member(const MemberCompare& m) const { return reads.compare(row.node_id, *m.field, m.op, *m.literal); }
};

// Contexts whose bare variables and column functions give Null.
struct NoColumns {
  EvalValue variable(const std::string&) const { return EvalValue::null(); }
  template <class N>
  EvalValue row_value(const N&) const {
    return EvalValue::null();
  }
};

template <class Reads>
struct NodeCtx : NoColumns {
  NodeId id;
  Reads& reads;
  NodeCtx(NodeId i, Reads& r) : id(i), reads(r) {}

  EvalValue property(const std::string&, const std::string& field) const { return reads.property(id, field); }
  bool doc_filter(const Predicate::DocFilter& d) const { return reads.passes(id, *d.filter); }
  bool compare_member(const MemberCompare& m) const { return reads.compare(id, *m.field, m.op, *m.literal); }
};

template <class Reads>
struct BindingCtx : NoColumns {
  const MatchBinding& binding;
  Reads& reads;
  BindingCtx(const MatchBinding& b, Reads& r) : binding(b), reads(r) {}

  EvalValue property(const std::string& var, const std::string& field) const {
    const std::optional<NodeId>* slot = binding.slot(var);
    if (!slot || !*slot) return EvalValue::null();
    return reads.property(**slot, field);
  }
  bool compare_member(const MemberCompare& m) const {
    const std::optional<NodeId>* slot = binding.slot(*m.var);
    return slot && *slot && reads.compare(**slot, *m.field, m.op, *m.literal);
  }
  bool doc_filter(const Predicate::DocFilter& d) const {
    if (d.var) {
      const std::optional<NodeId>* slot = binding.slot(*d.var);
      return slot && *slot && reads.passes(**slot, *d.filter);
    }
    for (const std::optional<NodeId>& s : binding.slots) {
      if (s) return reads.passes(*s, *d.filter);
    }
    return false;
  }
};

struct QueryRowCtx : NoColumns {
  const QueryRow& row;
  explicit QueryRowCtx(const QueryRow& r) : row(r) {}

  EvalValue property(const std::string& var, const std::string& field) const {
    if (row.empty()) return EvalValue::null();
    const ResultValue* cell = row.find(var);
    if (!cell) cell = row.find("_");
    if (!cell || cell->kind() != ResultValue::Kind::NodeBinding) return EvalValue::null();
    return view_property(cell->as_node(), field);
  }
};

struct StatementRowCtx : NoColumns {
  const QueryRow& row;
  bool find;
  StatementRowCtx(const QueryRow& r, bool f) : row(r), find(f) {}

  EvalValue property(const std::string& var, const std::string& field) const {
    const NodeView* view = row.node(find ? std::string_view("_") : std::string_view(var));
    return view ? view_property(*view, field) : EvalValue::null();
  }
};

}  // namespace

const std::optional<NodeId>* MatchBinding::slot(std::string_view var) const {
  for (const auto& [name, index] : variables) {
    if (name == var) return &slots[index];
  }
  return nullptr;
}

// A pipeline row and a node read one node only.
EvalValue eval_expr_on_row(const Expression& expr, const CandidateRow& row, const MemTableBase& store) {
  OneNodeReads reads(store, row.node_id, nullptr, &expr);
  return eval_with(expr, RowCtx<OneNodeReads>{row, reads});
}

bool eval_predicate_on_row(const Predicate& pred, const CandidateRow& row, const MemTableBase& store) {
  OneNodeReads reads(store, row.node_id, &pred, nullptr);
  return eval_predicate_with(pred, RowCtx<OneNodeReads>{row, reads});
}

EvalValue eval_expr_on_node(const Expression& expr, NodeId id, const MemTableBase& store) {
  OneNodeReads reads(store, id, nullptr, &expr);
  return eval_with(expr, NodeCtx<OneNodeReads>(id, reads));
}

bool eval_predicate_on_node(const Predicate& pred, NodeId id, const MemTableBase& store) {
  OneNodeReads reads(store, id, &pred, nullptr);
  return eval_predicate_with(pred, NodeCtx<OneNodeReads>(id, reads));
}

bool eval_predicate_on_node(const Predicate& pred, NodeId id, const MemTableBase& store, NodeId ahead) {
  OneNodeReads reads(store, id, &pred, nullptr);
  reads.fetch_ahead(ahead);
  return eval_predicate_with(pred, NodeCtx<OneNodeReads>(id, reads));
}

bool eval_predicate_on_node(const Predicate& pred, NodeId id, const MemTableBase& store, const NodeLookahead& ahead) {
  OneNodeReads reads(store, id, &pred, nullptr);
  reads.fetch_ahead(ahead);
  return eval_predicate_with(pred, NodeCtx<OneNodeReads>(id, reads));
}

bool filter_matches_node(const PayloadFilter& filter, NodeId id, const MemTableBase& store) {
  switch (filter.kind) {
    case FilterKind::And:
      for (const PayloadFilter& c : filter.children) {
        if (!filter_matches_node(c, id, store)) return false;
      }
      return true;
    case FilterKind::Or:
      for (const PayloadFilter& c : filter.children) {
        if (filter_matches_node(c, id, store)) return true;
      }
      return false;
    case FilterKind::Eq:
      if (filter.field == "id") {
        if (filter.value.is_number_unsigned()) return filter.value.get<uint64_t>() == id;
        return filter.value.is_number_integer() && filter.value.get<int64_t>() >= 0 &&
               static_cast<uint64_t>(filter.value.get<int64_t>()) == id;
      }
      [[fallthrough]];
    default: return payload_passes(store, id, filter);
  }
}

EvalValue eval_expr_on_binding(const Expression& expr, const MatchBinding& binding, const MemTableBase& store) {
  PayloadReads reads(store, expr);
  return eval_with(expr, BindingCtx<PayloadReads>(binding, reads));
}

bool eval_predicate_on_binding(const Predicate& pred, const MatchBinding& binding, const MemTableBase& store) {
  PayloadReads reads(store, pred);
  return eval_predicate_with(pred, BindingCtx<PayloadReads>(binding, reads));
}

EvalValue eval_expr_on_query_row(const Expression& expr, const QueryRow& row) {
  return eval_with(expr, QueryRowCtx(row));
}

EvalValue eval_expr_on_statement_row(const Expression& expr, const QueryRow& row, bool find) {
  return eval_with(expr, StatementRowCtx(row, find));
}

namespace {

// Whether every evaluation of `expr` reads the payload of `var`'s node (a
// field other than "id"), when that variable is bound: the operands that
// are always evaluated are looked into (both sides of a Binary, the first
// of a Coalesce, the operand of IS NULL).
bool expr_always_reads(const Expression& expr, std::string_view var) {
  return std::visit(
      [&](const auto& n) -> bool {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, E::Property>) {
          return n.var == var && n.field != "id";
        } else if constexpr (std::is_same_v<N, E::Binary>) {
          return expr_always_reads(*n.left, var) || expr_always_reads(*n.right, var);
        } else if constexpr (std::is_same_v<N, E::Coalesce>) {
          return !n.exprs.empty() && expr_always_reads(n.exprs.front(), var);
        } else if constexpr (std::is_same_v<N, E::IsNull>) {
          return expr_always_reads(*n.expr, var);
        } else {
          return false;
        }
      },
      expr.node);
}

}  // namespace

BindingPredicate::BindingPredicate(const Predicate& pred) : pred_(pred) {
  FieldList fields;
  fields.add(pred);
  fields_.assign(fields.names().begin(), fields.names().end());
  if (const auto* c = std::get_if<Predicate::Compare>(&pred.node)) {
    if (const std::optional<MemberCompare> m = member_compare_of(*c)) {
      member_var_ = m->var;
      member_field_ = m->field;
      member_op_ = m->op;
      member_literal_ = m->literal;
    }
  }
}

bool BindingPredicate::operator()(const MatchBinding& binding, const MemTableBase& store) const {
  PayloadReads reads(store, fields_);
  return eval_predicate_with(pred_, BindingCtx<PayloadReads>(binding, reads));
}

bool BindingPredicate::reads_payload_of(std::string_view var) const {
  // The operand evaluated first of every And, Or and Not is always
  // evaluated; a comparison evaluates both sides; a document filter reads
  // the node of its variable, or (without one) the first bound slot's.
  const Predicate* p = &pred_;
  for (;;) {
    if (const auto* c = std::get_if<Predicate::Compare>(&p->node)) {
      return expr_always_reads(c->left, var) || expr_always_reads(c->right, var);
    }
    if (const auto* d = std::get_if<Predicate::DocFilter>(&p->node)) return !d->var || *d->var == var;
    if (const auto* a = std::get_if<Predicate::And>(&p->node)) {
      p = a->left.get();
    } else if (const auto* o = std::get_if<Predicate::Or>(&p->node)) {
      p = o->left.get();
    } else {
      p = std::get<Predicate::Not>(p->node).inner.get();
    }
  }
}

bool BindingPredicate::with_first_read(const MatchBinding& binding, const MemTableBase& store, NodeId id,
                                       std::optional<PayloadPeek> first) const {
  // Every bound slot holding `id`, the evaluation reads that node only.
  const bool one_node = std::all_of(binding.slots.begin(), binding.slots.end(),
                                    [&](const std::optional<NodeId>& s) { return !s || *s == id; });
  if (one_node) {
    OneNodeReads reads(store, id, nullptr, nullptr, fields_);
    reads.seed_first_read(std::move(first));
    return eval_predicate_with(pred_, BindingCtx<OneNodeReads>(binding, reads));
  }
  PayloadReads reads(store, fields_);
  reads.seed_first_read(id, std::move(first));
  return eval_predicate_with(pred_, BindingCtx<PayloadReads>(binding, reads));
}

bool BindingPredicate::with_borrowed_first_read(const MatchBinding& binding, const MemTableBase& store, NodeId id,
                                                const Json* first) const {
  const bool one_node = std::all_of(binding.slots.begin(), binding.slots.end(),
                                    [&](const std::optional<NodeId>& s) { return !s || *s == id; });
  if (one_node && member_var_ != nullptr) {
    // What the walk below decides for one member comparison: an unbound
    // variable reads nothing and fails; a bound one (it holds `id`) reads
    // `first` once, which its peek counted already.
    const std::optional<NodeId>* slot = binding.slot(*member_var_);
    if (slot == nullptr || !*slot) return false;
    return member_verdict(*first);
  }
  if (one_node) {
    OneNodeReads reads(store, id, nullptr, nullptr, fields_);
    reads.seed_borrowed(first);
    return eval_predicate_with(pred_, BindingCtx<OneNodeReads>(binding, reads));
  }
  // Reads of other nodes may drop the entry: this road holds a share.
  return with_first_read(binding, store, id, PayloadPeek{store.payloads().share_borrowed(id, first), {}});
}

// Called once per node of a scan: member_of and json_member_verdict spelled
// out over a small object without the library's checked accessors (whose
// throwing paths would weigh on every call), an Int member with an Int
// literal decided at once.
bool BindingPredicate::member_verdict(const Json& value) const {
  const Json::object_t* object = value.get_ptr<const Json::object_t*>();
  if (object == nullptr) return false;
  if (object->size() > kScannedMembers) {
    return json_member_verdict(member_of(value, *member_field_), member_op_, *member_literal_);
  }
  const std::string& field = *member_field_;
  const size_t n = field.size();
  for (const auto& [key, member] : *object) {
    if (key.size() != n || (n != 0 && (key[0] != field[0] ||
                                       (n > 1 && std::memcmp(key.data() + 1, field.data() + 1, n - 1) != 0)))) {
      continue;
    }
    // Integers read from text are unsigned when not negative; above
    // 2^63 - 1 they read as a Float (json_member_verdict). The library's
    // integer pointer answers for either kind: the type tells them apart.
    if (const auto* b = std::get_if<int64_t>(&member_literal_->value)) {
      if (member.type() == Json::value_t::number_unsigned) {
        const uint64_t u = *member.get_ptr<const Json::number_unsigned_t*>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return compare_ints(static_cast<int64_t>(u), member_op_, *b);
        }
      } else if (member.type() == Json::value_t::number_integer) {
        return compare_ints(*member.get_ptr<const Json::number_integer_t*>(), member_op_, *b);
      }
    }
    return json_member_verdict(&member, member_op_, *member_literal_);
  }
  return false;  // json_member_verdict of a missing member
}

std::optional<uint64_t> BindingPredicate::member_signature_bits() const {
  if (member_var_ == nullptr || member_op_ != CompareOp::Eq) return std::nullopt;
  const std::string& field = *member_field_;
  uint64_t bits = 0;
  switch (member_literal_->kind()) {
    case ParamValue::Kind::Str:
      payload_signature_bits(field, Json(std::get<std::string>(member_literal_->value)), bits);
      return bits;
    case ParamValue::Kind::Bool:
      payload_signature_bits(field, Json(std::get<bool>(member_literal_->value)), bits);
      return bits;
    case ParamValue::Kind::Int: {
      // A Float equals the integer when within 2^-52 of it (compare_f64).
      // From 2 to 2^53 in magnitude that is the integer's own Float alone,
      // which no unsigned member above 2^63 - 1 reads as; at 1 it is also
      // the Float just below 1 (1 - 2^-53), and near 0 there are too many.
      // The members equal to it are then that integer (signed or unsigned,
      // written alike, so one text gives both their bits) and those Floats.
      constexpr int64_t kExact = int64_t{1} << 53;
      const int64_t v = std::get<int64_t>(member_literal_->value);
      if (v == 0 || v < -kExact || v > kExact) return std::nullopt;
      payload_signature_bits(field, Json(v), bits);
      payload_signature_bits(field, Json(static_cast<double>(v)), bits);
      if (v == 1 || v == -1) {
        payload_signature_bits(field, Json(static_cast<double>(v) * (1.0 - 0x1p-53)), bits);
      }
      return bits;
    }
    default: return std::nullopt;
  }
}

const std::string* expr_first_variable(const Expression& expr) {
  return std::visit(
      [](const auto& n) -> const std::string* {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, E::Variable>) {
          return &n.name;
        } else if constexpr (std::is_same_v<N, E::Parameter> || std::is_same_v<N, E::Literal>) {
          return nullptr;
        } else if constexpr (std::is_same_v<N, E::Binary>) {
          const std::string* left = expr_first_variable(*n.left);
          return left ? left : expr_first_variable(*n.right);
        } else if constexpr (std::is_same_v<N, E::Coalesce>) {
          for (const Expression& e : n.exprs) {
            if (const std::string* v = expr_first_variable(e)) return v;
          }
          return nullptr;
        } else if constexpr (std::is_same_v<N, E::IsNull>) {
          return expr_first_variable(*n.expr);
        } else {
          return &n.var;
        }
      },
      expr.node);
}

}  // namespace zorvanedb::zql
