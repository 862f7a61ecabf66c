/*
 * Turns typed error values into text and tracks live InternalFailure objects. An error is built
 * from one err struct, directly or through the io and error_ helpers; message() then visits the
 * stored variant and formats that struct's fields into its template. what() renders through
 * message() on first use and keeps the string, while inner_message() bypasses the template for
 * InvalidInput. Separately, the InternalFailure constructors and destructor keep a per-thread
 * count that alive_on_this_thread() reads.
 */
#include "common/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace zorvanedb {

namespace {

// Merges the call operators of several lambdas into one object, so that std::visit picks the
// handler by ordinary overload resolution on the variant's alternative.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
// Deduction guide: the lambda types come from the initializer, as closure types cannot be spelled
// out.
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// A field name inside the bracketed, quoted list of the unique-constraint
// message: backslash, quote and control characters are escaped; everything
// else (Chinese included) is written as it is.
void append_escaped(std::string& out, const std::string& s) {
  // Walks bytes rather than code points; bytes of multi-byte UTF-8 characters other than the C1
  // pair handled below are copied one by one and so come out unchanged.
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned on purpose: where char is signed, a byte such as 0xE5 would be negative and pass
    // the "below 0x20" test.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Each short escape uses continue to move on to the next byte; break leaves just the switch
    // and falls through to the numeric tests.
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < s.size() &&
               static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 control characters U+0080..U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

// No fields gives []; separators go before every element but the first, so a and b give ["a",
// "b"].
std::string render_field_list(const std::vector<std::string>& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    append_escaped(out, fields[i]);
    out += '"';
  }
  out += ']';
  return out;
}

const char* traversal_budget_kind_name(TraversalBudgetKind kind) {
  switch (kind) {
    case TraversalBudgetKind::VisitedNodes: return "VisitedNodes";
    case TraversalBudgetKind::ExaminedEdges: return "ExaminedEdges";
    case TraversalBudgetKind::FrontierSize: return "FrontierSize";
    case TraversalBudgetKind::Depth: return "Depth";
  }
  // Reached just for a value outside the enumerators, for instance one cast from an integer.
  return "Unknown";
}

// Stores the number and the system's text together, so on Linux code 2 becomes "No such file or
// directory (os error 2)" with os_code 2. The code is passed in by value, so callers must read
// errno before anything else can overwrite it.
DatabaseError DatabaseError::io(int os_code) {
  char buf[256];
  // GNU strerror_r returns the message pointer (which may not be buf).
  const char* text = strerror_r(os_code, buf, sizeof buf);
  return err::Io{os_code, fmt::format("{} (os error {})", text, os_code)};
}

DatabaseError DatabaseError::io(const std::error_code& ec) {
  // On POSIX both standard categories carry errno values, so either can go through the errno
  // overload and get the same wording.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io(ec.value());
  }
  // Numbers of another category are not errno values, so os_code stays 0 and only the text is
  // kept.
  return err::Io{0, ec.message()};
}

