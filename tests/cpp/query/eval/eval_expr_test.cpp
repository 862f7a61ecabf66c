/*
 * Checks the expression and predicate evaluators on the inputs they can read from: a stored node,
 * a pipeline row, a match binding, a result row and a statement row. The tests build small trees
 * with helpers such as prop, cmp and and_, evaluate them, and compare the answer with an expected
 * value or bool. Where a store is read, it is the in-memory table that SetUp fills afresh for each
 * test. Some tests also take the table's lookup count before and after a call, so a right answer
 * that costs extra payload reads still fails.
 */
#include "query/eval/eval_expr.hpp"

#include "zql_tree_util.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

namespace zorvanedb::zql {
namespace {

using namespace test;

EvalValue I(int64_t v) { return EvalValue::integer(v); }
EvalValue F(double v) { return EvalValue::real(v); }
EvalValue S(std::string v) { return EvalValue::text(std::move(v)); }
EvalValue B(bool v) { return EvalValue::boolean(v); }
EvalValue N() { return EvalValue::null(); }

// The offset 4096 is a multiple of 2048, the spacing of doubles between 2^63 and 2^64, so casting
// this id to double is exact. An offset of 1 would round back to 2^63, and the expected values
// could no longer tell the two ids apart.
constexpr NodeId kBig = (NodeId{1} << 63) + 4096;  // an id above 2^63 - 1

class EvalExprTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so nodes added by one test are not seen by another. Id
  // 42 must stay unused here, because tests rely on it as the node that does not exist.
  void SetUp() override {
    put_nodes(store, {{1, Json{{"age", 30}, {"name", "ann"}, {"id", 99}, {"tags", {"a"}}, {"obj", {{"k", 1}}}}},
                      {2, Json{{"age", -5}, {"big", Json::parse("18446744073709551615")}, {"a.b", 7}}},
                      {3, Json::array({1, 2})},
                      {kBig, Json{{"age", 1}}}});
  }
  MemTable<float> store{1};
};

TEST_F(EvalExprTest, PropertiesOfANode) {
  struct Case {
    NodeId id;
    std::string field;
    EvalValue want;
  };
  // The stored value of "big" is 2^64 - 1, which does not fit an int64_t and so reads as a real.
  // Doubles just below 2^64 are 2048 apart, so it rounds up to 2^64, the number expected here.
  const std::vector<Case> cases = {
      {1, "age", I(30)},
      {1, "name", S("ann")},
      {1, "id", I(1)},  // the node id, not the payload's "id"
      {1, "tags", N()},  // arrays and objects read as Null
      {1, "obj", N()},
      {1, "missing", N()},
      {2, "age", I(-5)},
      {2, "big", F(18446744073709551616.0)},
      {2, "a.b", I(7)},   // a dot is an ordinary character
      {3, "age", N()},    // not an object
      {3, "id", I(3)},
      {42, "age", N()},   // no such node
      {kBig, "id", F(static_cast<double>(kBig))},  // never a negative Int
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval_expr_on_node(prop("n", c.field), c.id, store), c.want) << c.id << "." << c.field;
  }
  // On a node a bare variable, a parameter and the column functions give Null.
  EXPECT_EQ(eval_expr_on_node(var("n"), 1, store), N());
  EXPECT_EQ(eval_expr_on_node(param("p"), 1, store), N());
  EXPECT_EQ(eval_expr_on_node(fn<E::Similarity>("n"), 1, store), N());
  EXPECT_EQ(eval_expr_on_node(metric("n", "hub_score"), 1, store), N());
  // The variable of a property is not checked.
  EXPECT_EQ(eval_expr_on_node(prop("zzz", "age"), 1, store), I(30));
}

