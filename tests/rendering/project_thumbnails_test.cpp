/*
 * Checks how a project thumbnail gets from a remote link to a JPEG data URL. A link is first
 * judged by its text and host, then its name is looked up, each resolved address is vetted, and
 * the picture is downloaded, re-encoded and cached for the account that asked. `ThumbnailCommand`
 * runs that whole path with a scripted resolver and downloader, which record what they were asked.
 * The host and address rules, the pruning of the cache folder and the download from pinned
 * addresses are also tested on their own, the last against a fake server on the loopback address.
 */
#include "rendering/project_thumbnails.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "api/client.hpp"
#include "api/picture_hosts.hpp"
#include "app/pictures.hpp"
#include "rendering/images.hpp"
#include "studio/setup.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_backend.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_env.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/image.hpp"
#include "util/url.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;
using api::IpAddress;

// Throws on text that is no address, so a typing slip in a table fails the test instead of passing
// unseen.
IpAddress ip(const char* text) { return asio::ip::make_address(text); }

TEST(ThumbnailHosts, ForbiddenHostsTrustedHostsAndAddresses) {
  // Names match whatever their case or trailing dots, and anything under localhost counts as
  // localhost. IPv6 hosts carry brackets, as they do in a link.
  for (const char* host : {"localhost", "LOCALHOST", "localhost.", "localhost..", "a.localhost", "x.Y.LocalHost.",
                           "10.1.2.3", "127.0.0.1", "169.254.1.1", "172.20.0.1", "224.0.0.1", "0.0.0.0",
                           "255.255.255.255", "192.168.0.1", "100.64.0.1", "[::1]", "[::ffff:127.0.0.1]",
                           "[fe80::1]"})
    EXPECT_TRUE(api::is_forbidden_picture_host(host)) << host;
  for (const char* host : {"172.32.0.1", "8.8.8.8", "notlocalhost", "localhost.com", "[2001:db8::1]", "cdn.velqor.studio"})
    EXPECT_FALSE(api::is_forbidden_picture_host(host)) << host;

  // Taken from the code under test, so the table below follows the configured domains.
  const std::string storage(api::picture_storage_host());
  const std::string web(api::product_web_domain());
  // Mixed case and a port on purpose: the back end's host must match without regard to either.
  const std::string base = "https://Backend.Example.com:8443";
  struct Case {
    std::string host;
    bool trusted;
  } cases[] = {
      {"backend.example.com", true},   {"BACKEND.example.com..", true}, {"x.backend.example.com", false},
      {web, true},                     {"cdn." + web, true},            {"evil" + web, false},
      {"bucket." + storage, true},     {storage, false},                {"x" + storage, false},
      {"example.org", false},          {"lh3.googleusercontent.com", true}, {"googleusercontent.com", false},
      {"evilgoogleusercontent.com", false},
  };
  // The rules differ by kind: the back end matches by its exact name, the web domain also by its
  // subdomains, and the storage host by subdomains alone. A name glued on without a dot matches
  // none of them.
  for (const auto& c : cases) EXPECT_EQ(api::is_trusted_picture_host(c.host, base), c.trusted) << c.host;
  // A base that cannot be parsed has no host, so the same name that passed above is refused.
  EXPECT_FALSE(api::is_trusted_picture_host("backend.example.com", "not a url"));

  for (const char* a : {"0.0.0.0", "0.1.2.3", "10.0.0.1", "127.8.9.10", "169.254.0.1", "172.16.0.1", "172.31.255.255",
                        "192.168.1.10", "224.0.0.1", "239.255.255.255", "255.255.255.255", "100.64.0.1",
                        "100.127.255.255", "::", "::1", "fc00::1", "fdff::1", "fe80::1", "febf::1", "ff02::1",
                        "::ffff:127.0.0.1", "::ffff:10.0.0.1"})
    EXPECT_TRUE(api::is_forbidden_picture_address(ip(a))) << a;
  for (const char* a : {"1.1.1.1", "172.32.0.1", "100.128.0.1", "100.63.255.255", "169.253.0.1", "192.169.0.1",
                        "2001:db8::1", "::ffff:8.8.8.8"})
    EXPECT_FALSE(api::is_forbidden_picture_address(ip(a))) << a;
}

