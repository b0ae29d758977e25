#pragma once
// The one path by which a picture another party controls reaches the page:
// the page is given an opaque reference ("vqpic:" + 32 hex digits) in place
// of the link or data URL, and asks `picture_page` for the reference at the
// size it draws it. The core fetches the source (https links from trusted
// hosts only, vetted addresses pinned, no redirect, body capped), decodes it
// within the pixel bound (first frame only, scans capped), reduces it and
// writes it again as a still JPEG or PNG, kept in a bounded disk cache.
// Decodes are bounded together by a few permits, whoever asks, and the
// sources waiting for them by their bytes. Nothing here waits on a thread of
// the shared blocking pool (the database's): fetches, decodes and the cache's
// files each have lanes of their own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <unordered_map>

#include "api/picture_hosts.hpp"
#include "api/remote_image.hpp"
#include "app/account.hpp"
#include "app/app.hpp"
#include "runtime/async.hpp"
#include "runtime/byte_budget.hpp"
#include "runtime/side_lane.hpp"
#include "util/image.hpp"
#include "util/json.hpp"

namespace vq {
class CommandTable;
}

namespace vq::pictures {

inline constexpr std::string_view kRefPrefix = "vqpic:";
// References kept at once; the oldest go first (the page then reads their
// owner again), but never for a reference of the same answer: an answer
// longer than the count keeps its first rows' references (the rows shown
// first) and its values past the count become null. The count is far above
// any list's, and the bytes below bound what they hold. A source longer
// than kMaxMemorySourceBytes (a data URL) is kept in a file of the
// account's own folder under kSourcesFolder, within kMaxRefDiskBytes;
// shorter ones (links) in memory, within kMaxRefMemoryBytes. The folder of an account is removed when another
// session begins, and folders of an earlier run at the first registration.
inline constexpr std::size_t kMaxRefs = 65536;
inline constexpr std::size_t kMaxRefSourceBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxMemorySourceBytes = 4096;
inline constexpr std::size_t kMaxRefMemoryBytes = std::size_t{64} << 20;
inline constexpr std::uint64_t kMaxRefDiskBytes = std::uint64_t{1} << 30;
inline constexpr std::string_view kSourcesFolder = "picture-sources";
// Decodes under way at once, in the whole core, each on a lane of its own
// (never a thread of the shared blocking pool): two for pictures whose
// decode is predicted from their header to cost more than kSmallDecodeCost
// (see `decode_cost`), and two more for the rest, so a small picture is
// drawn whatever costly ones are under way. Of the decodes waiting, the one
// asked last begins first; one whose asker left never begins, and one under
// way stops. A PNG or JPEG is reduced while it is decoded (never held
// whole), every decode holds its part of the memory all decodes share
// (runtime/decode_memory), and no decode takes more than kDecodeCpuBudget of
// CPU time: past it the picture is refused for now.
inline constexpr std::size_t kDecodePermits = 2;
inline constexpr std::size_t kSmallDecodePermits = 2;
inline constexpr std::uint64_t kSmallDecodeCost = 2'000'000;
inline constexpr std::chrono::seconds kDecodeCpuBudget{4};
// The fetch lane: name look-ups on threads of their own (so a resolver that
// never answers holds none of the shared pool), their answers kept a while,
// a few downloads moving at once (the one asked last taking the next turn),
// and a deadline on the whole of one ask, every wait within it included:
// the look-up, a turn to download, the download, room for the source's
// bytes and the memory to decode it (its turn on a decode lane aside). Past
// it the ask fails as one that passes.
// A download that brings less than kTurnPaceBytes in kQuietTurn (its answer's
// head counts as a pace kept) gives its turn back and waits for its bytes
// aside, among at most kMaxQuietDownloads (past them the one aside longest
// ends as timed out); when bytes come again it reads on only once it has a
// turn again. So a server that stalls or trickles holds up no other picture.
inline constexpr std::size_t kLookupThreads = 4;
inline constexpr std::size_t kDownloadsAtOnce = 6;
inline constexpr std::chrono::milliseconds kQuietTurn{1000};
inline constexpr std::size_t kTurnPaceBytes = 32 * 1024;
inline constexpr std::size_t kMaxQuietDownloads = 64;
inline constexpr std::chrono::seconds kFetchDeadline{20};
inline constexpr std::chrono::seconds kLookupKept{60};
inline constexpr std::chrono::seconds kLookupFailureKept{15};
inline constexpr std::size_t kMaxKnownNames = 256;
inline constexpr std::string_view kFetchTimedOut = "thumbnail fetch timed out";
// Sources downloaded (or read from the account's folder) and waiting for a
// decoder, and those being decoded, share one bound on their bytes: past it
// further downloads wait, reading no further (one larger than the whole
// bound goes alone). A download holds what it has brought, taken as its
// pieces come; the hold ends with the decode, or when the ask ends before it
// (a page that leaves, a failure, another account signed in).
inline constexpr std::size_t kMaxWaitingSourceBytes = std::size_t{64} << 20;
// Only a refusal the picture earned is kept, beside the stills: its format,
// its pixels, its length, its bytes (of a download that did not say where
// its body ends, the same bytes refused twice), each for every size; and its
// shape (too large to open: what its decode would hold at a size), for that
// size and larger ones only: the picture is still made at every smaller
// size. A cut download, a network or back-end failure, a wait past the
// deadline and a busy machine (a decode past its CPU budget, or memory to
// decode that did not come free in time) are answered as they failed until
// kRetryFirst has passed, doubled with each failure again up to kRetryMost,
// and are then tried again. That state belongs to the session: the next one
// (another account, or the same signed in again) starts afresh.
inline constexpr std::chrono::seconds kRetryFirst{5};
inline constexpr std::chrono::seconds kRetryMost{600};
inline constexpr std::size_t kMaxRetries = 4096;
// The wait after the n-th failure in a row (n ≥ 1).
std::chrono::milliseconds retry_after(unsigned failures, std::chrono::milliseconds first = kRetryFirst,
                                      std::chrono::milliseconds most = kRetryMost);
// The disk cache: files and bytes, the oldest written removed first; its
// reads and writes on a lane of their own.
inline constexpr std::size_t kMaxCachedPictures = 1024;
inline constexpr std::uint64_t kMaxCacheBytes = std::uint64_t{128} << 20;
inline constexpr std::string_view kCacheFolder = "pictures";
inline constexpr std::size_t kCacheFileThreads = 4;

inline constexpr std::string_view kUnknownRef = "이미지를 찾을 수 없습니다";

// Whether picture values have passed image::is_picture_source already.
enum class Checked { no, yes };

// The reference a source is registered under (made whether or not it is).
std::string reference_of(std::string_view source);

class PictureService {
 public:
  explicit PictureService(asio::any_io_executor ex);
  ~PictureService();

