#pragma once
// The one path by which a picture another party controls reaches the page:
// the page is given an opaque reference ("vqpic:" + 32 hex digits) in place
// of the link or data URL, and asks `picture_page` for the reference at the
// size it draws it. The core fetches the source (https links from trusted
// hosts only, vetted addresses pinned, no redirect, body capped), decodes it
// within the pixel bound (first frame only, scans capped), reduces it and
// writes it again as a still JPEG or PNG, kept in a bounded disk cache.
// Decodes are bounded together by a few permits, whoever asks, and the
// sources waiting for them by their bytes.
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
// owner again). One answer's references must all fit, or a list longer than
// the count loses its first rows' pictures each time it is read: the count
// is far above any list's, and the bytes below bound what they hold. A source longer than kMaxMemorySourceBytes (a data URL) is
// kept in a file of the account's own folder under kSourcesFolder, within
// kMaxRefDiskBytes; shorter ones (links) in memory, within
// kMaxRefMemoryBytes. The folder of an account is removed when another
// session begins, and folders of an earlier run at the first registration.
inline constexpr std::size_t kMaxRefs = 65536;
inline constexpr std::size_t kMaxRefSourceBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxMemorySourceBytes = 4096;
inline constexpr std::size_t kMaxRefMemoryBytes = std::size_t{64} << 20;
inline constexpr std::uint64_t kMaxRefDiskBytes = std::uint64_t{1} << 30;
inline constexpr std::string_view kSourcesFolder = "picture-sources";
// Decodes under way at once, in the whole core, each on a lane of its own
// (never a thread of the shared blocking pool): two for pictures whose
// header declares more than kSmallPicturePixels, and two more for the rest,
// so a small picture is drawn whatever large ones are under way. Of the
// decodes waiting, the one asked last begins first; one whose asker left
// never begins, and one under way stops. A PNG or JPEG is reduced while it
// is decoded (never held whole), and no decode takes more than
// kDecodeCpuBudget of CPU time: past it the picture is refused.
inline constexpr std::size_t kDecodePermits = 2;
inline constexpr std::size_t kSmallDecodePermits = 2;
inline constexpr std::uint64_t kSmallPicturePixels = 1024 * 1024;
inline constexpr std::chrono::seconds kDecodeCpuBudget{4};
// The fetch lane: name look-ups on threads of their own (so a resolver that
// never answers holds none of the shared pool), their answers kept a while,
// a few downloads at once, and a deadline on the whole of one fetch.
inline constexpr std::size_t kLookupThreads = 4;
inline constexpr std::size_t kDownloadsAtOnce = 6;
inline constexpr std::chrono::seconds kFetchDeadline{20};
inline constexpr std::chrono::seconds kLookupKept{60};
inline constexpr std::chrono::seconds kLookupFailureKept{15};
inline constexpr std::size_t kMaxKnownNames = 256;
inline constexpr std::string_view kFetchTimedOut = "thumbnail fetch timed out";
// Sources downloaded (or read from the account's folder) and waiting for a
// decoder, and those being decoded, share one bound on their bytes: past it
// further downloads wait (one larger than the whole bound goes alone). A
// download holds the most its body may be until it is in, then what it
// brought; the hold ends with the decode, or when the ask ends before it (a
// page that leaves, a failure, another account signed in).
inline constexpr std::size_t kMaxWaitingSourceBytes = std::size_t{64} << 20;
// Only a refusal the picture earned is kept, beside the stills: its format,
// its size, its bytes (of a download that did not say where its body ends,
// the same bytes refused twice). A cut download, a network or back-end
// failure and a decode past its CPU budget (a busy machine) are answered as
// they failed until kRetryFirst has passed, doubled with each failure again
// up to kRetryMost, and are then tried again. That state belongs to the
// session: the next one (another account, or the same signed in again)
// starts afresh.
inline constexpr std::chrono::seconds kRetryFirst{5};
inline constexpr std::chrono::seconds kRetryMost{600};
inline constexpr std::size_t kMaxRetries = 4096;
// The wait after the n-th failure in a row (n ≥ 1).
std::chrono::milliseconds retry_after(unsigned failures, std::chrono::milliseconds first = kRetryFirst,
                                      std::chrono::milliseconds most = kRetryMost);