// The special-purpose ranges no public host stands in: benchmarking
// (198.18.0.0/15), the reserved 240.0.0.0/4 and the NAT64 prefixes
// 64:ff9b::/96 and 64:ff9b:1::/48, which reach any IPv4 address (a private
// one included) through a gateway, and the older IPv6 forms below.
TEST(ThumbnailHosts, SpecialPurposeRangesAreRefused) {
  struct Case {
    const char* address;
    bool refused;
  };
  const Case cases[] = {
      {"198.17.255.255", false}, {"198.18.0.0", true},       {"198.19.255.255", true},    {"198.20.0.0", false},
      {"239.255.255.254", true}, {"240.0.0.1", true},        {"247.1.2.3", true},         {"255.255.255.254", true},
      {"64:ff9a:ffff::1", false}, {"64:ff9b::", true},       {"64:ff9b::8.8.8.8", true},  {"64:ff9b::a00:1", true},
      {"64:ff9b:0:0:1::", false},  {"::ffff:198.18.0.1", true}, {"::ffff:240.0.0.1", true},
      // IPv4-compatible (::/96), whatever address it carries: a kernel that
      // still routes it reaches the IPv4 address itself.
      {"::127.0.0.1", true},       {"::10.0.0.1", true},      {"::8.8.8.8", true},         {"::1:0:0:1", false},
      // Local-use NAT64 (64:ff9b:1::/48), reaching any IPv4 address as the
      // well-known prefix does.
      {"64:ff9b:1::7f00:1", true}, {"64:ff9b:1:ffff::1", true}, {"64:ff9b:2::1", false},
      // Site-local (fec0::/10): deprecated, still routed inside some networks.
      {"fec0::1", true},           {"feff::1", true},         {"fe7f::1", false},          {"ff00::1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(api::is_forbidden_picture_address(ip(c.address)), c.refused) << c.address;
  // The same ranges have to hold when the host of the link is itself an address.
  for (const char* host : {"198.18.0.1", "198.19.1.1", "240.0.0.1", "250.1.2.3"})
    EXPECT_TRUE(api::is_forbidden_picture_host(host)) << host;
}

// The cache is keyed by the serialised address: these spellings share a file.
TEST(ThumbnailHosts, LinksAreKeyedByTheSerialisedAddress) {
  std::pair<const char*, const char*> same[] = {
      {"https://CDN.Velqor.Studio/a.png", "https://cdn.velqor.studio/a.png"},
      {"HTTPS://cdn.velqor.studio:443/a.png", "https://cdn.velqor.studio/a.png"},
      {"https://cdn.velqor.studio", "https://cdn.velqor.studio/"},
      {"https://썸네일.velqor.studio/a b.png", "https://xn--950bo16af2c.velqor.studio/a%20b.png"},
      {"https://0x7f.1/x", "https://127.0.0.1/x"},
  };
  for (auto [raw, normal] : same) {
    auto parsed = url::parse_url(raw);
    ASSERT_TRUE(parsed) << raw;
    EXPECT_EQ(parsed->href(), normal) << raw;
  }
}

// The command with a scripted resolver and downloader.
struct ThumbnailCommand : ::testing::Test {
  // Declared before `app`: members are built in order and destroyed in reverse, so the temporary
  // environment is there for the app's whole life.
  test::TempEnv env;
  test::AppFixture app;
  // What the scripted look-up returns: one public address by default, so a test that does not care
  // about vetting gets through it.
  std::vector<IpAddress> answer{ip("93.184.216.34")};
  // When set, the look-up throws this text instead of returning `answer`.
  std::optional<std::string> lookup_error;
  std::atomic<int> lookups{0};
  // What the downloader was handed, kept so a test can tell the vetted addresses and the
  // normalised link from the raw input.
  struct Download {
    std::string url, host;
    std::uint16_t port;
    std::vector<IpAddress> addresses;
  };
  std::vector<Download> downloads;
  // Twice as wide as the 640 pixels a thumbnail may have, so a result of 640 x 160 proves it was
  // scaled.
  api::RemoteImage image{test::png_bytes(test::Raster::gradient(1280, 320)), "image/png"};

  // One service for the whole test, so later fetches meet what earlier ones left. It needs the
  // app's executor and therefore stands after `app`.
  std::shared_ptr<pictures::PictureService> pictures =
      std::make_shared<pictures::PictureService>(app.app()->executor());

  api::NameLookup resolver() {
    // Reads the members when it is called, not when it is made, so a test can change the answer
    // between two fetches. The count goes up before the throw, so a failed look-up is counted too.
    return [this](const std::string&, std::uint16_t) {
      ++lookups;
      if (lookup_error) throw Error(*lookup_error);
      return answer;
    };
  }
  api::PictureDownloader downloader() {
    // The parameters are taken by value so that the coroutine's frame owns them. `this` lives in
    // the closure, not in the frame, so the closure has to outlive the running download.
    return [this](std::string url, std::string host, std::uint16_t port,
                  std::vector<IpAddress> addresses) -> awaitable<api::RemoteImage> {
      downloads.push_back({url, host, port, addresses});
      co_return image;
    };
  }
  // Whose stills the fetches keep.
  Account account{0, std::string(32, 'a')};

  std::string fetch(const std::string& url, std::string& error) {
    pictures->set_fetch(resolver(), downloader());
    // Each ask goes through every step: a failure is not waited out.
    pictures->set_retry_first(std::chrono::milliseconds(0));
    try {
      return app.run(projects::fetch_project_thumbnail(*pictures, account, url, "https://api.example.com"));
    } catch (const Error& e) {
      // The message goes out through the parameter, which is left alone on success; hence the
      // fresh string in the two helpers below.
      error = e.what();
      return {};
    }
  }
  // Gives an empty string when the fetch succeeds, so comparing it with an expected message also
  // catches a link that was wrongly accepted.
  std::string fails(const std::string& url) {
    std::string error;
    fetch(url, error);
    return error;
  }
  std::string ok(const std::string& url) {
    std::string error;
    auto got = fetch(url, error);
    EXPECT_EQ(error, "") << url;
    return got;
  }
  stdfs::path cache() const { return env.studio_dir() / "pictures"; }
  std::size_t cached() const {
    std::error_code ec;
    // A folder not created yet counts as empty, since a refused link may leave none behind.
    return stdfs::exists(cache(), ec) ? std::distance(stdfs::directory_iterator(cache()), {}) : 0;
  }
};

TEST_F(ThumbnailCommand, RefusesInOrderBeforeAnyLookup) {
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"", "invalid thumbnail url"},
      {"  \n ", "invalid thumbnail url"},
      {"https://cdn.velqor.studio/" + std::string(2049 - 26, 'a'), "invalid thumbnail url"},
      {"not a url", "invalid thumbnail url"},
      {"http://cdn.velqor.studio/a.png", "thumbnail url must use https"},
      {"data:image/png;base64,AA==", "thumbnail url must use https"},
      {"https://u@localhost/a.png", "thumbnail url must not contain credentials"},
      {"https://:p@cdn.velqor.studio/a.png", "thumbnail url must not contain credentials"},
      {"https://LOCALHOST./a.png", "thumbnail host is not allowed"},
      {"https://0x7f.1/a.png", "thumbnail host is not allowed"},
      {"https://[::ffff:7f00:1]/a.png", "thumbnail host is not allowed"},
      {"https://172.32.0.1/a.png", "thumbnail host is not trusted"},
      {"https://s3.example.net/a.png", "thumbnail host is not trusted"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.url), c.error) << c.url;
  // All of the refusals above rest on the link alone: no name was looked up, nothing downloaded
  // and nothing cached.
  EXPECT_EQ(lookups, 0);
  EXPECT_TRUE(downloads.empty());
  EXPECT_EQ(cached(), 0u);
}

