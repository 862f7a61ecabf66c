#include "bindings/python/methods/db_zql.hpp"

#include "bindings/python/handle_classes.hpp"
#include "bindings/python/zql_rows.hpp"
#include "query/parse/statement_parser.hpp"

#include <utility>

namespace zorvanedb::py {

namespace {

PyObject* prepare_zql_body(PyObject* self, Args& a) {
  const std::string& query = a.text(0);
  std::optional<zql::PreparedZql> prepared = with_database(self, [&]<class T>(Database<T>& db) {
    OperationGuard guard = db.gate()->begin();
    zql::ParseResult<zql::QueryStatement> parsed = zql::parse_zql(query);
    if (!parsed) throw DatabaseError(err::QueryParse{std::move(parsed.error)});
    return std::optional<zql::PreparedZql>(zql::PreparedZql(std::move(*parsed.value)));
  });
  return new_prepared_zql(std::move(*prepared)).release();
}

}  // namespace

const MethodSpec kDbPrepareZql{"prepare_zql($self, query)", "", "s", Access::Shared, ErrorStyle::Typed,
                               prepare_zql_body, zorvanedb_type};

}  // namespace zorvanedb::py
