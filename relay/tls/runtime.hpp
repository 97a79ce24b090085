#pragma once
// The asynchronous runtime: a few event loops, each an io_context run by exactly one thread.
// Whatever a connection does (its requests, its upstream attempts, its deadlines, its tunnel)
// stays on the loop that accepted it, so no step is handed from thread to thread and nothing
// inside a loop needs a strand or a lock. Work from another thread hops onto a loop explicitly
// (post, dispatch, co_spawn on its executor).

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qor::relay {

class Runtime {
public:
    // loops == 0: one per core, at least two.
    explicit Runtime(unsigned loops = 0);
    ~Runtime();  // stops every loop and joins the threads
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first loop: the commands, and the listeners of the relays they start.
    boost::asio::any_io_executor executor() { return loops_.front()->context.get_executor(); }
    // Loop i, for work spread over the cores.
    boost::asio::any_io_executor executor(std::size_t i) {
        return loops_.at(i)->context.get_executor();
    }
    std::size_t size() const { return loops_.size(); }
    // Every loop, the first first.
    std::vector<boost::asio::any_io_executor> executors();

private:
    // An object of one loop may be held by work of another (a relay's state by every loop's
    // connections): all loops drop their pending work before any is torn down, so that nothing is
    // destroyed after the loop it belongs to.
    struct Context : boost::asio::io_context {
        Context() : io_context(1) {}
        using io_context::shutdown;  // destroys pending work; the loop's services stay
    };
    struct Loop {
        Loop() : work(context.get_executor()) {}
        Context context;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::thread> threads_;
};

}  // namespace qor::relay
