#include "app/pictures.hpp"

#include <algorithm>
#include <fstream>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/client.hpp"
#include "app/dispatcher.hpp"
#include "runtime/decode_memory.hpp"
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
    // The asks of the session before end (outside the lock: a cancel may
    // run what waited on it), and what failed in it is forgotten.
    std::shared_ptr<CancelSignal> ended;
    {
      std::lock_guard l(session_m_);
      if (generation != session_.generation) ended = begin_session(generation);
    }
    if (ended) ended->cancel();
  }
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

namespace {

// An outcome as a value: `||` waits on past a branch that throws.
template <typename T>
struct Caught {
  std::optional<T> value;
  std::optional<std::string> error;
};

template <typename T>
awaitable<Caught<T>> caught(awaitable<T> work) {
  Caught<T> out;
  try {
    out.value = co_await std::move(work);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

// The work's result, or kFetchTimedOut once `limit` has passed.
template <typename T>
awaitable<T> within(std::chrono::steady_clock::duration limit, awaitable<T> work) {
  using namespace asio::experimental::awaitable_operators;
  if (limit <= std::chrono::steady_clock::duration::zero()) throw Error(std::string(kFetchTimedOut));
  // Named first: GCC 12 mishandles temporaries inside a co_await expression.
  auto done = caught(std::move(work));
  auto deadline = sleep_for(limit);
  auto got = co_await (std::move(done) || std::move(deadline));
  if (got.index() == 1) throw Error(std::string(kFetchTimedOut));
  auto& outcome = std::get<0>(got);
  if (outcome.error) throw Error(std::move(*outcome.error));
  co_return std::move(*outcome.value);
}

awaitable<api::RemoteImage> download_with(Semaphore& downloads, api::PictureDownloader download, api::PictureLink link,
                                          std::vector<api::IpAddress> addresses) {
  auto turn = co_await acquire_permit(downloads);
  co_return co_await download(link.href, link.host, link.port, std::move(addresses));
}

awaitable<std::vector<api::IpAddress>> vetted(awaitable<std::vector<api::IpAddress>> found) {
  co_return api::vet_picture_addresses(co_await std::move(found));
}

}  // namespace

std::chrono::milliseconds retry_after(unsigned failures, std::chrono::milliseconds first,
                                      std::chrono::milliseconds most) {
  auto wait = first;
  for (unsigned i = 1; i < failures && wait.count() > 0 && wait < most; ++i) wait *= 2;
  return std::min(wait, most);
}

awaitable<api::RemoteImage> PictureService::fetch(api::PictureLink link, ByteBudget::Hold& hold) {
  const auto limit = std::chrono::steady_clock::duration(fetch_deadline_.load());
  const auto began = std::chrono::steady_clock::now();
  auto lookup = vetted(look_up(link.host, link.port));
  auto addresses = co_await within(limit, std::move(lookup));
  const auto spent = std::chrono::steady_clock::now() - began;
  // The most the body may be, held before any of it comes.
  hold = co_await source_bytes_.take(api::kRemoteImageMaxBytes);
  api::PictureDownloader download;
  {
    std::lock_guard l(m_);
    download = download_;
  }
  auto downloaded = download_with(downloads_, std::move(download), std::move(link), std::move(addresses));
  auto image = co_await within(limit - spent, std::move(downloaded));
  // A body of no declared length grew as it came: it is held at its size.
  if (image.bytes.capacity() - image.bytes.size() > image.bytes.size() / 8) image.bytes.shrink_to_fit();
  hold.keep(image.bytes.capacity());
  co_return image;
}

SideLane& PictureService::lane_for(std::string_view head) {
  const auto declared = image::read_size(head);
  const bool small = declared && std::uint64_t{declared->width} * declared->height <= kSmallPicturePixels;
  return small ? small_decodes_ : decodes_;
}

awaitable<std::optional<std::string>> PictureService::jpeg_fitted(std::string bytes, std::uint32_t max_side,
                                                                  std::uint8_t quality, ByteBudget::Hold hold) {
  auto& lane = lane_for(bytes);
  hold.keep(bytes.capacity());
  auto job = [bytes = std::move(bytes), max_side, quality,
              hold = std::make_shared<ByteBudget::Hold>(std::move(hold))](const std::atomic<bool>& stop) {
    std::string fault;
    auto jpeg = image::encode_jpeg_fitted_bounded(bytes, max_side, quality, &fault, image::kMaxDecodedBytes,
                                                  {kDecodeCpuBudget, &stop});
    // A picture too large or too slow to open says so; one of another
    // format or damaged gives nothing.
    if (!jpeg) switch (image::refusal_of(fault)) {
        case image::Refusal::unsupported:
        case image::Refusal::damaged:
        case image::Refusal::memory_busy: break;
        default: throw Error(std::string(image::cause_text(fault)));
      }
    return jpeg;
  };
  co_return co_await decode_on(lane, job);
}

awaitable<PictureService::Decoded> PictureService::decode_bounded(std::string input, bool data_url,
                                                                  std::uint32_t max_side, ByteBudget::Hold hold) {
  using Fault = Decoded::Fault;
  auto& lane = lane_for(data_url ? std::string_view(data_url_head(input)) : std::string_view(input));
  // The lane keeps its jobs in a std::function, which copies: the hold is shared.
  // Run again when the memory decodes share was short: the bytes are kept
  // from the first try.
  auto job = [input = std::move(input), bytes = std::string(), taken = false, data_url, max_side,
              budget = decode_budget_.load(),
              hold = std::make_shared<ByteBudget::Hold>(std::move(hold))](const std::atomic<bool>& stop) mutable {
    Decoded out;
    if (!std::exchange(taken, true)) {
      try {
        bytes = data_url ? data_url_bytes(input) : std::move(input);
      } catch (const Error& e) {
        out.refusal = e.what();
        out.fault = out.refusal == image::kDataUrlTooLarge ? Fault::earned : Fault::bytes;
        return out;
      }
      std::string().swap(input);
    }
    std::string fault;
    out.still = image::make_still(bytes, max_side, &fault, image::kMaxDecodedBytes, {budget, &stop});
    if (out.still) return out;
    if (fault == image::kStillStopped || fault == image::kDecodeMemoryBusy) {
      out.refusal = fault;
      out.fault = Fault::stopped;
      return out;
    }
    // What the decoder refuses is never handed to the page as it came; the
    // refusal says why.
    out.refusal = image::cause_text(fault);
    // No cut makes a picture too large or of another format (its first
    // bytes name it): those are its own at once.
    if (fault == image::kStillOverBudget) out.fault = Fault::over_budget;
    else if (image::check_picture(bytes) == image::PictureCheck::too_large) out.fault = Fault::earned;
    else if (!image::sniff_format(bytes) && !bytes.empty()) out.fault = Fault::earned;
    else {
      out.fault = Fault::bytes;
      out.digest = crypto::sha256_hex(bytes);
    }
    return out;
  };
  co_return co_await decode_on(lane, job);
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
  Input input;
  if (source.starts_with(kDataImage)) input.source = std::move(source);
  else input.link = api::check_picture_link(source, api_base_url);
  input.ref = std::move(ref);
  co_return co_await still_of(account, std::move(input), max_side);
}

awaitable<image::Still> PictureService::still_of_ref(const Account& owner, std::string ref, std::uint32_t max_side,
                                                     std::string api_base_url) {
  Input input;
  std::optional<std::string> source;
  {
    const auto now = this->account().generation;
    std::lock_guard l(refs_->m);
    auto it = owner.generation == now && refs_->account == now ? refs_->by_ref.find(ref) : refs_->by_ref.end();
    if (it == refs_->by_ref.end()) throw Error(std::string(kUnknownRef));
    if (!it->second->on_disk) {
      source = it->second->source;
    } else if (auto root = sources_root()) {
      input.file = source_file(*root, sources_folder(owner.generation), ref);
      input.size = it->second->size;
    } else {
      throw Error(std::string(kUnknownRef));
    }
  }
  if (source) co_return co_await still_of_source(owner, std::move(*source), max_side, std::move(api_base_url), ref);
  input.ref = std::move(ref);
  co_return co_await still_of(owner, std::move(input), max_side);
}

awaitable<PictureService::Made> PictureService::make(Input in, std::uint32_t max_side) {
  Made out;
  try {
    ByteBudget::Hold hold;
    std::string input;
    if (in.link) {
      auto image = co_await fetch(std::move(*in.link), hold);
      input = std::move(image.bytes);
      out.whole = image.whole;
    } else if (in.file) {
      hold = co_await source_bytes_.take(in.size);
      // Still the source of its reference (read for an account signed in).
      auto read = [file = *in.file, &ref = *in.ref]() -> std::optional<std::string> {
        auto source = fs::read_file(file);
        if (!source || reference_of(*source) != ref) return std::nullopt;
        return source;
      };
      auto source = co_await run_blocking(read);
      if (!source) throw Error(std::string(kUnknownRef));
      input = std::move(*source);
    } else {
      hold = co_await source_bytes_.take(in.source.size());
      input = std::move(in.source);
    }
    out.decoded = co_await decode_bounded(std::move(input), !in.link, max_side, std::move(hold));
  } catch (const std::exception& e) {
    out.failed = e.what();
  }
  co_return out;
}

awaitable<image::Still> PictureService::still_of(const Account& account, Input input, std::uint32_t max_side) {
  using namespace asio::experimental::awaitable_operators;
  using Fault = Decoded::Fault;
  max_side = std::clamp<std::uint32_t>(max_side, 1, image::kPageStillMaxSide);
  auto gone = session_signal(account.generation);
  if (!gone) throw Error(std::string(kUnknownRef));

  // A picture made before, or refused for good before, is answered from the
  // cache alone: no look-up, no turn of the fetch lane, no decode.
  auto data_dir = fs::studio_data_dir();
  if (!data_dir) throw Error("APPDATA not set");
  const stdfs::path dir = *data_dir / kCacheFolder;
  std::string still_name, refusal_name;
  auto read_job = [&] {
    // A link by its serialised address; a data URL by its reference.
    const std::string key = input.link ? input.link->href : input.ref ? *input.ref : reference_of(input.source);
    still_name = cache_name(account.key, key, max_side);
    refusal_name = cache_name(account.key, key, 0);
    return read_cached(dir, still_name, refusal_name);
  };
  auto cached = co_await run_blocking(read_job);
  if (cached.still) co_return std::move(*cached.still);
  if (cached.refusal) throw Error(std::move(*cached.refusal));
  // A failure that passes, until it is tried again (a budget overrun is of
  // its size alone).
  if (auto failed = retry_pending(account.generation, {refusal_name, still_name})) throw Error(std::move(*failed));

  // The ask ends when its session does: what it holds goes with it.
  auto work = make(std::move(input), max_side);
  auto left = gone->wait();
  auto got = co_await (std::move(work) || std::move(left));
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  if (got.index() == 1) throw Error(std::string(kUnknownRef));
  auto& made = std::get<0>(got);

  bool lasting = false;
  if (made.failed) {
    if (*made.failed == kUnknownRef) throw Error(std::move(*made.failed));
    // Of a download's failures only its size is the picture's own.
    lasting = *made.failed == api::kRemoteImageTooLarge;
    if (!lasting) keep_failure(account.generation, refusal_name, *made.failed);
  } else {
    auto& decoded = made.decoded;
    switch (decoded.fault) {
      case Fault::none: forget_failures(account.generation, {refusal_name, still_name}); break;
      case Fault::stopped: throw Error(decoded.refusal);
      case Fault::over_budget: keep_failure(account.generation, still_name, decoded.refusal); break;
      case Fault::earned: lasting = true; break;
      case Fault::bytes:
        // Bytes that may have been cut short are the picture's own once the
        // same come again.
        lasting = made.whole || refused_before(account.generation, refusal_name, decoded.digest);
        if (!lasting) keep_failure(account.generation, refusal_name, decoded.refusal, decoded.digest);
        break;
    }
  }
  const std::string refusal = made.failed ? *made.failed : made.decoded.refusal;
  if (!lasting && !made.decoded.still) throw Error(refusal);
  if (lasting) forget_failures(account.generation, {refusal_name, still_name});
  auto write_job = [&dir, &still_name, &refusal_name, &made, &refusal]() {
    try {
      if (made.decoded.still) write_cached_picture(dir, still_name, made.decoded.still->bytes);
      else write_cached_picture(dir, refusal_name, std::string(kRefusedMark) + refusal);
    } catch (const std::exception&) {
      // A picture that cannot be cached is made again next time.
    }
  };
  try {
    co_await run_blocking(write_job);
  } catch (const std::exception&) {
  }
  if (!made.decoded.still) throw Error(refusal);
  co_return std::move(*made.decoded.still);
}

std::shared_ptr<CancelSignal> PictureService::session_signal(std::uint64_t generation) {
  std::shared_ptr<CancelSignal> ended, now;
  {
    std::lock_guard l(session_m_);
    if (generation < session_.generation) return nullptr;
    if (generation > session_.generation || !session_.gone) ended = begin_session(generation);
    now = session_.gone;
  }
  if (ended) ended->cancel();
  return now;
}

std::shared_ptr<CancelSignal> PictureService::begin_session(std::uint64_t generation) {
  auto ended = std::move(session_.gone);
  session_ = Session{generation, std::make_shared<CancelSignal>(ex_), {}};
  return ended;
}

std::optional<std::string> PictureService::retry_pending(std::uint64_t generation,
                                                         const std::vector<std::string>& names) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard l(session_m_);
  if (generation != session_.generation) return std::nullopt;
  for (const auto& name : names)
    if (auto it = session_.retries.find(name); it != session_.retries.end() && now < it->second.at)
      return it->second.refusal;
  return std::nullopt;
}

void PictureService::keep_failure(std::uint64_t generation, const std::string& name, std::string refusal,
                                  std::string digest) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard l(session_m_);
  if (generation != session_.generation) return;
  auto& retries = session_.retries;
  if (auto it = retries.find(name); it != retries.end() && now < it->second.at) return;
  if (!retries.count(name) && retries.size() >= kMaxRetries) {
    // The one due first goes: it would be tried again soonest anyway.
    retries.erase(std::min_element(retries.begin(), retries.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
  }
  auto& r = retries[name];
  ++r.failures;
  r.at = now + retry_after(r.failures, retry_first_.load());
  r.refusal = std::move(refusal);
  r.digest = std::move(digest);
}

bool PictureService::refused_before(std::uint64_t generation, const std::string& name, const std::string& digest) {
  std::lock_guard l(session_m_);
  if (generation != session_.generation) return false;
  auto it = session_.retries.find(name);
  return it != session_.retries.end() && !digest.empty() && it->second.digest == digest;
}

void PictureService::forget_failures(std::uint64_t generation, const std::vector<std::string>& names) {
  std::lock_guard l(session_m_);
  if (generation != session_.generation) return;
  for (const auto& name : names) session_.retries.erase(name);
}

PictureService& picture_service(App& app) {
  if (auto s = app.try_state<PictureService>()) return *s;
  app.manage(std::make_shared<PictureService>(app.executor()));
  return *app.try_state<PictureService>();
}

awaitable<std::string> page_picture(App& app, std::string ref, std::uint32_t max_side) {
  auto& pictures = picture_service(app);
  const auto account = pictures.account();
  std::string base;
  if (auto api = app.try_state<api::ApiClient>()) base = api->base_url;
  auto still = co_await pictures.still_of_ref(account, std::move(ref), max_side, std::move(base));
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
