#include "relay/runtime.hpp"

#include <algorithm>

namespace qor {

namespace {
unsigned thread_count(unsigned wanted) {
    if (wanted != 0) return wanted;
    return std::max(2u, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(unsigned threads)
    : context_(static_cast<int>(thread_count(threads))), work_(context_.get_executor()) {
    const unsigned n = thread_count(threads);
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
}

}  // namespace qor
