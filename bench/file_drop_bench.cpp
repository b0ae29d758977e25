// A dropped CAD file from disk (a 256 MiB sparse file) uploaded as the native
// artifact of a draft version to a fake back-end route that counts and drops
// the body, against a plain libcurl multipart POST of the same file to the
// same route in the same run (wall time, alternating order after one untimed
// round each):
// - `throughput_vs_curl`: the plain POST's time over the streamed upload's
//   (target at least 0.7);
// - `rss_growth_MiB`: the peak memory growth of one streamed upload in a
//   forked child (target below 32).
// The child starts its own runtime and client (unmeasured) and sends the file
// opened there: the blocking pool's threads of this process do not exist
// after a fork, so the open (one blocking task of the command's path) is done
// in place.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "api/client.hpp"
#include "bench_memory.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_env.hpp"
#include "transfer/file_drop.hpp"
#include "transfer/file_drop_intake.hpp"
#include "transfer/publish_version.hpp"

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::uint64_t kFileBytes = std::uint64_t(256) << 20;
constexpr const char* kRoute = "/send-mode/projects/p1/versions/v1/artifacts";

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool make_sparse_file(const stdfs::path& p) {
  const int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, static_cast<off_t>(kFileBytes)) == 0;
  ::close(fd);
  return ok;
}

// The command's streamed path: the checks open the file once, and the upload
// takes its size and streams that open file.
bool streamed_upload(vq::Runtime& rt, const vq::api::ApiClient& api, const stdfs::path& file) {
  const vq::transfer::DraftTarget target{api, "bench-token", "p1"};
  try {
    const auto dropped = vq::transfer::validate_dropped_file(vq::transfer::check_drop_extension("plan.dwg"),
                                                             file.string(), std::nullopt);
    asio::co_spawn(rt.executor(),
                   vq::transfer::upload_native_file_streamed(target, "v1", dropped.file, "autocad", "plan.dwg"),
                   asio::use_future)
        .get();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The same artifact upload from a file opened here (for the forked child).
bool opened_upload(vq::Runtime& rt, const vq::api::ApiClient& api, const stdfs::path& file) {
  std::shared_ptr<std::FILE> f(std::fopen(file.c_str(), "rbe"), [](std::FILE* p) {
    if (p) std::fclose(p);
  });
  if (!f) return false;
  const vq::transfer::DraftTarget target{api, "bench-token", "p1"};
  vq::transfer::ArtifactUpload upload{vq::api::ArtifactSource::opened(f, kFileBytes), "native_sidecar", "autocad",
                                      "plan.dwg", "application/octet-stream"};
  try {
    asio::co_spawn(rt.executor(), vq::transfer::upload_artifact(target, "v1", std::move(upload)), asio::use_future)
        .get();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// A plain libcurl multipart POST of the same four parts.
bool curl_upload(const std::string& url, const stdfs::path& file) {
  CURL* easy = curl_easy_init();
  if (!easy) return false;
  curl_mime* mime = curl_mime_init(easy);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "file");
  curl_mime_filedata(part, file.c_str());
  curl_mime_filename(part, "plan.dwg");
  curl_mime_type(part, "application/octet-stream");
  for (auto [name, value] : {std::pair{"kind", "native_sidecar"}, {"platform", "autocad"}, {"fileName", "plan.dwg"}}) {
    part = curl_mime_addpart(mime);
    curl_mime_name(part, name);
    curl_mime_data(part, value, CURL_ZERO_TERMINATED);
  }
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  long status = 0;
  const bool sent = curl_easy_perform(easy) == CURLE_OK;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_mime_free(mime);
  curl_easy_cleanup(easy);
  return sent && status == 201;
}

void BM_FileDropStreamedUpload(benchmark::State& state) {
  vq::test::TempEnv env;
  const auto file = env.root() / "plan.dwg";
  if (!make_sparse_file(file)) {
    state.SkipWithError("cannot make the sparse file");
    return;
  }
  vq::test::FakeBackend backend;
  backend.sink("POST", kRoute, vq::test::FakeResponse::json(201, vq::json::object{{"id", "a1"}}));
  const std::string url = backend.url(kRoute);

  struct Client {
    std::unique_ptr<vq::Runtime> rt;
    std::shared_ptr<vq::api::ApiClient> api;
  };
  const auto rss = static_cast<double>(vq::bench::peak_growth_in_child(
      [&] { return Client{std::make_unique<vq::Runtime>(2), vq::api::make_api_client(backend.base_url())}; },
      [&](Client& c) { return opened_upload(*c.rt, *c.api, file); }));

  backend.clear_requests();  // the child's upload

  vq::Runtime rt(2);
  auto api = vq::api::make_api_client(backend.base_url());
  // Each upload must reach the route whole: the file part alone is the file's length.
  auto arrived = [&backend] {
    auto got = backend.requests("POST", kRoute);
    backend.clear_requests();
    return got.size() == 1 && got[0].body_bytes > kFileBytes;
  };
  if (!streamed_upload(rt, *api, file) || !arrived() || !curl_upload(url, file) || !arrived()) {
    state.SkipWithError("an upload did not reach the route whole");
    return;
  }

  double streamed_time = 0, curl_time = 0;
  bool streamed_first = true;
  for (auto _ : state) {
    double this_streamed = 0;
    for (int k = 0; k < 2; ++k) {
      const bool run_streamed = (k == 0) == streamed_first;
      const double t0 = now_seconds();
      const bool ok = run_streamed ? streamed_upload(rt, *api, file) : curl_upload(url, file);
      const double t = now_seconds() - t0;
      if (!ok || !arrived()) {
        state.SkipWithError("an upload failed");
        return;
      }
      (run_streamed ? streamed_time : curl_time) += t;
      if (run_streamed) this_streamed = t;
    }
    streamed_first = !streamed_first;
    state.SetIterationTime(this_streamed);
  }
  state.counters["throughput_vs_curl"] = streamed_time > 0 ? curl_time / streamed_time : 0;
  state.counters["rss_growth_MiB"] = rss / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(kFileBytes * state.iterations()));
}

BENCHMARK(BM_FileDropStreamedUpload)->Iterations(4)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
