// ZorvaneDB administration methods. Each body converts its arguments, runs
// the database operation for the handle's element type and converts the
// result; reports built as JSON objects reach Python through json_to_py, so
// their dictionaries list their keys in ascending order.
#include "bindings/python/methods/db_admin.hpp"

#include "bindings/python/convert.hpp"
#include "bindings/python/exceptions.hpp"
#include "bindings/python/handle_classes.hpp"
#include "bindings/python/parsers.hpp"
#include "database/reads/graph_stats_read.hpp"
#include "database/migrate.hpp"
#include "graph/graph_stats_json.hpp"

#include <vector>

namespace zorvanedb::py {

namespace {

// ---- storage information and generations ------------------------------------------

PyObject* storage_info_body(PyObject* self, Args&) {
  // The callback turns the report into JSON itself, so what leaves it no longer depends on T and
  // one variable can hold it for any element type.
  const Json info =
      with_database(self, []<class T>(Database<T>& db) { return storage_info_to_json(db.storage_info()); });
  return json_to_py(info).release();
}

PyObject* publish_generation_manifest_body(PyObject* self, Args& a) {
  // Index 0 is the generation_id parameter, the one value declared by the "s" code in the method's
  // spec. The manifest becomes JSON inside the callback, while its type may still depend on T.
  const Json manifest = with_database(
      self, [&]<class T>(Database<T>& db) { return db.publish_generation_manifest(a.text(0)).to_json(); });
  return json_to_py(manifest).release();
}

// ---- graph statistics, validation and repair ----------------------------------------

// The general conversion turns unsigned values of 2^63 and above into
// floats; the histogram bounds (the last is 2^64 - 1) are set as exact ints.
void set_exact_bounds(PyObject* stats_dict, const char* key,
                      const std::array<DegreeBucket, kDegreeBucketCount>& buckets) {
  // PyDict_GetItemString returns null for a missing key without leaving a Python exception, so the
  // next line throws a C++ failure with its own text and not PyErrSet, which needs an error
  // already set. The borrowed pointer stays valid because stats_dict keeps holding the list.
  PyObject* list = PyDict_GetItemString(stats_dict, key);  // borrowed
  if (!list) throw InternalFailure(std::string("graph_stats lacks ") + key);
  // Buckets are matched by position: entry i of the list must describe buckets[i], so the JSON
  // conversion has to write the histogram in array order. A list shorter than the array ends in
  // the IndexError that PyList_GetItem sets.
  for (size_t i = 0; i < buckets.size(); ++i) {
    PyObject* bucket = PyList_GetItem(list, static_cast<Py_ssize_t>(i));  // borrowed
    if (!bucket) throw PyErrSet{};
    // As a float the last bound, 18446744073709551615, would read 1.8446744073709552e19, which is
    // 2^64 and so off by one.
    PyRef bound = check(PyLong_FromUnsignedLongLong(buckets[i].upper_bound));
    // Setting an existing key replaces its value and leaves the key's place in the dict unchanged.
    // The dict takes its own reference, so bound may drop its own at the end of the pass.
    check_status(PyDict_SetItemString(bucket, "upper_bound", bound.get()));
  }
}

PyObject* graph_stats_body(PyObject* self, Args&) {
  // The statistics are kept as a struct because both histograms are needed again after the JSON
  // conversion, to restore the bounds it rounds.
  const GraphStats stats = with_database(self, []<class T>(Database<T>& db) { return database_graph_stats(db); });
  PyRef dict = json_to_py(graph_stats_to_json(stats));
  // Both key names must match those graph_stats_to_json writes; a renamed key makes the call fail
  // instead of leaving rounded bounds behind.
  set_exact_bounds(dict.get(), "out_degree_histogram", stats.out_degree_histogram);
  set_exact_bounds(dict.get(), "in_degree_histogram", stats.in_degree_histogram);
  return dict.release();
}

PyObject* validate_graph_body(PyObject* self, Args&) {
  const Json report = with_database(self, []<class T>(Database<T>& db) { return db.validate_graph().to_json(); });
  return json_to_py(report).release();
}

PyObject* repair_graph_indexes_body(PyObject* self, Args&) {
  // The callback returns the repair report as JSON; the Python dictionary is made only after the
  // database call has returned.
  const Json report =
      with_database(self, []<class T>(Database<T>& db) { return db.repair_graph_indexes().to_json(); });
  return json_to_py(report).release();
}

// ---- compaction and runtime settings -------------------------------------------------

PyObject* compact_body(PyObject* self, Args&) {
  with_database(self, []<class T>(Database<T>& db) { db.compact(); });
  Py_RETURN_NONE;
}

PyObject* enable_auto_compaction_body(PyObject* self, Args& a) {
  // The argument is read before the database is entered. The default of 7200 seconds lives in the
  // signature text of the spec, not here.
  const uint64_t interval_secs = a.u64(0);
  with_database(self, [&]<class T>(Database<T>& db) { db.enable_auto_compaction(interval_secs); });
  Py_RETURN_NONE;
}

PyObject* disable_auto_compaction_body(PyObject* self, Args&) {
  with_database(self, []<class T>(Database<T>& db) { db.disable_auto_compaction(); });
  Py_RETURN_NONE;
}

PyObject* set_sync_mode_body(PyObject* self, Args& a) {
  // The text is judged before the handle: an unknown mode is a ValueError
  // even on a read-only handle.
  const SyncMode mode = parse_sync_mode(a.text(0));
  with_database(self, [&]<class T>(Database<T>& db) { db.set_sync_mode(mode); });
  Py_RETURN_NONE;
}

PyObject* set_auto_build_quiver_body(PyObject* self, Args& a) {
  const bool enabled = a.boolean(0);
  with_database(self, [&]<class T>(Database<T>& db) { db.set_auto_build_quiver(enabled); });
  Py_RETURN_NONE;
}

PyObject* set_memory_limit_body(PyObject* self, Args& a) {
  const uint64_t mb = a.u64(0);
  if (mb >= (uint64_t{1} << 44)) {  // mb * 2^20 would not fit in 64 bits
    // PyErrSet carries no message of its own; it only tells the frame that a Python error is
    // pending, so the error has to be set before the throw.
    set_error(PyExc_OverflowError, "内存上限换算字节时溢出");
    throw PyErrSet{};
  }
  // The largest accepted value, 2^44 - 1 MiB, shifts to 2^64 - 2^20 bytes and still fits. One more
  // would wrap to 0, which the method's doc defines as no limit at all.
  with_database(self, [&]<class T>(Database<T>& db) { db.set_memory_limit(mb << 20); });
  Py_RETURN_NONE;
}

PyObject* estimated_memory_body(PyObject* self, Args&) {
  // check turns a null from a failed allocation into PyErrSet, and release then hands the
  // reference to the caller.
  return check(PyLong_FromUnsignedLongLong(
                   with_database(self, []<class T>(Database<T>& db) { return db.estimated_memory(); })))
      .release();
}

// ---- dimension migration -------------------------------------------------------------

PyObject* migrate_body(PyObject* self, Args& a) {
  const std::string& new_path = a.text(0);
  const uint64_t new_dim = a.u64(1);
  // The migration is complete when this returns. A Python allocation failure below loses only the
  // id list, not the new database.
  const std::vector<NodeId> ids =
      with_database(self, [&]<class T>(Database<T>& db) { return migrate_database(db, new_path, new_dim); });
  // PyList_New leaves its slots null, so every slot must be filled before the list reaches Python
  // code. If an allocation throws halfway, the PyRef frees the list, and list deallocation accepts
  // null slots.
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i) {
    // PyList_SetItem takes over the reference, hence the release; keeping it in a PyRef as well
    // would drop it twice.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(ids[i])).release());
  }
  return list.release();
}

constexpr const char* kMigrateDoc =
    "维度迁移：将当前数据库的所有节点和边迁移到一个新维度的数据库。\n"
    "\n"
    "由于维度改变，新数据库中所有节点的向量都被置为零向量，之后需要用新的嵌入模型\n"
    "重新计算，并通过 update_vector 逐个节点写回。\n"
    "\n"
    "返回需要更新向量的节点 ID 列表（升序）。\n"
    "\n"
    "示例:\n"
    "    ids = db.migrate(\"new_1536.zdb\", new_dim=1536)\n"
    "    new_db = ZorvaneDB(\"new_1536.zdb\", dim=1536)\n"
    "    for node_id in ids:\n"
    "        text = new_db.get_payload(node_id)[\"text\"]\n"
    "        new_db.update_vector(new_model.encode(text), node_id)";

}  // namespace

