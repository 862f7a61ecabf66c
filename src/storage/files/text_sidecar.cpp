/*
 * Loads, saves and repairs the text index file together with the record that binds it to the main
 * file. A save prepares both under temporary names and renames the index first and the record
 * last; recovery relies on that order to tell a save cut short from stale leftovers. Reading
 * reports a bad pair as an outcome, and load_text_index_for_change turns that into a warning and
 * an empty index.
 */
#include "storage/files/text_sidecar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/crc32.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "storage/files/file_format.hpp"
#include "storage/files/flush_generations.hpp"
#include "storage/files/flush_marker.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/files/sidecar_meta.hpp"

namespace zorvanedb {
namespace {

using flush_files::check_io;
using flush_files::exists;
using flush_files::remove_quietly;
using flush_files::size_of;

constexpr const char* kRejectedWarn =
    "TextIndex sidecar 元数据缺失或不匹配，已拒绝 (TextIndex sidecar metadata missing or mismatched, rejected)";
constexpr const char* kSaveFailedWarn = "TextIndex 持久化失败（不影响主数据）(TextIndex persist failed): {}";

// An operating-system error reading `path` other than its absence.
void throw_if_unreadable(const std::string& path) {
  // The file is opened only to learn errno.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != ENOENT) throw DatabaseError::io(errno);
}

std::string tmp_of(const std::string& path) { return path + ".tmp"; }

}  // namespace

TextSidecarRead read_text_index_sidecar(const std::string& db_path) {
  TextSidecarRead read;
  const std::string text = text_sidecar_path(db_path);
  if (!file_size_if_readable(text)) {
    throw_if_unreadable(text);
    return read;
  }
  // A missing record passes this line and is left to check_text_index_meta; one that exists but
  // cannot be opened throws.
  throw_if_unreadable(text_sidecar_meta_path(db_path));
  if (!check_text_index_meta(db_path)) {
    read.outcome = TextSidecarOutcome::Rejected;
    return read;
  }
  try {
    read.index = TextIndex::load(text);
    read.outcome = TextSidecarOutcome::Loaded;
  } catch (const DatabaseError& e) {
    const auto* io = e.get_if<err::Io>();
    // An Io error with os_code 0 carries no system failure, so it falls through and counts as
    // damage.
    if (io != nullptr && io->os_code != 0) throw;  // the file system failed, not the file
    read.outcome = TextSidecarOutcome::Damaged;
    read.error = e.message();
  }
  return read;
}

TextIndex load_text_index_for_change(const std::string& db_path) {
  TextSidecarRead read = read_text_index_sidecar(db_path);
  switch (read.outcome) {
    case TextSidecarOutcome::Rejected:
      log::emit(log::Level::Warn, log::kFileFormat, kRejectedWarn, {{"repair", "false"}});
      break;
    case TextSidecarOutcome::Damaged:
      log::logf(log::Level::Warn, log::kFileFormat, "TextIndex 加载失败，已忽略 sidecar (TextIndex load failed): {}",
                read.error);
      break;
    case TextSidecarOutcome::Missing:
    case TextSidecarOutcome::Loaded:
      break;
  }
  // A member of a local is not moved implicitly, so std::move avoids a copy. Unless the outcome is
  // Loaded, the index is still the default one.
  return std::move(read.index);
}

void save_text_index_sidecar(MemTableBase& store, const std::string& db_path, FileOps& ops) {
  if (!store.text_index_loaded() || !store.text_index_changed()) return;
  const std::string text = text_sidecar_path(db_path);
  const std::string meta = text_sidecar_meta_path(db_path);
  try {
    std::error_code ec;
    // False has two meanings: with ec set the write failed and check_io throws; with ec clear the
    // index is empty.
    if (!store.text_index().write_temporary(text, ops, ec)) {
      check_io(ec);
      // Nothing left to keep: the index, then its record.
      if (exists(ops, text)) check_io(ops.remove(text));
      remove_quietly(ops, meta);
      store.mark_text_index_saved();
      return;
    }
    TextIndexMeta record;
    // Measures the main file as it stands now, so the flush must have put it in place already. The
    // text values come from the temporary, which the rename below turns into the real file.
    const std::optional<uint64_t> main_size = size_of(ops, db_path);
    const std::optional<uint64_t> text_size = size_of(ops, tmp_of(text));
    if (!main_size || !text_size) throw DatabaseError::io(EIO);
    record.main_size = *main_size;
    record.text_size = *text_size;
    record.text_crc32 = file_crc32(tmp_of(text));
    record.marker_crc32 = flush_marker_binding(db_path);
    const std::vector<uint8_t> bytes = encode_text_index_meta(record);
    {
      int fd = -1;
      check_io(ops.open_for_write(tmp_of(meta), fd));
      FdGuard guard(ops, fd);
      check_io(ops.write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
      check_io(ops.sync_file(fd));
      check_io(guard.close());
    }
    // The order matters. A cut after this line leaves the new record in its temporary, where
    // recovery can install it. Renaming the record first would leave it beside the old index, and
    // recovery deletes the new one's temporary.
    check_io(atomic_rename(tmp_of(text), text, ops));
    check_io(atomic_rename(tmp_of(meta), meta, ops));
    store.mark_text_index_saved();
  } catch (const DatabaseError& e) {
    // The previous pair stays unless the index was already renamed into
    // place; the next open's recovery then installs the matching record.
    if (exists(ops, tmp_of(text))) remove_quietly(ops, tmp_of(meta));
    // Must follow the test above, which takes this file's presence as the sign that the index was
    // not yet renamed.
    remove_quietly(ops, tmp_of(text));
    log::logf(log::Level::Warn, log::kFileFormat, kSaveFailedWarn, e.message());
  }
}

void recover_text_index_save(const std::string& db_path, FileOps& ops) {
  const std::string text = text_sidecar_path(db_path);
  const std::string meta = text_sidecar_meta_path(db_path);
  remove_quietly(ops, tmp_of(text));
  if (!exists(ops, tmp_of(meta))) return;
  bool install = false;
  // If the pair in place already matches, the leftover record is stale. Otherwise it is installed
  // only when it fits the files now on disk.
  if (!check_text_index_meta(db_path)) {
    const std::optional<TextIndexMeta> record = read_text_index_meta(tmp_of(meta));
    install = record && text_index_meta_matches(db_path, *record);
  }
  if (install) {
    check_io(atomic_rename(tmp_of(meta), meta, ops));
  } else {
    remove_quietly(ops, tmp_of(meta));
  }
}

}  // namespace zorvanedb
