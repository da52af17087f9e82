#include "platform/http/pool.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace http {

const std::vector<boost::asio::any_io_executor>& connectionExecutors() {
  static const std::vector<boost::asio::any_io_executor> executors = [] {
    std::vector<boost::asio::any_io_executor> out;
    unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      // Deliberately leaked: the loops live as long as the process.
      auto* ctx = new boost::asio::io_context(1);
      new auto(boost::asio::make_work_guard(*ctx));
      std::thread([ctx] { ctx->run(); }).detach();
      out.push_back(ctx->get_executor());
    }
    return out;
  }();
  return executors;
}

}  // namespace http