TEST_F(ThumbnailCommand, EveryResolvedAddressIsVetted) {
  lookup_error = "Host not found";
  EXPECT_EQ(fails("https://cdn.velqor.studio/a.png"), "thumbnail host lookup failed: Host not found");
  lookup_error.reset();
  answer = {};
  EXPECT_EQ(fails("https://cdn.velqor.studio/a.png"), "thumbnail host did not resolve");
  for (const char* bad : {"192.168.1.10", "fe80::1", "::ffff:127.0.0.1", "100.64.0.1"}) {
    // The bad address stands between two good ones, so checking just the first or the last would
    // miss it. One is enough to refuse the whole answer.
    answer = {ip("93.184.216.34"), ip(bad), ip("1.1.1.1")};
    EXPECT_EQ(fails("https://cdn.velqor.studio/a.png"), "thumbnail target is not allowed") << bad;
  }
  EXPECT_TRUE(downloads.empty());

  answer = {ip("93.184.216.34"), ip("2606:2800:220:1::1")};
  // Blanks around the link are dropped and the host is lowered, but a port other than the default
  // must survive.
  ok(" https://CDN.velqor.studio:8443/a.png\n");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].url, "https://cdn.velqor.studio:8443/a.png");
  EXPECT_EQ(downloads[0].host, "cdn.velqor.studio");
  EXPECT_EQ(downloads[0].port, 8443);
  // The downloader gets the very list that was vetted; a second look-up could give addresses
  // nobody has checked.
  EXPECT_EQ(downloads[0].addresses, answer);

  // Without these variables there is no folder for the cache, which is an error and not a fetch
  // without caching. It comes last because the environment stays stripped, and uses a new link.
  for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) env.set(name, std::nullopt);
  EXPECT_EQ(fails("https://cdn.velqor.studio/b.png"), "APPDATA not set");
}

