// Memory maps of whole files.
//
// Contract
// - MappedFile::open_read(path) maps the file read-only; open_copy_on_write
//   maps it private and writable: writes through writable_data() change only
//   this process's copy of the pages, never the file, and are lost when the
//   map is released.
// - open_loaded(path, max_load_bytes) gives the same private, writable view
//   of the file's bytes; a file of at most max_load_bytes is read at once
//   into memory of its own in huge pages instead of being mapped (for files
//   read at random all over, where small pages make nearly every read wait
//   for an address translation first), a larger one (or one whose memory
//   cannot be had) is mapped copy on write. A loaded copy does not see
//   later changes of the file at all.
// - The map covers the file's size at the time of the call. A file of size 0
//   gives an empty map (data() == nullptr, size() == 0) without any mmap.
//   The descriptor is closed before returning; the map stays valid if the
//   file is later renamed over or unlinked. Truncating the file underneath a
//   live map makes accesses past the new end fault: writers replace mapped
//   files with a rename instead.
// - Errors (open, fstat, mmap, read) are thrown as DatabaseError::io(errno);
//   a file that ends before the size fstat gave is DatabaseError::io(EIO).
// - Move-only; the destructor unmaps. A MappedFile is not synchronised:
//   concurrent reads are fine, writes need the owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorvanedb {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  static MappedFile open_read(const std::string& path);
  static MappedFile open_copy_on_write(const std::string& path);
  static MappedFile open_loaded(const std::string& path, size_t max_load_bytes);

  const uint8_t* data() const { return data_; }
  // Writable pages of a copy-on-write map; nullptr for a read-only map.
  uint8_t* writable_data() { return writable_ ? data_ : nullptr; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool writable() const { return writable_; }
  // Whether the bytes were read into memory of their own (open_loaded).
  bool loaded() const { return loaded_; }

 private:
  static MappedFile map(const std::string& path, bool writable, size_t max_load_bytes);
  void release() noexcept;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool writable_ = false;
  bool loaded_ = false;
};

}  // namespace zorvanedb
