/*
 * Runs a ZQL mutation in two steps: plan under a read lock, then commit as one atomic transaction.
 * database_zql_mut parses the text and hands the statement to execute_mutation, which runs the
 * MATCH part, turns its rows into pending writes with the plan function for the action, and notes
 * the store's next id. convert_pending_writes then gives created nodes their ids and turns the
 * pending writes into transaction records. commit_tx takes the write lock itself and judges every
 * record again, so the read lock must be released before it is called.
 */
#include "database/writes/zql_mutation.hpp"

#include "common/hash_map.hpp"
#include "common/statement_vector.hpp"
#include "query/parse/mutation_parser.hpp"
#include "query/run/pipeline_pools.hpp"
#include "storage/memtable/payload_signature.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace zorvanedb {

namespace {

using zql::MutationAction;
using zql::QueryRow;

// Rows per piece of plan_set's work on the pool.
constexpr size_t kParallelSetGrain = 64;

// The node a row binds to `variable`, or null when it binds none (a cell
// that is no node binding, or a node id of 0, counts as unbound).
const zql::NodeView* bound_node(const QueryRow& row, std::string_view variable) {
  const zql::NodeView* view = row.node(variable);
  return view != nullptr && view->id != 0 ? view : nullptr;
}

}  // namespace

// The statement must have a match_pattern, which is read here without a test: execute_mutation
// checks for one before each match it runs. The pattern and the condition are copied, so the
// statement can be used again.
zql::QueryStatement mutation_match_statement(const zql::MutationStatement& statement) {
  zql::QueryStatement read;
  read.entry = zql::QueryEntry::Match{*statement.match_pattern};
  read.where = statement.where_predicate;
  return read;  // RETURN *: every variable of the pattern stays in the rows
}

zql::QueryContext mutation_match_context(const MutationAction& action) {
  zql::QueryContext context = zql::QueryContext::default_context();
  // CREATE leaves the limit unset (the executor's default cap for patterns
  // with a hop); the other kinds need every row.
  if (!std::holds_alternative<MutationAction::Create>(action.node)) context.max_query_rows = 0;
  return context;
}

// Only the first matched row counts, so the pattern is created once however many rows the MATCH
// found. With no row nothing is bound, and every listed node becomes a new one.
template <typename T>
std::vector<PendingWrite<T>> plan_create(const MutationAction::Create& create, const QueryRow* first_row) {
  // Holds only variables bound to a node. The keys are views of the names in the row, which must
  // outlive this map.
  HashMap<std::string_view, NodeId> bindings;
  if (first_row != nullptr) {
    for (const QueryRow::Entry& cell : first_row->entries()) {
      if (const zql::NodeView* view = bound_node(*first_row, cell.first)) bindings.emplace(cell.first, view->id);
    }
  }
  // 0 serves as "not bound", which works because bound_node never yields a node with id 0.
  auto bound_id = [&](std::string_view name) -> NodeId {
    auto it = bindings.find(name);
    return it == bindings.end() ? 0 : it->second;
  };
  // Nodes go before edges: the commit judges a link against the records before it, so a new
  // endpoint must already have its insert in the buffer.
  std::vector<PendingWrite<T>> writes;
  writes.reserve(create.nodes.size() + create.edges.size());
  for (const zql::CreateNode& node : create.nodes) {
    if (bound_id(node.variable) != 0) continue;  // stands for the matched node
    writes.emplace_back(pending::CreateNode{node.variable.empty() ? kAnonymousCreateNode : node.variable,
                                            node.properties});
  }
  for (const zql::CreateEdge& edge : create.edges) {
    // An end that is a matched node carries its id; an end with id 0 is looked up by name in
    // convert_pending_writes, once the new nodes have their ids.
    writes.emplace_back(pending::CreateEdge{edge.source, edge.target, edge.label, bound_id(edge.source),
                                            bound_id(edge.target), edge.weight});
  }
  return writes;
}

