#pragma once
// The process's one io_context, shared by the HTTP server and the database
// client, run by a pool of threads started on first use. It is never stopped
// or destroyed: the process ends with its threads still in it.
#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace runtime {

inline boost::asio::io_context& ioContext() {
  static boost::asio::io_context* context = [] {
    auto* ctx = new boost::asio::io_context();
    new auto(boost::asio::make_work_guard(*ctx));
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) std::thread([ctx] { ctx->run(); }).detach();
    return ctx;
  }();
  return *context;
}

}  // namespace runtime
