// The Transaction class and ZorvaneDB.transaction. See transaction_class.hpp.
//
// Buffering methods, in order: the frame matches the arguments, takes
// exclusive access to the transaction and converts ids, label and weight;
// the vector is read (its elements as doubles cast by the element type,
// u64 ints exactly); then the finished refusal; then the payload becomes a
// JSON value; then one op is appended. No check against the database is
// made before commit.
#include "bindings/python/transaction_class.hpp"

#include "bindings/python/methods/db_writes.hpp"
#include "bindings/python/exceptions.hpp"
#include "bindings/python/handle_classes.hpp"
#include "bindings/python/type_builder.hpp"
#include "bindings/python/vector_convert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace zorvanedb::py {

namespace {

constexpr const char* kEndedAdd = "事务已结束（已提交或已回滚），不能继续添加操作";
constexpr const char* kEndedCommit = "事务已结束（已提交或已回滚），不能重复提交";
constexpr const char* kEndedRollback = "事务已结束（已提交或已回滚），不能重复回滚";

TxObject* as_tx(PyObject* self) { return reinterpret_cast<TxObject*>(self); }

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  set_error(type, message);
  throw PyErrSet{};
}

void refuse_if_finished(const TxObject* tx, const char* message) {
  if (tx->finished) raise(PyExc_RuntimeError, message);
}

// Runs fn.template operator()<T>(TxBuilder<T>&) for the transaction's
// element type.
template <typename Fn>
decltype(auto) with_builder(TxObject* tx, Fn&& fn) {
  return std::visit([&]<typename T>(TxBuilder<T>& b) -> decltype(auto) { return fn.template operator()<T>(b); },
                    tx->builder);
}

// A buffered payload. One that nested too deeply to convert whole is
// handed to the commit as a value just past the limit, so that the dry run
// refuses it at its own position with the usual message.
Json buffered_json(PyObject* obj) {
  PayloadArg converted = json_arg(obj);
  if (!converted.too_deep) return std::move(converted.value);
  Json deep = Json::array();
  for (size_t level = 1; level <= kMaxJsonDepth; ++level) deep = Json::array({std::move(deep)});
  return deep;
}

// Leaves the transaction finished with no ops; returns the ops it held.
AnyTxBuilder take_ops(TxObject* tx) {
  tx->finished = true;
  AnyTxBuilder ops = std::move(tx->builder);
  std::visit([]<typename T>(TxBuilder<T>& b) { b = TxBuilder<T>(); }, tx->builder);
  return ops;
}

PyObject* id_list(const std::vector<NodeId>& ids) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(ids[i])).release());
  }
  return list.release();
}

// The commit of commit() and __exit__(): exclusive access to the database
// object comes first, so a refusal there leaves the transaction open.
PyObject* commit_ops(TxObject* tx) {
  PyObject* db = tx->db.get();
  AccessGuard db_access(db, Access::Exclusive);
  AnyTxBuilder ops = take_ops(tx);
  if (ops.index() != db_tag(db)) raise(PyExc_RuntimeError, "dtype 不匹配");
  const size_t records = std::visit([](const auto& b) { return b.size(); }, ops);
  as_db(db)->tx_records_hint = std::min(records, kTxRecordsHintCap);
  const std::vector<NodeId> ids = with_database(db, [&]<class T>(Database<T>& d) {
    return d.commit_tx(std::move(std::get<TxBuilder<T>>(ops)));
  });
  return id_list(ids);
}

// ---- buffering ---------------------------------------------------------------------

// Appends a link record built in its place, the label copied once, into
// the record itself (TxBuilder::push_link copies it into a temporary
// first); a failed copy takes the half-made record out again.
template <typename T>
void append_link(TxBuilder<T>& b, NodeId src, NodeId dst, std::string_view label, float weight) {
  std::vector<TxOp<T>>& ops = b.ops();
  auto& link = std::get<tx::Link>(ops.emplace_back(std::in_place_type<tx::Link>));
  link.src = src;
  link.dst = dst;
  link.weight = weight;
  try {
    link.label.assign(label);
  } catch (...) {
    ops.pop_back();
    throw;
  }
}

PyObject* insert_body(PyObject* self, Args& a) {
  TxObject* tx = as_tx(self);
  with_builder(tx, [&]<typename T>(TxBuilder<T>& b) {
    const std::vector<T> vector = vector_from_python_f64_cast<T>(a.object(0));
    refuse_if_finished(tx, kEndedAdd);
    b.push_insert(vector, buffered_json(a.object(1)));
  });
  Py_RETURN_NONE;
}

PyObject* insert_with_id_body(PyObject* self, Args& a) {
  TxObject* tx = as_tx(self);
  with_builder(tx, [&]<typename T>(TxBuilder<T>& b) {
    const std::vector<T> vector = vector_from_python_f64_cast<T>(a.object(1));
    refuse_if_finished(tx, kEndedAdd);
    b.push_insert_with_id(a.u64(0), vector, buffered_json(a.object(2)));
  });
  Py_RETURN_NONE;
}