// Gives one write per row and assignment that binds a node, each holding the whole new payload and
// not just the changed field. A payload that is not an object is written back unchanged, and still
// counts as a write.
template <typename T>
std::vector<PendingWrite<T>> plan_set(const MutationAction::Set& set, const std::vector<QueryRow>& rows) {
  if (set.assignments.size() == 1) {
    // Setting the one field again changes nothing, so each write is the
    // node's own payload with the field set, however often the rows bind
    // it: what the road below gives, without its bookkeeping.
    const zql::SetAssignment& assignment = set.assignments.front();
    std::vector<PendingWrite<T>> writes;
    writes.reserve(rows.size());
    // Many rows: each payload's copy and text are made on the pool. Only a
    // scalar value is set there, so that every value copied or dumped
    // off this thread is a stored payload, within the nesting limit.
    if (rows.size() >= kParallelSetRows && !assignment.value.is_structured()) {
      // Rows that bind no node are dropped first, so that index i means the same node in views and
      // in made. The pointers lead into rows, which the caller keeps alive during the call.
      std::vector<const zql::NodeView*> views;
      views.reserve(rows.size());
      for (const QueryRow& row : rows) {
        if (const zql::NodeView* view = bound_node(row, assignment.variable)) views.push_back(view);
      }
      // Sized in full before the work is split: each piece writes only the elements of its own
      // index range, so the threads need no lock and the order of the rows is kept.
      std::vector<pending::SetPayload> made(views.size());
      auto make = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          Json payload = views[i]->payload_json();
          if (payload.is_object()) payload[assignment.field] = assignment.value;
          // The text is dumped after the field is set, since the commit logs it in place of its
          // own dump and the two must agree.
          made[i].text = json_dump(payload);
          made[i].id = views[i]->id;
          // The commit's per-record work that needs nothing but the value
          // is done here as well; a value that fails the depth check is
          // left to the commit, which refuses it where it always has.
          if (!json_too_deep(payload)) {
            made[i].signature = payload_signature(payload);
            made[i].prepared = true;
          }
          // The move comes last because the dump, the depth check and the signature all read the
          // payload.
          made[i].payload = std::move(payload);
        }
      };
      // Counted from the bound rows, which can be fewer than the rows that led into this branch.
      const uint64_t threads = query_thread_count(views.size(), kParallelSetRows, 0);
      std::shared_ptr<QueryThreadPool> pool;
      if (threads > 1) {
        try {
          pool = query_thread_pool(threads);
        } catch (const DatabaseError&) {
          pool = nullptr;  // made here instead
        }
      }
      // Both ways run the same function over the same range, so a refused pool costs speed but
      // does not change the result.
      if (pool) {
        pool->parallel_for(views.size(), kParallelSetGrain, make);
      } else {
        make(0, views.size());
      }
      for (pending::SetPayload& write : made) writes.emplace_back(std::move(write));
      return writes;
    }
    for (const QueryRow& row : rows) {
      const zql::NodeView* view = bound_node(row, assignment.variable);
      if (view == nullptr) continue;
      Json payload = view->payload_json();
      if (payload.is_object()) payload[assignment.field] = assignment.value;
      writes.emplace_back(pending::SetPayload{view->id, std::move(payload)});
    }
    return writes;
  }
  // Each node's payload with the statement's earlier assignments applied,
  // and how many of its writes are still to come: the last one takes the
  // payload, every earlier one a copy.
  struct Current {
    // Carried from write to write because a row's view still shows the payload as it was matched:
    // built from that view, a second assignment would drop the first one's field.
    Json payload;
    size_t left = 0;
    bool loaded = false;
  };
  // This first pass counts the writes per node and creates every map entry. Two rows binding the
  // same node under two assignments give left = 4.
  HashMap<NodeId, Current> current;
  for (const QueryRow& row : rows) {
    for (const zql::SetAssignment& assignment : set.assignments) {
      if (const zql::NodeView* view = bound_node(row, assignment.variable)) ++current[view->id].left;
    }
  }
  std::vector<PendingWrite<T>> writes;
  writes.reserve(rows.size() * set.assignments.size());
  for (const QueryRow& row : rows) {
    for (const zql::SetAssignment& assignment : set.assignments) {
      const zql::NodeView* view = bound_node(row, assignment.variable);
      if (view == nullptr) continue;
      // The entry exists because the first pass visited the same rows and assignments. Nothing is
      // inserted during this loop, so the reference stays valid.
      Current& state = current.find(view->id)->second;
      if (!state.loaded) {
        state.payload = view->payload_json();
        state.loaded = true;
      }
      if (state.payload.is_object()) state.payload[assignment.field] = assignment.value;
      // For SET n.a = 1, n.b = 2 on one row, left starts at 2: the first write copies the payload
      // with a set, the second brings left to 0 and takes the payload with both fields. The count
      // is exact, so a payload that was moved out is not read again.
      if (--state.left == 0) {
        writes.emplace_back(pending::SetPayload{view->id, std::move(state.payload)});
      } else {
        writes.emplace_back(pending::SetPayload{view->id, state.payload});
      }
    }
  }
  return writes;
}

