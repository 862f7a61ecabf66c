// Document filters hold no parameter, so every binding of a prepared
// statement shares the prepared statement's filters instead of copying
// them. Over seeded statements shaped like large conditions (balanced
// AND/OR/NOT trees mixing comparisons with and without parameters and
// document filters, in the statement's WHERE and in pipeline WHERE steps),
// binding with random maps must give what the deep-copy reference binding
// gives (statement or failure), with every filter of the bound statement
// the prepared statement's own object. Changing a filter through one bound
// copy must leave the prepared statement, other bindings and later
// bindings as they were.
#include "common/error.hpp"
#include "query/parse/predicate_render.hpp"
#include "query/parse/prepared_zql.hpp"
#include "query/parse/reference_bind.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/parse/statement_printer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zorvanedb::zql {
namespace {

// The filters of a predicate tree, left to right (read through const
// Boxes, which never copy).
void collect_filters(const Predicate& predicate, std::vector<const PayloadFilter*>& out) {
  if (const auto* d = std::get_if<Predicate::DocFilter>(&predicate.node)) {
    out.push_back(d->filter.get());
  } else if (const auto* a = std::get_if<Predicate::And>(&predicate.node)) {
    collect_filters(*a->left, out);
    collect_filters(*a->right, out);
  } else if (const auto* o = std::get_if<Predicate::Or>(&predicate.node)) {
    collect_filters(*o->left, out);
    collect_filters(*o->right, out);
  } else if (const auto* n = std::get_if<Predicate::Not>(&predicate.node)) {
    collect_filters(*n->inner, out);
  }
}

// The filters of a statement's conditions: WHERE steps, then the WHERE.
std::vector<const PayloadFilter*> filters_of(const QueryStatement& statement) {
  std::vector<const PayloadFilter*> out;
  for (const PipelineStep& step : statement.steps) {
    if (const auto* where = std::get_if<PipelineStep::Where>(&step.node)) collect_filters(where->predicate, out);
  }
  if (statement.where) collect_filters(*statement.where, out);
  return out;
}

// ZQL text of MATCH and pipeline statements whose conditions mix
// parameters and document filters.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  std::string statement() {
    if (pick(3) == 0) {
      vars_ = 2;  // v0 and v1 in scope at the step
      return "FIND {k: 1} AS v0 WITH v0 EXPAND v0 [:R*1..2] AS v1 WHERE " + predicate(1 + pick(20), 0) +
             " RETURN v1 LIMIT 4";
    }
    vars_ = 3;
    const std::string where = predicate(1 + pick(120), 0);
    return "MATCH (v0)-[e0:R]->(v1)<-[e1:S]-(v2) WHERE " + where + " RETURN v0, v1, v0.f1 ORDER BY v0.f2 DESC LIMIT 7";
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  std::string var() { return "v" + std::to_string(pick(vars_)); }

  std::string filter() {
    switch (pick(4)) {
      case 0: return "{f" + std::to_string(pick(4)) + ": {$gt: " + std::to_string(pick(50)) + "}}";
      case 1: return "{kind: 'w" + std::to_string(pick(5)) + "', $or: [{a: 1}, {b: {$in: [1, 2, 'x']}}]}";
      case 2: return "{tags: {$all: ['a', 'b']}, n: {$exists: true}}";
      default: return "{s: {$startsWith: 'pre'}}";
    }
  }

  std::string leaf() {
    switch (pick(6)) {
      case 0: return var() + " MATCHES " + filter();
      case 1: return filter();
      case 2: return var() + ".f" + std::to_string(pick(4)) + " == 'w" + std::to_string(pick(9)) + "'";
      default:
        return var() + ".f" + std::to_string(pick(4)) + (pick(2) != 0 ? " >= " : " < ") + "$p" +
               std::to_string(pick(12));
    }
  }

