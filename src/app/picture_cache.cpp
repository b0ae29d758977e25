#include <sys/stat.h>

#include <list>
#include <mutex>
#include <unordered_map>

#include "app/pictures.hpp"
#include "util/fs.hpp"

namespace vq::pictures {

namespace stdfs = std::filesystem;

namespace {

// What one folder holds of one ending, known from one listing: the files
// each write adds and removes are noted here, so no write lists the folder
// again. Made anew when the folder itself is another (removed and made
// again).
struct FolderIndex {
  struct File {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t writing = 0;  // the write under way (not yet a file to remove), or 0
  };
  std::mutex m;
  bool listed = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::list<File> order;  // the oldest first
  std::unordered_map<std::string, std::list<File>::iterator> by_name;
  std::uint64_t bytes = 0;
  std::uint64_t writes = 0;

  void drop(std::list<File>::iterator it) {
    bytes -= std::min(bytes, it->size);
    by_name.erase(it->name);
    order.erase(it);
  }
  void list(const fs::AppFolder& folder, std::string_view suffix) {
    order.clear();
    by_name.clear();
    bytes = 0;
    std::vector<fs::AppFolder::Entry> files;
    for (auto& e : folder.entries())
      if (e.regular && e.name.ends_with(suffix)) files.push_back(std::move(e));
    std::stable_sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return x.modified < y.modified; });
    for (auto& e : files) {
      order.push_back({std::move(e.name), e.size, 0});
      by_name.emplace(order.back().name, std::prev(order.end()));
      bytes += e.size;
    }
    listed = true;
  }
};

FolderIndex& index_of(const stdfs::path& dir, std::string_view suffix) {
  static std::mutex m;
  static std::unordered_map<std::string, std::unique_ptr<FolderIndex>> indexes;
  std::lock_guard l(m);
  auto& index = indexes[dir.lexically_normal().string() + "|" + std::string(suffix)];
  if (!index) index = std::make_unique<FolderIndex>();
  return *index;
}

}  // namespace

bool write_cached_picture(const stdfs::path& dir, const std::string& name, std::string_view bytes,
                          std::size_t max_files, std::uint64_t max_bytes) {
  // The files the bound counts end as this one does.
  const auto dot = name.rfind('.');
  const std::string_view suffix = dot == std::string::npos ? std::string_view(".pic")
                                                           : std::string_view(name).substr(dot);
  std::optional<fs::AppFolder> folder;
  try {
    folder = fs::AppFolder::open(dir, true);
  } catch (const std::exception&) {
    return false;
  }
  struct stat st {};
  if (::fstat(folder->fd(), &st) != 0) return false;
  auto& index = index_of(dir, suffix);
  std::uint64_t write = 0;
  {
    // Room for the new file within both bounds, the oldest written first;
    // a file still being written is passed over.
    std::lock_guard l(index.m);
    if (!index.listed || index.device != st.st_dev || index.inode != st.st_ino) {
      index.list(*folder, suffix);
      index.device = st.st_dev;
      index.inode = st.st_ino;
    }
    if (auto it = index.by_name.find(name); it != index.by_name.end()) index.drop(it->second);
    for (auto it = index.order.begin();
         it != index.order.end() && (index.order.size() + 1 > max_files || index.bytes + bytes.size() > max_bytes);) {
      if (it->writing) {
        ++it;
        continue;
      }
      folder->remove(it->name);
      index.drop(it++);
    }
    write = ++index.writes;
    index.order.push_back({name, bytes.size(), write});
    index.by_name[name] = std::prev(index.order.end());
    index.bytes += bytes.size();
  }
  bool written = true;
  try {
    fs::atomic_write(dir / name, bytes);
  } catch (const std::exception&) {
    written = false;
  }
  // Unless another write of the same name took its place meanwhile.
  std::lock_guard l(index.m);
  if (auto it = index.by_name.find(name); it != index.by_name.end() && it->second->writing == write) {
    if (written) it->second->writing = 0;
    else index.drop(it->second);
  }
  return written;
}

}  // namespace vq::pictures
