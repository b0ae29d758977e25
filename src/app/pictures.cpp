#include "app/pictures.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/client.hpp"
#include "app/dispatcher.hpp"
#include "runtime/context_life.hpp"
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

// A picture the decoder refused, kept beside the stills (under a name of
// its own, of no size): this mark, then the refusal's text, for every size;
// or the second mark, the least size refused and a line end, then the text,
// for that size and larger ones. (Refusals kept before sizes were told
// apart have names of another form and are never read.)
constexpr std::string_view kRefusedMark = "velqor refused picture\n";
constexpr std::string_view kRefusedFromMark = "velqor refused picture from ";

std::string refusal_name_of(std::string_view account_key, std::string_view key_source) {
  std::string named = "refused-v4|";
  named.append(account_key).append("|").append(key_source);
  return crypto::sha256_hex(named).substr(0, 32) + std::string(kCacheSuffix);
}

std::string refusal_record(std::string_view refusal, std::uint32_t from) {
  if (from == 0) return std::string(kRefusedMark).append(refusal);
  return std::string(kRefusedFromMark).append(std::to_string(from)).append("\n").append(refusal);
}

struct Cached {
  std::optional<image::Still> still;
  std::optional<std::string> refusal;
};

// The refusal a record keeps for `max_side`: nothing for a size below the
// least one its shape was refused at, or for what is not a record.
std::optional<std::string> refusal_at(std::string_view record, std::uint32_t max_side) {
  if (record.starts_with(kRefusedMark)) return std::string(record.substr(kRefusedMark.size()));
  if (!record.starts_with(kRefusedFromMark)) return std::nullopt;
  record.remove_prefix(kRefusedFromMark.size());
  const auto end = record.find('\n');
  if (end == std::string_view::npos || end == 0 || end > 10) return std::nullopt;
  std::uint64_t from = 0;
  for (char c : record.substr(0, end)) {
    if (c < '0' || c > '9') return std::nullopt;
    from = from * 10 + static_cast<unsigned>(c - '0');
  }
  if (max_side < from) return std::nullopt;
  return std::string(record.substr(end + 1));
}

// A cached file is one of our own stills (or a refusal's record); anything
// else there is made again.
Cached read_cached(const stdfs::path& dir, const std::string& still_name, const std::string& refusal_name,
                   std::uint32_t max_side) {
  if (auto record = fs::read_file(dir / refusal_name))
    if (auto refusal = refusal_at(*record, max_side)) return {std::nullopt, std::move(*refusal)};
  auto bytes = fs::read_file(dir / still_name);
  if (!bytes) return {};
  const auto format = image::sniff_format(*bytes);
  const auto size = image::read_size(*bytes);
  if (!size || (format != image::Format::jpeg && format != image::Format::png)) return {};
  return {image::Still{std::move(*bytes), format == image::Format::jpeg ? "image/jpeg" : "image/png", size->width,
                       size->height},
          std::nullopt};
}

