// Bounds of the parser: tree heights, the shared nesting counter, and
// megabyte-sized texts on a small stack (destruction, copy and rendering of
// the largest accepted trees included).
#include "common/error.hpp"
#include "query/parse/mutation_parser.hpp"
#include "query/parse/predicate_render.hpp"
#include "query/parse/prepared_zql.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/parse/statement_printer.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace zorvanedb::zql {
namespace {

constexpr std::string_view kTooDeep = "Parser recursion depth exceeded";
constexpr std::string_view kFilterTooDeep = "Parser recursion depth exceeded (doc filter nesting too deep)";
constexpr std::string_view kJsonTooDeep = "Parser recursion depth exceeded (JSON nesting too deep)";

// Runs `fn` on a thread with a stack of `bytes` (2 MiB unless given);
// rethrows what it throws.
void on_small_stack(const std::function<void()>& fn, size_t bytes = 2u << 20) {
  struct Job {
    const std::function<void()>* fn;
    std::exception_ptr error;
  } job{&fn, nullptr};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    try {
      (*j->fn)();
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (job.error) std::rethrow_exception(job.error);
}

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// "MATCH (n) WHERE n.a == 1 OR n.a == 1 ... RETURN n" with `terms` terms.
std::string or_chain(size_t terms) {
  return "MATCH (n) WHERE n.a == 1" + repeat(" OR n.a == 1", terms - 1) + " RETURN n";
}

std::string error_of(const std::string& text) {
  ParseResult<QueryStatement> parsed = parse_zql(text);
  return parsed ? "" : parsed.error;
}

// Parses, copies, compares, renders and destroys a statement that must parse.
void round_trip(const std::string& text) {
  ParseResult<QueryStatement> parsed = parse_zql(text);
  ASSERT_TRUE(parsed) << parsed.error.substr(0, 200);
  QueryStatement copy = *parsed.value;
  EXPECT_TRUE(copy == *parsed.value);
  const std::string printed = testing::print_statement(copy);
  EXPECT_EQ(printed, testing::print_statement(*parsed.value));
  if (copy.where) {
    EXPECT_FALSE(render_predicate(*copy.where).empty());
  }
}

TEST(ParserBounds, TreeHeightIsAtMost1024Levels) {
  // n.a == 1 is two levels; each OR adds one.
  EXPECT_EQ(error_of(or_chain(1023)), "");
  EXPECT_EQ(error_of(or_chain(1024)), kTooDeep);
  // The same bound for AND chains and for arithmetic inside a comparison.
  EXPECT_EQ(error_of("MATCH (n) WHERE n.a == 1" + repeat(" AND n.a == 1", 1022) + " RETURN n"), "");
  EXPECT_EQ(error_of("MATCH (n) WHERE n.a == 1" + repeat(" AND n.a == 1", 1023) + " RETURN n"), kTooDeep);
  EXPECT_EQ(error_of("MATCH (n) WHERE n.a" + repeat(" + 1", 1022) + " == 1 RETURN n"), "");
  EXPECT_EQ(error_of("MATCH (n) WHERE n.a" + repeat(" + 1", 1023) + " == 1 RETURN n"), kTooDeep);
  // An expression alone: a chain of 1,024 terms is 1,024 levels.
  EXPECT_EQ(error_of("MATCH (n) RETURN n.a" + repeat(" * 2", 1023)), "");
  EXPECT_EQ(error_of("MATCH (n) RETURN n.a" + repeat(" * 2", 1024)), kTooDeep);
  // IS NULL and coalesce add a level each.
  EXPECT_EQ(error_of("MATCH (n) RETURN n.a" + repeat(" - 2", 1022) + " IS NULL"), "");
  EXPECT_EQ(error_of("MATCH (n) RETURN n.a" + repeat(" - 2", 1023) + " IS NULL"), kTooDeep);
  EXPECT_EQ(error_of("MATCH (n) RETURN coalesce(n.a" + repeat(" / 2", 1022) + ")"), "");
  EXPECT_EQ(error_of("MATCH (n) RETURN coalesce(n.a" + repeat(" / 2", 1023) + ")"), kTooDeep);
  // Chains inside parentheses count toward the same height.
  const std::string inner = "(n.a == 1" + repeat(" OR n.a == 1", 511) + ")";  // 513 levels
  EXPECT_EQ(error_of("MATCH (n) WHERE " + inner + repeat(" OR n.a == 1", 511) + " RETURN n"), "");
  EXPECT_EQ(error_of("MATCH (n) WHERE " + inner + repeat(" OR n.a == 1", 512) + " RETURN n"), kTooDeep);
  EXPECT_EQ(error_of("MATCH (n) WHERE NOT " + inner + repeat(" OR n.a == 1", 510) + " RETURN n"), "");
  EXPECT_EQ(error_of("MATCH (n) WHERE NOT " + inner + repeat(" OR n.a == 1", 511) + " RETURN n"), kTooDeep);
}

TEST(ParserBounds, FilterTreesStayWithin128Levels) {
  // {$or: [X], c: 1} adds two tree levels (And over Or) per filter level.
  auto wrapped = [](size_t levels) {
    std::string text = "{c: 1}";
    for (size_t i = 0; i < levels; ++i) text = "{$or: [" + text + "], c: 1}";
    return "FIND " + text + " RETURN *";
  };
  EXPECT_EQ(error_of(wrapped(63)), "");  // 1 + 2 * 63 = 127 levels
  EXPECT_EQ(error_of(wrapped(64)), kFilterTooDeep);
  // A predicate level around a filter uses one level of the shared counter.
  auto where_or = [](size_t levels) {
    std::string text = "{a: 1}";
    for (size_t i = 1; i < levels; ++i) text = "{$or: [" + text + "]}";
    return "MATCH (n) WHERE " + text + " RETURN n";
  };
  EXPECT_EQ(error_of(where_or(127)), "");
  EXPECT_EQ(error_of(where_or(128)), kFilterTooDeep);
  EXPECT_EQ(error_of("MATCH (n {a: " + repeat("[", 127) + repeat("]", 127) + "}) RETURN n"), "");
  EXPECT_EQ(error_of("MATCH (n {a: " + repeat("[", 128) + repeat("]", 128) + "}) RETURN n"), kJsonTooDeep);
}

TEST(ParserBounds, MegabyteTextsOnASmallStack) {
  constexpr size_t kMegabyte = 1 << 20;
  struct Case {
    std::string name;
    std::string text;
    std::string_view message;
  };
  std::vector<Case> cases = {
      {"parentheses", "MATCH (n) WHERE " + repeat("(", kMegabyte) + "n.a == 1 RETURN n", kTooDeep},
      {"NOT", "MATCH (n) WHERE " + repeat("NOT ", kMegabyte / 4) + "n.a == 1 RETURN n", kTooDeep},
      {"coalesce", "MATCH (n) RETURN " + repeat("coalesce(", kMegabyte / 9), kTooDeep},
      {"parenthesised expression", "MATCH (n) RETURN " + repeat("(", kMegabyte), kTooDeep},
      {"arrays", "FIND {a: " + repeat("[", kMegabyte) + "} RETURN *", kJsonTooDeep},
      {"filters", "FIND " + repeat("{$or: [", kMegabyte / 7) + " RETURN *", kFilterTooDeep},
      {"OR chain", or_chain(kMegabyte / 12), kTooDeep},
      {"sum chain", "MATCH (n) RETURN n.a" + repeat(" + 1", kMegabyte / 4), kTooDeep},
  };
  for (const Case& c : cases) {
    std::string error;
    on_small_stack([&] { error = error_of(c.text); });
    EXPECT_EQ(error, c.message) << c.name;
  }

  // A megabyte of SEARCH VECTOR elements parses.
  std::string search = "SEARCH VECTOR [" + repeat("0.125, $p, ", kMegabyte / 11) + "] TOP 5 RETURN *";
  on_small_stack([&] {
    ParseResult<QueryStatement> parsed = parse_zql(search);
    ASSERT_TRUE(parsed) << parsed.error;
    const auto& entry = std::get<QueryEntry::Search>(parsed.value->entry.node);
    EXPECT_EQ(entry.vector.size(), 2 * (kMegabyte / 11));
    EXPECT_EQ(entry.params.size(), kMegabyte / 11);
    EXPECT_EQ(entry.params.back().index, entry.vector.size() - 1);
    QueryStatement copy = *parsed.value;
    EXPECT_TRUE(copy == *parsed.value);
  });
}

TEST(ParserBounds, LargestAcceptedTreesCopyRenderAndDestroyOnASmallStack) {
  const std::string largest[] = {
      or_chain(1023),
      "MATCH (n) WHERE n.a" + repeat(" + 1", 1022) + " == 1 RETURN n",
      "MATCH (n) RETURN n.a" + repeat(" * 2", 1023) + " ORDER BY n.a" + repeat(" - 1", 1023),
      "MATCH (n) WHERE " + repeat("(", 127) + "n.a == 1" + repeat(")", 127) + " RETURN n",
      "MATCH (n) WHERE " + repeat("NOT ", 127) + "n.a == 1 RETURN n",
      "MATCH (n) WHERE " + repeat("NOT (", 63) + "n.a == 1" + repeat(" OR n.a == 1", 800) + repeat(")", 63) +
          " RETURN n",
      "MATCH (n) RETURN " + repeat("coalesce(", 127) + "n.a" + repeat(" + 1", 800) + repeat(")", 127),
      "FIND " + repeat("{$or: [", 127) + "{a: 1}" + repeat("]}", 127) + " RETURN *",
      "FIND {a: " + repeat("[", 127) + repeat("]", 127) + "} RETURN *",
  };
  for (const std::string& text : largest) {
    on_small_stack([&] { round_trip(text); });
  }
}

// The scope check, parameter collection and binding walk the largest trees
// the parser accepts; so does the mutation entry's copy of a WHERE.
TEST(ParserBounds, LargestTreesWithStepsAndParametersBindOnASmallStack) {
  const std::string largest[] = {
      "FIND {x: 1} AS n WITH n WHERE n.a" + repeat(" + $p", 1022) + " == 1 RETURN n",
      "FIND {x: 1} AS n WITH n, n.a" + repeat(" * $p", 1023) + " AS s WHERE s > 1 RETURN n ORDER BY n.a" +
          repeat(" - $p", 1023),
      "FIND {x: 1} AS n WHERE n.a == $p" + repeat(" OR n.a == $p", 1022) + " RETURN n",
      "FIND {x: 1} AS n RETURN sum(" + repeat("coalesce(", 127) + "n.a" + repeat(" + $p", 800) + repeat(")", 128) +
          " AS total",
  };
  for (const std::string& text : largest) {
    on_small_stack([&] {
      ParseResult<QueryStatement> parsed = parse_zql(text);
      ASSERT_TRUE(parsed) << parsed.error.substr(0, 200);
      const PreparedZql prepared(std::move(*parsed.value));
      ASSERT_EQ(prepared.parameter_names(), std::vector<std::string>{"p"});
      const QueryStatement bound = prepared.bind({{"p", ParamValue::of_int(2)}});
      EXPECT_TRUE(PreparedZql(bound).parameter_names().empty());
      EXPECT_FALSE(bound == prepared.statement());
      EXPECT_THROW((void)prepared.bind({{"p", ParamValue::of_float(std::numeric_limits<double>::infinity())}}),
                   DatabaseError);
    });
  }
  const std::string mutation = "MATCH (n) WHERE n.a == 1" + repeat(" OR n.a == 1", 1022) + " DELETE n";
  on_small_stack([&] {
    ParseResult<ParsedCommand> parsed = parse_zql_mutation(mutation);
    ASSERT_TRUE(parsed) << parsed.error;
    ParsedCommand copy = *parsed.value;
    EXPECT_TRUE(copy == *parsed.value);
  });
  EXPECT_EQ(parse_zql_mutation("MATCH (n) WHERE n.a == 1" + repeat(" OR n.a == 1", 1023) + " DELETE n").error,
            kTooDeep);
}

// Trees of the largest height are taken apart node by node, not by
// recursion: on a stack far too small for a frame per level, whatever mix
// of nodes held alone, nodes shared with another tree and nodes placed in a
// binding's block the chain holds. What another holder shares survives.
TEST(ParserBounds, DeepTreesComeApartWithoutRecursion) {
  // A frame per level of a 1,023-level chain takes more than this even in
  // an optimised build; the walk needs a few frames.
  constexpr size_t kTinyStack = 32u << 10;
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"or chain", or_chain(1023)},
      {"and chain with parameters",
       "MATCH (n) WHERE n.a == $p" + repeat(" AND n.b >= 2 AND n.a < $q", 511) + " RETURN n"},
      {"sum chain with parameters", "MATCH (n) WHERE n.a" + repeat(" + $p", 1022) + " == 1 RETURN n"},
  };
  for (const Case& c : cases) {
    ParseResult<QueryStatement> parsed = parse_zql(c.text);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error.substr(0, 200);
    const std::string parsed_text = testing::print_statement(*parsed.value);
    auto prepared = std::make_unique<PreparedZql>(*parsed.value);
    ParameterMap values;
    for (const std::string& name : prepared->parameter_names()) values.emplace(name, ParamValue::of_int(3));
    std::optional<QueryStatement> bound = prepared->bind(values);
    const std::string bound_text = testing::print_statement(*bound);
    // Copies that share the trees, then change the chain at its deepest
    // point: the path down to it is copied out, node by node.
    std::optional<QueryStatement> parsed_copy = *parsed.value;
    std::optional<QueryStatement> bound_copy = *bound;
    for (QueryStatement* copy : {&*parsed_copy, &*bound_copy}) {
      Predicate* p = &*copy->where;
      while (true) {
        if (auto* either = std::get_if<Predicate::Or>(&p->node)) {
          p = &either->left.edit();
        } else if (auto* both = std::get_if<Predicate::And>(&p->node)) {
          p = &both->left.edit();
        } else {
          break;
        }
      }
      Expression* e = &std::get<Predicate::Compare>(p->node).left;
      while (auto* binary = std::get_if<Expression::Binary>(&e->node)) e = &binary->left.edit();
      *e = Expression(Expression::Literal{ParamValue::of_str("changed")});
    }
    // Each goes on the tiny stack while the others still share its nodes.
    on_small_stack([&] { parsed_copy.reset(); }, kTinyStack);
    on_small_stack([&] { prepared.reset(); }, kTinyStack);
    EXPECT_EQ(testing::print_statement(*parsed.value), parsed_text) << c.name;
    EXPECT_EQ(testing::print_statement(*bound), bound_text) << c.name;
    on_small_stack([&] { bound.reset(); }, kTinyStack);
    on_small_stack([&] { parsed.value.reset(); }, kTinyStack);
    EXPECT_NE(testing::print_statement(*bound_copy), bound_text) << c.name;
    on_small_stack([&] { bound_copy.reset(); }, kTinyStack);
  }
}