  // The account references are made for now: the session of the one signed
  // in, as `follow_account` gives it (generation 0 and no key without one).
  // A command takes it when it begins, so an answer that comes in after a
  // sign-out or a switch registers nothing for the next account.
  Account account() const;
  // Where the account comes from (the sign-in service, tied in by the
  // composition).
  void follow_account(std::function<Account()> current);
  // A new session generation: every reference of the one before is
  // forgotten, with what it stood for.
  void account_changed(std::uint64_t generation);

  // The picture values of an answer made fit for the page, off the runtime
  // threads: a picture source becomes its reference, kept for `account`
  // (and nothing is kept, every value becoming null, when another account
  // is signed in by then); null stays; any other text becomes what `unfit`
  // makes of it (null without it); any other value null.
  // With Checked::yes every text has passed the picture rule already.
  using Unfit = std::function<json::value(std::string_view)>;
  awaitable<void> to_refs(const Account& account, std::vector<json::value*> values, Unfit unfit = nullptr,
                          Checked checked = Checked::no);
  // The source a reference stands for, as it came, when `account` was given
  // it and is still the one signed in.
  awaitable<std::optional<std::string>> source_of(const Account& account, std::string ref);

  // The still of a source within a max_side square: from the cache, or
  // fetched (links), decoded and written again. A refusal the picture
  // earned is remembered beside the stills and refused again from there (at
  // any size, or at the sizes its shape does not fit). Both are kept under
  // the key of `account` and found by it alone (those made with no known
  // account, among themselves). `ref`, when known,
  // is the source's reference. An ask of an account no longer signed in ends
  // as an unknown reference. Throws Error.
  awaitable<image::Still> still_of_source(const Account& account, std::string source, std::uint32_t max_side,
                                          std::string api_base_url, std::optional<std::string> ref = std::nullopt);
  // The same of the source a reference stands for, for `account`; a source
  // kept in the account's folder is read only when its bytes may be held.
  awaitable<image::Still> still_of_ref(const Account& account, std::string ref, std::uint32_t max_side,
                                       std::string api_base_url);
  // The still of picture bytes the core already holds (not cached).
  awaitable<image::Still> still_of_bytes(std::string bytes, std::uint32_t max_side);
  // A download of a caller's own (`download` given the flow to follow),
  // holding its bytes among those waiting for a decoder as they come: the
  // picture and its hold, handed to jpeg_fitted together.
  using OwnDownload = std::function<awaitable<api::RemoteImage>(api::DownloadFlow)>;
  awaitable<std::pair<api::RemoteImage, ByteBudget::Hold>> download_source(OwnDownload download);
  // A file of the cache (or of a folder kept as the cache is, with
  // write_cached_picture), read or written on the cache's lane.
  awaitable<std::optional<std::string>> read_cache_file(std::filesystem::path file);
  awaitable<bool> write_cache_file(std::filesystem::path dir, std::string name,
                                   std::shared_ptr<const std::string> bytes);
  // The picture as encode_jpeg_fitted makes it, decoded on the same lanes
  // and within the same bounds as a still; nothing when it is damaged or of
  // another format, Error with the cause's text when it is too large or too
  // slow to open.
  // `hold` (kept at the size of `bytes`) ends with the decode.
  awaitable<std::optional<std::string>> jpeg_fitted(std::string bytes, std::uint32_t max_side, std::uint8_t quality,
                                                    ByteBudget::Hold hold = {});

