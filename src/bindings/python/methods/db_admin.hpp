// ZorvaneDB administration methods, for the class definition in
// handle_classes.cpp: storage information and generation publishing, graph
// statistics, validation and repair, compaction, the runtime settings and
// dimension migration.
//
// Each method is a MethodSpec (frame.hpp) defined beside its body in
// db_admin.cpp. Bodies only convert arguments and results; the work (locks,
// gate, read-only refusals, closed-handle refusals) is the database core's.
// None of them takes the operation gate itself or releases the interpreter
// lock. Error styles are fixed per method (mostly R: RuntimeError with the
// full message; enable_auto_compaction V; the setters and reads that cannot
// fail N).
#pragma once

#include "bindings/python/frame.hpp"

namespace zorvanedb::py {

extern const MethodSpec kDbSetSyncMode;              // 1
extern const MethodSpec kDbStorageInfo;              // 44
extern const MethodSpec kDbGraphStats;               // 55
extern const MethodSpec kDbValidateGraph;            // 56
extern const MethodSpec kDbRepairGraphIndexes;       // 57
extern const MethodSpec kDbPublishGenerationManifest;  // 60
extern const MethodSpec kDbMigrate;                  // 63
extern const MethodSpec kDbEnableAutoCompaction;     // 64
extern const MethodSpec kDbSetAutoBuildQuiver;       // 65
extern const MethodSpec kDbDisableAutoCompaction;    // 67
extern const MethodSpec kDbCompact;                  // 68
extern const MethodSpec kDbSetMemoryLimit;           // 70
extern const MethodSpec kDbEstimatedMemory;          // 71

}  // namespace zorvanedb::py