TEST_F(EvalExprTest, CompositeKinds) {
  // Both operands are integers, 30 and 1, yet the sum is the real 31.0.
  EXPECT_EQ(eval_expr_on_node(add(prop("n", "age"), lit(1)), 1, store), F(31.0));
  // A Null operand makes the whole sum Null; it does not count as zero.
  EXPECT_EQ(eval_expr_on_node(add(prop("n", "missing"), lit(1)), 1, store), N());
  // The missing "x" gives Null and is passed over, then "name" gives "ann", so the literal 0 is
  // not used.
  EXPECT_EQ(eval_expr_on_node(coalesce({prop("n", "x"), prop("n", "name"), lit(0)}), 1, store), S("ann"));
  EXPECT_EQ(eval_expr_on_node(coalesce({prop("n", "x"), null_lit()}), 1, store), N());
  EXPECT_EQ(eval_expr_on_node(coalesce({}), 1, store), N());
  EXPECT_EQ(eval_expr_on_node(is_null(prop("n", "x")), 1, store), B(true));
  // The second argument turns the test into "is not null": age is 30, so the answer is true, while
  // the null literal on the next line gives false.
  EXPECT_EQ(eval_expr_on_node(is_null(prop("n", "age"), true), 1, store), B(true));
  EXPECT_EQ(eval_expr_on_node(is_null(null_lit(), true), 1, store), B(false));
  EXPECT_EQ(eval_expr_on_node(lit("s"), 1, store), S("s"));
  EXPECT_EQ(eval_expr_on_node(lit(true), 1, store), B(true));
  // Coalesce stops at the first non-null argument: later ones are not read.
  const uint64_t before = lookups(store);
  EXPECT_EQ(eval_expr_on_node(coalesce({lit(1), prop("n", "age")}), 1, store), I(1));
  EXPECT_EQ(lookups(store), before);
}

TEST_F(EvalExprTest, PipelineRowColumns) {
  // Node 7 is not in the store, so the answers for this row come from the row itself. The scores
  // used here, 0.5, 0.25 and 0.125, are exact in both float and double, so they can be compared
  // for equality after widening.
  CandidateRow row = candidate_row_from_similarity(7, 0.5f);
  EXPECT_EQ(eval_expr_on_row(fn<E::Similarity>("x"), row, store), F(0.5));
  EXPECT_EQ(eval_expr_on_row(fn<E::TextScore>("x"), row, store), N());
  // On a row a bare variable gives the row's node id, whereas on a plain node it gives Null.
  EXPECT_EQ(eval_expr_on_row(var("anything"), row, store), I(7));
  EXPECT_EQ(eval_expr_on_row(fn<E::Path>("x"), row, store), N());
  EXPECT_EQ(eval_expr_on_row(fn<E::PathLength>("x"), row, store), N());
  // The length counts hops, not nodes: the three ids 4, 9, 2 make two hops.
  row.edit_extras().path = SharedIdList::of({4, 9, 2});
  EXPECT_EQ(eval_expr_on_row(fn<E::PathLength>("x"), row, store), I(2));
  EXPECT_EQ(eval_expr_on_row(fn<E::Path>("x"), row, store), EvalValue::ids({4, 9, 2}));
  row.edit_extras().path = SharedIdList::of({9});
  EXPECT_EQ(eval_expr_on_row(fn<E::PathLength>("x"), row, store), I(0));
  // An empty path that has been set gives 0, while a row with no path gave Null above. Taking the
  // size minus one without a check would wrap around here.
  row.edit_extras().path = SharedIdList();
  EXPECT_EQ(eval_expr_on_row(fn<E::PathLength>("x"), row, store), I(0));
  EXPECT_EQ(eval_expr_on_row(metric("x", "hub_score"), row, store), N());
  row.graph_metrics.set(kMetricHubScore, {0.25f, ScoreGrade::High});
  EXPECT_EQ(eval_expr_on_row(metric("x", "hub_score"), row, store), F(0.25));
  EXPECT_EQ(eval_expr_on_row(metric("x", "page_rank"), row, store), N());
  row.depth = 3;
  row.path_count = UINT64_MAX;  // a saturated count stays positive
  // The two sides of the pair are separate from the row's own node 7. Id 5 fits an integer and
  // kBig does not, so one call covers each form.
  row.edit_extras().pair = RowPair{5, kBig};
  row.graph_score = Score{0.125f, ScoreGrade::Medium};
  EXPECT_EQ(eval_expr_on_row(fn<E::Depth>("x"), row, store), I(3));
  EXPECT_EQ(eval_expr_on_row(fn<E::PathCount>("x"), row, store), F(18446744073709551616.0));
  EXPECT_EQ(eval_expr_on_row(fn<E::Topic>("x"), row, store), N());
  EXPECT_EQ(eval_expr_on_row(fn<E::PairLeft>("x"), row, store), I(5));
  EXPECT_EQ(eval_expr_on_row(fn<E::PairRight>("x"), row, store), F(static_cast<double>(kBig)));
  EXPECT_EQ(eval_expr_on_row(fn<E::GraphScore>("x"), row, store), F(0.125));
  // A property reads the row's node whatever the variable.
  CandidateRow one = candidate_row_from_similarity(1, 1.0f);
  EXPECT_EQ(eval_expr_on_row(prop("m", "name"), one, store), S("ann"));
  EXPECT_EQ(eval_expr_on_row(prop("m", "id"), one, store), I(1));
  CandidateRow big = candidate_row_from_similarity(kBig, 1.0f);
  EXPECT_EQ(eval_expr_on_row(var("n"), big, store), F(static_cast<double>(kBig)));
}

