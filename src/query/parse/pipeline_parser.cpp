#include "query/parse/pipeline_parser.hpp"

namespace zorvanedb::zql {

std::vector<PipelineStep> parse_pipeline_clauses(Parser& /*parser*/) { return {}; }

}  // namespace zorvanedb::zql
