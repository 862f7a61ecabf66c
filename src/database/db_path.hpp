// The canonical path of a database and its lock file "<path>.lock".
//
// Every file of a database is named by the canonical path: the main file is
// the path itself, every sidecar, the log and the lock file are the path
// text with a suffix appended.
//
// Contract
// - normalize_database_path(given): an existing path (followed through
//   symbolic links) becomes its canonical form (realpath); Io when that
//   fails. A path that does not exist becomes the canonical form of its
//   parent directory (which must exist, else Io) joined with its final
//   component by one '/'; a bare file name is joined to the working
//   directory as getcwd reports it. A path without a final component
//   (empty, a root, ending in "..") is InvalidInput
//   "数据库路径缺少文件名 (Database path has no file name): <given>".
//   Components are read as the platform's path rules do: repeated
//   separators and "." components are ignored, a trailing separator too.
// - create_parent_directories(given): creates the directory part of the
//   given path with every missing ancestor (nothing for a bare name); Io.
// - acquire_database_lock(canonical, mode): read_write opens or creates
//   "<path>.lock" (never truncated) and takes an exclusive lock; read_only
//   opens the existing file read-only (Io when it is missing) and takes a
//   shared lock; immutable touches nothing and returns an unopened lock.
//   Locks never wait. A lock that is not granted, for any reason, closes the
//   file and is DatabaseLocked
//   "Database '<path>' is already opened with an incompatible access mode".
//   Two handles of the same process conflict as two processes do.
// - The lock file is never written, read or deleted.
// Threading: free functions without shared state.
#pragma once

#include "common/file_lock.hpp"
#include "database/options.hpp"

#include <string>

namespace zorvanedb {

std::string normalize_database_path(const std::string& given);

void create_parent_directories(const std::string& given);

// "<canonical>.lock".
std::string lock_file_path(const std::string& canonical);

FileLock acquire_database_lock(const std::string& canonical, AccessMode mode);

}  // namespace zorvanedb