  // The network steps, replaced by tests that reach the fake back end (the
  // names looked up so far are forgotten).
  void set_fetch(api::NameLookup lookup, api::PictureDownloader download);
  // The deadline of one fetch, shortened by tests.
  void set_fetch_deadline(std::chrono::milliseconds deadline) { fetch_deadline_ = deadline; }
  // The first wait before a failure that passes is tried again, shortened by
  // tests (zero: at the next ask).
  void set_retry_first(std::chrono::milliseconds first) { retry_first_ = first; }
  // The CPU time of one still's decode, shortened by tests (a busy machine).
  void set_decode_budget(std::chrono::nanoseconds budget) { decode_budget_ = budget; }
  // What one still's decode may hold, set by tests.
  void set_decode_limit(std::size_t bytes) { decode_limit_ = bytes; }

  // Where the page's picture asks run: on the runtime, one step at a time
  // (a strand of it), so a burst of thousands takes one runtime thread and
  // the others serve every other command. No step waits there: a picture's
  // work is on the lanes.
  asio::any_io_executor asks() const;

  // The most decodes seen under way at once, of large and of small pictures.
  std::size_t peak_decodes() const { return decodes_.peak(); }
  std::size_t peak_small_decodes() const { return small_decodes_.peak(); }
  // Decodes begun so far (one whose asker left before its turn never begins).
  std::uint64_t decodes_begun() const { return decodes_.begun() + small_decodes_.begun(); }
  // Source bytes held now for downloads and decodes, and the most at once.
  std::size_t source_bytes_held() const { return source_bytes_->held(); }
  std::size_t peak_source_bytes() const { return source_bytes_->peak(); }
  // Downloads moving now (holding a turn), the most at once, and those
  // aside now.
  std::size_t downloads_moving() const { return turns_.held(); }
  std::size_t peak_downloads_moving() const { return turns_.peak(); }
  std::size_t downloads_aside() const {
    std::lock_guard l(quiet_m_);
    return quiet_.size();
  }

