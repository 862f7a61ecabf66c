// Rendering and classification of DatabaseError: every variant's exact
// message, its tag, and the recurring InvalidInput constructors.
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

// The largest 64-bit value, printed as 18446744073709551615. It would show up as -1 or as a
// shorter number if a formatter went through a signed or narrower type.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// One row of the rendering table: an error, the tag it must report and its complete message. The
// name only labels failures.
struct RenderCase {
  const char* name;
  DatabaseError error;
  ErrorKind kind;
  std::string expected;
};

// Builds the table that EveryVariantRendersItsExactTemplate walks. That test demands at least one
// row for each alternative of ErrorVariant, so a new variant needs a new row here. Variants with
// several fields or with special formatting have more than one.
std::vector<RenderCase> render_cases() {
  std::vector<RenderCase> cases;
  // Taking the error by value lets the rows pass a bare err:: struct, which converts to
  // DatabaseError at the call and is then moved into the table.
  auto add = [&](const char* name, DatabaseError e, ErrorKind kind, std::string expected) {
    cases.push_back(RenderCase{name, std::move(e), kind, std::move(expected)});
  };

  // Only the text is rendered. The code 2 in the first field is not appended; the "os error 2" in
  // the message is part of the text passed in.
  add("Io", err::Io{2, "No such file or directory (os error 2)"}, ErrorKind::Io,
      "I/O 错误 (I/O error): No such file or directory (os error 2)");
  add("Serialization", err::Serialization{"unexpected end of input"}, ErrorKind::Serialization,
      "序列化错误 (Serialization error): unexpected end of input");
  // The order is expected, then actual. Different numbers are used so that swapped arguments would
  // show.
  add("DimensionMismatch", err::DimensionMismatch{3, 4}, ErrorKind::DimensionMismatch,
      "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 4");
  add("NodeNotFound/max", err::NodeNotFound{kU64Max}, ErrorKind::NodeNotFound,
      "节点不存在 (Node not found): 18446744073709551615");
  add("InvalidVector", err::InvalidVector{"包含 NaN"}, ErrorKind::InvalidVector,
      "非法向量 (Invalid vector): 包含 NaN");
  // The actual size comes first and the limit second, here one byte over 1048576.
  add("PayloadTooLarge", err::PayloadTooLarge{1048577, 1048576}, ErrorKind::PayloadTooLarge,
      "Payload 过大 (Payload too large): 1048577 字节，上限 1048576 字节");
  // The field names are rendered as a bracketed list of quoted strings. Node 7 already holds the
  // key and node 9 is the one that collides with it.
  add("UniqueConstraintViolation/two fields",
      err::UniqueConstraintViolation{{"email", "tenant"}, 7, 9}, ErrorKind::UniqueConstraintViolation,
      "唯一约束冲突 (Unique constraint violation): 字段 [\"email\", \"tenant\"] 的键已被节点 7 占用，冲突节点 9");
  // Inside the quoted names a quote becomes \" and a backslash is doubled, while non-ASCII
  // characters stay as they are. The expected literal looks heavier because C++ escapes it once
  // more.
  add("UniqueConstraintViolation/escapes",
      err::UniqueConstraintViolation{{"a\"b", "c\\d", "邮箱"}, 0, kU64Max},
      ErrorKind::UniqueConstraintViolation,
      "唯一约束冲突 (Unique constraint violation): 字段 [\"a\\\"b\", \"c\\\\d\", \"邮箱\"] "
      "的键已被节点 0 占用，冲突节点 18446744073709551615");
  // A tab and a newline are rendered as the two-character forms \t and \n, so a field name cannot
  // break the message across lines.
  add("UniqueConstraintViolation/control chars",
      err::UniqueConstraintViolation{{"x\ty\nz"}, 1, 2}, ErrorKind::UniqueConstraintViolation,
      "唯一约束冲突 (Unique constraint violation): 字段 [\"x\\ty\\nz\"] 的键已被节点 1 占用，冲突节点 2");
  // An empty list still prints its brackets.
  add("UniqueConstraintViolation/empty list", err::UniqueConstraintViolation{{}, 1, 2},
      ErrorKind::UniqueConstraintViolation,
      "唯一约束冲突 (Unique constraint violation): 字段 [] 的键已被节点 1 占用，冲突节点 2");
  add("ConditionalUpdateMismatch", err::ConditionalUpdateMismatch{42},
      ErrorKind::ConditionalUpdateMismatch,
      "条件更新未匹配 (Conditional update did not match): 节点 42");
  add("NodeAlreadyExists", err::NodeAlreadyExists{5}, ErrorKind::NodeAlreadyExists,
      "节点已存在 (Node already exists): 5");
  add("DatabaseLocked", err::DatabaseLocked{"另一个进程持有写锁"}, ErrorKind::DatabaseLocked,
      "数据库已锁定 (Database locked): 另一个进程持有写锁");
  add("ReadOnly", err::ReadOnly{"insert"}, ErrorKind::ReadOnly,
      "只读数据库不允许执行操作 (Read-only database operation denied): insert");
  add("RecoveryRequired", err::RecoveryRequired{"WAL 非空"}, ErrorKind::RecoveryRequired,
      "数据库需要由可写句柄先完成 WAL 恢复 (Database recovery required): WAL 非空");
  add("ImmutableGenerationInvalid", err::ImmutableGenerationInvalid{"缺少 .vec"},
      ErrorKind::ImmutableGenerationInvalid,
      "不可变 generation 不完整或校验失败 (Immutable generation invalid): 缺少 .vec");
  add("GenerationBusy", err::GenerationBusy{"2 个 Reader"}, ErrorKind::GenerationBusy,
      "generation 仍被 Reader 使用 (Generation is busy): 2 个 Reader");
  add("CorruptedFile", err::CorruptedFile{"magic 不匹配"}, ErrorKind::CorruptedFile,
      "文件损坏 (Corrupted file): magic 不匹配");
  add("QueryParse", err::QueryParse{"unexpected token"}, ErrorKind::QueryParse,
      "查询解析错误 (Query parse error): unexpected token");
  add("QueryExecution", err::QueryExecution{"division by zero"}, ErrorKind::QueryExecution,
      "查询执行错误 (Query execution error): division by zero");
  // This variant carries no data, so its message ends after the label, without a colon.
  add("QueryCancelled", err::QueryCancelled{}, ErrorKind::QueryCancelled, "查询已取消 (Query cancelled)");
  add("QueryRowBudgetExceeded", err::QueryRowBudgetExceeded{1000}, ErrorKind::QueryRowBudgetExceeded,
      "查询行预算耗尽 (Query row budget exceeded): 最多允许处理 1000 行；请使用 LIMIT/OFFSET "
      "分页并确保 OFFSET + LIMIT 不超过预算");
  // The fields are the name of the budget, the amount used and the limit, in that order.
  add("PayloadQueryBudgetExceeded", err::PayloadQueryBudgetExceeded{"scan_bytes", 2048, 1024},
      ErrorKind::PayloadQueryBudgetExceeded,
      "Payload 查询预算耗尽 (Payload query budget exceeded): scan_bytes，已使用 2048，上限 1024");
  // The budget kind is printed by its enumerator name, followed by the visited, edges, frontier
  // and depth counters. All four counters differ, so a mix-up between them changes the text.
  add("GraphTraversalBudgetExceeded/VisitedNodes",
      err::GraphTraversalBudgetExceeded{TraversalBudgetKind::VisitedNodes, 10, 20, 30, 4},
      ErrorKind::GraphTraversalBudgetExceeded,
      "图遍历预算耗尽 (Graph traversal budget exceeded): VisitedNodes，visited=10，edges=20，frontier=30，depth=4");
  // Counters of zero are printed, not left out.
  add("GraphTraversalBudgetExceeded/ExaminedEdges",
      err::GraphTraversalBudgetExceeded{TraversalBudgetKind::ExaminedEdges, 0, kU64Max, 0, 0},
      ErrorKind::GraphTraversalBudgetExceeded,
      "图遍历预算耗尽 (Graph traversal budget exceeded): ExaminedEdges，visited=0，"
      "edges=18446744073709551615，frontier=0，depth=0");
  // The coverage check counts variants, not budget kinds, so a wrong name for this kind would be
  // caught only by this row. The same goes for Depth below.
  add("GraphTraversalBudgetExceeded/FrontierSize",
      err::GraphTraversalBudgetExceeded{TraversalBudgetKind::FrontierSize, 1, 2, 3, 4},
      ErrorKind::GraphTraversalBudgetExceeded,
      "图遍历预算耗尽 (Graph traversal budget exceeded): FrontierSize，visited=1，edges=2，frontier=3，depth=4");
  add("GraphTraversalBudgetExceeded/Depth",
      err::GraphTraversalBudgetExceeded{TraversalBudgetKind::Depth, 5, 6, 7, 8},
      ErrorKind::GraphTraversalBudgetExceeded,
      "图遍历预算耗尽 (Graph traversal budget exceeded): Depth，visited=5，edges=6，frontier=7，depth=8");
  add("HookExecution", err::HookExecution{"rerank 失败"}, ErrorKind::HookExecution,
      "Hook 执行失败 (Hook execution error): rerank 失败");
  add("HookLoad", err::HookLoad{"找不到符号"}, ErrorKind::HookLoad,
      "Hook 加载失败 (Hook load error): 找不到符号");
  add("WalWriterClosed", err::WalWriterClosed{}, ErrorKind::WalWriterClosed,
      "WAL 写入器已关闭，无法执行写操作 (WAL writer is closed)");
  // The four numbers are the nodes requested, the bytes they are expected to add, the current
  // estimate in bytes and the memory limit.
  add("CapacityReservationRejected", err::CapacityReservationRejected{100, 6400, 1000000, kU64Max},
      ErrorKind::CapacityReservationRejected,
      "容量预留被拒绝 (Capacity reservation rejected): 请求新增 100 个节点，预计新增 6400 字节，"
      "当前估算 1000000 字节，内存上限 18446744073709551615 字节");
  add("CapacityAllocationFailed", err::CapacityAllocationFailed{"out of memory"},
      ErrorKind::CapacityAllocationFailed, "容量预留失败 (Capacity allocation failed): out of memory");
  add("DatabaseClosed", err::DatabaseClosed{}, ErrorKind::DatabaseClosed, "数据库已关闭 (Database closed)");
  add("UnsupportedWalVersion", err::UnsupportedWalVersion{7, 3}, ErrorKind::UnsupportedWalVersion,
      "不支持的 WAL 版本 (Unsupported WAL version): 发现 7，当前支持 3");
  // The fields are the version found, then the lowest and highest readable ones, shown as an
  // inclusive range.
  add("UnsupportedDatabaseVersion", err::UnsupportedDatabaseVersion{4, 5, 9},
      ErrorKind::UnsupportedDatabaseVersion,
      "不支持的数据库文件版本 (Unsupported database file version): 发现 v4，当前可读取 v5..=v9；"
      "v5 对应 ZorvaneDB 0.7.x/0.8.x，早于 0.7.0 的文件请手动导出迁移");
  add("UnsupportedDatabaseVersion/u16 max", err::UnsupportedDatabaseVersion{65535, 5, 9},
      ErrorKind::UnsupportedDatabaseVersion,
      "不支持的数据库文件版本 (Unsupported database file version): 发现 v65535，当前可读取 v5..=v9；"
      "v5 对应 ZorvaneDB 0.7.x/0.8.x，早于 0.7.0 的文件请手动导出迁移");
  // The replacement text is inserted twice, once in the Chinese sentence and once in the English
  // one. That is why the Chinese word stands inside the English parentheses.
  add("ApiRemoved", err::ApiRemoved{"zql_mut(read query)", "zql() 或 zql_values()"}, ErrorKind::ApiRemoved,
      "API 已移除 (API removed): zql_mut(read query)；请改用 zql() 或 zql_values() (use zql() 或 zql_values() instead)");
  // The version is the largest 32-bit value and must print unsigned. The range is inclusive, and
  // the advice passed as the last field closes the message.
  add("UnsupportedSidecarVersion",
      err::UnsupportedSidecarVersion{".text", 4294967295u, 1, 2, "请重建文本索引"},
      ErrorKind::UnsupportedSidecarVersion,
      "不支持的 sidecar 版本 (Unsupported sidecar version): .text 发现 v4294967295，当前支持 v1..=v2；请重建文本索引");
  add("InvalidInput", err::InvalidInput{"limit 必须大于 0"}, ErrorKind::InvalidInput,
      "无效输入 (Invalid input): limit 必须大于 0");
  add("Other", err::Other{"unexpected state"}, ErrorKind::Other, "数据库错误 (Database error): unexpected state");
  return cases;
}

