// The ZorvaneDB methods that write payloads, delete nodes and write edges,
// and `transaction`, for the method table in handle_classes.cpp.
//
//   db_payload.cpp  update_payload, patch_payload,
//                   compare_and_set_payload_field;
//   db_delete.cpp   delete, delete_many_atomic;
//   db_links.cpp    link, unlink, upsert_edge, update_edge;
//   db_text.cpp     index_text, index_keyword, build_text_index;
//   transaction_class.cpp  transaction (with the Transaction class).
// Bodies only convert arguments and results; the work is Database<T>'s.
// Everything runs with the interpreter lock held and never releases it.
#pragma once

#include "bindings/python/convert.hpp"
#include "bindings/python/frame.hpp"
#include "database/database.hpp"

#include <limits>

namespace zorvanedb::py {

extern const MethodSpec kDbLink;
extern const MethodSpec kDbUpsertEdge;
extern const MethodSpec kDbUpdateEdge;
extern const MethodSpec kDbDeleteManyAtomic;
extern const MethodSpec kDbCompareAndSetPayloadField;
extern const MethodSpec kDbDelete;
extern const MethodSpec kDbUnlink;
extern const MethodSpec kDbUpdatePayload;
extern const MethodSpec kDbPatchPayload;
extern const MethodSpec kDbTransaction;
// db_text.cpp
extern const MethodSpec kDbIndexText;
extern const MethodSpec kDbIndexKeyword;
extern const MethodSpec kDbBuildTextIndex;

// A payload-like argument (payload, patch, metadata, compared value) as the
// core takes it: never fails for a value; throws PyErrSet only for what the
// conversion raises (a container that contains itself).
inline PayloadArg json_arg(PyObject* obj) {
  ConvertedJson converted = py_to_json(obj);
  return PayloadArg{std::move(converted.value), converted.too_deep};
}

// An edge weight given as a double, rounded to the nearest 32-bit float; one
// beyond the float range becomes an infinity, which the writes refuse as
// not finite.
inline float edge_weight_f32(double weight) {
  // The largest float plus half an ulp rounds up; spelled out because an
  // out-of-range conversion is not defined in C++.
  constexpr double kOverflow = 0x1.ffffffp+127;
  if (weight >= kOverflow) return std::numeric_limits<float>::infinity();
  if (weight <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(weight);
}

}  // namespace zorvanedb::py