// The message table: one template per variant, in tag order.
std::string DatabaseError::message() const {
  // Each variant alternative needs a handler here: adding a struct to ErrorVariant without a
  // lambda stops this from compiling.
  return std::visit(
      Overloaded{
          [](const err::Io& e) { return fmt::format("I/O 错误 (I/O error): {}", e.description); },
          [](const err::Serialization& e) {
            return fmt::format("序列化错误 (Serialization error): {}", e.description);
          },
          [](const err::DimensionMismatch& e) {
            return fmt::format("向量维度不匹配 (Vector dimension mismatch): 期望 {}，实际 {}", e.expected,
                               e.actual);
          },
          [](const err::NodeNotFound& e) { return fmt::format("节点不存在 (Node not found): {}", e.id); },
          [](const err::InvalidVector& e) { return fmt::format("非法向量 (Invalid vector): {}", e.message); },
          [](const err::PayloadTooLarge& e) {
            return fmt::format("Payload 过大 (Payload too large): {} 字节，上限 {} 字节", e.size, e.limit);
          },
          [](const err::UniqueConstraintViolation& e) {
            // The field list is rendered separately because its names are escaped; holder is
            // printed before conflicting, matching the placeholders' order.
            return fmt::format(
                "唯一约束冲突 (Unique constraint violation): 字段 {} 的键已被节点 {} 占用，冲突节点 {}",
                render_field_list(e.fields), e.holder, e.conflicting);
          },
          [](const err::ConditionalUpdateMismatch& e) {
            return fmt::format("条件更新未匹配 (Conditional update did not match): 节点 {}", e.id);
          },
          [](const err::NodeAlreadyExists& e) {
            return fmt::format("节点已存在 (Node already exists): {}", e.id);
          },
          [](const err::DatabaseLocked& e) {
            return fmt::format("数据库已锁定 (Database locked): {}", e.message);
          },
          [](const err::ReadOnly& e) {
            return fmt::format("只读数据库不允许执行操作 (Read-only database operation denied): {}",
                               e.operation);
          },
          [](const err::RecoveryRequired& e) {
            return fmt::format("数据库需要由可写句柄先完成 WAL 恢复 (Database recovery required): {}",
                               e.message);
          },
          [](const err::ImmutableGenerationInvalid& e) {
            return fmt::format("不可变 generation 不完整或校验失败 (Immutable generation invalid): {}",
                               e.message);
          },
          [](const err::GenerationBusy& e) {
            return fmt::format("generation 仍被 Reader 使用 (Generation is busy): {}", e.message);
          },
          [](const err::CorruptedFile& e) { return fmt::format("文件损坏 (Corrupted file): {}", e.message); },
          [](const err::QueryParse& e) { return fmt::format("查询解析错误 (Query parse error): {}", e.message); },
          [](const err::QueryExecution& e) {
            return fmt::format("查询执行错误 (Query execution error): {}", e.message);
          },
          [](const err::QueryCancelled&) { return std::string("查询已取消 (Query cancelled)"); },
          [](const err::QueryRowBudgetExceeded& e) {
            return fmt::format(
                "查询行预算耗尽 (Query row budget exceeded): 最多允许处理 {} 行；请使用 LIMIT/OFFSET "
                "分页并确保 OFFSET + LIMIT 不超过预算",
                e.limit);
          },
          [](const err::PayloadQueryBudgetExceeded& e) {
            return fmt::format("Payload 查询预算耗尽 (Payload query budget exceeded): {}，已使用 {}，上限 {}",
                               e.budget, e.used, e.limit);
          },
          [](const err::GraphTraversalBudgetExceeded& e) {
            return fmt::format(
                "图遍历预算耗尽 (Graph traversal budget exceeded): {}，visited={}，edges={}，frontier={}，"
                "depth={}",
                traversal_budget_kind_name(e.kind), e.visited, e.edges, e.frontier, e.depth);
          },
          [](const err::HookExecution& e) {
            return fmt::format("Hook 执行失败 (Hook execution error): {}", e.message);
          },
          [](const err::HookLoad& e) { return fmt::format("Hook 加载失败 (Hook load error): {}", e.message); },
          [](const err::WalWriterClosed&) {
            // std::visit requires one return type from all handlers, so a fixed text is wrapped in
            // std::string instead of being returned as a literal.
            return std::string("WAL 写入器已关闭，无法执行写操作 (WAL writer is closed)");
          },
          [](const err::CapacityReservationRejected& e) {
            return fmt::format(
                "容量预留被拒绝 (Capacity reservation rejected): 请求新增 {} 个节点，预计新增 {} 字节，当前估算 "
                "{} 字节，内存上限 {} 字节",
                e.requested_nodes, e.additional_bytes, e.estimated_bytes, e.memory_limit_bytes);
          },
          [](const err::CapacityAllocationFailed& e) {
            return fmt::format("容量预留失败 (Capacity allocation failed): {}", e.message);
          },
          [](const err::DatabaseClosed&) { return std::string("数据库已关闭 (Database closed)"); },
          [](const err::UnsupportedWalVersion& e) {
            return fmt::format("不支持的 WAL 版本 (Unsupported WAL version): 发现 {}，当前支持 {}", e.found,
                               e.supported);
          },
          [](const err::UnsupportedDatabaseVersion& e) {
            // With found 9 and a readable range of 5 to 7 this prints v9 and v5..=v7; both bounds
            // are inclusive.
            return fmt::format(
                "不支持的数据库文件版本 (Unsupported database file version): 发现 v{}，当前可读取 v{}..=v{}；v5 "
                "对应 ZorvaneDB 0.7.x/0.8.x，早于 0.7.0 的文件请手动导出迁移",
                e.found, e.min_readable, e.max_readable);
          },
          [](const err::ApiRemoved& e) {
            // The replacement is passed twice because the template names it once in each language
            // and the placeholders are filled by position.
            return fmt::format("API 已移除 (API removed): {}；请改用 {} (use {} instead)", e.removed,
                               e.replacement, e.replacement);
          },
          [](const err::UnsupportedSidecarVersion& e) {
            return fmt::format(
                "不支持的 sidecar 版本 (Unsupported sidecar version): {} 发现 v{}，当前支持 v{}..=v{}；{}",
                e.sidecar, e.found, e.min_supported, e.max_supported, e.hint);
          },
          [](const err::InvalidInput& e) { return fmt::format("无效输入 (Invalid input): {}", e.message); },
          [](const err::Other& e) { return fmt::format("数据库错误 (Database error): {}", e.message); },
      },
      value_);
}

// For error_node_id_space_exhausted() this gives the bare text, whereas message() puts "无效输入
// (Invalid input): " before it.
std::string DatabaseError::inner_message() const {
  if (const auto* e = std::get_if<err::InvalidInput>(&value_)) return e->message;
  return message();
}

const char* DatabaseError::what() const noexcept {
  // Rendering allocates and may throw, which would terminate the program inside a noexcept
  // function; a literal is returned instead.
  try {
    // No template renders to an empty string, so empty means "not rendered yet". Keeping the text
    // in the object is what lets the returned pointer outlive this call.
    if (what_.empty()) what_ = message();
    return what_.c_str();
  } catch (...) {
    return "DatabaseError";
  }
}

namespace {
// Per thread, so a failure on one thread does not show up in another's count.
thread_local int t_internal_failures_alive = 0;
}  // namespace

InternalFailure::InternalFailure(const std::string& message) : std::logic_error(message) {
  ++t_internal_failures_alive;
}
// A copy is destroyed on its own and decrements then, so it must also increment. Moves come here
// too, since the class declares no move constructor.
InternalFailure::InternalFailure(const InternalFailure& other) : std::logic_error(other) {
  ++t_internal_failures_alive;
}
InternalFailure::~InternalFailure() { --t_internal_failures_alive; }
int InternalFailure::alive_on_this_thread() noexcept { return t_internal_failures_alive; }

void internal_failure(const std::string& message) { throw InternalFailure(message); }

DatabaseError error_node_id_space_exhausted() { return err::InvalidInput{"节点 ID 空间已耗尽"}; }

DatabaseError error_tx_insert_missing_id() {
  return err::InvalidInput{"事务插入缺少预分配 ID (Transaction insert is missing a pre-assigned ID)"};
}

DatabaseError error_active_operation_count_overflow() {
  return err::InvalidInput{"数据库活动操作计数溢出"};
}

}  // namespace zorvanedb