  // A balanced tree of `leaves` conditions, two to four operands a level.
  std::string predicate(size_t leaves, int depth) {
    std::string text;
    if (leaves == 1) {
      text = leaf();
    } else {
      const size_t parts = std::min<size_t>(leaves, 2 + pick(3));
      for (size_t i = 0; i < parts; ++i) {
        const size_t size = leaves / parts + (i < leaves % parts ? 1 : 0);
        if (i > 0) text += depth % 2 == 0 ? " AND " : " OR ";
        text += size > 1 ? "(" + predicate(size, depth + 1) + ")" : predicate(size, depth + 1);
      }
    }
    return pick(10) == 0 ? "NOT (" + text + ")" : text;
  }

  std::mt19937_64 rng_;
  size_t vars_ = 3;  // the variables v0 ... the statement's conditions may name
};

// Every kind of value; a non-finite float (which fails the binding) rarely,
// so that most bindings go through.
ParamValue random_value(std::mt19937_64& rng) {
  switch (rng() % 24) {
    case 0: return ParamValue::of_int(static_cast<int64_t>(rng() % 200) - 100);
    case 1: return ParamValue::of_float(std::ldexp(static_cast<double>(rng() % 1000), -3));
    case 2: return ParamValue::of_float(std::numeric_limits<double>::infinity());
    case 3: return ParamValue::of_str("v" + std::to_string(rng() % 50));
    case 4: return ParamValue::of_bool((rng() & 1) != 0);
    case 5: return ParamValue::null();
    default: return ParamValue::of_int(static_cast<int64_t>(rng()));
  }
}

// Mostly complete maps, sometimes a name missing or an extra key.
ParameterMap random_map(const std::vector<std::string>& names, std::mt19937_64& rng) {
  ParameterMap map;
  for (const std::string& name : names) {
    if (rng() % 40 != 0) map.insert_or_assign(name, random_value(rng));
  }
  if (rng() % 12 == 0) map.insert_or_assign("extra", random_value(rng));
  return map;
}

template <class Bind>
std::string outcome(Bind&& bind, std::optional<QueryStatement>& keep) {
  try {
    keep = bind();
    return testing::print_statement(*keep);
  } catch (const DatabaseError& e) {
    keep.reset();
    return (e.kind() == ErrorKind::QueryExecution ? "QueryExecution: " : "other: ") + e.message();
  }
}

TEST(BindFilterSharing, BindingsMatchTheDeepCopyReferenceAndShareEveryFilter) {
  Generator generator(404);
  std::mt19937_64 rng(17);
  size_t bound_count = 0;
  size_t failures = 0;
  size_t shared_filters = 0;
  for (int i = 0; i < 120; ++i) {
    const std::string text = generator.statement();
    auto parsed = parse_zql(text);
    ASSERT_TRUE(parsed) << parsed.error << "\n" << text;
    const PreparedZql prepared(std::move(*parsed.value));
    const std::string before = testing::print_statement(prepared.statement());
    const std::vector<const PayloadFilter*> prepared_filters = filters_of(prepared.statement());
    for (int round = 0; round < 6; ++round) {
      const ParameterMap values = random_map(prepared.parameter_names(), rng);
      std::optional<QueryStatement> ours;
      std::optional<QueryStatement> reference;
      const std::string ours_text = outcome([&] { return prepared.bind(values); }, ours);
      ASSERT_EQ(ours_text, outcome([&] { return testing::reference_bind(prepared, values); }, reference)) << text;
      if (!ours) {
        ++failures;
        continue;
      }
      ASSERT_TRUE(*ours == *reference) << text;
      // Ours holds the prepared statement's very filters; the reference,
      // a copy of its own of each.
      const std::vector<const PayloadFilter*> bound_filters = filters_of(*ours);
      ASSERT_EQ(bound_filters, prepared_filters) << text;
      for (const PayloadFilter* filter : filters_of(*reference)) {
        ASSERT_EQ(std::count(prepared_filters.begin(), prepared_filters.end(), filter), 0) << text;
      }
      shared_filters += bound_filters.size();
      ++bound_count;
    }
    ASSERT_EQ(testing::print_statement(prepared.statement()), before) << text;
  }
  EXPECT_GT(bound_count, 300u);
  EXPECT_GT(failures, 50u);
  EXPECT_GT(shared_filters, 1000u);
}

