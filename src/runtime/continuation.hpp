#pragma once
// `as_continuation(token)`: the operation's completion continues the handler
// that started it. Asio then queues a completion that is ready at once (a
// write the kernel took whole, a read whose bytes were already there) on the
// starting thread, instead of waking another runtime thread to run it while
// the starting one goes idle.
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

#include <type_traits>
#include <utility>

namespace vq {

namespace detail {
template <typename Handler>
struct ContinuationHandler {
  Handler handler;

  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }
};
}  // namespace detail

template <typename Token>
struct as_continuation_t {
  Token token;
};

template <typename Token>
as_continuation_t<std::decay_t<Token>> as_continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

}  // namespace vq

namespace boost::asio {

template <typename Token, typename... Signatures>
struct async_result<vq::as_continuation_t<Token>, Signatures...> {
  using return_type = typename async_result<Token, Signatures...>::return_type;

  template <typename Initiation>
  struct Wrap {
    Initiation initiation;
    template <typename Handler, typename... Args>
    void operator()(Handler&& handler, Args&&... args) {
      std::move(initiation)(vq::detail::ContinuationHandler<std::decay_t<Handler>>{std::forward<Handler>(handler)},
                            std::forward<Args>(args)...);
    }
  };

  template <typename Initiation, typename RawToken, typename... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return async_initiate<Token, Signatures...>(Wrap<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
                                                token.token, std::forward<Args>(args)...);
  }
};

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, vq::detail::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const vq::detail::ContinuationHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const vq::detail::ContinuationHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
