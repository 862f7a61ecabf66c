// DatabaseError: the one error type of ZorvaneDB.
//
// Contract
// - Every fallible operation of the core returns its result or throws a
//   DatabaseError; nothing is reported through global state.
// - A DatabaseError is a tagged union of 33 variants whose order is fixed
//   (index() gives the tag 0..32); code mapping errors to other
//   representations (the Python boundary) switches on kind().
// - message() renders the variant's one bilingual template with its fields.
//   The templates live in error.cpp, in one table.
// - Values own their texts; they are copied or moved, never shared.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace zorvanedb {

// The traversal budget that ran out (shared with the graph code).
enum class TraversalBudgetKind : uint8_t {
  VisitedNodes = 0,
  ExaminedEdges = 1,
  FrontierSize = 2,
  Depth = 3,
};
const char* traversal_budget_kind_name(TraversalBudgetKind kind);

namespace err {
// One struct per variant, in tag order. Field names follow the message
// templates; "fixed text" fields point at string literals chosen by the
// raising site and are never built at run time.
struct Io {
  int os_code = 0;          // errno; 0 when the error carries no OS code
  std::string description;  // the OS error's own description
};
struct Serialization { std::string description; };
struct DimensionMismatch { uint64_t expected; uint64_t actual; };
struct NodeNotFound { uint64_t id; };
struct InvalidVector { std::string message; };
struct PayloadTooLarge { uint64_t size; uint64_t limit; };
struct UniqueConstraintViolation {
  std::vector<std::string> fields;
  uint64_t holder;
  uint64_t conflicting;
};
struct ConditionalUpdateMismatch { uint64_t id; };
struct NodeAlreadyExists { uint64_t id; };
struct DatabaseLocked { std::string message; };
struct ReadOnly { const char* operation; };
struct RecoveryRequired { std::string message; };
struct ImmutableGenerationInvalid { std::string message; };
struct GenerationBusy { std::string message; };
struct CorruptedFile { std::string message; };
struct QueryParse { std::string message; };
struct QueryExecution { std::string message; };
struct QueryCancelled {};
struct QueryRowBudgetExceeded { uint64_t limit; };
struct PayloadQueryBudgetExceeded { const char* budget; uint64_t used; uint64_t limit; };
struct GraphTraversalBudgetExceeded {
  TraversalBudgetKind kind;
  uint64_t visited;
  uint64_t edges;
  uint64_t frontier;
  uint64_t depth;
};
struct HookExecution { std::string message; };
struct HookLoad { std::string message; };
struct WalWriterClosed {};
struct CapacityReservationRejected {
  uint64_t requested_nodes;
  uint64_t additional_bytes;
  uint64_t estimated_bytes;
  uint64_t memory_limit_bytes;
};
struct CapacityAllocationFailed { std::string message; };
struct DatabaseClosed {};
struct UnsupportedWalVersion { uint16_t found; uint16_t supported; };
struct UnsupportedDatabaseVersion { uint16_t found; uint16_t min_readable; uint16_t max_readable; };
struct ApiRemoved { const char* removed; const char* replacement; };
struct UnsupportedSidecarVersion {
  const char* sidecar;
  uint32_t found;
  uint32_t min_supported;
  uint32_t max_supported;
  const char* hint;
};
struct InvalidInput { std::string message; };
struct Other { std::string message; };
}  // namespace err

using ErrorVariant = std::variant<
    err::Io, err::Serialization, err::DimensionMismatch, err::NodeNotFound, err::InvalidVector,
    err::PayloadTooLarge, err::UniqueConstraintViolation, err::ConditionalUpdateMismatch,
    err::NodeAlreadyExists, err::DatabaseLocked, err::ReadOnly, err::RecoveryRequired,
    err::ImmutableGenerationInvalid, err::GenerationBusy, err::CorruptedFile, err::QueryParse,
    err::QueryExecution, err::QueryCancelled, err::QueryRowBudgetExceeded,
    err::PayloadQueryBudgetExceeded, err::GraphTraversalBudgetExceeded, err::HookExecution,
    err::HookLoad, err::WalWriterClosed, err::CapacityReservationRejected,
    err::CapacityAllocationFailed, err::DatabaseClosed, err::UnsupportedWalVersion,
    err::UnsupportedDatabaseVersion, err::ApiRemoved, err::UnsupportedSidecarVersion,
    err::InvalidInput, err::Other>;

// Tag numbers, in variant order.
enum class ErrorKind : uint8_t {
  Io = 0, Serialization, DimensionMismatch, NodeNotFound, InvalidVector, PayloadTooLarge,
  UniqueConstraintViolation, ConditionalUpdateMismatch, NodeAlreadyExists, DatabaseLocked,
  ReadOnly, RecoveryRequired, ImmutableGenerationInvalid, GenerationBusy, CorruptedFile,
  QueryParse, QueryExecution, QueryCancelled, QueryRowBudgetExceeded,
  PayloadQueryBudgetExceeded, GraphTraversalBudgetExceeded, HookExecution, HookLoad,
  WalWriterClosed, CapacityReservationRejected, CapacityAllocationFailed, DatabaseClosed,
  UnsupportedWalVersion, UnsupportedDatabaseVersion, ApiRemoved, UnsupportedSidecarVersion,
  InvalidInput, Other,
};
static_assert(std::variant_size_v<ErrorVariant> == 33);

class DatabaseError : public std::exception {
 public:
  template <typename V>
    requires std::is_constructible_v<ErrorVariant, V&&>
  DatabaseError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit by design

  // An OS error (errno) with the operating system's own description.
  static DatabaseError io(int os_code);
  static DatabaseError io(const std::error_code& ec);
  static DatabaseError invalid_input(std::string message) { return err::InvalidInput{std::move(message)}; }
  static DatabaseError corrupted(std::string message) { return err::CorruptedFile{std::move(message)}; }
  static DatabaseError other(std::string message) { return err::Other{std::move(message)}; }

  ErrorKind kind() const { return static_cast<ErrorKind>(value_.index()); }
  const ErrorVariant& value() const { return value_; }
  template <typename V> const V* get_if() const { return std::get_if<V>(&value_); }

  // The full rendered message (the variant's template with its fields).
  std::string message() const;
  // For InvalidInput: the inner text without the template's prefix.
  // For every other variant: the full message.
  std::string inner_message() const;
  const char* what() const noexcept override;

 private:
  ErrorVariant value_;
  mutable std::string what_;
};

// A broken invariant: a programming error that no caller or file can cause.
// It is the only failure that poisons a lock it unwinds through (see
// common/locks.hpp); a DatabaseError is an ordinary outcome and never does.
// Instances count themselves per thread while they exist, which is how a
// lock guard being destroyed during unwinding tells the two apart.
class InternalFailure : public std::logic_error {
 public:
  explicit InternalFailure(const std::string& message);
  InternalFailure(const InternalFailure& other);
  InternalFailure& operator=(const InternalFailure&) = default;
  ~InternalFailure() override;
  // Number of InternalFailure objects alive on the calling thread.
  static int alive_on_this_thread() noexcept;
};

// Throws InternalFailure (used where the core would otherwise assert).
[[noreturn]] void internal_failure(const std::string& message);

// A field list as the unique-constraint messages show it: ["a", "b"], each
// name in double quotes with backslash, quote and control characters escaped.
std::string render_field_list(const std::vector<std::string>& fields);

// Named constructors of recurring InvalidInput errors.
DatabaseError error_node_id_space_exhausted();
DatabaseError error_tx_insert_missing_id();
DatabaseError error_active_operation_count_overflow();

}  // namespace zorvanedb