TEST_F(EvalExprTest, PredicatesAreTwoValued) {
  // Every comparison with Null is false, Ne included; NOT of it is true.
  const Predicate missing_gt = cmp(prop("n", "missing"), CompareOp::Gt, lit(1));
  const Predicate missing_ne = cmp(prop("n", "missing"), CompareOp::Ne, lit(1));
  EXPECT_FALSE(eval_predicate_on_node(missing_gt, 1, store));
  EXPECT_FALSE(eval_predicate_on_node(missing_ne, 1, store));
  EXPECT_TRUE(eval_predicate_on_node(not_(missing_gt), 1, store));
  EXPECT_TRUE(eval_predicate_on_node(not_(missing_ne), 1, store));
  // The inner comparison is false, one NOT makes it true and the second makes it false again.
  // Under three-valued logic the result would be unknown at each step.
  EXPECT_FALSE(eval_predicate_on_node(not_(not_(missing_ne)), 1, store));
  EXPECT_TRUE(eval_predicate_on_node(cmp(prop("n", "age"), CompareOp::Eq, lit(30.0)), 1, store));
  EXPECT_FALSE(eval_predicate_on_node(cmp(prop("n", "age"), CompareOp::Eq, lit("30")), 1, store));
  // A document filter on a node without a payload is false, and true under NOT.
  const Predicate any = doc(filter_of(R"({"age": {"$exists": false}})"));
  // The filter asks for "age" to be absent, yet it fails on node 42: having no payload decides the
  // result, not the $exists condition.
  EXPECT_FALSE(eval_predicate_on_node(any, 42, store));
  EXPECT_TRUE(eval_predicate_on_node(not_(any), 42, store));
  EXPECT_TRUE(eval_predicate_on_node(doc(filter_of(R"({"name": "ann"})"), "ignored"), 1, store));
  // The row form: the DocFilter's variable plays no part.
  EXPECT_TRUE(eval_predicate_on_row(doc(filter_of(R"({"age": -5})"), "zzz"), candidate_row_from_similarity(2, 0),
                                    store));
}

TEST_F(EvalExprTest, AndOrStopAtADecidingLeftSide) {
  // Each leaf costs one lookup on its own, so the lookup count of a whole tree equals the number
  // of leaves that were evaluated.
  const Predicate t = cmp(prop("n", "age"), CompareOp::Eq, lit(30));  // one lookup, true on node 1
  const Predicate f = cmp(prop("n", "age"), CompareOp::Eq, lit(31));  // one lookup, false
  struct Case {
    Predicate p;
    bool want;
    uint64_t lookups;
  };
  // In or_(f, and_(f, t)) the first f is false, so the right side is needed; there the second f
  // settles the And and t is skipped, giving false after 2 lookups. A NOT changes the verdict but
  // not the count.
  const std::vector<Case> cases = {
      {and_(f, t), false, 1}, {and_(t, f), false, 2}, {and_(t, t), true, 2},
      {or_(t, f), true, 1},   {or_(f, t), true, 2},   {or_(f, f), false, 2},
      {not_(and_(f, t)), true, 1}, {not_(or_(t, f)), false, 1},
      {and_(t, or_(t, f)), true, 2}, {or_(f, and_(f, t)), false, 2},
  };
  // Each case goes through the node, row and binding evaluators, which must agree on both verdict
  // and number of lookups. The counter keeps growing, so it is read again before each call.
  for (size_t i = 0; i < cases.size(); ++i) {
    uint64_t before = lookups(store);
    EXPECT_EQ(eval_predicate_on_node(cases[i].p, 1, store), cases[i].want) << i;
    EXPECT_EQ(lookups(store) - before, cases[i].lookups) << i;
    before = lookups(store);
    EXPECT_EQ(eval_predicate_on_row(cases[i].p, candidate_row_from_similarity(1, 0), store), cases[i].want) << i;
    EXPECT_EQ(lookups(store) - before, cases[i].lookups) << i;
    // The name "n" maps to slot 0 and that slot holds node 1, so the leaves read the same payload
    // as in the two calls above.
    MatchBinding b{{{"n", 0}}, {NodeId{1}}};
    before = lookups(store);
    EXPECT_EQ(eval_predicate_on_binding(cases[i].p, b, store), cases[i].want) << i;
    EXPECT_EQ(lookups(store) - before, cases[i].lookups) << i;
  }
}