 private:
  struct Names;
  struct Flow;
  struct Decoded {
    std::optional<image::Still> still;
    std::string refusal;  // the text when there is no still
    // Why there is none: the ask left; the machine was busy (the CPU budget
    // ran out, or the memory decodes share did not come free in the ask's
    // time); the picture's pixels or format, whatever became of its bytes
    // on the way; its shape, too large to open at this size; its bytes
    // (damaged, or cut on the way).
    enum class Fault { none, stopped, busy, earned, shape, bytes } fault = Fault::none;
    std::string digest;  // of bytes refused for themselves
  };
  // Picture bytes, or a data URL's text (`data_url`), decoded on its lane;
  // `hold` (of the input's bytes) ends when the decode does. The memory the
  // decode needs is waited for `wait` at most (its turn on the lane is not
  // counted); past it the decode is busy.
  awaitable<Decoded> decode_bounded(std::string input, bool data_url, std::uint32_t max_side,
                                    ByteBudget::Hold hold = {},
                                    std::optional<std::chrono::steady_clock::duration> wait = std::nullopt);
  // The lane of a picture of `bytes` whose first bytes are `head`, decoded
  // for `aim`.
  SideLane& lane_for(std::string_view head, std::size_t bytes, const image::DecodeAim& aim);
  // The link's bytes, held in `hold`: the look-up, the turn and the
  // download by `until`.
  awaitable<api::RemoteImage> fetch(api::PictureLink link, ByteBudget::Hold& hold,
                                    std::chrono::steady_clock::time_point until);
  // A download followed as it comes: its bytes held in `hold` as they come
  // and, with `turn`, its turn given back while it is quiet (asked again at
  // `place`). Fails as timed out when it is ended aside.
  awaitable<api::RemoteImage> follow(OwnDownload download, ByteBudget::Hold& hold, ByteBudget::Hold turn,
                                     std::uint64_t place);
  awaitable<std::string> watch(std::shared_ptr<Flow> flow, ByteBudget::Hold turn);
  // The download once it has a turn, followed.
  awaitable<api::RemoteImage> download_in_turn(OwnDownload download, ByteBudget::Hold& hold);
  // A quiet download set aside (the one quiet longest ends past the bound),
  // or taken back.
  void set_aside(const std::shared_ptr<Flow>& flow);
  void take_back(Flow& flow);
  awaitable<std::vector<api::IpAddress>> look_up(std::string host, std::uint16_t port);

  // Where a picture's input comes from: a link, a data URL in hand, or one
  // of `size` bytes in the account's folder under `ref`.
  struct Input {
    std::optional<api::PictureLink> link;
    std::string source;
    std::optional<std::filesystem::path> file;
    std::size_t size = 0;
    std::optional<std::string> ref;
  };
  // What making a still came to: the decode, or the failure before it.
  struct Made {
    Decoded decoded;
    bool whole = true;  // the input is known to be all the picture's bytes
    std::optional<std::string> failed;
  };
  awaitable<image::Still> still_of(const Account& account, Input input, std::uint32_t max_side);
  awaitable<Made> make(Input input, std::uint32_t max_side);

  // The session now: its asks under way (those of one before end when it
  // goes) and the failures that pass, each with when it is tried again, by
  // the cache name it is kept under.
  struct Retry {
    unsigned failures = 0;
    std::chrono::steady_clock::time_point at;
    std::string refusal;
    std::string digest;
  };
  struct Session {
    std::uint64_t generation = 0;
    // Each with a signal of its own: an ask that ends costs the others
    // nothing, however many wait.
    std::unordered_map<std::uint64_t, std::weak_ptr<CancelSignal>> asks;
    std::unordered_map<std::string, Retry> retries;
  };
  // Enlists an ask of the session `generation` (begun when it is newer than
  // the one now), told when that session ends; nothing for an earlier one.
  std::optional<std::uint64_t> enlist(std::uint64_t generation, std::shared_ptr<CancelSignal> ask);
  void delist(std::uint64_t generation, std::uint64_t ask);
  // Under the session's lock; gives the asks of the session that ends.
  std::vector<std::shared_ptr<CancelSignal>> begin_session(std::uint64_t generation);
  std::uint64_t asks_made_ = 0;  // under the session's lock
  // The failure to answer with while one of `names` waits to be tried again.
  std::optional<std::string> retry_pending(std::uint64_t generation, const std::vector<std::string>& names);
  // A failure that passes, kept unless the session has gone meanwhile (or
  // another ask of the same picture kept it already).
  void keep_failure(std::uint64_t generation, const std::string& name, std::string refusal, std::string digest = {});
  // Whether these bytes were refused before for themselves.
  bool refused_before(std::uint64_t generation, const std::string& name, const std::string& digest);
  void forget_failures(std::uint64_t generation, const std::vector<std::string>& names);