// A megabyte CREATE: about 100,000 patterns, each variable found again
// through the index beside the node list.
TEST(ParserBounds, MegabyteCreateOnASmallStack) {
  std::string text = "CREATE ";
  size_t patterns = 0;
  while (text.size() < (1u << 20)) {
    if (patterns) text += ", ";
    text += "(v" + std::to_string(patterns) + ")-[:r]->(v" + std::to_string(patterns / 2) + ")";
    ++patterns;
  }
  on_small_stack([&] {
    ParseResult<ParsedCommand> parsed = parse_zql_mutation(text);
    ASSERT_TRUE(parsed) << parsed.error;
    const auto& create = std::get<MutationAction::Create>(
        std::get<ParsedCommand::Mutation>(parsed.value->node).statement.action.node);
    EXPECT_EQ(create.nodes.size(), patterns);
    ASSERT_EQ(create.edges.size(), patterns);
    EXPECT_EQ(create.edges.back().source, "v" + std::to_string(patterns - 1));
    EXPECT_EQ(create.edges.back().target, "v" + std::to_string((patterns - 1) / 2));
    EXPECT_EQ(create.nodes.back().variable, "v" + std::to_string(patterns - 1));
  });
}

TEST(ParserBounds, SameTextGivesEqualTrees) {
  const char* texts[] = {
      "EXPLAIN ANALYZE MATCH (a {x: [1, 2.5, 'y']})-[r:L*1..3]->(b) WHERE a.x == 1 OR NOT b MATCHES {$or: [{c: "
      "{$gte: 2}}]} RANK a BY VECTOR [1, 2] TOP 3 RETURN DISTINCT count(*) AS c, a.x ORDER BY similarity(a) DESC "
      "LIMIT 5 OFFSET 1",
      "SEARCH VECTOR [1, $q, -0.0] TOP 3 EXPAND BOTH [:a|b*0..2] RETURN *",
      "TEXT hybrid 'q' TOP 2 k1 1.5 b 0.5 ac_weight 2 RETURN a, b",
      "FIND {t: {$after: '2024-01-01T00:00:00Z'}, n: {$in: [1, -1, 1.0]}} RETURN *",
  };
  for (const char* text : texts) {
    ParseResult<QueryStatement> first = parse_zql(text);
    ParseResult<QueryStatement> second = parse_zql(text);
    ASSERT_TRUE(first) << text << ": " << first.error;
    ASSERT_TRUE(second);
    EXPECT_TRUE(*first.value == *second.value) << text;
    EXPECT_EQ(testing::print_statement(*first.value), testing::print_statement(*second.value));
  }
  // Structural equality tells statements apart that differ only in a number's kind.
  EXPECT_FALSE(*parse_zql("FIND {a: 1} RETURN *").value == *parse_zql("FIND {a: 1.0} RETURN *").value);
  EXPECT_FALSE(*parse_zql("MATCH (n) WHERE n.a == 1 RETURN n").value ==
               *parse_zql("MATCH (n) WHERE n.a == 1.0 RETURN n").value);
}

TEST(ParserBounds, FailureWrappedAsQueryParseError) {
  ParseResult<QueryStatement> parsed = parse_zql("MATCH (n)");
  ASSERT_FALSE(parsed);
  DatabaseError error = err::QueryParse{parsed.error};
  EXPECT_EQ(error.kind(), ErrorKind::QueryParse);
  EXPECT_EQ(error.message(), "查询解析错误 (Query parse error): Expected Return, got Eof");
}

}  // namespace
}  // namespace zorvanedb::zql
