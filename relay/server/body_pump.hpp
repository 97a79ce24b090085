#pragma once
// Moving a message body from one connection to the other as it arrives: a request's from the
// webview to the server, a response's back. No body is ever held whole.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "relay/http/chunked_limits.hpp"
#include "relay/http/http_rules.hpp"
#include "relay/tls/asio_wording.hpp"
#include "relay/tls/deadline.hpp"
#include "relay/tls/ready_io.hpp"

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
    bool head_sent = false;  // something has reached `out`: no answer of the relay's own can follow
};

// How long one read of an incoming body may wait for its first byte. A webview whose body stops
// for this long ends like an idle connection; a body that moves, however slowly, goes on. A
// server's answer keeps its own pace: none there.
struct ReadPatience {
    boost::asio::steady_timer* timer = nullptr;
    std::chrono::steady_clock::duration limit{};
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

// Waits for what `in` has, within the patience given.
template <class InStream>
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some_within(
    InStream& in, boost::asio::mutable_buffer room, const ReadPatience& patience) {
    if (!patience.timer) {
        auto [ec, n] = co_await in.async_read_some(room, use_tuple);
        co_return std::pair{ec, n};
    }
    patience.timer->expires_after(patience.limit);
    auto reading = in.async_read_some(room, boost::asio::deferred);
    auto [ec, n] = co_await within(*patience.timer, std::move(reading), use_tuple);
    co_return std::pair{ec, n};
}

// Room for the next read. The buffer holds one read; it grows only when what the parser holds
// back (a trailer section, within its bound) fills it, and then by one read exactly.
inline boost::asio::mutable_buffer room_for_read(boost::beast::flat_buffer& buffer) {
    constexpr std::size_t least = 512;
    if (buffer.capacity() - buffer.size() < least) {
        boost::beast::flat_buffer larger;
        larger.reserve(buffer.size() + BODY_CHUNK);
        larger.commit(boost::asio::buffer_copy(larger.prepare(buffer.size()), buffer.data()));
        buffer = std::move(larger);
    }
    return buffer.prepare(std::min(buffer.capacity() - buffer.size(), BODY_CHUNK));
}

// Reads until the parser has taken a part of the body, a chunk's line, or the end. What a chunked
// body's parser holds back until it is whole is bounded (chunked_limits.hpp); Beast's own read
// would let the buffer grow with it for ever.
template <class InStream, class Parser>
boost::asio::awaitable<boost::system::error_code> read_body_part(InStream& in,
                                                                 boost::beast::flat_buffer& buffer,
                                                                 Parser& parser,
                                                                 const ReadPatience& patience) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    for (bool parse = buffer.size() > 0;; parse = true) {
        if (parse) {
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec != http::error::need_more) co_return ec;
            if (parser.chunked()) {
                const auto held = buffer.data();
                ec = chunked_held_back({static_cast<const char*>(held.data()), held.size()});
                if (ec) co_return ec;
            }
        }
        auto [read_ec, n] = co_await read_some_within(in, room_for_read(buffer), patience);
        buffer.commit(n);
        if (read_ec == boost::asio::error::eof) {
            // A body that ends with the connection ends here; any other is cut short.
            parser.put_eof(ec);
            co_return ec;
        }
        if (read_ec) co_return read_ec;
    }
}