TEST_F(ThumbnailCommand, ReencodesCachesAndServesHitsFromTheCacheAlone) {
  auto first = ok("https://cdn.velqor.studio/a.png");
  ASSERT_TRUE(first.starts_with("data:image/jpeg;base64,"));
  // 23 is the length of the prefix checked above: 5 for "data:", 10 for "image/jpeg" and 8 for
  // ";base64,".
  auto jpeg = base64::decode(first.substr(23));
  ASSERT_TRUE(jpeg);
  // Qualified because the fixture's member `image` hides the namespace of that name.
  auto decoded = vq::image::decode(*jpeg);
  ASSERT_TRUE(decoded);
  // The 1280 x 320 source halved, its proportions kept.
  EXPECT_EQ(decoded->width, 640u);
  EXPECT_EQ(decoded->height, 160u);
  EXPECT_EQ(cached(), 1u);
  EXPECT_EQ(downloads[0].port, 443);

  // Host case and an explicit default port share the file; a hit is
  // answered from the file alone, without a look-up or a download.
  EXPECT_EQ(ok("https://CDN.VELQOR.STUDIO:443/a.png"), first);
  EXPECT_EQ(downloads.size(), 1u);
  EXPECT_EQ(lookups, 1);
  // Any look-up would fail from here on, so a good answer can only come from the cache.
  lookup_error = "no answer";
  EXPECT_EQ(ok("https://cdn.velqor.studio/a.png"), first);
  lookup_error.reset();

  // A cache file that is no still of ours is made again.
  answer = {ip("93.184.216.34")};
  // Emptied rather than removed: the file is found, but its content does not pass for a still.
  for (const auto& e : stdfs::directory_iterator(cache())) test::write_text(e.path(), "");
  EXPECT_EQ(ok("https://cdn.velqor.studio/a.png"), first);
  // The second download is the remake; the equal result above also shows that encoding the same
  // picture twice gives the same bytes.
  EXPECT_EQ(downloads.size(), 2u);
}

