#include "runtime/decode_memory.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/async.hpp"
#include "support/image_fixtures.hpp"
#include "support/memory_probe.hpp"

namespace vq {
namespace {
namespace decode_memory_test {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// What the decodes of one test hold of the process's decode memory: the
// rest of it is taken by the test itself, standing for decodes under way.
struct SharedDecodeMemory : ::testing::Test {
  Runtime rt{2};

  // A progressive 4:4:4 JPEG: its coefficients (about 11 MiB) are held whole.
  const std::string photo = test::progressive_jpeg_bytes(1600, 1200);

  // Takes all of the decode memory but `free` bytes.
  ByteBudget::Hold take_all_but(std::size_t free) {
    auto& memory = decode_memory();
    EXPECT_EQ(memory.held(), 0u) << "a decode of another test still holds memory";
    auto taken = memory.try_take(memory.bound() - free);
    EXPECT_TRUE(taken);
    return std::move(*taken);
  }

  // A lane job making the photo's still, counting its tries: short of
  // decode memory it says so (and may be tried again), other faults throw.
  using LaneJob = std::function<bool(const std::atomic<bool>&)>;
  LaneJob counted_still(std::atomic<int>& tries) const {
    return [&tries, photo = photo](const std::atomic<bool>&) {
      ++tries;
      std::string fault;
      auto made = image::make_still(photo, 640, &fault);
      if (!made && fault != image::kDecodeMemoryBusy) throw Error(fault);
      return made.has_value();
    };
  }

  // The still of the picture, made on the blocking pool within the decode
  // memory; counts its tries.
  static awaitable<std::optional<image::Still>> ask_still(std::atomic<int>* tries, std::string bytes,
                                                          std::shared_ptr<CancelSignal> leave) {
    using namespace asio::experimental::awaitable_operators;
    auto job = [tries, &bytes] {
      ++*tries;
      std::string fault;
      auto made = image::make_still(bytes, 640, &fault);
      if (!made && fault != image::kDecodeMemoryBusy) throw Error(fault);
      return made;
    };
    if (!leave) co_return co_await decode_blocking(job);
    auto made = decode_blocking(job);
    auto left = leave->wait();
    auto got = co_await (std::move(made) || std::move(left));
    if (got.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(got));
  }
  std::future<std::optional<image::Still>> still(std::atomic<int>& tries, std::string bytes,
                                                 std::shared_ptr<CancelSignal> leave = nullptr) {
    return asio::co_spawn(rt.executor(), ask_still(&tries, std::move(bytes), std::move(leave)), asio::use_future);
  }
};

// Decodes that find too little of the memory free wait for it without a
// thread: more of them than the blocking pool has threads wait at once, and
// other blocking work goes on beside them. Once the memory is given back,
// each makes its still, in one try more, and the memory held never passed
// the bound.
TEST_F(SharedDecodeMemory, ADecodeWaitsForItsShareWithoutHoldingAThread) {
  auto others = take_all_but(kMiB);
  const unsigned asks = 3 * std::max(4u, std::thread::hardware_concurrency());
  std::vector<std::atomic<int>> tries(asks);
  std::vector<std::future<std::optional<image::Still>>> stills;
  for (unsigned i = 0; i < asks; ++i) stills.push_back(still(tries[i], photo));
  while (decode_memory().waiting() < asks) std::this_thread::yield();

  auto unrelated = [] { return 42; };
  auto beside = asio::co_spawn(rt.executor(), run_blocking(unrelated), asio::use_future);
  EXPECT_EQ(beside.get(), 42);

  others.reset();
  for (unsigned i = 0; i < asks; ++i) {
    auto made = stills[i].get();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->width, 640u);
    EXPECT_EQ(tries[i], 2);
  }
  EXPECT_EQ(decode_memory().held(), 0u);
  EXPECT_LE(decode_memory().peak(), image::kMaxDecodingBytes);
}

// An ask that leaves while it waits holds nothing and is never tried again;
// a picture past one decode's bound is refused at once, not waited for.
TEST_F(SharedDecodeMemory, ALeftAskHoldsNothingAndAHopelessOneIsRefusedAtOnce) {
  auto others = take_all_but(kMiB);
  std::atomic<int> tries{0};
  auto leave = std::make_shared<CancelSignal>(rt.executor());
  auto left = still(tries, photo, leave);
  while (decode_memory().waiting() < 1) std::this_thread::yield();
  leave->cancel();
  EXPECT_FALSE(left.get());
  EXPECT_EQ(decode_memory().waiting(), 0u);
  EXPECT_EQ(decode_memory().held(), others.bytes());
  EXPECT_EQ(tries, 1);

  std::atomic<int> hopeless_tries{0};
  const std::string huge = test::jpeg_declaring(test::progressive_jpeg_bytes(64, 64), 8192, 8192);
  try {
    still(hopeless_tries, huge).get();
    ADD_FAILURE() << "decoded";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with(image::kPictureShapeRefused)) << e.what();
  }
  EXPECT_EQ(hopeless_tries, 1);
  others.reset();
  EXPECT_EQ(decode_memory().held(), 0u);
}

// A job of several decodes holds the most any of them needs, until it ends;
// run again, it is given that much before it begins.
TEST_F(SharedDecodeMemory, AJobOfSeveralDecodesHoldsTheLargestNeed) {
  const std::string small = test::jpeg_bytes(test::Raster::gradient(64, 64));
  const auto need = image::predict_cost(photo, {640, true});
  ASSERT_TRUE(need);
  auto others = take_all_but(need->bytes - 1);
  std::vector<std::size_t> held;
  auto job = [&] {
    held.push_back(decode_memory().held());
    auto first = image::make_still(small, 640);
    auto second = image::make_still(photo, 640);
    held.push_back(decode_memory().held());
    return first && second;
  };
  auto run = [&]() -> awaitable<bool> { co_return co_await decode_blocking(job); };
  auto done = asio::co_spawn(rt.executor(), run(), asio::use_future);
  while (decode_memory().waiting() < 1) std::this_thread::yield();
  const std::size_t others_held = others.bytes();
  others.reset();
  EXPECT_TRUE(done.get());
  // The first try held the small decode's need; the second all it asked for.
  ASSERT_EQ(held.size(), 4u);
  EXPECT_EQ(held[0], others_held);
  EXPECT_EQ(held[2], need->bytes);
  EXPECT_EQ(held[3], need->bytes);
  EXPECT_EQ(decode_memory().held(), 0u);
}

// A job on a lane given a time to wait spends no more than that waiting for
// memory: past it the wait ends as timed out, holding nothing, and the job
// is not tried again. A job whose memory is free needs no time to wait.
TEST_F(SharedDecodeMemory, AWaitGivenATimeEndsHoldingNothing) {
  using Job = LaneJob;
  SideLane lane(1, "vq-test-decode");
  std::atomic<int> tries{0};
  const Job job = counted_still(tries);
  auto within = [](SideLane& lane, Job job, std::chrono::milliseconds wait) -> awaitable<bool> {
    co_return co_await decode_on(lane, job, 0, wait);
  };
  auto run = [&](std::chrono::milliseconds wait) {
    return asio::co_spawn(rt.executor(), within(lane, job, wait), asio::use_future);
  };

  auto others = take_all_but(kMiB);
  auto late = run(std::chrono::milliseconds(50));
  try {
    late.get();
    ADD_FAILURE() << "decoded";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::timed_out);
  }
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(decode_memory().waiting(), 0u);
  EXPECT_EQ(decode_memory().held(), others.bytes());