// Compares each row with the text, the tag and the variant index of its error, then makes sure
// that no variant was left without a row.
TEST(ErrorTest, EveryVariantRendersItsExactTemplate) {
  const auto cases = render_cases();
  // Sized from the variant type itself, so an alternative added there gets a flag that starts out
  // false and fails the loop at the end until a row covers it.
  std::vector<bool> seen(std::variant_size_v<ErrorVariant>, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.expected);
    EXPECT_STREQ(c.error.what(), c.expected.c_str());
    // The tag is the variant's position, and the kind enum agrees with it.
    EXPECT_EQ(c.error.kind(), c.kind);
    // The enum and the variant are separate lists that must keep the same order. Inserting into
    // just one of them shifts the later entries apart, which shows here.
    EXPECT_EQ(static_cast<size_t>(c.error.kind()), c.error.value().index());
    seen[c.error.value().index()] = true;
  }
  for (size_t tag = 0; tag < seen.size(); ++tag) {
    EXPECT_TRUE(seen[tag]) << "no rendering case for tag " << tag;
  }
}

// The previous test only proves that enum and variant agree, so reordering both together would
// pass it. Literal numbers from 0 to 32 catch that: an existing tag must keep its number, and a
// new one has to go after the last.
TEST(ErrorTest, TagNumbersAreFixed) {
  // Code outside this type (the Python boundary) indexes by these numbers.
  struct Tag { ErrorKind kind; int number; };
  const Tag tags[] = {
      {ErrorKind::Io, 0}, {ErrorKind::Serialization, 1}, {ErrorKind::DimensionMismatch, 2},
      {ErrorKind::NodeNotFound, 3}, {ErrorKind::InvalidVector, 4}, {ErrorKind::PayloadTooLarge, 5},
      {ErrorKind::UniqueConstraintViolation, 6}, {ErrorKind::ConditionalUpdateMismatch, 7},
      {ErrorKind::NodeAlreadyExists, 8}, {ErrorKind::DatabaseLocked, 9}, {ErrorKind::ReadOnly, 10},
      {ErrorKind::RecoveryRequired, 11}, {ErrorKind::ImmutableGenerationInvalid, 12},
      {ErrorKind::GenerationBusy, 13}, {ErrorKind::CorruptedFile, 14}, {ErrorKind::QueryParse, 15},
      {ErrorKind::QueryExecution, 16}, {ErrorKind::QueryCancelled, 17},
      {ErrorKind::QueryRowBudgetExceeded, 18}, {ErrorKind::PayloadQueryBudgetExceeded, 19},
      {ErrorKind::GraphTraversalBudgetExceeded, 20}, {ErrorKind::HookExecution, 21},
      {ErrorKind::HookLoad, 22}, {ErrorKind::WalWriterClosed, 23},
      {ErrorKind::CapacityReservationRejected, 24}, {ErrorKind::CapacityAllocationFailed, 25},
      {ErrorKind::DatabaseClosed, 26}, {ErrorKind::UnsupportedWalVersion, 27},
      {ErrorKind::UnsupportedDatabaseVersion, 28}, {ErrorKind::ApiRemoved, 29},
      {ErrorKind::UnsupportedSidecarVersion, 30}, {ErrorKind::InvalidInput, 31}, {ErrorKind::Other, 32},
  };
  for (const auto& t : tags) EXPECT_EQ(static_cast<int>(t.kind), t.number);
}