// The length is judged before the values, and the values as doubles before they are converted to
// T. The commit's dry run judges the converted elements once more.
template <typename T>
std::vector<T> checked_set_vector(const MutationAction::SetVector& set_vector, uint64_t dim) {
  if (set_vector.vector.size() != dim) throw DatabaseError(err::DimensionMismatch{dim, set_vector.vector.size()});
  for (double value : set_vector.vector) {
    if (!std::isfinite(value)) throw DatabaseError(err::InvalidVector{kTxVectorNotFinite});
  }
  return statement_vector_as<T>(set_vector.vector);
}

// Each write owns a copy of the vector. A node bound by several rows gets a write for each of
// them, and all of these count as affected.
template <typename T>
std::vector<PendingWrite<T>> plan_set_vector(std::string_view variable, const std::vector<T>& vector,
                                             const std::vector<QueryRow>& rows) {
  std::vector<PendingWrite<T>> writes;
  writes.reserve(rows.size());
  for (const QueryRow& row : rows) {
    if (const zql::NodeView* view = bound_node(row, variable)) writes.emplace_back(pending::SetVector<T>{view->id, vector});
  }
  return writes;
}

template <typename T>
std::vector<PendingWrite<T>> plan_delete(const MutationAction::Delete& del, const std::vector<QueryRow>& rows) {
  // A node may be bound by several rows or variables, but a second Delete of it would fail the
  // commit's dry run, which no longer finds it present. Rows (a=1, b=2) and (a=2, b=3) with DELETE
  // a, b give the deletes 1, 2, 3.
  HashSet<NodeId> seen;
  std::vector<PendingWrite<T>> writes;
  for (const QueryRow& row : rows) {
    for (const std::string& variable : del.variables) {
      const zql::NodeView* view = bound_node(row, variable);
      if (view != nullptr && seen.insert(view->id).second) writes.emplace_back(pending::Delete{view->id, del.detach});
    }
  }
  return writes;
}

// Lists the unlinks that strip a node of its edges, outgoing ones first. The caller must hold the
// store's lock, as the edge lists are read in place. A pair may occur more than once: for an
// Unlink the dry run asks only that the source node is present.
std::vector<std::pair<NodeId, NodeId>> detach_unlinks(const MemTableBase& store, NodeId id) {
  std::vector<std::pair<NodeId, NodeId>> pairs;
  if (const EdgeList* out = store.out_edges(id)) {
    for (const EdgeRecord& edge : *out) pairs.emplace_back(id, edge.target);
  }
  // Each source is listed once; every edge of it into `id` is one unlink,
  // so a self-loop and parallel labels give one pair per edge.
  for (NodeId source : store.incoming_sources(id)) {
    const EdgeList* edges = store.out_edges(source);
    if (edges == nullptr) continue;
    for (const EdgeRecord& edge : *edges) {
      if (edge.target == id) pairs.emplace_back(source, id);
    }
  }
  return pairs;
}