// The short code string has one letter per parameter after $self, in signature order, and the body
// reads its arguments by the same positions. Signature, codes and body indices must change
// together.
const MethodSpec kDbSetSyncMode{"set_sync_mode($self, mode)", "运行时切换 WAL 同步模式: \"full\" / \"normal\" / \"off\"",
                                "s", Access::Exclusive, ErrorStyle::Runtime, set_sync_mode_body, zorvanedb_type};
const MethodSpec kDbStorageInfo{"storage_info($self)", "", "", Access::Shared, ErrorStyle::Runtime,
                                storage_info_body, zorvanedb_type};
const MethodSpec kDbGraphStats{"graph_stats($self)", "", "", Access::Shared, ErrorStyle::Runtime, graph_stats_body,
                               zorvanedb_type};
// Validation takes Shared access like the other reports, while the repair below takes Exclusive.
const MethodSpec kDbValidateGraph{"validate_graph($self)", "", "", Access::Shared, ErrorStyle::None,
                                  validate_graph_body, zorvanedb_type};
const MethodSpec kDbRepairGraphIndexes{"repair_graph_indexes($self)", "", "", Access::Exclusive, ErrorStyle::Runtime,
                                       repair_graph_indexes_body, zorvanedb_type};
const MethodSpec kDbPublishGenerationManifest{"publish_generation_manifest($self, generation_id)", "", "s",
                                              Access::Exclusive, ErrorStyle::Runtime,
                                              publish_generation_manifest_body, zorvanedb_type};
