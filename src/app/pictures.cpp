#include "app/pictures.hpp"

#include <algorithm>
#include <fstream>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/client.hpp"
#include "app/dispatcher.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vq::pictures {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kDataImage = "data:image/";
constexpr std::string_view kCacheSuffix = ".pic";

// The account's key is part of the name: a still is found only by the
// account it was made for.
std::string cache_name(std::string_view account_key, std::string_view key_source, std::uint32_t max_side) {
  std::string named = "v3|";
  named.append(account_key).append("|").append(std::to_string(max_side)).append("|").append(key_source);
  return crypto::sha256_hex(named).substr(0, 32) + std::string(kCacheSuffix);
}

// A picture the decoder refused, kept beside the stills (under the size 0,
// which no still has): this mark, then the refusal's text.
constexpr std::string_view kRefusedMark = "velqor refused picture\n";

struct Cached {
  std::optional<image::Still> still;
  std::optional<std::string> refusal;
};

// A cached file is one of our own stills (or a refusal's mark); anything
// else there is made again.
Cached read_cached(const stdfs::path& dir, const std::string& still_name, const std::string& refusal_name) {
  if (auto mark = fs::read_file(dir / refusal_name); mark && mark->starts_with(kRefusedMark))
    return {std::nullopt, mark->substr(kRefusedMark.size())};
  auto bytes = fs::read_file(dir / still_name);
  if (!bytes) return {};
  const auto format = image::sniff_format(*bytes);
  const auto size = image::read_size(*bytes);
  if (!size || (format != image::Format::jpeg && format != image::Format::png)) return {};
  return {image::Still{std::move(*bytes), format == image::Format::jpeg ? "image/jpeg" : "image/png", size->width,
                       size->height},
          std::nullopt};
}

// The first bytes of a data URL's picture, enough for its header.
std::string data_url_head(std::string_view source) {
  auto payload = image::data_url_base64_payload(source);
  if (!payload) return {};
  auto head = base64::decode(payload->substr(0, std::min<std::size_t>(payload->size(), 64 * 1024)));
  return head ? std::move(*head) : std::string();
}

std::string data_url_bytes(std::string_view source) {
  const auto payload = image::data_url_base64_payload(source);
  if (!payload) throw Error(std::string(image::kDataUrlNotImage));
  auto bytes = base64::decode(*payload);
  if (!bytes) throw Error(std::string(image::kDataUrlBadBase64));
  if (bytes->empty() || bytes->size() > image::kDataUrlMaxBytes) throw Error(std::string(image::kDataUrlTooLarge));
  return std::move(*bytes);
}

}  // namespace

std::string reference_of(std::string_view source) {
  return std::string(kRefPrefix) + crypto::sha256_hex(std::string("ref|").append(source)).substr(0, 32);
}

// The names looked up lately, shared with the look-up threads: a name asked
// again while it is known is answered from here (a failure too, for a
// shorter while), so one answer serves a whole list.
struct PictureService::Names {
  struct Known {
    std::chrono::steady_clock::time_point until;
    std::vector<api::IpAddress> addresses;
    std::optional<std::string> error;
  };
  std::mutex m;
  api::NameLookup lookup;
  std::map<std::string, Known> known;