// A picture the decoder refuses is never handed on as it came, and is
// refused again from the cache, at any size, without being fetched or
// decoded again.
TEST_F(ThumbnailCommand, PicturesTheDecoderRefusesAreNotHandedOnAndRefusedFromTheCache) {
  // Each picture with the message it must give: one in a format the decoder does not take, and one
  // whose header alone declares 20000 x 20000 pixels.
  const std::pair<api::RemoteImage, std::string_view> refused[] = {
      {{"<svg/>", "image/svg+xml"}, vq::image::kDataUrlUnsupported},
      {{test::png_header_only(20000, 20000, 1), "image/png"}, vq::image::kPictureTooLarge}};
  int n = 0;
  for (const auto& [picture, says] : refused) {
    image = picture;
    // A link of its own for each picture, or the second would be answered by the refusal cached
    // for the first.
    const std::string url = "https://cdn.velqor.studio/a" + std::to_string(n++);
    for (int round = 0; round < 2; ++round) EXPECT_EQ(fails(url), says) << picture.mime_type;
    // A different size of the same source must not lead to a new download either.
    EXPECT_THROW(app.run(pictures->still_of_source(account, url, 20, "https://api.example.com")), Error);
  }
  // Six asks, three for each picture, and one download for each.
  EXPECT_EQ(downloads.size(), 2u);
}

// A still is kept for the account that fetched it: another account (or
// none) fetches the picture for itself, and finds its own still after.
TEST_F(ThumbnailCommand, EachAccountFindsItsOwnStills) {
  const std::string url = "https://cdn.velqor.studio/a.png";
  const auto first = ok(url);
  for (const auto& other : {std::string(32, 'b'), std::string()}) {
    account.key = other;
    EXPECT_EQ(ok(url), first);
  }
  // The stills are equal for all three keys, so the number of downloads is what shows that none
  // was taken from another account.
  EXPECT_EQ(downloads.size(), 3u);
  for (const auto& again : {std::string(32, 'a'), std::string(32, 'b'), std::string()}) {
    account.key = again;
    EXPECT_EQ(ok(url), first);
  }
  // The second pass adds no download: a later fetch by one account did not push out the still of
  // an earlier one.
  EXPECT_EQ(downloads.size(), 3u);
}

TEST_F(ThumbnailCommand, CommandIsRegisteredWithTheBackEndHostTrusted) {
  auto api = api::make_api_client("https://backend.example.test");
  // The command takes its back end from the client managed here. Both links are refused for what
  // they say, so no scripted resolver or downloader is needed.
  app.app()->manage(api);
  EXPECT_EQ(app.fails(command_table(), "projects_thumbnail", {{"url", "https://other.example.test/a.png"}}),
            "thumbnail host is not trusted");
  EXPECT_EQ(app.fails(command_table(), "projects_thumbnail", {{"url", "http://backend.example.test/a.png"}}),
            "thumbnail url must use https");
}

TEST(ThumbnailCache, PrunesTheOldestCachedFilesThenWrites) {
  test::TempEnv env;
  const auto dir = env.root() / "thumbs";
  // Far enough back that all the seeded files are older than anything written during the test.
  const auto base = stdfs::file_time_type::clock::now() - std::chrono::hours(1000);
  for (int i = 0; i < 300; ++i) {
    auto p = dir / (std::to_string(1000 + i) + ".pic");
    test::write_text(p, "xx");
    // Times run backwards against the names.
    stdfs::last_write_time(p, base + std::chrono::minutes(300 - i));
  }
  // Names that do not end in exactly ".pic" are not the cache's own: they must survive although
  // they are the oldest, and they do not count towards the bound.
  for (const char* other : {"OLD.PIC", "note.pict", "plain"}) {
    test::write_text(dir / other, "x");
    stdfs::last_write_time(dir / other, base);
  }
  auto left = [&] {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  };
  // The file bound: 255 old ones and the new one.
  ASSERT_TRUE(pictures::write_cached_picture(dir, "new.pic", "jpeg", 256, 1 << 20));
  auto names = left();
  EXPECT_EQ(names.size(), 256u + 3u);
  // File 1000 is the newest and 1299 the oldest, so the 45 that go are 1255 to 1299. Pruning by
  // name would have removed the other end.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(names.count(std::to_string(1000 + i) + ".pic"), i < 255 ? 1u : 0u) << i;
  for (const char* kept : {"OLD.PIC", "note.pict", "plain", "new.pic"}) EXPECT_EQ(names.count(kept), 1u);
  EXPECT_EQ(test::read_text(dir / "new.pic"), "jpeg");
  // The byte bound: 255 × 2 + 4 bytes, then 100 more for a new file.
  ASSERT_TRUE(pictures::write_cached_picture(dir, "big.pic", std::string(100, 'b'), 1000, 255 * 2 + 4 + 100 - 60));
  // The folder held 514 bytes and may hold 554, so 100 new ones are 60 too many: 30 files of two
  // bytes go. Of the remaining 1000 to 1254 the oldest are 1254 down to 1225, which makes 1224 the
  // first one kept. The bound of 1000 files plays no part here.
  names = left();
  EXPECT_EQ(names.count("big.pic"), 1u);
  EXPECT_EQ(names.count("1000.pic"), 1u);
  // The oldest 30 went.
  EXPECT_EQ(names.count("1225.pic"), 0u);
  EXPECT_EQ(names.count("1224.pic"), 1u);
}

