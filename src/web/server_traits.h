#pragma once
// The server library's types for the local server, with the guards of server_guards.h
// wired into its acceptor and connections. Included by http_server.cpp only, after its
// parser settings: the specialisations must precede the server's instantiation.
//  - A failed accept (EMFILE, ENFILE, ENOBUFS...) is retried after a back-off growing to
//    1 s, instead of the library's default of never accepting on that slot again.
//  - A connection without a whole request header after the header time-out is closed (a
//    kept-alive one waiting for its next request too); the longer read limit applies once
//    the header is in.
//  - A request being handled on a connection whose client closed its end gets its context
//    stopped (checked once a second), so trigger routes cancel their work.
//  - A connection's parser gives back its body reservation when the connection ends.

#include <sys/socket.h>

#include <cerrno>

#include "web/server_guards.h"

namespace norvane::web {

// GatewayHttpMethods comes from http_server.cpp, whose parser settings are specialised for it.
struct ServerTraits : restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t> {
  using http_methods_mapper_t = GatewayHttpMethods;
  using ip_blocker_t = AddressGate;
  using connection_state_listener_t = ConnectionCounter;
};

}  // namespace norvane::web

namespace restinio::impl {

template <>
inline void acceptor_t<norvane::web::ServerTraits>::call_accept_now(std::size_t index) noexcept {
  m_acceptor.async_accept(
      this->socket(index).lowest_layer(),
      asio_ns::bind_executor(get_executor(), [index, ctx = this->shared_from_this()](const auto& ec) noexcept {
        auto& g = norvane::web::Guards();
        if (!ec) {
          g.accept_backoff_ms.store(0);
          ctx->accept_current_connection(index, ec);
          return;
        }
        if (ec == asio_ns::error::operation_aborted || !ctx->m_acceptor.is_open()) return;  // closing
        // Out of descriptors (or kernel memory): wait and try again; connections closing
        // meanwhile free what the next accept needs.
        int64_t delay = std::min<int64_t>(1000, std::max<int64_t>(10, g.accept_backoff_ms.load() * 2));
        g.accept_backoff_ms.store(delay);
        try {
          int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
          if (now - g.last_accept_log_s.load() >= 10) {
            g.last_accept_log_s.store(now);
            norvane::Logf("[HTTP] Accepting a connection failed: {}; retrying in {}ms", ec.message(), delay);
          }
          auto timer = std::make_shared<asio_ns::steady_timer>(ctx->m_acceptor.get_executor());
          timer->expires_after(std::chrono::milliseconds(delay));
          timer->async_wait(asio_ns::bind_executor(
              ctx->get_executor(), [index, ctx, timer](const asio_ns::error_code& wait_ec) noexcept {
                if (!wait_ec && ctx->m_acceptor.is_open()) ctx->call_accept_now(index);
              }));
        } catch (...) {
          ctx->schedule_next_accept_attempt(index);
        }
      }));
}

template <>
inline void connection_t<norvane::web::ServerTraits>::check_timeout_impl() {
  auto now = std::chrono::steady_clock::now();
  // Waiting for a request whose header is not complete yet: the header time-out, counted
  // from the start of the wait, applies before the whole-read limit.
  if (m_current_timeout_cb == &connection_t::handle_read_timeout && !m_input.m_parser_ctx.m_leading_headers_completed) {
    auto started = m_current_timeout_after - m_settings->m_read_next_http_message_timelimit;
    auto header_timeout = std::chrono::nanoseconds(norvane::web::Guards().header_timeout_ns.load());
    if (now > started + header_timeout) {
      handle_read_timeout();
      return;
    }
  }
  // A request being handled whose client has closed its end: its work is cancelled.
  if (m_current_timeout_cb == &connection_t::handle_request_handling_timeout) {
    char byte;
    auto n = ::recv(m_socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      norvane::web::CancelRequestOf(connection_id());
  }
  if (now > m_current_timeout_after) {
    if (m_current_timeout_cb) (this->*m_current_timeout_cb)();
  } else {
    init_next_timeout_checking();
  }
}

template <>
inline connection_t<norvane::web::ServerTraits>::~connection_t() {
  norvane::web::ReleaseBodyOf(&m_input.m_parser_ctx);
}

}  // namespace restinio::impl