// The first bytes of a data URL's picture, as many as a decode's cost is
// predicted from.
std::string data_url_head(std::string_view source) {
  auto payload = image::data_url_base64_payload(source);
  if (!payload) return {};
  auto head = base64::decode(payload->substr(0, std::min<std::size_t>(payload->size(), kCostHeadBytes / 3 * 4)));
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
      asks_(asio::make_strand(ex)),
      run_(crypto::hex(crypto::random_bytes(4))),
      refs_(std::make_shared<Refs>()),
      names_(std::make_shared<Names>()),
      download_([](std::string url, std::string host, std::uint16_t port, std::vector<api::IpAddress> addresses,
                   api::DownloadFlow flow) {
        return api::download_pinned_image(std::move(url), std::move(host), port, std::move(addresses),
                                          api::kRemoteImageTimeout, std::move(flow));
      }) {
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
    std::uint64_t answer = 0;  // the answer that gave it last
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
    std::vector<std::shared_ptr<CancelSignal>> ended;
    {
      std::lock_guard l(session_m_);
      if (generation != session_.generation) ended = begin_session(generation);
    }
    for (auto& ask : ended) ask->cancel();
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
                                                           Checked checked, std::uint64_t answer) {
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
      it->second->answer = answer;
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
      it->second->answer = answer;
    } else {
      refs_->order.push_back({ref, on_disk ? std::string() : std::string(source), source.size(), on_disk, answer});
      refs_->by_ref.emplace(ref, std::prev(refs_->order.end()));
      (on_disk ? refs_->disk_bytes : refs_->memory_bytes) += source.size();
      auto drop = [&](std::list<Refs::Entry>::iterator it) {
        if (it->on_disk) {
          refs_->disk_bytes -= it->size;
          dropped.push_back(source_file(*root, sources_folder(account), it->ref));
        } else {
          refs_->memory_bytes -= it->size;
        }
        refs_->by_ref.erase(it->ref);
        refs_->order.erase(it);
      };
      auto over = [&] {
        return refs_->order.size() > kMaxRefs || refs_->memory_bytes > kMaxRefMemoryBytes ||
               refs_->disk_bytes > kMaxRefDiskBytes;
      };
      // The oldest of other answers go; once only this answer's own are
      // left, the newest of them is the one not kept.
      while (over() && refs_->order.front().answer != answer) drop(refs_->order.begin());
      if (over()) drop(std::prev(refs_->order.end()));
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
  // The answer's values are registered as one: none of them pushes another out.
  auto job = [this, account, &values, &unfit, checked, answer = ++answers_] {
    for (json::value* v : values) {
      if (!v || v->is_null()) continue;
      auto* s = v->if_string();
      std::optional<std::string> ref;
      if (s) ref = register_source(account, json::view(*s), checked, answer);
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

// One download as it comes, shared with the transfer thread that tells it of
// each piece: the bytes it brought, held as they come (what came past the
// bound is owed, and the body read no further, until there is room), and
// whether it is set aside, quiet, its turn given back (the body then read
// no further once bytes come, until it has a turn again).
struct PictureService::Flow {
  using Knock = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  using Clock = std::chrono::steady_clock;

  Flow(asio::any_io_executor ex, std::shared_ptr<ByteBudget> budget, std::uint64_t place)
      : budget(std::move(budget)), place(place), knock(std::make_unique<Knock>(ex, 1)), life(ContextLife::of(ex)) {}
  ~Flow() {
    // A channel of a context that has gone is let go, never destroyed.
    std::lock_guard l(life->m);
    if (life->gone) (void)knock.release();
    else knock.reset();
  }

  // On the transfer thread: `n` more bytes came (0: the answer's head).
  void moved(std::size_t n) {
    bool wake = false;
    {
      std::lock_guard l(m);
      if (done) return;
      // It keeps its turn while it keeps the pace.
      paced += n;
      if (n == 0 || paced >= kTurnPaceBytes) {
        paced = 0;
        moved_at = Clock::now().time_since_epoch().count();
      }
      if (n > 0) {
        std::optional<ByteBudget::Hold> more;
        if (owed == 0) more = budget->try_take(n);
        if (more) bytes.absorb(std::move(*more));
        else owed += n;
      }
      if ((owed > 0 || aside) && !wanting) {
        wanting = true;
        gate->close();
        wake = true;
      }
    }
    if (wake) tell();
  }
  // Wakes its watch, from any thread.
  void tell() {
    std::lock_guard l(life->m);
    if (!life->gone) knock->try_send(boost::system::error_code{});
  }
  Clock::time_point last_moved() const { return Clock::time_point(Clock::duration(moved_at.load())); }

  std::shared_ptr<ByteBudget> budget;
  const std::uint64_t place;  // of its first ask for a turn, kept when it asks again
  std::mutex m;
  ByteBudget::Hold bytes;
  std::size_t owed = 0;
  std::size_t paced = 0;  // bytes since it last kept the pace
  bool aside = false;
  bool wanting = false;  // room or a turn is wanted: the gate is closed
  bool done = false;     // the download has ended: nothing more is taken
  std::atomic<Clock::rep> moved_at{Clock::now().time_since_epoch().count()};
  std::shared_ptr<api::ReadGate> gate = std::make_shared<api::ReadGate>();
  // Among the quiet (under the service's quiet_m_), and ended there by
  // newer ones past the bound.
  bool listed = false;
  std::list<std::weak_ptr<Flow>>::iterator where;
  std::atomic<bool> ended{false};
  std::unique_ptr<Knock> knock;
  std::shared_ptr<ContextLife::State> life;
};

void PictureService::set_aside(const std::shared_ptr<Flow>& flow) {
  std::shared_ptr<Flow> ended;
  {
    std::lock_guard l(quiet_m_);
    {
      std::lock_guard f(flow->m);
      flow->aside = true;
    }
    quiet_.push_back(flow);
    flow->listed = true;
    flow->where = std::prev(quiet_.end());
    if (quiet_.size() > kMaxQuietDownloads) {
      ended = quiet_.front().lock();
      quiet_.pop_front();
      if (ended) {
        ended->listed = false;
        ended->ended = true;
      }
    }
  }
  if (ended) ended->tell();
}

void PictureService::take_back(Flow& flow) {
  std::lock_guard l(quiet_m_);
  if (!flow.listed) return;
  quiet_.erase(flow.where);
  flow.listed = false;
}

awaitable<std::string> PictureService::watch(std::shared_ptr<Flow> flow, ByteBudget::Hold turn) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = Flow::Clock;
  for (;;) {
    boost::system::error_code ec;
    if (turn.bytes() > 0) {
      const auto quiet_at = flow->last_moved() + kQuietTurn;
      const auto now = Clock::now();
      if (now >= quiet_at) {
        turn.reset();
        set_aside(flow);
        continue;
      }
      auto knocked = flow->knock->async_receive(asio::redirect_error(use_awaitable, ec));
      auto quiet = sleep_for(quiet_at - now);
      co_await (std::move(knocked) || std::move(quiet));
    } else {
      co_await flow->knock->async_receive(asio::redirect_error(use_awaitable, ec));
    }
    if (flow->ended) co_return std::string(kFetchTimedOut);
    // Room for what came, and a turn again, before the body is read on;
    // ended aside meanwhile, it waits no more.
    for (;;) {
      std::size_t owed = 0;
      bool aside = false;
      {
        std::lock_guard l(flow->m);
        if (!flow->wanting) break;
        owed = flow->owed;
        aside = flow->aside;
        if (owed == 0 && !aside) flow->wanting = false;
      }
      if (owed == 0 && !aside) {
        flow->gate->open();
        break;
      }
      auto wanted = owed > 0 ? flow->budget->take(owed) : turns_.take(1, flow->place);
      auto knocked = flow->knock->async_receive(asio::redirect_error(use_awaitable, ec));
      auto got = co_await (std::move(wanted) || std::move(knocked));
      if (flow->ended) co_return std::string(kFetchTimedOut);
      if (got.index() == 1) continue;
      auto granted = std::move(std::get<0>(got));
      if (owed > 0) {
        std::lock_guard l(flow->m);
        flow->bytes.absorb(std::move(granted));
        flow->owed -= owed;
      } else {
        turn = std::move(granted);
        take_back(*flow);
        flow->moved_at = Clock::now().time_since_epoch().count();
        std::lock_guard l(flow->m);
        flow->aside = false;
      }
    }
  }
}

awaitable<api::RemoteImage> PictureService::follow(OwnDownload download, ByteBudget::Hold& hold,
                                                   ByteBudget::Hold turn, std::uint64_t place) {
  using namespace asio::experimental::awaitable_operators;
  auto flow = std::make_shared<Flow>(co_await asio::this_coro::executor, source_bytes_, place);
  // However it ends, it leaves the quiet and takes nothing more.
  struct Ended {
    PictureService& service;
    std::shared_ptr<Flow> flow;
    ~Ended() {
      service.take_back(*flow);
      std::lock_guard l(flow->m);
      flow->done = true;
    }
  } ended{*this, flow};
  api::DownloadFlow told{[flow](std::size_t n) { flow->moved(n); }, flow->gate};
  auto downloaded = caught(download(std::move(told)));
  auto watched = watch(flow, std::move(turn));
  auto got = co_await (std::move(downloaded) || std::move(watched));
  if (got.index() == 1) throw Error(std::move(std::get<1>(got)));
  auto& outcome = std::get<0>(got);
  std::size_t owed = 0;
  {
    std::lock_guard l(flow->m);
    flow->done = true;
    hold.absorb(std::move(flow->bytes));
    owed = std::exchange(flow->owed, 0);
  }
  if (outcome.error) throw Error(std::move(*outcome.error));
  auto image = std::move(*outcome.value);
  // A body of no declared length grew as it came: it is held at its size
  // (a download that did not tell of its pieces, all at once).
  if (image.bytes.capacity() - image.bytes.size() > image.bytes.size() / 8) image.bytes.shrink_to_fit();
  const std::size_t size = image.bytes.capacity();
  if (hold.bytes() + owed < size) owed = size - hold.bytes();
  if (owed > 0) {
    auto more = co_await source_bytes_->take(owed);
    hold.absorb(std::move(more));
  }
  hold.keep(size);
  co_return image;
}

awaitable<std::pair<api::RemoteImage, ByteBudget::Hold>> PictureService::download_source(OwnDownload download) {
  ByteBudget::Hold hold;
  auto image = co_await follow(std::move(download), hold, {}, 0);
  co_return std::pair{std::move(image), std::move(hold)};
}

awaitable<api::RemoteImage> PictureService::fetch(api::PictureLink link, ByteBudget::Hold& hold,
                                                  std::chrono::steady_clock::time_point until) {
  auto lookup = vetted(look_up(link.host, link.port));
  auto addresses = co_await within(until - std::chrono::steady_clock::now(), std::move(lookup));
  api::PictureDownloader download;
  {
    std::lock_guard l(m_);
    download = download_;
  }
  OwnDownload own = [download = std::move(download), link = std::move(link),
                     addresses = std::move(addresses)](api::DownloadFlow flow) {
    return download(link.href, link.host, link.port, addresses, std::move(flow));
  };
  // The turn is waited for within the deadline, as the download is.
  auto moving = download_in_turn(std::move(own), hold);
  co_return co_await within(until - std::chrono::steady_clock::now(), std::move(moving));
}

awaitable<api::RemoteImage> PictureService::download_in_turn(OwnDownload download, ByteBudget::Hold& hold) {
  const auto place = turns_.place();
  auto turn = co_await turns_.take(1, place);
  co_return co_await follow(std::move(download), hold, std::move(turn), place);
}

std::uint64_t decode_cost(std::string_view picture, std::size_t bytes, const image::DecodeAim& aim) {
  // Measured on this machine's codecs, in the work of one plain pixel: a
  // row's fixed work (the codec's call, the reducer's step), a byte read,
  // and a pixel of a form read over more than once.
  constexpr std::uint64_t kRowCost = 256;
  constexpr std::uint64_t kByteCost = 1;
  constexpr std::uint64_t kManyReadings = 3;
  std::string fault;
  const auto cost = image::predict_cost(picture.substr(0, kCostHeadBytes), aim, &fault);
  if (!cost) {
    // Refused for its header's pixels or its format: at once.
    const auto refusal = image::refusal_of(fault);
    if (refusal == image::Refusal::too_many_pixels || refusal == image::Refusal::unsupported) return 0;
    return std::numeric_limits<std::uint64_t>::max();
  }
  const bool again = cost->progressive || cost->interlaced || cost->lossless;
  return cost->pixels * (again ? kManyReadings : 1) + cost->rows * kRowCost + std::uint64_t{bytes} * kByteCost;
}

SideLane& PictureService::lane_for(std::string_view head, std::size_t bytes, const image::DecodeAim& aim) {
  return decode_cost(head, bytes, aim) <= kSmallDecodeCost ? small_decodes_ : decodes_;
}

awaitable<std::optional<std::string>> PictureService::jpeg_fitted(std::string bytes, std::uint32_t max_side,
                                                                  std::uint8_t quality, ByteBudget::Hold hold) {
  // The fitted JPEG reads a JPEG at full scale.
  auto& lane = lane_for(bytes, bytes.size(), {max_side, false});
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
                                                                  std::uint32_t max_side, ByteBudget::Hold hold,
                                                                  std::optional<std::chrono::steady_clock::duration> wait) {
  using Fault = Decoded::Fault;
  // A data URL's picture is three bytes for four of its text.
  const image::DecodeAim aim{max_side, true};
  auto& lane = data_url ? lane_for(data_url_head(input), input.size() / 4 * 3, aim) : lane_for(input, input.size(), aim);
  // The lane keeps its jobs in a std::function, which copies: the hold is shared.
  // Run again when the memory decodes share was short: the bytes are kept
  // from the first try.
  auto job = [input = std::move(input), bytes = std::string(), taken = false, data_url, max_side,
              budget = decode_budget_.load(), limit = decode_limit_.load(),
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
    out.still = image::make_still(bytes, max_side, &fault, limit, {budget, &stop});
    if (out.still) return out;
    // What the decoder refuses is never handed to the page as it came; the
    // refusal says why.
    out.refusal = image::cause_text(fault);
    switch (image::refusal_of(fault)) {
      // Tried again: when the memory is held (the lane's wait), or not at all.
      case image::Refusal::stopped:
      case image::Refusal::memory_busy: out.fault = Fault::stopped; break;
      case image::Refusal::over_budget: out.fault = Fault::busy; break;
      // Judged from the header, which names the picture: no cut changes it.
      case image::Refusal::too_many_pixels: out.fault = Fault::earned; break;
      case image::Refusal::too_large: out.fault = Fault::shape; break;
      case image::Refusal::unsupported:
        // Nothing at all came, or bytes of another format.
        if (!bytes.empty()) {
          out.fault = Fault::earned;
          break;
        }
        [[fallthrough]];
      case image::Refusal::damaged:
        out.fault = Fault::bytes;
        out.digest = crypto::sha256_hex(bytes);
        break;
    }
    return out;
  };
  try {
    co_return co_await decode_on(lane, job, 0, wait);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::timed_out) throw;
  }
  // The memory decodes share did not come free in the time the ask had left.
  Decoded busy;
  busy.refusal = image::kDecodeMemoryBusy;
  busy.fault = Fault::busy;
  co_return busy;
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
  using Clock = std::chrono::steady_clock;
  // Every wait on what other pictures hold (a turn to download, room for
  // the source's bytes, the memory to decode it) counts within one deadline;
  // the network's own waits as well.
  const auto until = Clock::now() + Clock::duration(fetch_deadline_.load());
  Made out;
  try {
    ByteBudget::Hold hold;
    std::string input;
    if (in.link) {
      auto image = co_await fetch(std::move(*in.link), hold, until);
      input = std::move(image.bytes);
      out.whole = image.whole;
    } else if (in.file) {
      auto room = source_bytes_->take(in.size);
      hold = co_await within(until - Clock::now(), std::move(room));
      // Still the source of its reference (read for an account signed in).
      auto read = [file = *in.file, ref = *in.ref](const std::atomic<bool>&) -> std::optional<std::string> {
        auto source = fs::read_file(file);
        if (!source || reference_of(*source) != ref) return std::nullopt;
        return source;
      };
      auto source = co_await files_.run(read);
      if (!source) throw Error(std::string(kUnknownRef));
      input = std::move(*source);
    } else {
      auto room = source_bytes_->take(in.source.size());
      hold = co_await within(until - Clock::now(), std::move(room));
      input = std::move(in.source);
    }
    out.decoded = co_await decode_bounded(std::move(input), !in.link, max_side, std::move(hold), until - Clock::now());
  } catch (const std::exception& e) {
    out.failed = e.what();
  }
  co_return out;
}

awaitable<image::Still> PictureService::still_of(const Account& account, Input input, std::uint32_t max_side) {
  using namespace asio::experimental::awaitable_operators;
  using Fault = Decoded::Fault;
  max_side = std::clamp<std::uint32_t>(max_side, 1, image::kPageStillMaxSide);
  // Told when its session ends: what it holds goes with it.
  auto gone = std::make_shared<CancelSignal>(co_await asio::this_coro::executor);
  const auto enlisted = enlist(account.generation, gone);
  if (!enlisted) throw Error(std::string(kUnknownRef));
  struct Delist {
    PictureService& service;
    std::uint64_t generation, ask;
    ~Delist() { service.delist(generation, ask); }
  } delist{*this, account.generation, *enlisted};

  // A picture made before, or refused before at this size, is answered from
  // the cache alone: no look-up, no turn of the fetch lane, no decode.
  auto data_dir = fs::studio_data_dir();
  if (!data_dir) throw Error("APPDATA not set");
  const stdfs::path dir = *data_dir / kCacheFolder;
  // A link by its serialised address; a data URL by its reference.
  const std::string key = input.link ? input.link->href : input.ref ? *input.ref : reference_of(input.source);
  const std::string still_name = cache_name(account.key, key, max_side);
  const std::string refusal_name = refusal_name_of(account.key, key);
  auto read_job = [dir, still_name, refusal_name, max_side](const std::atomic<bool>&) {
    return read_cached(dir, still_name, refusal_name, max_side);
  };
  auto cached = co_await files_.run(read_job);
  if (cached.still) co_return std::move(*cached.still);
  if (cached.refusal) throw Error(std::move(*cached.refusal));
  // A failure that passes, until it is tried again (a budget overrun is of
  // its size alone).
  if (auto failed = retry_pending(account.generation, {refusal_name, still_name})) throw Error(std::move(*failed));

  auto work = make(std::move(input), max_side);
  auto left = gone->wait();
  auto got = co_await (std::move(work) || std::move(left));
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  if (got.index() == 1) throw Error(std::string(kUnknownRef));
  auto& made = std::get<0>(got);

  bool lasting = false;
  std::uint32_t refused_from = 0;  // every size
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
      case Fault::busy: keep_failure(account.generation, still_name, decoded.refusal); break;
      case Fault::earned: lasting = true; break;
      case Fault::shape:
        lasting = true;
        refused_from = max_side;
        break;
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
  // Written on the cache's lane; the still is the job's only while it runs.
  auto still = made.decoded.still ? std::make_shared<image::Still>(std::move(*made.decoded.still)) : nullptr;
  auto write_job = [dir, name = still ? still_name : refusal_name, still,
                    record = still ? std::string() : refusal_record(refusal, refused_from)](const std::atomic<bool>&) {
    try {
      write_cached_picture(dir, name, still ? std::string_view(still->bytes) : std::string_view(record));
    } catch (const std::exception&) {
      // A picture that cannot be cached is made again next time.
    }
  };
  co_await files_.run(write_job);
  if (!still) throw Error(refusal);
  co_return std::move(*still);
}

awaitable<std::optional<std::string>> PictureService::read_cache_file(stdfs::path file) {
  auto job = [file = std::move(file)](const std::atomic<bool>&) { return fs::read_file(file); };
  co_return co_await files_.run(job);
}

awaitable<bool> PictureService::write_cache_file(stdfs::path dir, std::string name,
                                                 std::shared_ptr<const std::string> bytes) {
  auto job = [dir = std::move(dir), name = std::move(name), bytes = std::move(bytes)](const std::atomic<bool>&) {
    try {
      return write_cached_picture(dir, name, *bytes);
    } catch (const std::exception&) {
      return false;
    }
  };
  co_return co_await files_.run(job);
}

std::optional<std::uint64_t> PictureService::enlist(std::uint64_t generation, std::shared_ptr<CancelSignal> ask) {
  std::vector<std::shared_ptr<CancelSignal>> ended;
  std::optional<std::uint64_t> id;
  {
    std::lock_guard l(session_m_);
    if (generation < session_.generation) return std::nullopt;
    if (generation > session_.generation) ended = begin_session(generation);
    id = ++asks_made_;
    session_.asks.emplace(*id, std::move(ask));
  }
  for (auto& other : ended) other->cancel();
  return id;
}

void PictureService::delist(std::uint64_t generation, std::uint64_t ask) {
  std::lock_guard l(session_m_);
  if (generation == session_.generation) session_.asks.erase(ask);
}

std::vector<std::shared_ptr<CancelSignal>> PictureService::begin_session(std::uint64_t generation) {
  std::vector<std::shared_ptr<CancelSignal>> ended;
  for (auto& [id, ask] : session_.asks)
    if (auto signal = ask.lock()) ended.push_back(std::move(signal));
  session_ = Session{generation, {}, {}};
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

asio::any_io_executor PictureService::asks() const { return asks_; }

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
  t.run_on("picture_page", [](App& app) { return picture_service(app).asks(); });
}

}  // namespace vq::pictures
