/*
 * Builds a ZIP archive in memory from a list of entries. build_zip goes over the entries once,
 * appending each local header and its data to one buffer and the matching directory record to
 * another, which follows after the last entry and before the end record. Names, flags and methods
 * go out as given, so the two headers of an entry can disagree.
 */
#include "support/zip_builder.hpp"

#include <zlib.h>

#include <stdexcept>

namespace vq::test {

namespace {

// Low byte first, as ZIP wants; bits above 16 are dropped, so 0x12345 gives 45 23.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

ZipEntry ZipEntry::file(std::string name, std::string data) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  // The Unix mode sits in the upper 16 bits: 0100644 is 0x81A4, giving 0x81A40000.
  e.external_attributes = 0100644u << 16;
  return e;
}

ZipEntry ZipEntry::folder(std::string name) {
  ZipEntry e;
  e.name = std::move(name);
  e.method = 0;
  // 0x10 is the MS-DOS directory bit, beside the Unix folder type.
  e.external_attributes = (040755u << 16) | 0x10;
  return e;
}

ZipEntry ZipEntry::unix_link(std::string name, std::string target) {
  ZipEntry e;
  e.name = std::move(name);
  // A link's target path is stored as the entry's content.
  e.data = std::move(target);
  e.method = 0;
  e.external_attributes = 0120777u << 16;
  return e;
}

std::string raw_deflate(std::string_view data, int level) {
  z_stream z{};
  // Negative window bits leave out the zlib header and trailer, which ZIP entries do not have.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out;
  // deflateBound gives room enough for the single Z_FINISH call to complete.
  out.resize(deflateBound(&z, data.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

std::string build_zip(const std::vector<ZipEntry>& entries, std::string_view comment) {
  std::string out, central;
  for (auto& e : entries) {
    // Taken before the local header is appended: after a first entry with a 5-byte name and 3
    // stored bytes, the second starts at 30 + 5 + 3 = 38.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::string stored = e.method == 8 ? raw_deflate(e.data) : e.data;
    // The checksum covers the uncompressed data, whatever size is declared.
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::string& local_name = e.local_name ? *e.local_name : e.name;

    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);  // time
    put16(out, 0x21);  // date
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(stored.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(local_name.size()));
    put16(out, 0);
    out += local_name;
    out += stored;

    put32(central, 0x02014b50);
    // Host system above, ZIP version 2.0 below: Unix gives 0x0314.
    put16(central, (static_cast<std::uint32_t>(e.host_system) << 8) | 20);
    put16(central, 20);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(stored.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.external_attributes);
    put32(central, offset);
    central += e.name;
  }
  // Must be read before the directory is appended, since the end record points to its start.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count goes in twice: entries on this disk, then in total.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, static_cast<std::uint32_t>(comment.size()));
  out += comment;
  return out;
}

}  // namespace vq::test