// In "su" the s is new_path, read with a.text(0), and the u is new_dim, read with a.u64(1).
// Neither has a default, so both must be given.
const MethodSpec kDbMigrate{"migrate($self, new_path, new_dim)", kMigrateDoc, "su", Access::Shared,
                            ErrorStyle::Runtime, migrate_body, zorvanedb_type};
// The only method here with the Value error style; the other specs use Runtime or None.
const MethodSpec kDbEnableAutoCompaction{"enable_auto_compaction($self, interval_secs=7200)", "", "u",
                                         Access::Exclusive, ErrorStyle::Value, enable_auto_compaction_body,
                                         zorvanedb_type};
const MethodSpec kDbSetAutoBuildQuiver{"set_auto_build_quiver($self, enabled)", "", "b", Access::Exclusive,
                                       ErrorStyle::Runtime, set_auto_build_quiver_body, zorvanedb_type};
const MethodSpec kDbDisableAutoCompaction{"disable_auto_compaction($self)", "", "", Access::Exclusive,
                                          ErrorStyle::None, disable_auto_compaction_body, zorvanedb_type};
const MethodSpec kDbCompact{"compact($self)", "", "", Access::Exclusive, ErrorStyle::Runtime, compact_body,
                            zorvanedb_type};
// With the default mb=0 a call without arguments passes 0 bytes on, which the doc describes as
// lifting the limit.
const MethodSpec kDbSetMemoryLimit{"set_memory_limit($self, mb=0)", "设置内核内存预算（MiB），0 表示不限制。", "u",
                                   Access::Exclusive, ErrorStyle::None, set_memory_limit_body, zorvanedb_type};
const MethodSpec kDbEstimatedMemory{"estimated_memory($self)", "查询当前估算内存占用（字节）", "", Access::Shared,
                                    ErrorStyle::None, estimated_memory_body, zorvanedb_type};

}  // namespace zorvanedb::py
