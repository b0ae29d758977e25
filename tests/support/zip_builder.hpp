#pragma once
// Writes ZIP archives byte by byte, so a test can make any entry a hostile
// archive may hold: raw names (NUL, "\", drive and UNC prefixes), the host
// system and external attributes, stored, deflated or unknown methods, the
// encryption flag, a declared size that differs from the data.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::test {

struct ZipEntry {
  std::string name;  // raw bytes
  std::string data;  // uncompressed content
  // 0 stored, 8 deflated; any other value is written as it is, over the
  // data stored unchanged.
  std::uint16_t method = 8;
  std::uint8_t host_system = 3;  // "version made by" upper byte: 0 MS-DOS, 3 Unix
  std::uint32_t external_attributes = 0;
  std::uint16_t flags = 0x0800;  // general purpose bits (bit 0: encrypted, bit 11: UTF-8 names)
  // Uncompressed size written in both headers instead of the real one.
  std::optional<std::uint32_t> declared_size;
  // Bytes of the local header's name instead of `name` (a damaged header).
  std::optional<std::string> local_name;

  // A regular file made on Unix (mode 0644).
  static ZipEntry file(std::string name, std::string data);
  // A folder entry (the name ends with "/").
  static ZipEntry folder(std::string name);
  // A symbolic link made on Unix pointing at `target`.
  static ZipEntry unix_link(std::string name, std::string target);
};

// `comment` is the archive comment after the end record, as raw bytes.
std::string build_zip(const std::vector<ZipEntry>& entries, std::string_view comment = {});

// Raw deflate of data (no zlib or gzip wrapper).
std::string raw_deflate(std::string_view data, int level = 6);

}  // namespace vq::test