PyObject* link_body(PyObject* self, Args& a) {
  TxObject* tx = as_tx(self);
  refuse_if_finished(tx, kEndedAdd);
  with_builder(tx, [&]<typename T>(TxBuilder<T>& b) {
    append_link(b, a.u64(0), a.u64(1), a.text(2), edge_weight_f32(a.f64(3)));
  });
  Py_RETURN_NONE;
}

// link(src, dst) with two plain ints, the call a loop that writes a graph
// makes: the same steps as the general frame (instance check, exclusive
// access, conversion, finished refusal, one op) without matching names or
// filling a value per parameter. Any other call, or an int the general
// conversion would refuse, takes the general frame and gets its errors.
PyObject* link_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const ParsedSpec& parsed = parsed_spec<kTxLink>();
  if (kwnames != nullptr || nargs != 2 || !PyLong_CheckExact(args[0]) || !PyLong_CheckExact(args[1])) {
    return call_fast(kTxLink, parsed, self, args, nargs, kwnames);
  }
  // A failed conversion returns the all-ones value with an error set; only
  // then is the error state asked for.
  constexpr unsigned long long kFailed = static_cast<unsigned long long>(-1);
  const unsigned long long src = PyLong_AsUnsignedLongLong(args[0]);
  const bool src_failed = src == kFailed && PyErr_Occurred() != nullptr;
  const unsigned long long dst = src_failed ? 0 : PyLong_AsUnsignedLongLong(args[1]);
  const bool failed = src_failed || (dst == kFailed && PyErr_Occurred() != nullptr);
  PyTypeObject* type = transaction_type();
  if (failed || type == nullptr || !PyObject_TypeCheck(self, type)) {
    PyErr_Clear();
    return call_fast(kTxLink, parsed, self, args, nargs, kwnames);
  }
  return guarded(kTxLink.style, [&]() -> PyObject* {
    AccessGuard access(self, kTxLink.access);
    TxObject* tx = as_tx(self);
    refuse_if_finished(tx, kEndedAdd);
    const std::string& label = parsed.default_values[2].s;
    const float weight = edge_weight_f32(parsed.default_values[3].f);
    with_builder(tx, [&]<typename T>(TxBuilder<T>& b) { append_link(b, src, dst, label, weight); });
    Py_RETURN_NONE;
  });
}

PyObject* delete_body(PyObject* self, Args& a) {
  TxObject* tx = as_tx(self);
  refuse_if_finished(tx, kEndedAdd);
  with_builder(tx, [&]<typename T>(TxBuilder<T>& b) { b.push(tx::Delete{a.u64(0)}); });
  Py_RETURN_NONE;
}

PyObject* unlink_body(PyObject* self, Args& a) {
  TxObject* tx = as_tx(self);
  refuse_if_finished(tx, kEndedAdd);
  with_builder(tx, [&]<typename T>(TxBuilder<T>& b) {
    if (a.given(2)) {
      b.push(tx::UnlinkLabel{a.u64(0), a.u64(1), a.text(2)});
    } else {
      b.push(tx::Unlink{a.u64(0), a.u64(1)});
    }
  });
  Py_RETURN_NONE;
}

PyObject* update_payload_body(PyObject* self, Args& a) {
  TxObject* tx = as_tx(self);
  refuse_if_finished(tx, kEndedAdd);
  with_builder(tx, [&]<typename T>(TxBuilder<T>& b) { b.push(tx::UpdatePayload{a.u64(0), buffered_json(a.object(1))}); });
  Py_RETURN_NONE;
}

PyObject* update_vector_body(PyObject* self, Args& a) {
  TxObject* tx = as_tx(self);
  with_builder(tx, [&]<typename T>(TxBuilder<T>& b) {
    std::vector<T> vector = vector_from_python_f64_cast<T>(a.object(1));
    refuse_if_finished(tx, kEndedAdd);
    b.push(tx::UpdateVector<T>{a.u64(0), std::move(vector)});
  });
  Py_RETURN_NONE;
}

// ---- the end of a transaction --------------------------------------------------------

PyObject* pending_count_body(PyObject* self, Args&) {
  const size_t n = std::visit([](const auto& b) { return b.size(); }, as_tx(self)->builder);
  return PyLong_FromSize_t(n);
}

PyObject* commit_body(PyObject* self, Args&) {
  TxObject* tx = as_tx(self);
  refuse_if_finished(tx, kEndedCommit);
  return commit_ops(tx);
}

PyObject* rollback_body(PyObject* self, Args&) {
  TxObject* tx = as_tx(self);
  refuse_if_finished(tx, kEndedRollback);
  (void)take_ops(tx);
  Py_RETURN_NONE;
}

PyObject* enter_body(PyObject* self, Args&) { return Py_NewRef(self); }

// Leaving a with block: nothing once ended; an exception rolls back;
// otherwise a commit whose failure is raised. Never swallows the block's
// exception.
PyObject* exit_body(PyObject* self, Args& a) {
  TxObject* tx = as_tx(self);
  if (!tx->finished) {
    if (a.object(0) != Py_None) {
      (void)take_ops(tx);
    } else {
      PyRef ids = PyRef::steal(commit_ops(tx));
    }
  }
  Py_RETURN_FALSE;
}