// Many writers at once, as a list's pictures are written: the folder never
// passes its bound, whoever writes.
TEST(ThumbnailCache, WritersAtOnceKeepTheBound) {
  test::TempEnv env;
  const auto dir = env.root() / "thumbs";
  constexpr std::size_t kBound = 64;
  // The folder starts exactly full, so a writer has to make room before its file appears; writing
  // first and pruning after would show a reader 65 files.
  for (std::size_t i = 0; i < kBound; ++i) test::write_text(dir / ("old" + std::to_string(i) + ".pic"), "x");
  auto count = [&dir] {
    std::size_t files = 0;
    std::error_code ec;
    // Files vanish while the folder is being read, so errors end the count instead of throwing.
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      files += it->path().extension() == ".pic" ? 1 : 0;
    return files;
  };
  // Set to the full number before the first thread starts, so the reading loop below cannot end
  // before the last writer is done.
  std::atomic<int> writing{16};
  std::vector<std::thread> writers;
  for (int w = 0; w < 16; ++w)
    writers.emplace_back([&dir, &writing, w] {
      // Names differ by writer and round: 128 files in all, twice what the folder may hold.
      for (int k = 0; k < 8; ++k)
        pictures::write_cached_picture(dir, std::to_string(w) + "-" + std::to_string(k) + ".pic", "still", kBound,
                                       1 << 20);
      --writing;
    });
  // What a reader of the folder sees at any moment while they write.
  std::size_t most = 0;
  while (writing > 0) most = std::max(most, count());
  // Joined before the final count, so that one sees a folder at rest.
  for (auto& t : writers) t.join();
  EXPECT_LE(most, kBound);
  EXPECT_LE(count(), kBound);
}

// The pinned client: the name never goes to a resolver, redirects stay unanswered.
TEST(PinnedImage, ReachesOnlyThePinnedAddressAndFollowsNoRedirect) {
  test::AppFixture app;
  test::FakeBackend backend;
  auto png = test::FakeResponse::empty(200);
  png.body = test::png_bytes(test::Raster::gradient(4, 4));
  png.headers.emplace_back("Content-Type", "image/png");
  backend.route("GET", "/img.png", png);
  backend.route("GET", "/moved", test::FakeResponse::redirect(302, "/img.png"));

  // Names under .test are reserved and resolve nowhere, so a good answer proves that the pinned
  // address was used.
  const std::string host = "thumbs.example.test";
  const auto port = backend.port();
  // Plain http works at this level: the rule that a link must use https is kept earlier, when the
  // link is judged.
  const std::string base = "http://" + host + ":" + std::to_string(port);
  auto got = app.run(api::download_pinned_image(base + "/img.png", host, port, {ip("127.0.0.1")}));
  EXPECT_EQ(got.bytes, png.body);
  EXPECT_EQ(got.mime_type, "image/png");
  auto seen = backend.requests("GET", "/img.png");
  ASSERT_EQ(seen.size(), 1u);
  // The connection goes to the address, but the server must still see the name from the link, as
  // one serving several hosts chooses by it.
  EXPECT_EQ(seen[0].header("host"), host + ":" + std::to_string(port));

  // Caught by hand rather than with EXPECT_THROW, because the message has to carry the status of
  // the redirect itself.
  try {
    app.run(api::download_pinned_image(base + "/moved", host, port, {ip("127.0.0.1")}));
    ADD_FAILURE() << "a redirect was followed";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "이미지 다운로드 실패 (HTTP 302)");
  }
  // Still the one request from the first download: the target of the redirect was not asked for.
  EXPECT_EQ(backend.count("GET", "/img.png"), 1u);

  // An address outside the pin is never connected to, whatever the link names.
  const std::string literal = "http://127.0.0.1:" + std::to_string(port) + "/img.png";
  // The fake does listen at the address in the link, so connecting there would succeed; the pin
  // names another address and has to win.
  EXPECT_THROW(app.run(api::download_pinned_image(literal, host, port, {ip("127.0.0.2")})), Error);
  EXPECT_EQ(backend.count("GET", "/img.png"), 1u);
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

