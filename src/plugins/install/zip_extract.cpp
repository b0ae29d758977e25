/*
 * Unpacks a ZIP archive held in memory below a destination folder, using libzip to read entries
 * and the no-follow writer to create files. The entries are handled in archive order: metadata and
 * compression method are checked, then the entry is opened, its name is resolved to a relative
 * path, and folders are made or the data is copied in pieces. Alongside libzip, the central
 * directory is walked by hand so that stored names can be tested for NUL bytes. The running total
 * of unpacked bytes carries over from entry to entry, and the first failure ends the run.
 */
#include "plugins/install/zip_extract.hpp"

#include <zip.h>

#include <memory>
#include <vector>

#include "platform/no_follow_file.hpp"
#include "plugins/install/link_safe.hpp"
#include "util/error.hpp"

namespace vq::plugins {

namespace {

namespace stdfs = std::filesystem;

// The little-endian readers do no bounds check: the caller must know that 2, 4 or 8 bytes follow
// `at`. The casts through unsigned char keep bytes of 0x80 and above from being sign-extended.
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }
std::uint64_t le64(std::string_view b, std::size_t at) {
  return le32(b, at) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

// `len` bytes from `at` lie within `size`. Offsets come from the archive and
// may be anything up to 2^64 - 1, so the test never adds to them.
bool fits(std::uint64_t at, std::uint64_t len, std::uint64_t size) { return at <= size && len <= size - at; }

// The names of the central directory as stored. The ZIP reader hands names
// out as C strings with NUL bytes made blanks, so a NUL is only seen here.
// Nothing when the directory cannot be walked (the reader's names then serve).
std::optional<std::vector<std::string_view>> raw_entry_names(std::string_view b) {
  // The end record is 22 bytes plus a comment of up to 0xFFFF bytes, so its signature is searched
  // backwards through that range. The loop tests before it decrements: the first position tried is
  // size - 22, the last is `lowest`.
  constexpr std::size_t kEocd = 22;
  if (b.size() < kEocd) return std::nullopt;
  std::size_t eocd = std::string_view::npos;
  const std::size_t lowest = b.size() > kEocd + 0xFFFF ? b.size() - kEocd - 0xFFFF : 0;
  for (std::size_t i = b.size() - kEocd + 1; i-- > lowest;) {
    if (le32(b, i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) return std::nullopt;
  std::uint64_t count = le16(b, eocd + 10);
  std::uint64_t cd_size = le32(b, eocd + 12);
  std::size_t cd_end = eocd;
  // A ZIP64 locator, when present, sits in the 20 bytes before the end record and points to a
  // larger record with 64-bit fields. Count and directory size then come from there, and the
  // directory ends where that record starts.
  if (eocd >= 20 && le32(b, eocd - 20) == 0x07064b50) {
    std::uint64_t rec = le64(b, eocd - 20 + 8);
    if (!fits(rec, 56, b.size()) || le32(b, rec) != 0x06064b50) return std::nullopt;
    count = le64(b, rec + 32);
    cd_size = le64(b, rec + 40);
    cd_end = rec;
  }
  // The start is worked out backwards from the directory's end, so a size larger than what lies
  // before that end must be refused before the unsigned subtraction.
  if (cd_size > cd_end) return std::nullopt;
  std::size_t at = cd_end - cd_size;
  std::vector<std::string_view> names;
  // The count is not trusted for a reservation. A count that is too high ends in nullopt once no
  // further 46-byte header fits before `cd_end`.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!fits(at, 46, cd_end) || le32(b, at) != 0x02014b50) return std::nullopt;
    std::size_t name_len = le16(b, at + 28);
    std::size_t rest = name_len + le16(b, at + 30) + le16(b, at + 32);
    if (!fits(at + 46, rest, cd_end)) return std::nullopt;
    // The views point into the archive's own bytes and are valid for as long as those are.
    names.push_back(b.substr(at + 46, name_len));
    at += 46 + rest;
  }
  return names;
}

struct ArchiveCloser {
  // Discarding closes the archive without writing anything back.
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A Unix mode whose type is a symbolic link; only entries made on Unix carry
// one (MS-DOS and Windows attributes never name a link).
bool is_unix_link(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  if (attributes == 0 || opsys != ZIP_OPSYS_UNIX) return false;
  // The Unix mode is the upper half of the attributes. A link with mode 0120777 masked by 0170000
  // leaves 0120000, while a regular file leaves 0100000.
  return ((attributes >> 16) & 0170000u) == 0120000u;
}

// Puts the write-failure prefix before the writer's own text, so errors from writing and from
// reading an entry start alike.
void write_piece(platform::NoFollowWriter& out, std::string_view piece) {
  try {
    out.write(piece);
  } catch (const Error& e) {
    throw Error(std::string("zip 항목 쓰기 실패: ") + e.what());
  }
}

// A null name becomes an empty string, since building a std::string from null is undefined.
std::string entry_name(zip_t* za, zip_uint64_t index) {
  const char* name = zip_get_name(za, index, 0);
  return name ? std::string(name) : std::string();
}

}  // namespace

std::optional<stdfs::path> enclosed_zip_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (drive) return std::nullopt;
  // Parts are kept on a stack that ".." pops: "a/../b\c.dll" gives b/c.dll, while "a/../../b"
  // finds the stack empty and is refused. A name such as "./" gives an empty path, which is a
  // valid result and differs from nullopt.
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    auto cut = name.find_first_of("/\\");
    auto part = name.substr(0, cut);
    name = cut == std::string_view::npos ? std::string_view() : name.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  stdfs::path out;
  for (auto part : parts) out /= stdfs::path(std::string(part));
  return out;
}

void extract_zip_safely(std::string_view archive, const stdfs::path& destination, const ZipReaderTexts& texts,
                        const ZipLimits& limits) {
  create_dir_no_link(destination);

  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads from the archive's memory without
  // freeing it, so `archive` must stay alive until `za` is gone.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) {
    std::string text = std::string(texts.parse_failure) + zip_error_strerror(&error);
    zip_error_fini(&error);
    throw Error(text);
  }
  std::unique_ptr<zip_t, ArchiveCloser> za(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!za) {
    // Opening takes over the source only on success; after a failure it is still ours to free.
    zip_source_free(source);
    std::string text = std::string(texts.parse_failure) + zip_error_strerror(&error);
    zip_error_fini(&error);
    throw Error(text);
  }
  zip_error_fini(&error);

  const auto count = static_cast<zip_uint64_t>(zip_get_num_entries(za.get(), 0));
  // The text names the first entry beyond the limit: with a limit of 20,000 that is index 20,000,
  // the 20,001st entry.
  if (count > limits.max_entries) throw Error(std::string(kZipLimitExceeded) + entry_name(za.get(), limits.max_entries));
  auto raw_names = raw_entry_names(archive);
  // The raw names are looked up by libzip's index, so they are used only when both readers agree
  // on the count.
  if (raw_names && raw_names->size() != count) raw_names.reset();

  std::vector<char> buffer(256 * 1024);
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < count; ++i) {
    const auto name = entry_name(za.get(), i);
    const auto entry_failure = [&](const char* why) { return Error(std::string(texts.entry_failure) + why); };

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), i, 0, &st) != 0) throw entry_failure(zip_error_strerror(zip_get_error(za.get())));
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      zip_error_t unsupported;
      zip_error_init_with_code(&unsupported, ZIP_ER_COMPNOTSUPP);
      auto e = entry_failure(zip_error_strerror(&unsupported));
      zip_error_fini(&unsupported);
      throw e;
    }
    std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(za.get(), i, 0));
    if (!file) throw entry_failure(zip_error_strerror(zip_get_error(za.get())));

    if (is_unix_link(za.get(), i)) throw Error("심볼릭 링크 zip 항목은 허용하지 않습니다: " + name);
    const bool has_nul = raw_names && (*raw_names)[i].find('\0') != std::string_view::npos;
    auto relative = has_nul ? std::nullopt : enclosed_zip_path(name);
    if (!relative) throw Error("안전하지 않은 zip 경로입니다: " + name);
    // An empty relative path stands for the destination itself.
    auto target = relative->empty() ? destination : destination / *relative;
    ensure_no_link_on_path(target);

    if (name.ends_with('/') || name.ends_with('\\')) {
      create_dir_no_link(target);
      continue;
    }
    auto parent = target.parent_path();
    if (parent.empty()) throw Error("zip 대상 경로가 잘못되었습니다: " + target.string());
    // Archives need not list their folders, so the parent is made for every file entry.
    create_dir_no_link(parent);

    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // `total` stays at or below the limit, because each entry passes this test and then writes no
    // more than it declared; the subtraction therefore cannot wrap. An entry without a known size
    // counts as 0, and its first byte is refused below.
    if (declared > limits.max_total_bytes - total) throw Error(std::string(kZipLimitExceeded) + name);
    std::optional<platform::NoFollowWriter> out;
    try {
      out.emplace(target);
    } catch (const Error& e) {
      throw Error(std::string("zip 항목 생성 실패: ") + e.what());
    }
    // A file that could not be written whole does not stay half-written.
    std::error_code ignored;
    std::uint64_t written = 0;
    try {
      for (;;) {
        zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) throw Error(std::string("zip 항목 쓰기 실패: ") + zip_file_strerror(file.get()));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        // An entry may not inflate past the size it declares.
        if (written > declared) throw Error(std::string(kZipLimitExceeded) + name);
        write_piece(*out, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      }
      try {
        // Closing is part of writing: an error reported only at this point also removes the file.
        out->close();
      } catch (const Error& e) {
        throw Error(std::string("zip 항목 쓰기 실패: ") + e.what());
      }
    } catch (...) {
      // The writer is destroyed before the removal, so the file is not deleted while this code
      // still holds it. A failed removal is ignored to let the first error through.
      out.reset();
      stdfs::remove(target, ignored);
      throw;
    }
    total += written;
  }
}

}  // namespace vq::plugins