constexpr const char* kTransactionDoc =
    "开启一个轻量级事务，返回 PyTransaction 对象\n"
    "\n"
    "支持上下文管理器风格：\n"
    "```python\n"
    "with db.transaction() as tx:\n"
    "    tx.insert([1.0, 0.0], {\"name\": \"Alice\"})\n"
    "    tx.link(1, 2, \"knows\")\n"
    "    # 正常退出 → 自动 commit\n"
    "    # 异常 → 自动 rollback\n"
    "```";

// ZorvaneDB.transaction: no gate, lock or read-only test here; everything
// is judged at commit.
PyObject* transaction_body(PyObject* self, Args&) {
  const std::string& dtype = as_db(self)->dtype;
  AnyTxBuilder builder;
  if (dtype == "f32") {
    builder.emplace<0>();
  } else if (dtype == "f16") {
    builder.emplace<1>();
  } else if (dtype == "u64") {
    builder.emplace<2>();
  } else {
    raise(PyExc_ValueError, fmt::format("不支持的 dtype: {}", dtype));
  }
  const size_t room = as_db(self)->tx_records_hint;
  std::visit([room](auto& b) { b.ops().reserve(room); }, builder);
  PyObject* obj = alloc_instance(transaction_type());
  if (!obj) throw PyErrSet{};
  TxObject* tx = as_tx(obj);
  tx->base.borrow = 0;
  new (&tx->db) PyRef(PyRef::borrow(self));
  new (&tx->builder) AnyTxBuilder(std::move(builder));
  tx->finished = false;
  return obj;
}

}  // namespace

PyObject* tx_repr(PyObject* self) {
  return guarded(ErrorStyle::None, [&]() -> PyObject* {
    AccessGuard access(self, Access::Shared);
    const TxObject* tx = as_tx(self);
    const size_t n = std::visit([](const auto& b) { return b.size(); }, tx->builder);
    const std::string text = fmt::format("Transaction(pending={}, finished={})", n, tx->finished ? "true" : "false");
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

void tx_dealloc(PyObject* self) {
  TxObject* tx = as_tx(self);
  tx->builder.~AnyTxBuilder();
  tx->db.~PyRef();  // may drop the last reference to the database handle
  free_instance(self);
}

const MethodSpec kTxInsert{"insert($self, vector, payload)", "缓冲一个插入操作", "oo", Access::Exclusive,
                           ErrorStyle::Runtime, insert_body, transaction_type};
const MethodSpec kTxInsertWithId{"insert_with_id($self, id, vector, payload)", "缓冲一个带自定义 ID 的插入操作", "uoo",
                                 Access::Exclusive, ErrorStyle::Runtime, insert_with_id_body, transaction_type};
const MethodSpec kTxLink{"link($self, src, dst, label=\"related\", weight=1.0)", "缓冲一个连边操作", "uusf",
                         Access::Exclusive, ErrorStyle::Runtime, link_body, transaction_type};
PyMethodDef tx_link_method_def() {
  PyMethodDef def = method_def<kTxLink>();
  def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(link_entry));
  return def;
}

const MethodSpec kTxDelete{"delete($self, id)", "缓冲一个删除操作", "u", Access::Exclusive, ErrorStyle::Runtime,
                           delete_body, transaction_type};
const MethodSpec kTxUnlink{"unlink($self, src, dst, label=None)", "缓冲一个断边操作", "uuS", Access::Exclusive,
                           ErrorStyle::Runtime, unlink_body, transaction_type};
const MethodSpec kTxUpdatePayload{"update_payload($self, id, payload)", "缓冲一个更新 payload 操作", "uo",
                                  Access::Exclusive, ErrorStyle::Runtime, update_payload_body, transaction_type};
const MethodSpec kTxUpdateVector{"update_vector($self, id, vector)", "缓冲一个更新向量操作", "uo", Access::Exclusive,
                                 ErrorStyle::Runtime, update_vector_body, transaction_type};
const MethodSpec kTxPendingCount{"pending_count($self)", "当前事务中缓冲的操作数", "", Access::Shared,
                                 ErrorStyle::None, pending_count_body, transaction_type};
const MethodSpec kTxCommit{"commit($self)", "原子提交事务：Dry-Run 预检 + WAL-first 写入", "", Access::Exclusive,
                           ErrorStyle::Runtime, commit_body, transaction_type};
const MethodSpec kTxRollback{"rollback($self)", "回滚事务（丢弃所有缓冲操作）", "", Access::Exclusive,
                             ErrorStyle::Runtime, rollback_body, transaction_type};
const MethodSpec kTxEnter{"__enter__($self)", "", "", Access::None, ErrorStyle::None, enter_body, transaction_type};
const MethodSpec kTxExit{"__exit__($self, exc_type=None, _exc_val=None, _exc_tb=None)", "", "ooo", Access::Exclusive,
                         ErrorStyle::Runtime, exit_body, transaction_type};

const MethodSpec kDbTransaction{"transaction($self)", kTransactionDoc, "", Access::Shared, ErrorStyle::None,
                                transaction_body, zorvanedb_type};

}  // namespace zorvanedb::py