  // Throws the failure it keeps; nothing when the name is not known now.
  std::optional<std::vector<api::IpAddress>> find(const std::string& key) {
    std::lock_guard l(m);
    auto it = known.find(key);
    if (it == known.end() || it->second.until < std::chrono::steady_clock::now()) return std::nullopt;
    if (it->second.error) throw Error(*it->second.error);
    return it->second.addresses;
  }
  void keep(const std::string& key, Known k) {
    std::lock_guard l(m);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(known, [&](const auto& e) { return e.second.until < now; });
    while (known.size() >= kMaxKnownNames) {
      auto oldest = std::min_element(known.begin(), known.end(),
                                     [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
      known.erase(oldest);
    }
    known[key] = std::move(k);
  }
};

PictureService::PictureService(asio::any_io_executor ex)
    : ex_(ex),
      run_(crypto::hex(crypto::random_bytes(4))),
      refs_(std::make_shared<Refs>()),
      names_(std::make_shared<Names>()),
      download_([](std::string url, std::string host, std::uint16_t port, std::vector<api::IpAddress> addresses) {
        return api::download_pinned_image(std::move(url), std::move(host), port, std::move(addresses));
      }),
      downloads_(ex, kDownloadsAtOnce) {
  names_->lookup = api::lookup_picture_host;
}

// The references given out, each with the account it belongs to; the
// oldest go first once there are too many (the page then reads their owner
// again). A new account starts them afresh.
struct PictureService::Refs {
  struct Entry {
    std::string ref;
    std::string source;  // empty when it is in the account's folder
    std::size_t size = 0;
    bool on_disk = false;
  };
  std::mutex m;
  std::uint64_t account = 0;
  std::list<Entry> order;  // oldest first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_ref;
  std::size_t memory_bytes = 0;
  std::uint64_t disk_bytes = 0;
  bool swept = false;  // the folders of an earlier run are gone

  void start_afresh(std::uint64_t now) {
    account = now;
    order.clear();
    by_ref.clear();
    memory_bytes = 0;
    disk_bytes = 0;
  }
};

namespace {

std::optional<stdfs::path> sources_root() {
  auto data_dir = fs::studio_data_dir();
  if (!data_dir) return std::nullopt;
  return *data_dir / kSourcesFolder;
}

stdfs::path source_file(const stdfs::path& root, const std::string& folder, std::string_view ref) {
  return root / folder / std::string(ref.substr(kRefPrefix.size()));
}

// Removes every folder but `kept`: of the accounts before, and of earlier
// runs (blocking).
void sweep_sources(const stdfs::path& root, const std::string& kept) {
  std::error_code ec;
  for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != kept) {
      std::error_code ignored;
      stdfs::remove_all(it->path(), ignored);
    }
}

// The source written whole under its reference's name; false when it could
// not be (it is then kept in memory).
bool write_source(const stdfs::path& file, std::string_view source) {
  std::error_code ec;
  stdfs::create_directories(file.parent_path(), ec);
  stdfs::permissions(file.parent_path().parent_path(), stdfs::perms::owner_all, ec);
  stdfs::permissions(file.parent_path(), stdfs::perms::owner_all, ec);
  const auto temporary = stdfs::path(file).concat(".part");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(source.data(), static_cast<std::streamsize>(source.size()));
    if (!out.flush()) {
      stdfs::remove(temporary, ec);
      return false;
    }
  }
  stdfs::rename(temporary, file, ec);
  if (ec) stdfs::remove(temporary, ec);
  return !ec;
}

}  // namespace

PictureService::~PictureService() = default;

std::string PictureService::sources_folder(std::uint64_t account) const {
  return run_ + "-" + std::to_string(account);
}

Account PictureService::account() const {
  std::lock_guard l(m_);
  return account_ ? account_() : Account{};
}

void PictureService::follow_account(std::function<Account()> current) {
  const auto now = current ? current().generation : 0;
  {
    std::lock_guard l(m_);
    account_ = std::move(current);
  }
  account_changed(now);
}

void PictureService::account_changed(std::uint64_t generation) {
  {
    std::lock_guard l(refs_->m);
    if (refs_->account == generation) return;
    refs_->start_afresh(generation);
  }
  // The sources of the account before leave the disk too.
  auto root = sources_root();
  if (!root) return;
  auto sweep = [root = *root, kept = sources_folder(generation)] { sweep_sources(root, kept); };
  spawn(ex_, [sweep]() -> awaitable<void> { co_await run_blocking(sweep); }, "[pictures]");
}