  others.reset();
  EXPECT_TRUE(run(std::chrono::milliseconds(0)).get());
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(decode_memory().held(), 0u);
}

// A job on a lane whose first try found too little free is run again, as
// it was given, once that memory is held (a picture asked while others are
// decoding is still drawn).
TEST_F(SharedDecodeMemory, ALaneJobShortOfMemoryIsRunAgain) {
  using Job = LaneJob;
  SideLane lane(1, "vq-test-decode");
  std::atomic<int> tries{0};
  const Job job = counted_still(tries);
  auto on_lane = [](SideLane& lane, Job job) -> awaitable<bool> { co_return co_await decode_on(lane, job); };

  auto others = take_all_but(kMiB);
  auto made = asio::co_spawn(rt.executor(), on_lane(lane, job), asio::use_future);
  while (decode_memory().waiting() < 1) std::this_thread::yield();
  others.reset();
  EXPECT_TRUE(made.get());
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(decode_memory().held(), 0u);
}

// Several large photos asked at once (two of 50 megapixels at full chroma
// resolution, whose coefficients take some 290 MiB each, two of 24 and two
// of 12, each twice): every still is made, the decode memory held never
// passes its bound, and the process grows by little more than that bound.
// A blocking command asked meanwhile is not held up by the decodes waiting.
TEST_F(SharedDecodeMemory, ManyPhotosAtOnceStayWithinTheWhole) {
  if (!test::kResidentFiguresHold) GTEST_SKIP() << "resident figures say nothing under the address sanitizer";
  const std::string photos[] = {
      test::progressive_jpeg_bytes(8688, 5792),       test::progressive_jpeg_bytes(8688, 5792),
      test::progressive_jpeg_bytes(6000, 4000, true), test::progressive_jpeg_bytes(6000, 4000),
      test::progressive_jpeg_bytes(4000, 3000),       test::progressive_jpeg_bytes(4000, 3000, true),
  };
  ASSERT_TRUE(test::reset_peak_rss());
  const std::size_t before = test::current_rss_bytes();
  std::vector<std::atomic<int>> tries(2 * std::size(photos));
  std::vector<std::future<std::optional<image::Still>>> stills;
  for (std::size_t i = 0; i < tries.size(); ++i) stills.push_back(still(tries[i], photos[i % std::size(photos)]));

  // An unrelated blocking command while they decode and wait.
  const auto asked = std::chrono::steady_clock::now();
  auto unrelated = [] { return 42; };
  EXPECT_EQ(asio::co_spawn(rt.executor(), run_blocking(unrelated), asio::use_future).get(), 42);
  const auto answered = std::chrono::steady_clock::now() - asked;

  for (auto& s : stills) {
    auto made = s.get();
    ASSERT_TRUE(made);
    EXPECT_EQ(std::max(made->width, made->height), 640u);
  }
  const std::size_t growth = test::peak_rss_bytes() - before;
  EXPECT_LE(decode_memory().peak(), image::kMaxDecodingBytes);
  EXPECT_LT(growth, image::kMaxDecodingBytes + 64 * kMiB) << growth / kMiB << " MiB";
  int retried = 0;
  for (auto& t : tries) retried += t > 1;
  std::printf("%zu stills of large photos at once: decode memory at most %zu MiB, process grew %zu MiB, "
              "%d waited their turn; an unrelated command answered in %.1f ms\n",
              tries.size(), decode_memory().peak() / kMiB, growth / kMiB, retried,
              std::chrono::duration<double, std::milli>(answered).count());
}

}  // namespace decode_memory_test
}  // namespace
}  // namespace vq
