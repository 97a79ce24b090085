#include "relay/tls/runtime.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace qor::relay {

Runtime::Runtime(unsigned loops) {
    const unsigned n = loops != 0 ? loops : std::max(2u, std::thread::hardware_concurrency());
    loops_.reserve(n);
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        loops_.push_back(std::make_unique<Loop>());
        // Asio makes a loop's reactor (its epoll, wake-up and timer descriptors) on first use,
        // and throws if descriptors have run out by then: a connection handed to a loop that
        // never had one would take the process down. A timer makes it now.
        boost::asio::steady_timer make_reactor(loops_.back()->context);
    }
    for (auto& loop : loops_) threads_.emplace_back([&context = loop->context] { context.run(); });
}

std::vector<boost::asio::any_io_executor> Runtime::executors() {
    std::vector<boost::asio::any_io_executor> all;
    all.reserve(loops_.size());
    for (auto& loop : loops_) all.push_back(loop->context.get_executor());
    return all;
}

Runtime::~Runtime() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->context.stop();
    }
    for (auto& t : threads_) t.join();
    for (auto& loop : loops_) loop->context.shutdown();
}

}  // namespace qor::relay