std::optional<std::string> PictureService::register_source(const Account& owner, std::string_view source,
                                                           Checked checked) {
  if (source.size() > kMaxRefSourceBytes) return std::nullopt;
  if (checked == Checked::no && !image::is_picture_source(source)) return std::nullopt;
  auto ref = reference_of(source);
  // References belong to the session they were given in.
  const std::uint64_t account = owner.generation;
  // An answer of an account no longer signed in leaves nothing behind.
  if (account != this->account().generation) return std::nullopt;
  const auto root = sources_root();
  bool sweep = false;
  {
    std::lock_guard l(refs_->m);
    if (refs_->account != account) {
      refs_->start_afresh(account);
      sweep = true;
    }
    sweep = sweep || !std::exchange(refs_->swept, true);
    if (auto it = refs_->by_ref.find(ref); it != refs_->by_ref.end()) {
      refs_->order.splice(refs_->order.end(), refs_->order, it->second);
      return ref;
    }
  }
  if (root && sweep) sweep_sources(*root, sources_folder(account));
  const bool on_disk = root && source.size() > kMaxMemorySourceBytes && write_source(source_file(*root, sources_folder(account), ref), source);
  std::vector<stdfs::path> dropped;
  bool kept = false;
  {
    std::lock_guard l(refs_->m);
    if (account != this->account().generation || refs_->account != account) {
      if (on_disk) dropped.push_back(source_file(*root, sources_folder(account), ref));
    } else if (auto it = refs_->by_ref.find(ref); it != refs_->by_ref.end()) {
      refs_->order.splice(refs_->order.end(), refs_->order, it->second);
    } else {
      refs_->order.push_back({ref, on_disk ? std::string() : std::string(source), source.size(), on_disk});
      refs_->by_ref.emplace(ref, std::prev(refs_->order.end()));
      (on_disk ? refs_->disk_bytes : refs_->memory_bytes) += source.size();
      while (refs_->order.size() > kMaxRefs || refs_->memory_bytes > kMaxRefMemoryBytes ||
             refs_->disk_bytes > kMaxRefDiskBytes) {
        auto& oldest = refs_->order.front();
        if (oldest.on_disk) {
          refs_->disk_bytes -= oldest.size;
          dropped.push_back(source_file(*root, sources_folder(account), oldest.ref));
        } else {
          refs_->memory_bytes -= oldest.size;
        }
        refs_->by_ref.erase(oldest.ref);
        refs_->order.pop_front();
      }
    }
    kept = refs_->by_ref.count(ref) > 0;
  }
  std::error_code ec;
  for (const auto& file : dropped) stdfs::remove(file, ec);
  if (!kept) return std::nullopt;
  return ref;
}

awaitable<void> PictureService::to_refs(const Account& account, std::vector<json::value*> values, Unfit unfit,
                                        Checked checked) {
  auto job = [this, account, &values, &unfit, checked] {
    for (json::value* v : values) {
      if (!v || v->is_null()) continue;
      auto* s = v->if_string();
      std::optional<std::string> ref;
      if (s) ref = register_source(account, json::view(*s), checked);
      if (ref) *v = json::string(*ref);
      else if (s && unfit && account.generation == this->account().generation) *v = unfit(json::view(*s));
      else *v = nullptr;
    }
  };
  co_await run_blocking(job);
}

awaitable<std::optional<std::string>> PictureService::source_of(const Account& owner, std::string ref) {
  const std::uint64_t account = owner.generation;
  std::optional<stdfs::path> file;
  {
    const auto now = this->account().generation;
    std::lock_guard l(refs_->m);
    if (account != now || refs_->account != now) co_return std::nullopt;
    auto it = refs_->by_ref.find(ref);
    if (it == refs_->by_ref.end()) co_return std::nullopt;
    if (!it->second->on_disk) co_return it->second->source;
    if (auto root = sources_root()) file = source_file(*root, sources_folder(account), ref);
  }
  if (!file) co_return std::nullopt;
  auto read = [file = std::move(*file)] { return fs::read_file(file); };
  auto source = co_await run_blocking(read);
  // Read for an account still signed in, and still the source of its name.
  if (!source || account != this->account().generation || reference_of(*source) != ref) co_return std::nullopt;
  co_return source;
}

void PictureService::set_fetch(api::NameLookup lookup, api::PictureDownloader download) {
  {
    std::lock_guard l(names_->m);
    names_->lookup = std::move(lookup);
    names_->known.clear();
  }
  std::lock_guard l(m_);
  download_ = std::move(download);
}

awaitable<std::vector<api::IpAddress>> PictureService::look_up(std::string host, std::uint16_t port) {
  const std::string key = host + ":" + std::to_string(port);
  auto job = [names = names_, key, host, port](const std::atomic<bool>&) {
    // Asked again while it waited its turn.
    if (auto known = names->find(key)) return *known;
    api::NameLookup lookup;
    {
      std::lock_guard l(names->m);
      lookup = names->lookup;
    }
    const auto now = std::chrono::steady_clock::now();
    try {
      auto addresses = lookup(host, port);
      names->keep(key, {now + kLookupKept, addresses, std::nullopt});
      return addresses;
    } catch (const std::exception& e) {
      names->keep(key, {now + kLookupFailureKept, {}, std::string(e.what())});
      throw;
    }
  };
  std::optional<std::string> failure;
  std::vector<api::IpAddress> addresses;
  try {
    if (auto known = names_->find(key)) addresses = std::move(*known);
    else addresses = co_await lookups_.run(job);
  } catch (const Error& e) {
    failure = e.what();
  }
  if (failure) throw Error(std::string(api::kPictureLookupFailed) + *failure);
  co_return addresses;
}