// Reading /proc/self/fd opens a descriptor of its own, which is counted too; it cancels out when
// two readings are subtracted.
std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir)) ++n;
  return n;
}

// Slow pictures at once: a download holds its connection, and the transfer
// thread is one for them all.
TEST(PinnedImage, DownloadsAtOnceHoldTheirConnectionsAndOneThread) {
  test::AppFixture app;
  // Optional so that the fake can be stopped in the middle of the test, while the downloads still
  // wait for it.
  std::optional<test::FakeBackend> backend(std::in_place);
  auto slow = test::FakeResponse::empty(200);
  slow.delay = std::chrono::minutes(10);  // answered when the fake stops
  backend->route("GET", "/slow/*", slow);
  const std::uint16_t port = backend->port();
  // The fake runs inside this process, so its own threads are taken off.
  const auto threads = [&] { return entries_of("/proc/self/task") - backend->own_threads(); };
  const auto descriptors = [] { return entries_of("/proc/self/fd"); };

  // What one held connection costs this process with the fake serving it,
  // measured with plain sockets of our own.
  constexpr std::size_t kPlain = 8;
  // Both ends of a connection are open in this process, so its cost in descriptors is measured
  // here instead of assumed.
  const std::size_t before_plain = descriptors();
  std::vector<int> plain;
  for (std::size_t i = 0; i < kPlain; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The blank line completes the request; without it the fake would go on waiting for headers
    // and not count it.
    const std::string get = "GET /slow/plain HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
    plain.push_back(fd);
  }
  // Wait until the fake has all eight requests, or descriptors it had yet to open would be missing
  // from the reading below.
  ASSERT_TRUE(backend->wait_for_request("GET", "/slow/*", std::chrono::seconds(20), kPlain));
  const std::size_t per_connection = (descriptors() - before_plain) / kPlain;

  // Read while the plain sockets are still open, so the differences below come from the downloads
  // alone.
  const std::size_t threads_before = threads();
  const std::size_t descriptors_before = descriptors();
  constexpr std::size_t kDownloads = 32;
  const std::string host = "thumbs.example.test";
  std::vector<std::future<api::RemoteImage>> downloads;
  for (std::size_t i = 0; i < kDownloads; ++i) {
    const std::string url = "http://" + host + ":" + std::to_string(port) + "/slow/" + std::to_string(i);
    // Started without being waited for, so that all 32 are under way together; each future later
    // gives the result or rethrows the error.
    downloads.push_back(asio::co_spawn(app.runtime().executor(),
                                       api::download_pinned_image(url, host, port, {ip("127.0.0.1")}),
                                       asio::use_future));
  }
  ASSERT_TRUE(backend->wait_for_request("GET", "/slow/*", std::chrono::seconds(20), kPlain + kDownloads));
  // A thread for each download would add 32; two leave room for the one transfer thread and one
  // more.
  EXPECT_LE(threads() - threads_before, 2u);
  // Each download may cost what a plain connection did, with four descriptors to spare for what
  // they share.
  EXPECT_LE(descriptors() - descriptors_before, kDownloads * per_connection + 4);

  // Stopping the fake ends the held answers, so the futures fail now instead of after ten minutes.
  backend.reset();
  for (auto& d : downloads) EXPECT_THROW(d.get(), Error);
  for (int fd : plain) ::close(fd);
}

}  // namespace
}  // namespace vq
