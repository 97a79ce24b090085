#include "relay/runtime.hpp"

#include <algorithm>

namespace qor::relay {

Runtime::Runtime(unsigned loops) {
    const unsigned n = loops != 0 ? loops : std::max(2u, std::thread::hardware_concurrency());
    loops_.reserve(n);
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
    for (auto& loop : loops_) threads_.emplace_back([&context = loop->context] { context.run(); });
}

Runtime::~Runtime() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->context.stop();
    }
    for (auto& t : threads_) t.join();
}

}  // namespace qor::relay
