// A plug-in package of 256 MiB in 2,000 files: digest plus safe extraction to
// disk, set against libzip inflating the same entries into memory in the same
// run. "x_libzip_memory" is our throughput over libzip's (the target is at
// least 0.5). The peak resident memory of the extraction is measured in a
// forked child that reads the package itself (what the benchmark process held
// before is released first): "x_package_size" is that peak over the package
// size (the target is below 2).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "plugins/install/package.hpp"
#include "support/zip_builder.hpp"
#include "util/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFiles = 2000;
constexpr std::size_t kPackageBytes = 256u << 20;

// Bytes from a 16-symbol alphabet: deflate has real work, about 2:1.
std::string sample_bytes(std::uint64_t& seed, std::size_t n) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    c = static_cast<char>('a' + (seed & 15));
  }
  return out;
}

struct Package {
  fs::path dir;
  fs::path file;
  std::string bytes;
  std::uint64_t unpacked = 0;
  Package() {
    dir = fs::temp_directory_path() / ("velqor-bench-plugin-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    const auto probe = sample_bytes(seed, 1 << 18);
    const double ratio = static_cast<double>(vq::test::raw_deflate(probe).size()) / static_cast<double>(probe.size());
    const auto per_file = static_cast<std::size_t>(static_cast<double>(kPackageBytes / kFiles) / ratio);
    std::vector<vq::test::ZipEntry> entries;
    entries.reserve(kFiles);
    for (std::size_t i = 0; i < kFiles; ++i) {
      entries.push_back(vq::test::ZipEntry::file(
          "Velqor.bundle/Contents/" + std::to_string(i % 20) + "/file-" + std::to_string(i) + ".bin",
          sample_bytes(seed, per_file)));
      unpacked += per_file;
    }
    bytes = vq::test::build_zip(entries);
    file = dir / "package.zip";
    std::ofstream(file, std::ios::binary) << bytes;
  }
  ~Package() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Package& package() {
  static Package p;
  return p;
}

void libzip_inflate_to_memory(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!za) throw std::runtime_error("libzip open");
  std::string out;
  const auto n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    out.resize(st.size);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (zip_fread(f, out.data(), out.size()) != static_cast<zip_int64_t>(out.size())) throw std::runtime_error("read");
    zip_fclose(f);
    benchmark::DoNotOptimize(out.data());
  }
  zip_discard(za);
}

void digest_and_extract(const std::string& bytes, const fs::path& stage) {
  benchmark::DoNotOptimize(vq::crypto::sha256_hex(bytes));
  vq::plugins::extract_plugin_zip(bytes, stage);
}

void BM_PluginPackageUnpack(benchmark::State& state) {
  auto& p = package();
  double ours = 0, baseline = 0;
  bool ours_first = true;
  int round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool run_ours = (k == 0) == ours_first;
      auto stage = p.dir / ("stage-" + std::to_string(round++));
      auto t0 = Clock::now();
      if (run_ours) digest_and_extract(p.bytes, stage);
      else libzip_inflate_to_memory(p.bytes);
      double t = std::chrono::duration<double>(Clock::now() - t0).count();
      (run_ours ? ours : baseline) += t;
      state.PauseTiming();
      fs::remove_all(stage);
      state.ResumeTiming();
    }
    ours_first = !ours_first;
  }
  const double mib = static_cast<double>(p.bytes.size()) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["ours_MiB_s"] = mib / ours;
  state.counters["libzip_MiB_s"] = mib / baseline;
  state.counters["x_libzip_memory"] = baseline / ours;
  state.counters["unpacked_MiB"] = static_cast<double>(p.unpacked) / (1 << 20);
}
BENCHMARK(BM_PluginPackageUnpack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// VmHWM of this process in KiB.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

void BM_PluginPackagePeakRss(benchmark::State& state) {
  auto& p = package();
  long peak = -1;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
      // What the parent holds does not count: released and given back to the
      // system, then the peak reset.
      std::string().swap(p.bytes);
      ::malloc_trim(0);
      std::ofstream("/proc/self/clear_refs") << "5";
      std::string bytes(fs::file_size(p.file), '\0');
      std::ifstream(p.file, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      long kib = -1;
      try {
        digest_and_extract(bytes, p.dir / "rss-stage");
        kib = peak_rss_kib();
      } catch (...) {
      }
      (void)!::write(fds[1], &kib, sizeof kib);
      ::_exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(p.dir / "rss-stage");
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["x_package_size"] = static_cast<double>(peak) * 1024 / static_cast<double>(p.bytes.size());
}
BENCHMARK(BM_PluginPackagePeakRss)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