// The first document filter of a predicate tree, for changing: every node
// on the way is edited (copied out of sharing).
Predicate::DocFilter* first_filter(Predicate& predicate) {
  if (auto* d = std::get_if<Predicate::DocFilter>(&predicate.node)) return d;
  if (auto* a = std::get_if<Predicate::And>(&predicate.node)) {
    if (Predicate::DocFilter* d = first_filter(a->left.edit())) return d;
    return first_filter(a->right.edit());
  }
  if (auto* o = std::get_if<Predicate::Or>(&predicate.node)) {
    if (Predicate::DocFilter* d = first_filter(o->left.edit())) return d;
    return first_filter(o->right.edit());
  }
  if (auto* n = std::get_if<Predicate::Not>(&predicate.node)) return first_filter(n->inner.edit());
  return nullptr;
}

// A filter changed through a copy of one binding (copy on write through
// the filter's Box) and a copy rebound in place change neither the
// binding, another binding, the prepared statement nor later bindings.
TEST(BindFilterSharing, ChangingAFilterOfOneBindingLeavesEveryOtherHolderAlone) {
  for (const char* text : {
           "MATCH (n) WHERE {s: 'a'} AND n.x > $p RETURN n",
           "MATCH (n) WHERE n MATCHES {a: {$in: [1, 2]}} RETURN n, n.y + $p AS y",
           "MATCH (n) WHERE NOT (n.x < $p OR (n MATCHES {k: {$gt: 3}} AND n.z == 'q')) RETURN n",
           "FIND {k: 1} AS n WITH n EXPAND n [:R*1..2] AS m WHERE m MATCHES {t: 'x'} OR m.w >= $p RETURN m",
       }) {
    auto parsed = parse_zql(text);
    ASSERT_TRUE(parsed) << parsed.error;
    const PreparedZql prepared(std::move(*parsed.value));
    const std::string prepared_text = testing::print_statement(prepared.statement());
    const ParameterMap one{{"p", ParamValue::of_int(1)}};
    const ParameterMap two{{"p", ParamValue::of_float(2.5)}};
    const QueryStatement first = prepared.bind(one);
    const QueryStatement second = prepared.bind(two);
    const std::string first_text = testing::print_statement(first);
    const std::string second_text = testing::print_statement(second);

    QueryStatement changed = first;
    Predicate* where = changed.where ? &*changed.where : nullptr;
    if (where == nullptr) {
      for (PipelineStep& step : changed.steps) {
        if (auto* w = std::get_if<PipelineStep::Where>(&step.node)) where = &w->predicate;
      }
    }
    ASSERT_NE(where, nullptr) << text;
    Predicate::DocFilter* filter = first_filter(*where);
    ASSERT_NE(filter, nullptr) << text;
    const PayloadFilter* shared = filter->filter.get();
    filter->filter->field = "changed";
    EXPECT_NE(filter->filter.get(), shared) << text;  // written on a copy of its own
    EXPECT_NE(testing::print_statement(changed), first_text) << text;

    // A copy of the second binding rebound in place with the first's values.
    QueryStatement rebound = second;
    prepared.bind_into(one, rebound);
    EXPECT_EQ(testing::print_statement(rebound), first_text) << text;

    EXPECT_EQ(testing::print_statement(first), first_text) << text;
    EXPECT_EQ(testing::print_statement(second), second_text) << text;
    EXPECT_EQ(testing::print_statement(prepared.statement()), prepared_text) << text;
    EXPECT_EQ(filters_of(first), filters_of(prepared.statement())) << text;
    EXPECT_EQ(testing::print_statement(prepared.bind(two)), second_text) << text;
  }
}

}  // namespace
}  // namespace zorvanedb::zql