awaitable<std::string> PictureService::fetch_now(api::PictureLink link) {
  auto addresses = api::vet_picture_addresses(co_await look_up(link.host, link.port));
  api::PictureDownloader download;
  {
    std::lock_guard l(m_);
    download = download_;
  }
  auto turn = co_await acquire_permit(downloads_);
  co_return (co_await download(link.href, link.host, link.port, std::move(addresses))).bytes;
}

namespace {

// A fetch's outcome as a value: `||` waits on past a branch that throws.
struct Fetched {
  std::string bytes;
  std::optional<std::string> error;
};

awaitable<Fetched> caught(awaitable<std::string> work) {
  Fetched out;
  try {
    out.bytes = co_await std::move(work);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

}  // namespace

awaitable<std::string> PictureService::fetch(api::PictureLink link) {
  using namespace asio::experimental::awaitable_operators;
  // Named first: GCC 12 mishandles temporaries inside a co_await expression.
  auto work = caught(fetch_now(std::move(link)));
  auto deadline = sleep_for(fetch_deadline_.load());
  auto got = co_await (std::move(work) || std::move(deadline));
  if (got.index() == 1) throw Error(std::string(kFetchTimedOut));
  auto& fetched = std::get<0>(got);
  if (fetched.error) throw Error(std::move(*fetched.error));
  co_return std::move(fetched.bytes);
}

SideLane& PictureService::lane_for(std::string_view head) {
  const auto declared = image::read_size(head);
  const bool small = declared && std::uint64_t{declared->width} * declared->height <= kSmallPicturePixels;
  return small ? small_decodes_ : decodes_;
}

awaitable<std::optional<std::string>> PictureService::jpeg_fitted(std::string bytes, std::uint32_t max_side,
                                                                  std::uint8_t quality) {
  auto& lane = lane_for(bytes);
  auto job = [bytes = std::move(bytes), max_side, quality](const std::atomic<bool>& stop) {
    std::string fault;
    auto jpeg = image::encode_jpeg_fitted_bounded(bytes, max_side, quality, &fault, image::kMaxDecodedBytes,
                                                  {kDecodeCpuBudget, &stop});
    if (!jpeg && fault == image::kStillStopped) throw Error(fault);
    return jpeg;
  };
  co_return co_await lane.run(job);
}

awaitable<PictureService::Decoded> PictureService::decode_bounded(std::string input, bool data_url,
                                                                  std::uint32_t max_side) {
  auto& lane = lane_for(data_url ? std::string_view(data_url_head(input)) : std::string_view(input));
  auto job = [input = std::move(input), data_url, max_side](const std::atomic<bool>& stop) mutable {
    Decoded out;
    std::string bytes;
    try {
      bytes = data_url ? data_url_bytes(input) : std::move(input);
    } catch (const Error& e) {
      out.refusal = e.what();
      out.lasting = true;
      return out;
    }
    std::string().swap(input);
    std::string fault;
    out.still = image::make_still(bytes, max_side, &fault, image::kMaxDecodedBytes, {kDecodeCpuBudget, &stop});
    if (!out.still) {
      // What the decoder refuses is never handed to the page as it came.
      out.refusal = fault == image::kStillStopped ? fault : std::string(image::kDataUrlUnsupported);
      out.lasting = fault != image::kStillStopped;
    }
    return out;
  };
  co_return co_await lane.run(job);
}

awaitable<image::Still> PictureService::still_of_bytes(std::string bytes, std::uint32_t max_side) {
  auto decoded =
      co_await decode_bounded(std::move(bytes), false, std::clamp<std::uint32_t>(max_side, 1, image::kPageStillMaxSide));
  if (!decoded.still) throw Error(decoded.refusal);
  co_return std::move(*decoded.still);
}

awaitable<image::Still> PictureService::still_of_source(const Account& account, std::string source,
                                                        std::uint32_t max_side, std::string api_base_url,
                                                        std::optional<std::string> ref) {
  max_side = std::clamp<std::uint32_t>(max_side, 1, image::kPageStillMaxSide);
  std::optional<api::PictureLink> link;
  const bool data_url = source.starts_with(kDataImage);
  if (!data_url) link = api::check_picture_link(source, api_base_url);

  // A picture made before, or refused before, is answered from the cache
  // alone: no look-up, no turn of the fetch lane, no decode.
  auto data_dir = fs::studio_data_dir();
  if (!data_dir) throw Error("APPDATA not set");
  const stdfs::path dir = *data_dir / kCacheFolder;
  std::string still_name, refusal_name;
  auto read_job = [&] {
    // A link by its serialised address; a data URL by its reference.
    const std::string key = link ? link->href : ref ? *ref : reference_of(source);
    still_name = cache_name(account.key, key, max_side);
    refusal_name = cache_name(account.key, key, 0);
    return read_cached(dir, still_name, refusal_name);
  };
  auto cached = co_await run_blocking(read_job);
  if (cached.still) co_return std::move(*cached.still);
  if (cached.refusal) throw Error(std::move(*cached.refusal));

  std::string input;
  if (link) input = co_await fetch(std::move(*link));
  else input = std::move(source);
  auto decoded = co_await decode_bounded(std::move(input), data_url, max_side);
  if (!decoded.still && !decoded.lasting) throw Error(decoded.refusal);
  auto write_job = [&dir, &still_name, &refusal_name, &decoded]() {
    try {
      if (decoded.still) write_cached_picture(dir, still_name, decoded.still->bytes);
      else write_cached_picture(dir, refusal_name, std::string(kRefusedMark) + decoded.refusal);
    } catch (const std::exception&) {
      // A picture that cannot be cached is made again next time.
    }
  };
  try {
    co_await run_blocking(write_job);
  } catch (const std::exception&) {
  }
  if (!decoded.still) throw Error(decoded.refusal);
  co_return std::move(*decoded.still);
}

PictureService& picture_service(App& app) {
  if (auto s = app.try_state<PictureService>()) return *s;
  app.manage(std::make_shared<PictureService>(app.executor()));
  return *app.try_state<PictureService>();
}

awaitable<std::string> page_picture(App& app, std::string ref, std::uint32_t max_side) {
  auto& pictures = picture_service(app);
  const auto account = pictures.account();
  auto source = co_await pictures.source_of(account, ref);
  if (!source) throw Error(std::string(kUnknownRef));
  std::string base;
  if (auto api = app.try_state<api::ApiClient>()) base = api->base_url;
  auto still =
      co_await pictures.still_of_source(account, std::move(*source), max_side, std::move(base), std::move(ref));
  co_return image::still_data_url(still);
}

void register_picture_commands(CommandTable& t) {
  // {ref, width, height} in device pixels: the data URL of a still no larger.
  t.async("picture_page", [](Call& c) -> awaitable<json::value> {
    auto ref = c.text("ref");
    const std::uint32_t width = c.opt_uint32("width").value_or(image::kPageStillMaxSide);
    const std::uint32_t height = c.opt_uint32("height").value_or(image::kPageStillMaxSide);
    co_return json::value(co_await page_picture(c.app(), std::move(ref), std::max(width, height)));
  });
}

namespace {

// One writer at a time per folder: two that list it together would each make
// room for one file and write two.
std::mutex& folder_writer_lock(const stdfs::path& dir) {
  static std::mutex m;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard l(m);
  auto& lock = locks[dir.lexically_normal().string()];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

}  // namespace

bool write_cached_picture(const stdfs::path& dir, const std::string& name, std::string_view bytes,
                          std::size_t max_files, std::uint64_t max_bytes) {
  // The files the bound counts end as this one does.
  const auto dot = name.rfind('.');
  const std::string_view suffix = dot == std::string::npos ? std::string_view(kCacheSuffix)
                                                           : std::string_view(name).substr(dot);
  std::lock_guard writer(folder_writer_lock(dir));
  std::optional<fs::AppFolder> folder;
  try {
    folder = fs::AppFolder::open(dir, true);
  } catch (const std::exception&) {
    return false;
  }
  std::vector<fs::AppFolder::Entry> kept;
  std::uint64_t total = bytes.size();
  for (auto& e : folder->entries()) {
    if (!e.regular || !e.name.ends_with(suffix) || e.name == name) continue;
    total += e.size;
    kept.push_back(std::move(e));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.modified < y.modified; });
  // Room for the new file, within both bounds.
  std::size_t i = 0;
  for (; i < kept.size() && (kept.size() - i + 1 > max_files || total > max_bytes); ++i) {
    folder->remove(kept[i].name);
    total -= kept[i].size;
  }
  try {
    fs::atomic_write(dir / name, bytes);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vq::pictures