// A body of known length that has not all arrived yet goes straight from one stream to the other,
// without passing through the parser; `sr` has not written anything yet.
template <class InStream, class OutStream, class Serializer>
boost::asio::awaitable<Pumped> pump_sized(InStream& in, boost::beast::flat_buffer& in_buffer,
                                          std::uint64_t remaining, OutStream& out, Serializer& sr,
                                          const ReadPatience& patience) {
    namespace asio = boost::asio;
    {
        auto [ec, n] = co_await boost::beast::http::async_write_header(out, sr, use_tuple);
        if (ec) co_return Pumped{PumpEnd::write_failed, ec, true};
    }
    if (in_buffer.size() > 0) {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(in_buffer.size(), remaining));
        const auto held = asio::buffer(in_buffer.data().data(), take);
        auto [ec, n] = co_await asio::async_write(out, held, use_tuple);
        if (ec) co_return Pumped{PumpEnd::write_failed, ec, true};
        in_buffer.consume(take);
        remaining -= take;
    }
    const std::size_t chunk_size = chunk_size_for(remaining);
    auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    FairShare share;
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, remaining));
        boost::system::error_code ec;
        std::size_t got = try_read(in, chunk.get(), want, ec);
        if (ec == asio::error::would_block)
            std::tie(ec, got) =
                co_await read_some_within(in, asio::buffer(chunk.get(), want), patience);
        if (ec) co_return Pumped{PumpEnd::read_failed, ec, true};
        remaining -= got;
        if (const auto wec = co_await write_all(out, chunk.get(), got))
            co_return Pumped{PumpEnd::write_failed, wec, true};
        if (share.spent(got)) co_await give_loop_back();
    }
    co_return Pumped{PumpEnd::done, {}, true};
}

}  // namespace detail

// Moves a body from `in` (parsed by `parser`, which has read the head) to `out` through the
// serializer of `outgoing`, head first, one chunk at a time. Each read from `in` waits as long as
// `patience` allows.
template <class InStream, class Parser, class OutStream, class Message>
boost::asio::awaitable<Pumped> pump_body(InStream& in, boost::beast::flat_buffer& in_buffer,
                                         Parser& parser, OutStream& out, Message& outgoing,
                                         const ReadPatience& patience = {}) {
    namespace http = boost::beast::http;
    http::serializer<Message::is_request::value, http::buffer_body> sr{outgoing};
    if (parser.is_done()) {
        detail::set_no_body(outgoing.body());
        auto [ec, n] = co_await http::async_write_header(out, sr, use_tuple);
        co_return Pumped{ec ? PumpEnd::write_failed : PumpEnd::done, ec, true};
    }
    std::optional<std::uint64_t> length;
    if (const auto remaining = parser.content_length_remaining(); remaining && !parser.chunked())
        length = *remaining;
    if (length && *length > in_buffer.size())
        co_return co_await detail::pump_sized(in, in_buffer, *length, out, sr, patience);
    bool head_sent = false;
    // Nothing of the body is buffered yet: the head goes out first, so that the peer sees it
    // without waiting for the first body bytes.
    if (in_buffer.size() == 0) {
        auto [ec, n] = co_await http::async_write_header(out, sr, use_tuple);
        if (ec) co_return Pumped{PumpEnd::write_failed, ec, true};
        head_sent = true;
    }
    const std::size_t chunk_size = detail::chunk_size_for(length);
    const bool all_buffered = length && *length <= in_buffer.size();
    auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    // The parser reads only as much as its buffer has room for: room for whole TLS records,
    // unless the whole body is already here.
    if (!all_buffered) in_buffer.reserve(BODY_CHUNK);
    auto& in_body = parser.get().body();
    auto& out_body = outgoing.body();
    // The writes of Beast's serializer never complete inline: each turn passes through the loop,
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
            auto ec = co_await detail::read_body_part(in, in_buffer, parser, patience);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return Pumped{PumpEnd::read_failed, ec, head_sent};
            got = chunk_size - in_body.size;
        }
        // An empty write with more to come would end a chunked body early.
        if (got == 0 && !parser.is_done()) continue;
        out_body.data = got ? chunk.get() : nullptr;
        out_body.size = got;
        out_body.more = !parser.is_done();
        auto [ec, n] = co_await http::async_write(out, sr, use_tuple);
        head_sent = true;
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return Pumped{PumpEnd::write_failed, ec, true};
    } while (!sr.is_done());
    co_return Pumped{PumpEnd::done, {}, true};
}

}  // namespace qor::relay
