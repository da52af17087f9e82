#pragma once
// The listening address ("host:port", host usually empty) and the texts of
// listen and accept failures.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>

namespace http {

struct ListenAddress {
  std::string host;  // empty: every local address
  std::uint16_t port = 0;
};

// Splits and resolves the address; the error is the whole listen error text,
// e.g. "listen tcp: address 99999: invalid port". Service names are looked up
// in the system's service database.
std::expected<ListenAddress, std::string> parseListenAddress(std::string_view address);

// "listen tcp :8080: bind: address already in use"
std::string listenError(std::string_view address, std::string_view syscall, int err);

// Accept failures that pass (out of descriptors, memory, a connection aborted
// before it was taken) are retried; any other ends serving.
bool isTemporaryAcceptError(int err);

// The wait before accepting again: 5 ms after the first failure, doubled
// after each further failure in a row, at most 1 s; a successful accept starts
// it over.
class AcceptBackoff {
 public:
  std::chrono::milliseconds failed();
  void accepted() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay_{0};
};

// "2024/05/14 09:30:07 http: Accept error: <error>; retrying in 5ms\n"
std::string acceptErrorLine(std::time_t now, std::string_view error, std::chrono::milliseconds delay);

}  // namespace http
