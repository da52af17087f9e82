#pragma once
// The connections' event loops: one single-threaded io_context per core,
// started on first use and never stopped. A connection stays on the loop it
// was given, so its reads, writes and handler run without handing work from
// thread to thread; one shared loop run by many threads spends most of its
// time waking threads and switching between them.
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace http {

const std::vector<boost::asio::any_io_executor>& connectionExecutors();

}  // namespace http
