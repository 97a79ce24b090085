#pragma once
// The multi-threaded asynchronous runtime: one io_context run by a few threads.

#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qor {

class Runtime {
public:
    // threads == 0: one per core, at least two.
    explicit Runtime(unsigned threads = 0);
    ~Runtime();  // stops the context and joins the threads
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return context_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace qor