template <typename T>
ConvertedMutation<T> convert_pending_writes(std::vector<PendingWrite<T>> writes, NodeId next_id, uint64_t dim,
                                            LockedStore<T>& store) {
  // Predicted ids, in the order of the created nodes; no sum may wrap or
  // reach the id the store never hands out. Edge ends find them by name
  // (the first node of a name, should a hand-built statement repeat one).
  std::vector<NodeId> predicted;
  // The keys are views of the names inside writes, so the second loop may move a node's payload
  // out but must leave its name alone.
  HashMap<std::string_view, NodeId> created;
  for (const PendingWrite<T>& write : writes) {
    const auto* node = std::get_if<pending::CreateNode>(&write);
    if (node == nullptr) continue;
    NodeId id = 0;
    // With next_id 7, three created nodes get 7, 8 and 9. The check runs over all creations before
    // any record is built.
    if (__builtin_add_overflow(next_id, predicted.size(), &id) || id == std::numeric_limits<NodeId>::max()) {
      throw error_node_id_space_exhausted();
    }
    predicted.push_back(id);
    created.emplace(node->name, id);
  }
  // A matched id wins over a name. A name that is neither matched nor created refuses the whole
  // statement, before anything reaches the commit.
  auto resolve = [&](NodeId bound, const std::string& name) {
    if (bound != 0) return bound;
    auto it = created.find(name);
    if (it == created.end()) throw DatabaseError(err::QueryExecution{"CREATE 边引用了未定义变量 " + name});
    return it->second;
  };

  ConvertedMutation<T> out;
  out.tx.ops().reserve(writes.size());
  // A CREATE supplies no vector, yet the dry run refuses any insert whose length is not dim, so
  // new nodes start with all elements zero.
  const std::vector<T> zero(dim, T{});
  std::vector<NodeId> deleted;  // DETACH: their Deletes follow every Unlink
  size_t creates = 0;
  for (PendingWrite<T>& write : writes) {
    // Counts pending writes, not transaction records: a DETACH delete that needs five unlinks
    // still adds one.
    ++out.affected;
    if (auto* node = std::get_if<pending::CreateNode>(&write)) {
      // Both loops meet the created nodes in the same order, so the running index picks the id
      // that edges were given for this node.
      out.tx.push_insert_with_id(predicted[creates++], zero, std::move(node->payload));
    } else if (auto* edge = std::get_if<pending::CreateEdge>(&write)) {
      const NodeId source = resolve(edge->source_id, edge->source);
      const NodeId target = resolve(edge->target_id, edge->target);
      out.tx.push_link(source, target, edge->label, edge->weight, Json());
    } else if (auto* vector = std::get_if<pending::SetVector<T>>(&write)) {
      out.tx.push(tx::UpdateVector<T>{vector->id, std::move(vector->vector)});
    } else if (auto* payload = std::get_if<pending::SetPayload>(&write)) {
      // A payload prepared on the pool takes its text and signature along; for the others the
      // commit makes the text and checks the depth itself.
      out.tx.push(tx::UpdatePayload{payload->id, std::move(payload->payload), std::move(payload->text),
                                    payload->prepared, payload->signature});
    } else if (auto* del = std::get_if<pending::Delete>(&write)) {
      if (!del->detach) {
        out.tx.push(tx::Delete{del->id});
        continue;
      }
      std::vector<std::pair<NodeId, NodeId>> unlinks;
      {
        // execute_mutation has already released its read lock, so the edges are read under a new
        // one, held only while the pairs are copied.
        ReadGuard lock = read_lock_recover(store.lock);
        unlinks = detach_unlinks(*store.table, del->id);
      }
      for (const auto& [source, target] : unlinks) out.tx.push(tx::Unlink{source, target});
      deleted.push_back(del->id);
    }
  }
  // An Unlink needs its source still present. With an edge 1 -> 2 and both nodes deleted, node 2
  // also lists the unlink (1, 2); had the Delete of 1 been placed before it, the dry run would
  // refuse the commit with NodeNotFound.
  for (NodeId id : deleted) out.tx.push(tx::Delete{id});
  return out;
}

