#pragma once
// Moving a message body from one connection to the other as it arrives: a request's from the
// webview to the server, a response's back. No body is ever held whole.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "relay/asio_wording.hpp"
#include "relay/http_rules.hpp"
#include "relay/ready_io.hpp"

namespace qor::relay {

// Bodies are moved through one buffer of this size per direction and request.
inline constexpr std::size_t BODY_CHUNK = 65536;

// While both sockets stay ready, reads and writes complete without the event loop: a transfer
// gives the loop back after this much, so that the other connections of its loop are served.
inline constexpr std::size_t FAIR_SHARE_BYTES = 256 * 1024;
inline constexpr std::chrono::milliseconds FAIR_SHARE_TIME{2};

class FairShare {
public:
    // True when the transfer has had its share since it last gave the loop back.
    bool spent(std::size_t moved) {
        bytes_ += moved;
        if (bytes_ < FAIR_SHARE_BYTES &&
            std::chrono::steady_clock::now() - since_ < FAIR_SHARE_TIME)
            return false;
        bytes_ = 0;
        since_ = std::chrono::steady_clock::now();
        return true;
    }

private:
    std::size_t bytes_ = 0;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

// Lets whatever else the loop has ready run first.
inline boost::asio::awaitable<void> give_loop_back() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

enum class PumpEnd { done, read_failed, write_failed };
struct Pumped {
    PumpEnd end;
    boost::system::error_code ec;
};

namespace detail {

inline void set_no_body(boost::beast::http::buffer_body::value_type& body) {
    body.data = nullptr;
    body.size = 0;
    body.more = false;
}

// No larger than the body when its length is known: small bodies are the common case, and a
// 64 KiB block per request makes the allocator grow and trim its heap each time.
inline std::size_t chunk_size_for(std::optional<std::uint64_t> length) {
    if (!length) return BODY_CHUNK;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*length, 1, BODY_CHUNK));
}

// A body of known length that has not all arrived yet goes straight from one stream to the other,
// without passing through the parser; `sr` has not written anything yet.
template <class InStream, class OutStream, class Serializer>
boost::asio::awaitable<Pumped> pump_sized(InStream& in, boost::beast::flat_buffer& in_buffer,
                                          std::uint64_t remaining, OutStream& out, Serializer& sr) {
    namespace asio = boost::asio;
    {
        auto [ec, n] = co_await boost::beast::http::async_write_header(out, sr, use_tuple);
        if (ec) co_return Pumped{PumpEnd::write_failed, ec};
    }
    if (in_buffer.size() > 0) {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(in_buffer.size(), remaining));
        const auto held = asio::buffer(in_buffer.data().data(), take);
        auto [ec, n] = co_await asio::async_write(out, held, use_tuple);
        if (ec) co_return Pumped{PumpEnd::write_failed, ec};
        in_buffer.consume(take);
        remaining -= take;
    }
    const std::size_t chunk_size = chunk_size_for(remaining);
    auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    FairShare share;
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, remaining));
        auto [ec, got] = co_await read_some_now(in, chunk.get(), want);
        if (ec) co_return Pumped{PumpEnd::read_failed, ec};
        remaining -= got;
        if (const auto wec = co_await write_all(out, chunk.get(), got))
            co_return Pumped{PumpEnd::write_failed, wec};
        if (share.spent(got)) co_await give_loop_back();
    }
    co_return Pumped{PumpEnd::done, {}};
}

}  // namespace detail

// Moves a body from `in` (parsed by `parser`, which has read the head) to `out` through the
// serializer of `outgoing`, head first, one chunk at a time.
template <class InStream, class Parser, class OutStream, class Message>
boost::asio::awaitable<Pumped> pump_body(InStream& in, boost::beast::flat_buffer& in_buffer,
                                         Parser& parser, OutStream& out, Message& outgoing) {
    namespace http = boost::beast::http;
    http::serializer<Message::is_request::value, http::buffer_body> sr{outgoing};
    if (parser.is_done()) {
        detail::set_no_body(outgoing.body());
        auto [ec, n] = co_await http::async_write_header(out, sr, use_tuple);
        co_return Pumped{ec ? PumpEnd::write_failed : PumpEnd::done, ec};
    }
    std::optional<std::uint64_t> length;
    if (const auto remaining = parser.content_length_remaining(); remaining && !parser.chunked())
        length = *remaining;
    if (length && *length > in_buffer.size())
        co_return co_await detail::pump_sized(in, in_buffer, *length, out, sr);
    // Nothing of the body is buffered yet: the head goes out first, so that the peer sees it
    // without waiting for the first body bytes.
    if (in_buffer.size() == 0) {
        auto [ec, n] = co_await http::async_write_header(out, sr, use_tuple);
        if (ec) co_return Pumped{PumpEnd::write_failed, ec};
    }
    const std::size_t chunk_size = detail::chunk_size_for(length);
    const bool all_buffered = length && *length <= in_buffer.size();
    auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    // The parser reads only as much as its buffer has room for: room for whole TLS records,
    // unless the whole body is already here.
    if (!all_buffered) in_buffer.reserve(BODY_CHUNK);
    auto& in_body = parser.get().body();
    auto& out_body = outgoing.body();
    // Beast's composed reads and writes never complete inline: each turn passes through the loop,
    // so this pump needs no FairShare.
    // The parser is not done on entry, and the write after the read that completes it ends the
    // serializer: each turn reads, then writes what it read.
    do {
        in_body.data = chunk.get();
        in_body.size = chunk_size;
        std::size_t got = 0;
        {
            // Whatever has arrived is passed on at once: a slow stream is never held back
            // waiting for a full chunk.
            auto [ec, n] = co_await http::async_read_some(in, in_buffer, parser, use_tuple);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return Pumped{PumpEnd::read_failed, ec};
            got = chunk_size - in_body.size;
        }
        // An empty write with more to come would end a chunked body early.
        if (got == 0 && !parser.is_done()) continue;
        out_body.data = got ? chunk.get() : nullptr;
        out_body.size = got;
        out_body.more = !parser.is_done();
        auto [ec, n] = co_await http::async_write(out, sr, use_tuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return Pumped{PumpEnd::write_failed, ec};
    } while (!sr.is_done());
    co_return Pumped{PumpEnd::done, {}};
}

}  // namespace qor::relay
