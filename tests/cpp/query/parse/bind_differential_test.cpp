// PreparedZql::bind against the straightforward reference binding (copy the
// whole statement, replace each parameter) over every statement of the ZQL
// case files that parses, each bound with seeded random maps: missing and
// extra keys, every value kind, non-finite floats. Both must give the same
// statement or the same failure, and the prepared statement must not change.
// A map of exactly the names is bound as matched values (bind_matched) too.
#include "common/error.hpp"
#include "query/parse/prepared_zql.hpp"
#include "query/parse/reference_bind.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/parse/statement_printer.hpp"
#include "query/zql_case_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zorvanedb::zql {
namespace {

std::string case_folder() {
  return (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / ".." / "zql").lexically_normal().string();
}

// The read statements of the case files: every block's statement that
// parses as one (a `prepared` block's text without its parameters line).
std::vector<std::string> case_statements() {
  std::vector<std::string> out;
  for (const std::string& file : testing::find_zql_case_files(case_folder())) {
    for (const testing::ZqlCase& c : testing::read_zql_case_file(file)) {
      std::string text = c.statement;
      if (c.directive == "prepared") {
        const size_t line = text.rfind("\nparameters ");
        if (line != std::string::npos) text.resize(line);
      }
      if (parse_zql(text)) out.push_back(std::move(text));
    }
  }
  return out;
}

ParamValue random_value(std::mt19937_64& rng) {
  const double inf = std::numeric_limits<double>::infinity();
  switch (rng() % 12) {
    case 0: return ParamValue::of_int(static_cast<int64_t>(rng()));
    case 1: return ParamValue::of_int(static_cast<int64_t>(rng() % 200) - 100);
    case 2: return ParamValue::of_float(std::ldexp(static_cast<double>(rng() % 100000) - 50000, -7));
    case 3: return ParamValue::of_float(inf);
    case 4: return ParamValue::of_float(-inf);
    case 5: return ParamValue::of_float(std::numeric_limits<double>::quiet_NaN());
    case 6: return ParamValue::of_float(-0.0);
    case 7: return ParamValue::of_str("");
    case 8: return ParamValue::of_str("s" + std::to_string(rng() % 1000) + " \"q\" \xe6\x96\x87");
    case 9: return ParamValue::of_bool((rng() & 1) != 0);
    default: return ParamValue::null();
  }
}

// A map for the names: mostly complete, sometimes a name missing, an extra
// key, or both.
ParameterMap random_map(const std::vector<std::string>& names, std::mt19937_64& rng) {
  ParameterMap map;
  for (const std::string& name : names) {
    if (rng() % 10 != 0) map.insert_or_assign(name, random_value(rng));
  }
  if (rng() % 6 == 0) {
    static const char* const kExtra[] = {"zz_extra", "", "A", "a_"};
    map.insert_or_assign(kExtra[rng() % 4], random_value(rng));
  }
  return map;
}

struct Outcome {
  std::optional<QueryStatement> statement;
  std::string text;  // the rendering, or the failure's kind and message
};

template <class Bind>
Outcome outcome(Bind&& bind) {
  Outcome out;
  try {
    out.statement = bind();
    out.text = testing::print_statement(*out.statement);
  } catch (const DatabaseError& e) {
    out.text = (e.kind() == ErrorKind::QueryExecution ? "QueryExecution: " : "other: ") + e.message();
  }
  return out;
}

TEST(BindDifferential, EveryCaseStatementWithRandomMapsMatchesTheReference) {
  const std::vector<std::string> statements = case_statements();
  ASSERT_GT(statements.size(), 100u) << "case files not found under " << case_folder();
  std::mt19937_64 rng(20261213);
  size_t with_parameters = 0;
  size_t failures_seen = 0;
  size_t matched_rounds = 0;
  for (const std::string& text : statements) {
    const PreparedZql prepared(std::move(*parse_zql(text).value));
    const std::string before = testing::print_statement(prepared.statement());
    with_parameters += prepared.parameter_names().empty() ? 0 : 1;
    const int rounds = prepared.parameter_names().empty() ? 3 : 24;
    // A statement bound once and then rebound in place by every round
    // (bind_into), refusals included, which must leave it reusable.
    std::optional<QueryStatement> kept;
    std::optional<QueryStatement> kept_matched;
    for (int round = 0; round < rounds; ++round) {
      const ParameterMap values = random_map(prepared.parameter_names(), rng);
      const Outcome ours = outcome([&] { return prepared.bind(values); });
      const Outcome reference = outcome([&] { return testing::reference_bind(prepared, values); });
      ASSERT_EQ(ours.text, reference.text) << text;
      ASSERT_EQ(ours.statement.has_value(), reference.statement.has_value()) << text;
      const Outcome rebound = outcome([&] {
        if (!kept) {
          kept = prepared.bind(values);
        } else {
          prepared.bind_into(values, *kept);
        }
        return *kept;
      });
      ASSERT_EQ(rebound.text, reference.text) << text;
      // A map of exactly the names also binds as values matched to them
      // (bind_matched, and in place into the statement kept for it).
      if (values.size() == prepared.parameter_names().size() &&
          std::all_of(prepared.parameter_names().begin(), prepared.parameter_names().end(),
                      [&](const std::string& name) { return values.contains(name); })) {
        std::vector<const ParamValue*> slots;
        for (const std::string& name : prepared.parameter_names()) slots.push_back(&values.find(name)->second);
        const Outcome matched = outcome([&] { return prepared.bind_matched(slots); });
        ASSERT_EQ(matched.text, reference.text) << text;
        const Outcome matched_into = outcome([&] {
          if (!kept_matched) {
            kept_matched = prepared.bind_matched(slots);
          } else {
            prepared.bind_matched_into(slots, *kept_matched);
          }
          return *kept_matched;
        });
        ASSERT_EQ(matched_into.text, reference.text) << text;
        if (reference.statement) {
          ASSERT_TRUE(*matched.statement == *reference.statement) << text;
          ASSERT_TRUE(*matched_into.statement == *reference.statement) << text;
        }
        ++matched_rounds;
      }
      if (ours.statement) {
        ASSERT_TRUE(*ours.statement == *reference.statement) << text;
        ASSERT_TRUE(*rebound.statement == *reference.statement) << text;
      } else {
        ++failures_seen;
      }
    }
    ASSERT_EQ(testing::print_statement(prepared.statement()), before) << text;
  }
  // The corpus must exercise the parameter paths and their failures.
  EXPECT_GT(with_parameters, 20u);
  EXPECT_GT(failures_seen, 50u);
  EXPECT_GT(matched_rounds, 100u);
}

}  // namespace
}  // namespace zorvanedb::zql
