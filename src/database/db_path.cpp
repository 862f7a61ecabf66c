#include "database/db_path.hpp"

#include "common/error.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorvanedb {
namespace {

// The path split the way the platform's path rules read it: whether it is
// absolute, then its components without empty and "." parts (a leading "."
// stays, so "./x" keeps its relative anchor).
struct SplitPath {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

SplitPath split_path(std::string_view path) {
  SplitPath out;
  out.absolute = !path.empty() && path.front() == '/';
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && (part != "." || i == 0)) out.parts.push_back(part);
    i = j + 1;
  }
  return out;
}

// The directory part: every component but the last, anchored at "/" for an
// absolute path; empty for a bare name.
std::string parent_text(const SplitPath& split) {
  std::string parent = split.absolute ? "/" : "";
  for (size_t k = 0; k + 1 < split.parts.size(); ++k) {
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += split.parts[k];
  }
  return parent;
}

std::string canonical_or_throw(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) throw DatabaseError::io(errno);
  return std::string(resolved.get());
}

}  // namespace

std::string normalize_database_path(const std::string& given) {
  struct stat st {};
  if (!given.empty() && ::stat(given.c_str(), &st) == 0) return canonical_or_throw(given);

  const SplitPath split = split_path(given);
  const bool has_name = !split.parts.empty() && split.parts.back() != ".." && split.parts.back() != ".";
  if (!has_name) {
    throw DatabaseError::invalid_input(
        fmt::format("数据库路径缺少文件名 (Database path has no file name): {}", given));
  }
  const std::string_view name = split.parts.back();

  const std::string parent = parent_text(split);
  std::string directory;
  if (!parent.empty()) {
    directory = canonical_or_throw(parent);
  } else {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) throw DatabaseError::io(errno);
    directory = cwd.get();
  }
  if (directory.empty() || directory.back() != '/') directory += '/';
  directory += name;
  return directory;
}

void create_parent_directories(const std::string& given) {
  // The directory part as normalize_database_path reads it: "a/b/" names
  // "b" inside "a", so only "a" is created.
  const std::string parent = parent_text(split_path(given));
  if (parent.empty() || parent == "/") return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw DatabaseError::io(ec);
}

std::string lock_file_path(const std::string& canonical) { return canonical + ".lock"; }

FileLock acquire_database_lock(const std::string& canonical, AccessMode mode) {
  if (mode == AccessMode::Immutable) return FileLock();
  const bool writer = mode == AccessMode::ReadWrite;
  FileLock lock = FileLock::open(lock_file_path(canonical), writer ? LockFileOpen::Create : LockFileOpen::Existing);
  bool granted = false;
  try {
    granted = lock.try_lock(writer ? LockMode::Exclusive : LockMode::Shared);
  } catch (const DatabaseError&) {
    granted = false;
  }
  if (!granted) {
    lock = FileLock();  // closes the file
    throw DatabaseError(err::DatabaseLocked{
        fmt::format("Database '{}' is already opened with an incompatible access mode", canonical)});
  }
  return lock;
}

}  // namespace zorvanedb