// A thread entry takes a single pointer, so this carries the inputs in and the verdict out. It
// owns neither the chain nor the store; both must live until the thread is joined.
struct ChainArgs {
  const Predicate* chain;
  const MemTableBase* store;
  bool result = false;
};

void* evaluate_chain(void* p) {
  auto* args = static_cast<ChainArgs*>(p);
  args->result = eval_predicate_on_row(*args->chain, candidate_row_from_similarity(1, 0), *args->store);
  return nullptr;
}

TEST_F(EvalExprTest, RightNestedChainsUseConstantStack) {
  // a AND (b AND (c AND ... NOT (x OR ...))) with 5,000 links, evaluated on a
  // thread whose stack is far too small for one frame per link.
  const Predicate t = cmp(prop("n", "age"), CompareOp::Gt, lit(0));
  Predicate chain = cmp(prop("n", "age"), CompareOp::Eq, lit(30));
  // No link changes the verdict: t AND chain, false OR chain, and a double NOT all equal chain.
  // The left sides never decide, so evaluation has to reach the innermost comparison, age = 30,
  // whose true is the final result.
  for (int i = 0; i < 5000; ++i) {
    if (i % 3 == 0) {
      chain = and_(t, std::move(chain));
    } else if (i % 3 == 1) {
      chain = or_(not_(t), std::move(chain));
    } else {
      chain = not_(not_(std::move(chain)));
    }
  }
  ChainArgs args{&chain, &store};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Divided over 5,000 links, 256 KiB leaves about 52 bytes each, so an evaluator that recursed on
  // the right side would overflow the stack.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // A failed creation must end the test here, since joining a thread handle that was never set is
  // undefined.
  ASSERT_EQ(pthread_create(&thread, &attr, evaluate_chain, &args), 0);
  // The join has to come before the result is read, and before the chain and args go out of scope.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(args.result);
}

TEST_F(EvalExprTest, PatternNodeFilters) {
  // The payload's "id" equals the node id, so the filter with 5.0 fails because of the kind of the
  // literal, not because the numbers differ.
  put_nodes(store, {{5, Json{{"id", 5}}}});
  struct Case {
    const char* filter;
    NodeId id;
    bool want;
  };
  // Node 1 has a payload "id" of 99, so {"id": 1} can pass only on the node id. In the $or cases
  // the id branch fails and the age of 30 decides.
  const std::vector<Case> cases = {
      {R"({"id": 5})", 5, true},
      {R"({"id": 5.0})", 5, false},
      {R"({"id": "5"})", 5, false},
      {R"({"id": -1})", 5, false},
      {R"({"id": 6})", 5, false},
      {R"({"id": 9223372036854779904})", kBig, true},  // 2^63 + 4096
      {R"({"$and": [{"id": 1}, {"age": 30}]})", 1, true},
      {R"({"$or": [{"id": 2}, {"age": 30}]})", 1, true},
      {R"({"$or": [{"id": 2}, {"age": 31}]})", 1, false},
      {R"({"id": {"$gte": 1}})", 1, true},  // other kinds test the payload's own "id"
      {R"({"name": "ann"})", 42, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter_matches_node(filter_of(c.filter), c.id, store), c.want) << c.filter << " on " << c.id;
  }
  // With no conditions, "all of" holds and "any of" does not.
  EXPECT_TRUE(filter_matches_node(PayloadFilter::all_of({}), 1, store));
  EXPECT_FALSE(filter_matches_node(PayloadFilter::any_of({}), 1, store));
  // An equality on the id reads no payload.
  const uint64_t before = lookups(store);
  EXPECT_TRUE(filter_matches_node(PayloadFilter::eq("id", Json(1)), 1, store));
  // Node ids are unsigned, so -1 can match none of them, and this too is settled without a lookup.
  EXPECT_FALSE(filter_matches_node(PayloadFilter::eq("id", Json(-1)), 1, store));
  EXPECT_EQ(lookups(store), before);
}

