/*
 * Runs Leiden community detection on the handle's graph and returns the outcome as a Python
 * dictionary. The database call first fills a plain C++ result; lists and dicts are made from it
 * afterwards, with two helpers turning id and float vectors into Python lists. A failed Python
 * allocation throws PyErrSet, and the PyRef locals then release whatever was built so far.
 */
#include "bindings/python/methods/db_community.hpp"

#include "bindings/python/handle_classes.hpp"
#include "database/reads/community_read.hpp"

namespace zorvanedb::py {

namespace {

// The list is created at full size and filled by index. A throw halfway leaves null slots, which
// list deallocation accepts.
PyRef id_list(const std::vector<NodeId>& ids) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* id = PyLong_FromUnsignedLongLong(ids[i]);
    if (!id) throw PyErrSet{};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), id);  // steals id
  }
  return list;
}

PyRef float_list(const std::vector<float>& values) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    // Widening to double is exact, so Python shows the stored float's true value: 0.1f appears as
    // 0.10000000149011612.
    PyObject* x = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (!x) throw PyErrSet{};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), x);  // steals x
  }
  return list;
}

PyObject* leiden_cluster_body(PyObject* self, Args& a) {
  const bool compute_centroids = a.boolean(2);
  const LeidenResult result = with_database(self, [&]<class T>(Database<T>& db) {
    return database_leiden_cluster(db, a.u64(0), a.u64(1), compute_centroids);
  });
  // Communities in ascending number order, members ascending.
  PyRef communities = check(PyList_New(0));
  for (const std::vector<NodeId>& members : result.communities) {
    // PyList_Append takes its own reference, unlike PyList_SetItem, so the temporary list may drop
    // its own at the end of the statement.
    check_status(PyList_Append(communities.get(), id_list(members).get()));
  }
  PyRef centroids = check(PyDict_New());
  // Without centroids the result still has the "centroids" key, holding an empty dict, so callers
  // can read it unconditionally.
  if (compute_centroids) {
    for (const auto& [number, centroid] : result.centroids) {
      PyRef key = check(PyLong_FromUnsignedLong(number));
      check_status(PyDict_SetItem(centroids.get(), key.get(), float_list(centroid).get()));
    }
  }
  PyRef dict = check(PyDict_New());
  check_status(PyDict_SetItemString(dict.get(), "communities", communities.get()));
  check_status(PyDict_SetItemString(dict.get(), "centroids", centroids.get()));
  PyRef count = check(PyLong_FromUnsignedLong(result.num_clusters));
  check_status(PyDict_SetItemString(dict.get(), "num_clusters", count.get()));
  return dict.release();
}

constexpr const char* kLeidenClusterDoc =
    "Leiden 社区聚类\n"
    "\n"
    "基于边结构执行近似 Leiden/Louvain 社区发现，返回字典：\n"
    "communities（list[list[int]]，每个社区的节点 ID 列表）、\n"
    "centroids（可选，dict[int, list[float]]，社区编号到质心向量）、\n"
    "num_clusters（int，发现的社区数量）。\n"
    "\n"
    "示例:\n"
    "    result = db.leiden_cluster(min_community_size=3, max_iterations=15)\n"
    "    for community in result[\"communities\"]:\n"
    "        print(community)";

}  // namespace

// "uub" pairs with a.u64(0), a.u64(1) and a.boolean(2) in the body.
const MethodSpec kDbLeidenCluster{"leiden_cluster($self, min_community_size=3, max_iterations=15, compute_centroids=True)",
                                  kLeidenClusterDoc, "uub", Access::Shared, ErrorStyle::Runtime, leiden_cluster_body,
                                  zorvanedb_type};

}  // namespace zorvanedb::py
