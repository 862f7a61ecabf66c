#include "query/parse/expression.hpp"

#include <array>

namespace zorvanedb::zql {

namespace {

constexpr std::array<std::string_view, 6> kCompareNames = {"Eq", "Ne", "Gt", "Gte", "Lt", "Lte"};
constexpr std::array<std::string_view, 4> kBinaryNames = {"Add", "Subtract", "Multiply", "Divide"};
constexpr std::array<std::string_view, 6> kAggregateNames = {"Count", "Sum", "Avg", "Min", "Max", "Collect"};
constexpr std::array<std::string_view, std::variant_size_v<Expression::Node>> kExpressionNames = {
    "Variable",      "Parameter",      "Binary",        "Coalesce",  "IsNull",     "Property",
    "Similarity",    "GraphScore",     "GraphMetric",   "TextScore", "DiversityScore", "ResidualScore",
    "Topic",         "TopicScore",     "Depth",         "PathStrength", "PathCount", "Community",
    "Path",          "PathLength",     "PathRank",      "PairLeft",  "PairRight",  "Literal",
};

}  // namespace

std::string_view compare_op_name(CompareOp op) { return kCompareNames[static_cast<size_t>(op)]; }
std::string_view binary_op_name(BinaryOp op) { return kBinaryNames[static_cast<size_t>(op)]; }
std::string_view aggregate_function_name(AggregateFunction fn) { return kAggregateNames[static_cast<size_t>(fn)]; }
std::string_view expression_variant_name(size_t index) { return kExpressionNames[index]; }

}  // namespace zorvanedb::zql