TEST_F(EvalExprTest, BindingsAndTheirDocumentFilters) {
  // Slots: a unbound (an OPTIONAL MATCH that did not match), b = node 2.
  MatchBinding b{{{"a", 0}, {"b", 1}}, {std::nullopt, NodeId{2}}};
  EXPECT_EQ(eval_expr_on_binding(prop("a", "age"), b, store), N());
  EXPECT_EQ(eval_expr_on_binding(is_null(prop("a", "age")), b, store), B(true));
  EXPECT_EQ(eval_expr_on_binding(prop("b", "age"), b, store), I(-5));
  EXPECT_EQ(eval_expr_on_binding(prop("c", "age"), b, store), N());
  // Slot b is bound to node 2, but a bare variable is still Null on a binding, unlike on a
  // pipeline row.
  EXPECT_EQ(eval_expr_on_binding(var("b"), b, store), N());
  EXPECT_EQ(eval_expr_on_binding(fn<E::Depth>("b"), b, store), N());
  const PayloadFilter age_minus_5 = filter_of(R"({"age": -5})");
  EXPECT_TRUE(eval_predicate_on_binding(doc(age_minus_5), b, store));  // the first bound slot: b
  EXPECT_TRUE(eval_predicate_on_binding(doc(age_minus_5, "b"), b, store));
  // Naming a variable switches off the search for the first bound slot: an unbound "a", or the
  // unknown "zz" below, gives false although b would match.
  EXPECT_FALSE(eval_predicate_on_binding(doc(age_minus_5, "a"), b, store));
  EXPECT_FALSE(eval_predicate_on_binding(doc(age_minus_5, "zz"), b, store));
  EXPECT_FALSE(eval_predicate_on_binding(doc(age_minus_5), MatchBinding{}, store));
  MatchBinding none{{{"a", 0}}, {std::nullopt}};
  EXPECT_FALSE(eval_predicate_on_binding(doc(age_minus_5), none, store));
}

QueryRow row_of(std::vector<std::pair<std::string, NodeView>> cells) {
  QueryRow row;
  for (auto& [name, view] : cells) row.insert(name, ResultValue::node(std::move(view)));
  return row;
}

// The view carries its payload with it, which is why the query-row and statement-row evaluators
// need no store argument.
NodeView view(NodeId id, Json payload) { return NodeView{id, std::make_shared<const Json>(std::move(payload)), 0}; }

TEST_F(EvalExprTest, ResultAndStatementRows) {
  // The view's id is 8 while its payload says 1, so reading "id" shows which one wins: the node
  // id.
  const QueryRow find_row = row_of({{"_", view(8, Json{{"age", 40}, {"id", 1}})}});
  EXPECT_EQ(eval_expr_on_query_row(prop("n", "age"), find_row), I(40));  // falls back to "_"
  EXPECT_EQ(eval_expr_on_query_row(prop("n", "id"), find_row), I(8));
  EXPECT_EQ(eval_expr_on_query_row(prop("n", "age"), QueryRow{}), N());
  EXPECT_EQ(eval_expr_on_query_row(var("n"), find_row), N());
  const QueryRow match_row = row_of({{"a", view(1, Json{{"age", 30}})}, {"b", view(kBig, Json::object())}});
  EXPECT_EQ(eval_expr_on_query_row(prop("b", "id"), match_row), F(static_cast<double>(kBig)));
  EXPECT_EQ(eval_expr_on_query_row(prop("c", "age"), match_row), N());

  EXPECT_EQ(eval_expr_on_statement_row(add(prop("a", "age"), lit(1)), match_row, false), F(31.0));
  EXPECT_EQ(eval_expr_on_statement_row(prop("c", "age"), match_row, false), N());  // no "_" fallback
  EXPECT_EQ(eval_expr_on_statement_row(prop("x", "age"), find_row, true), I(40));   // FIND: the "_" node
  // Column "a" does hold an age of 30, but the FIND form looks only at "_" and so gives Null.
  EXPECT_EQ(eval_expr_on_statement_row(prop("a", "age"), match_row, true), N());    // FIND without "_"

}

TEST(ExprFirstVariableTest, DepthFirstLeftToRight) {
  // The function returns a null pointer when the tree names no variable, so the pointer is tested
  // before it is read.
  auto first = [](const Expression& e) {
    const std::string* v = expr_first_variable(e);
    return v ? *v : std::string("<none>");
  };
  EXPECT_EQ(first(add(lit(1), add(prop("a", "x"), var("b")))), "a");
  // The parameter and the literal are passed over, while a column function counts as naming its
  // variable, so "s" comes before "t".
  EXPECT_EQ(first(coalesce({param("p"), lit(2), fn<E::Similarity>("s"), var("t")})), "s");
  EXPECT_EQ(first(is_null(metric("m", "hub_score"))), "m");
  EXPECT_EQ(first(add(lit(1), param("p"))), "<none>");
}

}  // namespace
}  // namespace zorvanedb::zql
