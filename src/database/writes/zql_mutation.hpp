// ZQL mutation statements (CREATE, SET, SET VECTOR, DELETE, DETACH DELETE)
// run against one database as one atomic commit.
//
// Road of one statement (database_zql_mut):
//   1. a handle that is not read_write: ReadOnly "zql_mut" (no gate entered,
//      the text is not looked at);
//   2. the operation gate (DatabaseClosed after close);
//   3. parse_zql_mutation: a parse failure is QueryParse with the parser's
//      text; a read statement is ApiRemoved("zql_mut(read query)",
//      "zql() 或 zql_values()");
//   4. under the store read lock: the checks of the statement kind, the
//      MATCH part run once through `MatchRunner` (the statement executor),
//      the plan (a list of PendingWrite), the store's next id; the lock is
//      released before anything else happens;
//   5. the k-th created node gets next id + k (a checked add: a sum that
//      wraps or reaches 2^64 - 1 is error_node_id_space_exhausted());
//   6. conversion into one TxBuilder (an edge end that is neither bound nor
//      created is QueryExecution "CREATE 边引用了未定义变量 {}"); DETACH
//      DELETE reads each deleted node's edges under a short read lock;
//   7. Database::commit_tx, whose dry run refuses before anything is logged.
// Every refusal happens before the log grows; a MATCH that finds nothing
// commits an empty buffer, which logs nothing.
//
// The MATCH part runs as a read statement: the MATCH entry with the
// pattern, the WHERE condition, RETURN * and nothing else. Its context:
// no cancellation token, no memory budget, the throw policy, and a row
// limit that is absent for CREATE (so a pattern with a hop is capped at the
// executor's default) and 0 (no cap) for SET, SET VECTOR and DELETE.
//
// Plans, per kind (rows in the executor's order):
// - CREATE takes the bindings of the first row only (none without MATCH or
//   without a row): a node whose variable is bound is not created; every
//   other node becomes CreateNode (a zero vector, the property map); each
//   edge becomes CreateEdge with the bound ids (0 when unbound).
// - SET: per row, per assignment whose variable the row binds, the node's
//   payload with every earlier assignment of the statement to that node
//   applied, the field set (objects only; other payloads stay as they are);
//   one SetPayload each. With one assignment of a value that is no array
//   or object and many rows (kParallelSetRows or more), the payloads and
//   their texts (json_dump, which the commit logs and stores) are made on
//   the query pool, each at its row's place; so are each payload's depth
//   check and signature (payload_signature), which the commit then skips
//   (a payload too deep is left unprepared: the commit refuses it).
// - SET VECTOR checks the length (DimensionMismatch) and finiteness
//   (InvalidVector) before the MATCH, converts once (statement_vector_as:
//   u64 words straight from the double, truncating and saturating), one
//   SetVector per row that binds the variable.
// - DELETE / DETACH DELETE: one Delete per distinct node, in order of first
//   occurrence. DETACH emits every Unlink of the statement before every
//   Delete: per deleted node its out-edges in list order, then one Unlink
//   per edge into it (per incoming source, one per edge of that source to
//   the node). So no Unlink meets a source the same commit deleted.
// `affected` counts the pending writes (the Unlinks of DETACH are not
// counted).
//
// Threading: everything runs on the caller's thread (but the pieces of a
// MATCH scan the entry splits over the query pool, execute_match_entry,
// and the payloads of a large SET, which read only the rows' values);
// the read lock is held only for matching and planning and briefly per
// DETACH node. Errors:
// DatabaseError, thrown; a failed statement writes nothing.
#pragma once

#include "common/element.hpp"
#include "common/json.hpp"
#include "database/database.hpp"
#include "query/eval/result_value.hpp"
#include "query/exec/query_context.hpp"
#include "query/parse/mutation.hpp"
#include "query/parse/statement.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvanedb {

// The result of one mutation statement.
struct MutationResult {
  // Ids of the created nodes, in the order of the CREATE node patterns.
  std::vector<NodeId> created_ids;
  // Pending writes turned into ops.
  uint64_t affected = 0;
};

// Runs the MATCH part: the statement executor, with the store read lock
// held by the caller. Throws DatabaseError.
template <typename T>
using MatchRunner =
    std::function<std::vector<zql::QueryRow>(const zql::QueryStatement&, const MemTable<T>&, zql::QueryContext)>;