  struct Refs;
  // Registers one source for `account` as part of the answer `answer`
  // (blocking: it may check the picture).
  std::optional<std::string> register_source(const Account& account, std::string_view source, Checked checked,
                                             std::uint64_t answer);
  std::atomic<std::uint64_t> answers_{0};

  mutable std::mutex m_;
  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> asks_;
  // This run's part of the sources' folder names.
  std::string run_;
  std::string sources_folder(std::uint64_t account) const;
  std::shared_ptr<Refs> refs_;
  std::function<Account()> account_;
  std::shared_ptr<Names> names_;
  api::PictureDownloader download_;
  std::atomic<std::chrono::milliseconds> fetch_deadline_{kFetchDeadline};
  std::atomic<std::chrono::milliseconds> retry_first_{kRetryFirst};
  std::atomic<std::chrono::nanoseconds> decode_budget_{kDecodeCpuBudget};
  std::atomic<std::size_t> decode_limit_{image::kMaxDecodedBytes};
  std::mutex session_m_;
  Session session_;
  // Shared with the downloads' flows, which the transfer thread may hold
  // a moment longer.
  std::shared_ptr<ByteBudget> source_bytes_ = std::make_shared<ByteBudget>(kMaxWaitingSourceBytes);
  SideLane lookups_{kLookupThreads, "vq-lookup"};
  // The downloads' turns, one each (the newest asker first).
  ByteBudget turns_{kDownloadsAtOnce};
  mutable std::mutex quiet_m_;
  std::list<std::weak_ptr<Flow>> quiet_;  // the quiet longest first
  SideLane decodes_{kDecodePermits, "vq-decode"};
  SideLane small_decodes_{kSmallDecodePermits, "vq-decode-small"};
  SideLane files_{kCacheFileThreads, "vq-pic-files"};
};

// The app's picture service, made on first use.
PictureService& picture_service(App& app);


// What decoding a picture of `bytes` for `aim` is predicted to cost, in the
// work of one plain pixel, from what its header says (image::predict_cost of
// its first kCostHeadBytes, so a prediction stays cheap whatever the file):
// its pixels, three times over for forms read more than once (progressive
// scans, interlaced passes, lossless WebP), the work of each row its decoder
// reads (a picture one pixel wide is all rows), and its bytes. A header that
// refuses the picture at once (too many pixels, another format) costs
// nothing; one that cannot be read is as costly as a picture may be.
inline constexpr std::size_t kCostHeadBytes = std::size_t{256} << 10;
std::uint64_t decode_cost(std::string_view picture, std::size_t bytes, const image::DecodeAim& aim);

// The still's data URL, or Error; the size the page asks is clamped to
// 1..image::kPageStillMaxSide.
awaitable<std::string> page_picture(App& app, std::string ref, std::uint32_t max_side);

void register_picture_commands(CommandTable& t);

// Keeps the folder's files of the name's ending within kMaxCachedPictures
// and kMaxCacheBytes (the oldest written go first), then writes the file
// whole under a temporary name. The folder is listed once, the first time it
// is written in this run (or after it was made anew): what each write adds
// and removes is known from then on. Writers of one folder never pass its
// bounds together. Blocking; false when nothing was written.
bool write_cached_picture(const std::filesystem::path& dir, const std::string& name, std::string_view bytes,
                          std::size_t max_files = kMaxCachedPictures, std::uint64_t max_bytes = kMaxCacheBytes);

}  // namespace vq::pictures
