/*
 * Finds a run of 60 loopback ports by drawing a random base and binding the whole run as a trial.
 * A block with one port taken is given up at once and another base is drawn, up to 200 times.
 */
#include "support/free_ports.hpp"

#include <boost/asio.hpp>

#include <stdexcept>
#include <vector>

#include "util/crypto.hpp"

namespace vq::test {

namespace {
bool block_free(boost::asio::io_context& io, unsigned base) {
  using tcp = boost::asio::ip::tcp;
  // Keeps every port of the block bound until the check is over; returning closes them all, so the
  // caller can bind them.
  std::vector<tcp::acceptor> held;
  for (unsigned p = base; p < base + 60; ++p) {
    tcp::acceptor a(io);
    boost::system::error_code ec;
    tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(p));
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (ec) return false;
    held.push_back(std::move(a));
  }
  return true;
}
}  // namespace

std::uint16_t free_cad_port_base() {
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto r = crypto::random_bytes(2);
    unsigned n = (static_cast<unsigned char>(r[0]) << 8) | static_cast<unsigned char>(r[1]);
    // Bases 20000..31940 in steps of 60.
    unsigned base = 20000 + (n % 200) * 60;
    if (block_free(io, base)) return static_cast<std::uint16_t>(base);
  }
  // 200 draws may repeat a base, so this does not prove that every block was tried.
  throw std::runtime_error("no free port block for the CAD bridge");
}

}  // namespace vq::test
