#include "signaling/signaling_socket.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "signaling/server_address.hpp"

namespace parlowind::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Names the certificate problem behind a bare "certificate verify failed".
std::string tls_error_text(const boost::system::error_code& ec, SSL* handle) {
    std::string text = ec.message();
    long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    return text;
}

Error connect_error(const std::string& cause) { return make_error(fmt::format("WebSocket не подключился: {}", cause)); }

}  // namespace

struct SignalingSocket::Impl {
    uint64_t generation = 0;
    // The TLS context outlives the stream that uses it.
    std::shared_ptr<ssl::context> tls;
    std::unique_ptr<Plain> plain;
    std::unique_ptr<Secure> secure;
    beast::flat_buffer buffer;

    template <class F>
    decltype(auto) with_stream(F&& f) {
        if (secure) return f(*secure);
        return f(*plain);
    }
};

namespace {
std::atomic<uint64_t> g_next_generation{1};

asio::awaitable<SignalRead> read_from(SignalingSocket::Impl& impl);
}  // namespace

SignalingSocket::SignalingSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalingSocket::SignalingSocket(SignalingSocket&&) noexcept = default;
SignalingSocket& SignalingSocket::operator=(SignalingSocket&&) noexcept = default;
SignalingSocket::~SignalingSocket() = default;

namespace {

asio::awaitable<SignalRead> read_from(SignalingSocket::Impl& impl) {
    impl.buffer.clear();
    auto [ec, size] = co_await impl.with_stream([&](auto& ws) { return ws.async_read(impl.buffer, use_tuple); });
    (void)size;
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        co_return SignalRead{SignalRead::Kind::End, {}, impl.generation};
    }
    if (ec) co_return SignalRead{SignalRead::Kind::Error, ec.message(), impl.generation};
    bool text = impl.with_stream([](auto& ws) { return ws.got_text(); });
    co_return SignalRead{text ? SignalRead::Kind::Text : SignalRead::Kind::Binary,
                         beast::buffers_to_string(impl.buffer.data()), impl.generation};
}

// Holds the connection for as long as it reads; never cancelled, it ends with the stream.
asio::awaitable<void> reader_task(std::shared_ptr<SignalingSocket::Impl> impl, Sender<SignalRead> out) {
    for (;;) {
        auto item = co_await read_from(*impl);
        bool last = item.kind == SignalRead::Kind::End || item.kind == SignalRead::Kind::Error;
        if (!out.send(std::move(item)) || last) co_return;
    }
}

}  // namespace

uint64_t SignalingSocket::generation() const { return impl_->generation; }

asio::awaitable<SignalRead> SignalingSocket::read() { co_return co_await read_from(*impl_); }

void SignalingSocket::start_reader(Sender<SignalRead> out) {
    auto executor = impl_->with_stream([](auto& ws) { return ws.get_executor(); });
    asio::co_spawn(executor, reader_task(impl_, std::move(out)), [](std::exception_ptr) {
        // Reads report their errors as items; a failure here (out of memory) ends the task.
    });
}

void SignalingSocket::abort() {
    impl_->with_stream([](auto& ws) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    });
}

asio::awaitable<Result<void>> SignalingSocket::write_text(std::string text) {
    auto [ec, size] = co_await impl_->with_stream([&](auto& ws) {
        ws.text(true);
        return ws.async_write(asio::buffer(text), use_tuple);
    });
    (void)size;
    if (ec) co_return make_error(ec.message());
    co_return ok_result();
}

asio::awaitable<Result<void>> SignalingSocket::close() {
    // A default close reason carries no code, so the frame's payload is empty.
    auto [ec] = co_await impl_->with_stream([&](auto& ws) { return ws.async_close(websocket::close_reason{}, use_tuple); });
    if (ec) co_return make_error(ec.message());
    co_return ok_result();
}

asio::awaitable<Result<SignalingSocket>> connect_url(std::string url, std::chrono::milliseconds silence) {
    auto target = parse_ws_url(url);
    if (!target) co_return connect_error(fmt::format("неверный адрес {}", url));

    // The caller's executor: the session runs the socket, its reader and its writes on one strand.
    auto executor = co_await asio::this_coro::executor;
    // Always a direct connection: the proxy variables are for the HTTP requests only.
    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target->host, target->port, use_tuple);
    if (resolve_ec) co_return connect_error(resolve_ec.message());

    auto impl = std::make_shared<SignalingSocket::Impl>();
    impl->generation = g_next_generation.fetch_add(1, std::memory_order_relaxed);
    if (target->tls) {
        impl->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        boost::system::error_code ec;
        impl->tls->set_default_verify_paths(ec);
        if (ec) co_return connect_error(ec.message());
        impl->tls->set_verify_mode(ssl::verify_peer);
        impl->secure = std::make_unique<Secure>(executor, *impl->tls);
        SSL* handle = impl->secure->next_layer().native_handle();
        boost::system::error_code not_ip;
        asio::ip::make_address(target->host, not_ip);
        if (not_ip) {
            // A name: sent for SNI and checked against the certificate.
            SSL_set_tlsext_host_name(handle, target->host.c_str());
            SSL_set1_host(handle, target->host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target->host.c_str());
        }
    } else {
        impl->plain = std::make_unique<Plain>(executor);
    }

    auto error = co_await impl->with_stream([&](auto& ws) -> asio::awaitable<std::optional<std::string>> {
        auto& tcp_layer = beast::get_lowest_layer(ws);
        tcp_layer.expires_after(kConnectTimeout);
        auto [connect_ec, endpoint] = co_await tcp_layer.async_connect(endpoints, use_tuple);
        (void)endpoint;
        if (connect_ec) co_return connect_ec.message();
        // Small messages go out at once: "restart_peer" and the offer are written back to
        // back, and with Nagle's rule the offer would wait for the server's delayed ACK.
        boost::system::error_code ignored;
        tcp_layer.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
        if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, Secure>) {
            auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
            if (tls_ec) co_return tls_error_text(tls_ec, ws.next_layer().native_handle());
        }
        tcp_layer.expires_never();
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        // The library's own handshake: no Origin, no subprotocol, no extra headers.
        websocket::response_type response;
        auto [ws_ec] = co_await ws.async_handshake(response, target->host_header, target->target, use_tuple);
        if (ws_ec == websocket::error::upgrade_declined) {
            co_return fmt::format("{} (HTTP {} {})", ws_ec.message(), response.result_int(),
                                  std::string(response.reason()));
        }
        if (ws_ec) co_return ws_ec.message();
        // From here on the handshake limit bounds the close handshake only: a dead link must
        // not hold a Stop for long. The library pings after half the idle time without a
        // frame and fails the read when the other half passes without one as well. A message
        // is always one frame (the server and the browser need no fragments, and some relays
        // handle them badly).
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = kCloseTimeout;
        limits.idle_timeout = 2 * silence;
        limits.keep_alive_pings = true;
        ws.set_option(limits);
        ws.auto_fragment(false);
        co_return std::nullopt;
    });
    if (error) co_return connect_error(*error);
    co_return SignalingSocket(std::move(impl));
}

asio::awaitable<Result<SignalingSocket>> connect_signaling(std::string server, std::string room_id,
                                                           std::string host_token, std::chrono::milliseconds silence) {
    co_return co_await connect_url(websocket_url(server, room_id, host_token), silence);
}

std::string signal_text(const nlohmann::json& message) {
    // nlohmann's objects are ordered maps: keys come out in ascending byte order.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<Result<void>> send_signal(SignalingSocket& socket, nlohmann::json message) {
    co_return co_await socket.write_text(signal_text(message));
}

}  // namespace parlowind::signaling