TEST(ErrorTest, FixedTextsHaveNoTrailingColon) {
  for (const DatabaseError& e : {DatabaseError(err::QueryCancelled{}), DatabaseError(err::WalWriterClosed{}),
                                 DatabaseError(err::DatabaseClosed{})}) {
    const std::string m = e.message();
    ASSERT_FALSE(m.empty());
    // The last character closes the English label, so neither a separator nor a blank follows it.
    EXPECT_EQ(m.back(), ')') << m;
    EXPECT_EQ(m.find(':'), std::string::npos) << m;
  }
}

// For InvalidInput, inner_message() drops the label and message() keeps it. For the other variants
// tried here, both give the labelled text, even though they too were built from a single string.
TEST(ErrorTest, InnerMessageIsBareTextOnlyForInvalidInput) {
  const DatabaseError invalid = DatabaseError::invalid_input("k 必须在 1..=1000 之间");
  EXPECT_EQ(invalid.kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(invalid.inner_message(), "k 必须在 1..=1000 之间");
  EXPECT_EQ(invalid.message(), "无效输入 (Invalid input): k 必须在 1..=1000 之间");

  // Other variants with a message field still report their full rendering.
  const DatabaseError corrupted = DatabaseError::corrupted("bad crc");
  EXPECT_EQ(corrupted.kind(), ErrorKind::CorruptedFile);
  EXPECT_EQ(corrupted.inner_message(), "文件损坏 (Corrupted file): bad crc");
  const DatabaseError other = DatabaseError::other("x");
  EXPECT_EQ(other.kind(), ErrorKind::Other);
  EXPECT_EQ(other.inner_message(), "数据库错误 (Database error): x");
}

// These helpers take no arguments and return a ready InvalidInput error. The bare text is checked
// first, then the full message as label plus that text.
TEST(ErrorTest, NamedInvalidInputConstructors) {
  struct Case { const char* name; DatabaseError error; const char* text; };
  const Case cases[] = {
      {"node id space", error_node_id_space_exhausted(), "节点 ID 空间已耗尽"},
      {"tx insert id", error_tx_insert_missing_id(),
       "事务插入缺少预分配 ID (Transaction insert is missing a pre-assigned ID)"},
      {"active overflow", error_active_operation_count_overflow(), "数据库活动操作计数溢出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(c.error.inner_message(), c.text);
    EXPECT_EQ(c.error.message(), std::string("无效输入 (Invalid input): ") + c.text);
  }
}

TEST(ErrorTest, IoFromOsErrorCarriesCodeAndDescription) {
  const DatabaseError e = DatabaseError::io(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  const auto* io = e.get_if<err::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->os_code, ENOENT);
  const std::string prefix = "I/O 错误 (I/O error): ";
  const std::string m = e.message();
  // rfind with position 0 can match only at the very start, which makes this a starts-with test.
  ASSERT_EQ(m.rfind(prefix, 0), 0u) << m;
  // The wording comes from the system at run time and is only searched for, so the message may
  // hold more around it.
  EXPECT_NE(m.find(std::strerror(ENOENT)), std::string::npos) << m;

  const DatabaseError from_ec = DatabaseError::io(std::make_error_code(std::errc::permission_denied));
  ASSERT_NE(from_ec.get_if<err::Io>(), nullptr);
  // The std::error_code overload has to keep the numeric value: errc::permission_denied is EACCES.
  EXPECT_EQ(from_ec.get_if<err::Io>()->os_code, EACCES);
}

TEST(ErrorTest, ThrownAndCaughtAsStdException) {
  try {
    throw DatabaseError(err::NodeNotFound{11});
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "节点不存在 (Node not found): 11");
    // Returning here is the passing path; FAIL is reached only if the try block ends without
    // throwing.
    return;
  }
  FAIL() << "not caught as std::exception";
}

}  // namespace
}  // namespace zorvanedb
