// Reference writers for the EXPLAIN differential tests: the plain way of
// building each record and the whole report (one Json member assigned after
// another, in any order, objects from initializer lists, every object built
// fresh). The writers under test write in place over a reused tree; their
// output must equal these byte for byte once serialised.
#pragma once

#include "common/json.hpp"
#include "index/property/property_index_set.hpp"
#include "query/exec/explain_analysis.hpp"
#include "query/parse/statement.hpp"
#include "query/plan/plan_records.hpp"
#include "query/run/filter_stages.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/memtable/payload_signature.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvanedb::zql::testing {

Json ref_f64(double value);
Json ref_ordering(const OperatorOrdering& ordering);
Json ref_strings(const std::vector<std::string>& texts);
Json ref_properties(const OperatorProperties& properties);
Json ref_operators(const std::vector<PhysicalOperator>& operators);
Json ref_access_path(const AccessPath& path);
Json ref_rules(const std::vector<RewriteRuleRecord>& rules);
Json ref_timing(const std::optional<PlanningTiming>& timing);
Json ref_field_statistics(const FieldStats& stats);
Json ref_index_infos(const std::vector<PropertyIndexInfo>& infos);

// The whole report as the report writer first built it: every key assigned
// into a fresh tree, the records from the reference writers above.
Json reference_explain_report(const QueryStatement& statement, const MemTableBase& store, uint64_t element_size,
                              const ExplainAnalysis* analysis);

}  // namespace zorvanedb::zql::testing
