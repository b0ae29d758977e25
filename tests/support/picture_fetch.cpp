/*
 * Rewrites a picture link to plain HTTP on a given local port and hands it to the real pinned
 * download with loopback as its sole address.
 */
#include "support/picture_fetch.hpp"

#include "api/picture_hosts.hpp"

namespace vq::test {

namespace {

awaitable<api::RemoteImage> via_loopback(std::string url, std::string host, std::uint16_t port,
                                         api::DownloadFlow flow) {
  std::string plain = "http://" + host + ":" + std::to_string(port) + url.substr(url.find('/', 8));
  std::vector<api::IpAddress> loopback;
  loopback.push_back(asio::ip::make_address("127.0.0.1"));
  co_return co_await api::download_pinned_image(std::move(plain), std::move(host), port, std::move(loopback),
                                                api::kRemoteImageTimeout, std::move(flow));
}

}  // namespace

api::PictureDownloader loopback_picture_downloads(std::uint16_t port, std::atomic<int>* count) {
  return [port, count](std::string url, std::string host, std::uint16_t, std::vector<api::IpAddress>,
                       api::DownloadFlow flow) {
    // Counted at the call, before the download runs; count has to outlive the returned downloader.
    if (count) ++*count;
    return via_loopback(std::move(url), std::move(host), port, std::move(flow));
  };
}

}  // namespace vq::test
