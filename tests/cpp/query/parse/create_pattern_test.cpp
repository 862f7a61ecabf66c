// A long CREATE against a model of its result: nodes once each in
// first-mention order with the first non-empty property object, automatic
// names for nodes without a variable, edges in text order. The statement
// mixes short and long (heap-held) names and texts, repeated variables,
// nested property values and edges, so the builder's pre-sized lists and
// the tokens' texts are exercised at size.
#include "query/parse/mutation_parser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zorvanedb::zql {
namespace {

TEST(CreatePattern, LongCreateMatchesItsModel) {
  std::mt19937_64 rng(11);
  std::string text = "CREATE ";
  MutationAction::Create expected;
  std::vector<size_t> known;  // indexes into expected.nodes of written variables
  auto variable_of = [](size_t i) {
    return i % 3 == 0 ? "a_rather_long_variable_name_" + std::to_string(i) : "v" + std::to_string(i);
  };
  // One node pattern; returns its variable.
  auto node = [&](bool allow_repeat) {
    const uint64_t roll = rng() % 10;
    if (roll == 0) {  // no variable
      const std::string name = "#auto_" + std::to_string(expected.nodes.size());
      expected.nodes.push_back(CreateNode{name, Json::object()});
      text += "()";
      return name;
    }
    if (roll == 1 && allow_repeat && !known.empty()) {  // a repeat, without properties
      const CreateNode& again = expected.nodes[known[rng() % known.size()]];
      text += "(" + again.variable + ")";
      return again.variable;
    }
    const std::string name = variable_of(expected.nodes.size());
    Json properties = Json::object();
    std::string written;
    if (roll < 7) {
      const int64_t age = static_cast<int64_t>(rng() % 100);
      const std::string word = roll % 2 == 0 ? "short" : "a text longer than sixteen bytes, it's \"quoted\"";
      properties["age"] = age;
      properties["name"] = word;
      properties["tags"] = Json::array({1, 2.5, Json::array({true, nullptr})});
      written = " {name: '" + std::string(roll % 2 == 0 ? "short" : "a text longer than sixteen bytes, it\\'s \"quoted\"") +
                "', age: " + std::to_string(age) + ", tags: [1, 2.5, [true, null]]}";
    }
    known.push_back(expected.nodes.size());
    expected.nodes.push_back(CreateNode{name, properties});
    text += "(" + name + written + ")";
    return name;
  };
  for (int pattern = 0; pattern < 3000; ++pattern) {
    if (pattern > 0) text += ", ";
    std::string current = node(true);
    while (rng() % 4 == 0) {
      CreateEdge edge;
      edge.source = current;
      edge.label = rng() % 2 == 0 ? "KNOWS" : "";
      text += edge.label.empty() ? "-[" : "-[:" + edge.label;
      if (rng() % 2 == 0) {
        text += " {weight: 0.25, note: 'ignored'}";
        edge.weight = 0.25f;
      }
      text += "]->";
      edge.target = node(true);
      current = edge.target;
      expected.edges.push_back(edge);
    }
  }
  ParseResult<ParsedCommand> parsed = parse_zql_mutation(text);
  ASSERT_TRUE(parsed) << parsed.error;
  const auto* mutation = std::get_if<ParsedCommand::Mutation>(&parsed.value->node);
  ASSERT_NE(mutation, nullptr);
  const auto* create = std::get_if<MutationAction::Create>(&mutation->statement.action.node);
  ASSERT_NE(create, nullptr);
  ASSERT_EQ(create->nodes.size(), expected.nodes.size());
  for (size_t i = 0; i < expected.nodes.size(); ++i) {
    ASSERT_TRUE(create->nodes[i] == expected.nodes[i])
        << i << ": " << create->nodes[i].variable << " " << json_dump(create->nodes[i].properties) << " vs "
        << expected.nodes[i].variable << " " << json_dump(expected.nodes[i].properties);
  }
  EXPECT_TRUE(create->edges == expected.edges);
  EXPECT_GT(expected.edges.size(), 100u);
}

}  // namespace
}  // namespace zorvanedb::zql