// The disk cache: files and bytes, the oldest removed first.
inline constexpr std::size_t kMaxCachedPictures = 1024;
inline constexpr std::uint64_t kMaxCacheBytes = std::uint64_t{128} << 20;
inline constexpr std::string_view kCacheFolder = "pictures";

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
  // earned is remembered beside the stills and refused again from there, at
  // any size. Both are kept under the key of `account` and found by it alone
  // (those made with no known account, among themselves). `ref`, when known,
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
  // Room for a source of `bytes` among those waiting for a decoder, for a
  // caller that downloads one itself: taken before the download, handed to
  // jpeg_fitted with its bytes.
  awaitable<ByteBudget::Hold> hold_source(std::size_t bytes) { return source_bytes_.take(bytes); }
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

  // The most decodes seen under way at once, of large and of small pictures.
  std::size_t peak_decodes() const { return decodes_.peak(); }
  std::size_t peak_small_decodes() const { return small_decodes_.peak(); }
  // Decodes begun so far (one whose asker left before its turn never begins).
  std::uint64_t decodes_begun() const { return decodes_.begun() + small_decodes_.begun(); }
  // Source bytes held now for downloads and decodes, and the most at once.
  std::size_t source_bytes_held() const { return source_bytes_.held(); }
  std::size_t peak_source_bytes() const { return source_bytes_.peak(); }

 private:
  struct Names;
  struct Decoded {
    std::optional<image::Still> still;
    std::string refusal;  // the text when there is no still
    // Why there is none: the ask left; the CPU budget ran out; the picture's
    // size or format, whatever became of its bytes on the way; its bytes
    // (damaged, or cut on the way).
    enum class Fault { none, stopped, over_budget, earned, bytes } fault = Fault::none;
    std::string digest;  // of bytes refused for themselves
  };
  // Picture bytes, or a data URL's text (`data_url`), decoded on its lane;
  // `hold` (of the input's bytes) ends when the decode does.
  awaitable<Decoded> decode_bounded(std::string input, bool data_url, std::uint32_t max_side,
                                    ByteBudget::Hold hold = {});
  // The lane of a picture whose first bytes are `head`.
  SideLane& lane_for(std::string_view head);
  // The link's bytes: the look-up and the download within the fetch
  // deadline, the wait for `hold` (of its bytes) between them outside it.
  awaitable<api::RemoteImage> fetch(api::PictureLink link, ByteBudget::Hold& hold);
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

  // The session now: its signal (the asks of one before end when it goes)
  // and the failures that pass, each with when it is tried again, by the
  // cache name it is kept under.
  struct Retry {
    unsigned failures = 0;
    std::chrono::steady_clock::time_point at;
    std::string refusal;
    std::string digest;
  };
  struct Session {
    std::uint64_t generation = 0;
    std::shared_ptr<CancelSignal> gone;
    std::unordered_map<std::string, Retry> retries;
  };
  // The signal of the session `generation`, begun when it is newer than the
  // one now; nothing for an earlier one.
  std::shared_ptr<CancelSignal> session_signal(std::uint64_t generation);
  // Under the session's lock; gives the signal of the session that ends.
  std::shared_ptr<CancelSignal> begin_session(std::uint64_t generation);
  // The failure to answer with while one of `names` waits to be tried again.
  std::optional<std::string> retry_pending(std::uint64_t generation, const std::vector<std::string>& names);
  // A failure that passes, kept unless the session has gone meanwhile (or
  // another ask of the same picture kept it already).
  void keep_failure(std::uint64_t generation, const std::string& name, std::string refusal, std::string digest = {});
  // Whether these bytes were refused before for themselves.
  bool refused_before(std::uint64_t generation, const std::string& name, const std::string& digest);
  void forget_failures(std::uint64_t generation, const std::vector<std::string>& names);

  struct Refs;
  // Registers one source for `account` (blocking: it may check the picture).
  std::optional<std::string> register_source(const Account& account, std::string_view source, Checked checked);

  mutable std::mutex m_;
  asio::any_io_executor ex_;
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
  std::mutex session_m_;
  Session session_;
  ByteBudget source_bytes_{kMaxWaitingSourceBytes};
  SideLane lookups_{kLookupThreads, "vq-lookup"};
  Semaphore downloads_;
  SideLane decodes_{kDecodePermits, "vq-decode"};
  SideLane small_decodes_{kSmallDecodePermits, "vq-decode-small"};
};

// The app's picture service, made on first use.
PictureService& picture_service(App& app);


// The still's data URL, or Error; the size the page asks is clamped to
// 1..image::kPageStillMaxSide.
awaitable<std::string> page_picture(App& app, std::string ref, std::uint32_t max_side);

void register_picture_commands(CommandTable& t);

// Keeps the folder's files of the name's ending within kMaxCachedPictures
// and kMaxCacheBytes (the oldest go first), then writes the file whole under
// a temporary name; one writer of a folder at a time. Blocking; false when
// nothing was written.
bool write_cached_picture(const std::filesystem::path& dir, const std::string& name, std::string_view bytes,
                          std::size_t max_files = kMaxCachedPictures, std::uint64_t max_bytes = kMaxCacheBytes);

}  // namespace vq::pictures