inline constexpr const char* kZqlMutOperation = "zql_mut";
inline constexpr const char* kZqlMutReadQuery = "zql_mut(read query)";
inline constexpr const char* kZqlMutReadReplacement = "zql() 或 zql_values()";
inline constexpr const char* kSetWithoutMatch = "SET requires a preceding MATCH clause";
inline constexpr const char* kSetVectorWithoutMatch = "SET VECTOR requires a preceding MATCH clause";
inline constexpr const char* kDeleteWithoutMatch = "DELETE requires a preceding MATCH clause";
// The variable that a CREATE node without one is handled under.
inline constexpr const char* kAnonymousCreateNode = "_anon";

// One planned change of a statement, in statement order.
namespace pending {
struct CreateNode {
  std::string name;
  Json payload;
};
struct CreateEdge {
  std::string source;
  std::string target;
  std::string label;
  NodeId source_id = 0;  // 0: not bound by the MATCH
  NodeId target_id = 0;
  float weight = 1.0f;
};
template <typename T>
struct SetVector {
  NodeId id = 0;
  std::vector<T> vector;
};
struct SetPayload {
  NodeId id = 0;
  Json payload;
  // json_dump(payload) when the plan made it, else empty (tx::UpdatePayload).
  std::string text = {};
  // As tx::UpdatePayload's: the payload passed the depth check and
  // `signature` is its payload_signature, when the plan judged it.
  bool prepared = false;
  uint64_t signature = 0;
};
struct Delete {
  NodeId id = 0;
  bool detach = false;
};
}  // namespace pending

template <typename T>
using PendingWrite =
    std::variant<pending::CreateNode, pending::CreateEdge, pending::SetVector<T>, pending::SetPayload, pending::Delete>;

// The read statement that runs the MATCH part of `statement` (which must
// have one), and the context it runs under.
zql::QueryStatement mutation_match_statement(const zql::MutationStatement& statement);
zql::QueryContext mutation_match_context(const zql::MutationAction& action);

// The plans of the four kinds over the MATCH rows. `first_row` is null
// when there is no MATCH part or it found nothing.
template <typename T>
std::vector<PendingWrite<T>> plan_create(const zql::MutationAction::Create& create, const zql::QueryRow* first_row);
template <typename T>
std::vector<PendingWrite<T>> plan_set(const zql::MutationAction::Set& set, const std::vector<zql::QueryRow>& rows);
// The rows from which plan_set makes its payloads on the query pool.
inline constexpr uint64_t kParallelSetRows = 256;
// The checks of SET VECTOR that come before the MATCH: length, then
// finiteness; returns the converted vector.
template <typename T>
std::vector<T> checked_set_vector(const zql::MutationAction::SetVector& set_vector, uint64_t dim);
template <typename T>
std::vector<PendingWrite<T>> plan_set_vector(std::string_view variable, const std::vector<T>& vector,
                                             const std::vector<zql::QueryRow>& rows);
template <typename T>
std::vector<PendingWrite<T>> plan_delete(const zql::MutationAction::Delete& del, const std::vector<zql::QueryRow>& rows);

// The edges a DETACH DELETE of `id` removes, as (source, target) pairs:
// its out-edges in list order, then one pair per edge into it.
std::vector<std::pair<NodeId, NodeId>> detach_unlinks(const MemTableBase& store, NodeId id);

// Pending writes turned into ops (see the contract above); `next_id` is the
// store's next id read with the plan. DETACH nodes read their edges from
// `store` under its read lock, one node at a time.
template <typename T>
struct ConvertedMutation {
  TxBuilder<T> tx;
  uint64_t affected = 0;
};
template <typename T>
ConvertedMutation<T> convert_pending_writes(std::vector<PendingWrite<T>> writes, NodeId next_id, uint64_t dim,
                                            LockedStore<T>& store);

// Steps 4 to 7 for a parsed statement, under the caller's operation guard.
template <typename T>
MutationResult execute_mutation(Database<T>& db, const zql::MutationStatement& statement,
                                const MatchRunner<T>& run_match);

// The whole road of one statement text (steps 1 to 7).
template <typename T>
MutationResult database_zql_mut(Database<T>& db, std::string_view text, const MatchRunner<T>& run_match);

}  // namespace zorvanedb
