// CRC-32 of byte ranges and of whole files.
//
// Contract
// - The checksum is the IEEE 802.3 CRC-32 in its reflected form (polynomial
//   0xEDB88320, initial value and final xor 0xFFFFFFFF), the one ZIP and PNG
//   use: crc32("123456789") == 0xCBF43926 and the CRC of no bytes is 0.
// - crc32_update(crc, ...) continues a running value, so feeding a buffer in
//   pieces gives the same result as one call over the whole buffer; start
//   from 0. The work is done by libdeflate, which folds with carry-less
//   multiplication when the processor has it and uses tables otherwise; both
//   give identical values.
// - file_crc32 reads a regular file through a read-only map (the pages stay
//   the page cache's), anything else through one fixed 64 KiB buffer. It
//   reports the OS error of the open or of any
//   read unchanged (never a partial CRC): the throwing form as
//   DatabaseError::io(errno), the std::error_code form through `ec` (then the
//   returned value is 0 and meaningless).
// - vec_file_crc32 is file_crc32 except that a file that does not exist
//   (ENOENT at open) has CRC 0, the CRC of no bytes; every other error is
//   reported as by file_crc32.
// - Threading: all functions are reentrant and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace zorvanedb {

// Bytes read per call while checksumming a file.
inline constexpr size_t kFileCrcChunkBytes = 64 * 1024;

uint32_t crc32(const void* data, size_t size);
uint32_t crc32_update(uint32_t crc, const void* data, size_t size);

// Throws DatabaseError::io(errno).
uint32_t file_crc32(const std::string& path);
uint32_t file_crc32(const std::string& path, std::error_code& ec) noexcept;

// Missing file -> 0. Throws DatabaseError::io(errno) on any other error.
uint32_t vec_file_crc32(const std::string& path);
uint32_t vec_file_crc32(const std::string& path, std::error_code& ec) noexcept;

}  // namespace zorvanedb