template <typename T>
MutationResult execute_mutation(Database<T>& db, const zql::MutationStatement& statement,
                                const MatchRunner<T>& run_match) {
  const MutationAction& action = statement.action;
  LockedStore<T>& store = *db.store();
  std::vector<PendingWrite<T>> writes;
  NodeId next_id = 0;
  uint64_t dim = 0;
  {
    // One lock spans the match, the planning and the reading of next_id, so all three see the same
    // state of the store.
    ReadGuard lock = read_lock_recover(store.lock);
    const MemTable<T>& table = *store.table;
    dim = table.dim();
    auto match_rows = [&] {
      return run_match(mutation_match_statement(statement), table, mutation_match_context(action));
    };
    if (const auto* create = std::get_if<MutationAction::Create>(&action.node)) {
      std::vector<QueryRow> rows;
      if (statement.match_pattern) rows = match_rows();
      writes = plan_create<T>(*create, rows.empty() ? nullptr : &rows.front());
    } else if (const auto* set = std::get_if<MutationAction::Set>(&action.node)) {
      if (!statement.match_pattern) throw DatabaseError(err::QueryParse{kSetWithoutMatch});
      writes = plan_set<T>(*set, match_rows());
    } else if (const auto* set_vector = std::get_if<MutationAction::SetVector>(&action.node)) {
      // Checked before the match, so a bad vector is reported without running the query, and ahead
      // of a missing MATCH.
      std::vector<T> vector = checked_set_vector<T>(*set_vector, dim);
      if (!statement.match_pattern) throw DatabaseError(err::QueryParse{kSetVectorWithoutMatch});
      writes = plan_set_vector<T>(set_vector->variable, vector, match_rows());
    } else {
      const auto& del = std::get<MutationAction::Delete>(action.node);
      if (!statement.match_pattern) throw DatabaseError(err::QueryParse{kDeleteWithoutMatch});
      writes = plan_delete<T>(del, match_rows());
    }
    // Only a prediction: the lock ends here, and if another commit has since put a node under one
    // of these ids, the dry run refuses the insert with NodeAlreadyExists.
    next_id = table.next_id();
  }
  ConvertedMutation<T> converted = convert_pending_writes<T>(std::move(writes), next_id, dim, store);
  MutationResult result;
  result.affected = converted.affected;
  // Returns the ids of the inserted nodes in buffer order, and an empty list for the other kinds.
  // With no pending writes the transaction is empty and the commit returns at once.
  result.created_ids = db.commit_tx(std::move(converted.tx));
  return result;
}

template <typename T>
MutationResult database_zql_mut(Database<T>& db, std::string_view text, const MatchRunner<T>& run_match) {
  if (!db.is_read_write()) throw DatabaseError(err::ReadOnly{kZqlMutOperation});
  // Held from parsing to the end of the commit, which enters the gate again with a guard of its
  // own.
  OperationGuard guard = db.gate()->begin();
  zql::ParseResult<zql::ParsedCommand> parsed = zql::parse_zql_mutation(text);
  if (!parsed) throw DatabaseError(err::QueryParse{std::move(parsed.error)});
  const auto* mutation = std::get_if<zql::ParsedCommand::Mutation>(&parsed.value->node);
  // A read query parses without error but is no mutation, so it gets an error that names the
  // replacement call.
  if (mutation == nullptr) throw DatabaseError(err::ApiRemoved{kZqlMutReadQuery, kZqlMutReadReplacement});
  MutationResult result = execute_mutation(db, mutation->statement, run_match);
  // Reached only on success; when something throws, the guard is left to its destructor.
  guard.release();
  return result;
}

// The templates are defined in this source file, so other files can link only against the element
// types instantiated here. A new template function used elsewhere needs its own line in the macro.
#define ZORVANEDB_INSTANTIATE_ZQL_MUTATION(T)                                                                  \
  template std::vector<PendingWrite<T>> plan_create<T>(const MutationAction::Create&, const QueryRow*);         \
  template std::vector<PendingWrite<T>> plan_set<T>(const MutationAction::Set&, const std::vector<QueryRow>&);  \
  template std::vector<T> checked_set_vector<T>(const MutationAction::SetVector&, uint64_t);                    \
  template std::vector<PendingWrite<T>> plan_set_vector<T>(std::string_view, const std::vector<T>&,             \
                                                           const std::vector<QueryRow>&);                       \
  template std::vector<PendingWrite<T>> plan_delete<T>(const MutationAction::Delete&,                           \
                                                       const std::vector<QueryRow>&);                           \
  template ConvertedMutation<T> convert_pending_writes<T>(std::vector<PendingWrite<T>>, NodeId, uint64_t,       \
                                                          LockedStore<T>&);                                     \
  template MutationResult execute_mutation<T>(Database<T>&, const zql::MutationStatement&,                      \
                                              const MatchRunner<T>&);                                           \
  template MutationResult database_zql_mut<T>(Database<T>&, std::string_view, const MatchRunner<T>&);

ZORVANEDB_INSTANTIATE_ZQL_MUTATION(float)
ZORVANEDB_INSTANTIATE_ZQL_MUTATION(F16)
ZORVANEDB_INSTANTIATE_ZQL_MUTATION(uint64_t)

#undef ZORVANEDB_INSTANTIATE_ZQL_MUTATION

}  // namespace zorvanedb
