/*
 * Reads WITH groups and bare AS renames into one flat list of steps. parse_pipeline_clauses loops
 * over the groups; after each WITH it runs the readers of kGroupSteps once, in table order. A
 * reader decides by the current token alone: if the step is not its own it returns nullopt with
 * nothing consumed, otherwise it reads the whole step or throws. A group therefore holds at most
 * one step per reader, and a step written out of order is left at the cursor. The readers share no
 * state but the Parser.
 */
#include "query/parse/pipeline_parser.hpp"

#include "query/parse/expression_parser.hpp"
#include "query/parse/pattern_parser.hpp"
#include "query/parse/statement_parser.hpp"

#include <array>
#include <fmt/format.h>
#include <string_view>
#include <utility>

namespace zorvanedb::zql {

namespace {

// AS output, closing every step that binds a NodeSet.
std::string output_name(Parser& parser) {
  // This AS belongs to the step and must be consumed here; left at the cursor, it would be taken
  // by parse_pipeline_clauses for a bare rename.
  parser.expect(TokenKind::As);
  return parser.identifier();
}

// [label name]
std::optional<std::string> optional_label(Parser& parser) {
  if (!parser.at_word("label")) return std::nullopt;
  parser.advance();
  return parser.identifier();
}

// [labels "[" label {"," label} "]"]
std::optional<std::vector<std::string>> optional_labels(Parser& parser) {
  // A present value holds at least one label, since parse_label_list refuses `[]`; nullopt is the
  // only form of "no labels given".
  if (!parser.at_word("labels")) return std::nullopt;
  parser.advance();
  return parse_label_list(parser);
}

// to "[" ids "]"
std::vector<uint64_t> targets(Parser& parser) {
  parser.expect_word("to");
  return parse_node_id_list(parser);
}

PipelineStep with_step(Parser& parser) {
  parser.expect(TokenKind::With);
  PipelineStep::With with;
  for (;;) {
    Expression expr = parse_expression(parser);
    std::string alias;
    if (parser.at(TokenKind::As)) {
      parser.advance();
      alias = parser.identifier();
    } else if (const std::string* name = expr.variable_name()) {
      // The name is copied because it points into expr, which is moved into the item below.
      alias = *name;
    } else {
      fail("WITH 标量表达式必须使用 AS 别名 (WITH scalar expression requires AS alias)");
    }
    with.items.push_back(WithItem{std::move(alias), std::move(expr)});
    if (!parser.at(TokenKind::Comma)) break;
    parser.advance();
  }
  return with;
}

std::optional<PipelineStep> expand_step(Parser& parser) {
  if (!parser.at(TokenKind::Expand)) return std::nullopt;
  parser.advance();
  PipelineStep::Expand step;
  step.input = parser.identifier();
  step.spec = parse_expand_spec(parser);
  step.output = output_name(parser);
  return step;
}

// The array size must equal the number of entries: a larger one would compile and add pairs with
// an empty word.
constexpr std::array<std::pair<std::string_view, GraphAlgorithmKind>, 12> kAlgorithmWords{{
    {"pagerank", GraphAlgorithmKind::Pagerank},
    {"wcc", GraphAlgorithmKind::Wcc},
    {"degree", GraphAlgorithmKind::Degree},
    {"label_propagation", GraphAlgorithmKind::LabelPropagation},
    {"leiden", GraphAlgorithmKind::Leiden},
    {"sa_ppr", GraphAlgorithmKind::SaPpr},
    {"scc", GraphAlgorithmKind::Scc},
    {"k_core", GraphAlgorithmKind::KCore},
    {"articulation_points", GraphAlgorithmKind::ArticulationPoints},
    {"triangle_count", GraphAlgorithmKind::TriangleCount},
    {"hits", GraphAlgorithmKind::Hits},
    {"harmonic_centrality", GraphAlgorithmKind::HarmonicCentrality},
}};

// Returns on the first matching word, so one group holds at most one algorithm; a second needs
// another WITH.
std::optional<PipelineStep> graph_algorithm_step(Parser& parser) {
  for (const auto& [word, kind] : kAlgorithmWords) {
    if (!parser.at_word(word)) continue;
    parser.advance();
    PipelineStep::GraphAlgorithm step;
    step.algorithm = kind;
    step.input = parser.identifier();
    // The scope comes before the label and may carry its own `labels [...]` list, which goes to
    // scope.labels; a following `label x` goes to step.label.
    step.scope = parse_subset_scope(parser);
    step.label = optional_label(parser);
    step.output = output_name(parser);
    return step;
  }
  return std::nullopt;
}

// The word is lowercased before comparing, so `MAX_PRODUCT` is accepted and an unknown word is
// reported in lower case. No return follows fail() because it is [[noreturn]].
PathAggregation path_aggregation(Parser& parser) {
  const std::string word = ascii_lower(parser.identifier());
  if (word == "max_product") return PathAggregation::MaxProduct;
  if (word == "sum_product") return PathAggregation::SumProduct;
  if (word == "average_weight") return PathAggregation::AverageWeight;
  fail(fmt::format("未知路径聚合方式 {0} (Unknown path aggregation {0})", word));
}

// Clauses come in one fixed order, with only labels and avoid optional. `all_paths a to [3] depth
// 4 paths 10 aggregate max_product avoid [7] AS p` gives max_depth 4, max_paths 10 and avoid {7},
// and leaves labels absent.
std::optional<PipelineStep> all_paths_step(Parser& parser) {
  if (!parser.at_word("all_paths")) return std::nullopt;
  parser.advance();
  PipelineStep::AllPaths step;
  step.input = parser.identifier();
  step.targets = targets(parser);
  parser.expect_word("depth");
  step.max_depth = parser.expect_count();
  parser.expect_word("paths");
  step.max_paths = parser.expect_count();
  parser.expect_word("aggregate");
  step.aggregation = path_aggregation(parser);
  step.labels = optional_labels(parser);
  if (parser.at_word("avoid")) {
    parser.advance();
    step.avoid = parse_node_id_list(parser);
  }
  step.output = output_name(parser);
  return step;
}

// shortest_paths and weighted_paths share their grammar.
template <class Step>
std::optional<PipelineStep> target_paths_step(Parser& parser, std::string_view word) {
  // Step and word are given separately, so the kGroupSteps entry must pair them correctly; the
  // compiler checks only that Step has input, targets, label and output.
  if (!parser.at_word(word)) return std::nullopt;
  parser.advance();
  Step step;
  step.input = parser.identifier();
  step.targets = targets(parser);
  step.label = optional_label(parser);
  step.output = output_name(parser);
  return step;
}

std::optional<PipelineStep> yen_paths_step(Parser& parser) {
  if (!parser.at_word("yen_paths")) return std::nullopt;
  parser.advance();
  PipelineStep::YenPaths step;
  step.input = parser.identifier();
  step.targets = targets(parser);
  parser.expect_word("k");
  step.k = parser.expect_count();
  step.label = optional_label(parser);
  step.output = output_name(parser);
  return step;
}

std::optional<PipelineStep> node_similarity_step(Parser& parser) {
  if (!parser.at_word("node_similarity")) return std::nullopt;
  parser.advance();
  PipelineStep::NodeSimilarity step;
  step.input = parser.identifier();
  // TOP is a token kind of its own and is matched as such, while `cutoff` is matched by its text.
  parser.expect(TokenKind::Top);
  step.top_k = parser.expect_count();
  parser.expect_word("cutoff");
  step.cutoff = parser.number();
  step.label = optional_label(parser);
  step.output = output_name(parser);
  return step;
}

// The branches only look at the word and pick the operation; the single advance below them
// consumes whichever matched. `union a ids [4, 9] AS b` combines input a with a literal id list,
// not with a second named set.
std::optional<PipelineStep> set_operation_step(Parser& parser) {
  PipelineStep::SetOperation step;
  if (parser.at_word("union")) {
    step.op = SetOperationKind::Union;
  } else if (parser.at_word("intersect")) {
    step.op = SetOperationKind::Intersect;
  } else if (parser.at_word("except")) {
    step.op = SetOperationKind::Except;
  } else {
    return std::nullopt;
  }
  parser.advance();
  step.input = parser.identifier();
  parser.expect_word("ids");
  step.ids = parse_node_id_list(parser);
  step.output = output_name(parser);
  return step;
}

std::optional<PipelineStep> iterate_step(Parser& parser) {
  if (!parser.at_word("iterate")) return std::nullopt;
  parser.advance();
  PipelineStep::Iterate step;
  step.input = parser.identifier();
  parser.expect(TokenKind::Expand);
  // The same spec parser as in expand_step, so a change to the expansion grammar reaches both; it
  // must stop before `times`.
  step.spec = parse_expand_spec(parser);
  parser.expect_word("times");
  step.max_iterations = parser.expect_count();
  if (parser.at_word("fixed")) {
    parser.advance();
    step.fixed = true;
  }
  step.output = output_name(parser);
  return step;
}

std::optional<PipelineStep> diversify_step(Parser& parser) {
  if (!parser.at_word("diversify")) return std::nullopt;
  parser.advance();
  PipelineStep::Diversify step;
  step.input = parser.identifier();
  parser.expect(TokenKind::Top);
  step.top_k = parser.expect_count();
  // Without this clause the weight keeps the default that Diversify gives it.
  if (parser.at_word("quality_weight")) {
    parser.advance();
    step.quality_weight = parser.expect_finite_f32();
  }
  step.output = output_name(parser);
  return step;
}

std::optional<PipelineStep> residual_step(Parser& parser) {
  if (!parser.at_word("residual")) return std::nullopt;
  parser.advance();
  PipelineStep::Residual step;
  step.input = parser.identifier();
  parser.expect(TokenKind::By);
  parser.expect(TokenKind::Vector);
  parser.expect(TokenKind::LBracket);
  // The closing bracket alone ends this loop, and each value is widened to double for storage.
  while (!parser.at(TokenKind::RBracket)) {
    step.vector.push_back(static_cast<double>(parser.expect_finite_f32()));
    if (parser.at(TokenKind::Comma)) parser.advance();
  }
  parser.expect(TokenKind::RBracket);
  parser.expect(TokenKind::Top);
  step.top_k = parser.expect_count();
  parser.expect_word("lambda");
  step.lambda = parser.expect_finite_f32();
  parser.expect_word("threshold");
  step.threshold = parser.expect_finite_f32();
  parser.expect_word("iterations");
  step.iterations = parser.expect_count();
  step.output = output_name(parser);
  return step;
}

std::optional<PipelineStep> topics_step(Parser& parser) {
  if (!parser.at_word("topics")) return std::nullopt;
  parser.advance();
  PipelineStep::Topics step;
  step.input = parser.identifier();
  parser.expect_word("k");
  step.k = parser.expect_count();
  parser.expect_word("iterations");
  step.iterations = parser.expect_count();
  step.output = output_name(parser);
  return step;
}

// Four named numbers are required in this order: depth, alpha, max_edges, min_weight. Only the
// label list after them may be left out.
std::optional<PipelineStep> sa_ppr_config_step(Parser& parser) {
  if (!parser.at_word("sa_ppr_config")) return std::nullopt;
  parser.advance();
  PipelineStep::SaPprConfig step;
  step.input = parser.identifier();
  parser.expect_word("depth");
  step.depth = parser.expect_count();
  parser.expect_word("alpha");
  step.alpha = parser.expect_finite_f32();
  parser.expect_word("max_edges");
  step.max_edges = parser.expect_count();
  parser.expect_word("min_weight");
  step.min_weight = parser.expect_finite_f32();
  step.labels = optional_labels(parser);
  step.output = output_name(parser);
  return step;
}

// A WHERE that follows a WITH group is taken here as a step of that group, so the caller does not
// see it.
std::optional<PipelineStep> where_step(Parser& parser) {
  if (!parser.at(TokenKind::Where)) return std::nullopt;
  parser.advance();
  return PipelineStep::Where{parse_predicate(parser)};
}

std::optional<PipelineStep> rank_step(Parser& parser) {
  if (!parser.at(TokenKind::Rank)) return std::nullopt;
  // Unlike the other readers this one leaves its keyword unconsumed: parse_rank_clause is called
  // with the cursor still on RANK.
  return PipelineStep::Rank{parse_rank_clause(parser)};
}

using StepReader = std::optional<PipelineStep> (*)(Parser&);

// The optional steps of a group, in the one order they may be written.
const StepReader kGroupSteps[] = {
    expand_step,
    graph_algorithm_step,
    all_paths_step,
    [](Parser& p) { return target_paths_step<PipelineStep::ShortestPaths>(p, "shortest_paths"); },
    [](Parser& p) { return target_paths_step<PipelineStep::WeightedPaths>(p, "weighted_paths"); },
    yen_paths_step,
    node_similarity_step,
    set_operation_step,
    iterate_step,
    diversify_step,
    residual_step,
    topics_step,
    sa_ppr_config_step,
    where_step,
    rank_step,
};

}  // namespace

// Without a `mode` clause nothing is consumed and the default scope is returned;
// graph_algorithm_step relies on this to call it unconditionally.
SubsetScope parse_subset_scope(Parser& parser) {
  SubsetScope scope;
  if (!parser.at_word("mode")) return scope;
  parser.advance();
  const Token& t = parser.advance();
  std::string mode;
  // EXPAND arrives as a keyword token rather than an identifier, so it needs its own branch to be
  // usable as a mode name.
  if (t.is(TokenKind::Expand)) {
    mode = "expand";
  } else if (t.is(TokenKind::Ident)) {
    mode = ascii_lower(std::string(t.text()));
  } else {
    fail_with_token("Expected graph subset mode, got ", t);
  }
  // `mode induced` gives the same scope as no clause at all and takes no further words; only
  // expand and boundary go on to hops, direction and labels.
  if (mode == "induced") return scope;
  if (mode == "expand") {
    scope.mode = SubsetMode::Expand;
  } else if (mode == "boundary") {
    scope.mode = SubsetMode::Boundary;
  } else {
    fail(fmt::format("未知图子集模式 {} (Unknown graph subset mode)", mode));
  }
  parser.expect_word("hops");
  scope.hops = parser.expect_count();
  scope.direction = parse_direction(parser);
  scope.labels = optional_labels(parser);
  return scope;
}

std::vector<PipelineStep> parse_pipeline_clauses(Parser& parser) {
  std::vector<PipelineStep> steps;
  for (;;) {
    if (parser.at(TokenKind::As)) {
      parser.advance();
      std::string name = parser.identifier();
      // `AS x` becomes a With step of one item, the variable `_` under the alias x. The continue
      // skips the group readers, so after a bare rename an EXPAND or WHERE stays at the cursor,
      // and `AS x AS y` gives two steps.
      steps.emplace_back(PipelineStep::With{{WithItem{std::move(name), Expression::Variable{"_"}}}});
      continue;
    }
    if (!parser.at(TokenKind::With)) return steps;
    steps.push_back(with_step(parser));
    // `WITH a EXPAND ... AS b WHERE ...` appends With, Expand and Where in that order. An EXPAND
    // after that WHERE needs a new WITH, because its reader has already had its turn. Moving a
    // table entry changes which texts parse.
    for (StepReader read : kGroupSteps) {
      if (std::optional<PipelineStep> step = read(parser)) steps.push_back(std::move(*step));
    }
  }
}

}  // namespace zorvanedb::zql
