/*
 * Takes the executors for connections straight from the runtime's event loops.
 */
#include "platform/http/pool.hpp"

#include "platform/runtime/io.hpp"

namespace http {

const std::vector<boost::asio::any_io_executor>& connectionExecutors() { return runtime::eventLoops(); }

}  // namespace http
