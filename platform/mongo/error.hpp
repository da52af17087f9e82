#pragma once
// The client's error value: the exact text callers show, plus what they
// decide on. Labels and codes never appear in the text.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mongo {

enum class ErrorKind {
  Uri,            // error parsing / validating uri
  Random,         // the system's random source failed
  Selection,      // server selection error, incompatible wire versions
  Handshake,      // a new connection could not be opened or handshaken
  Network,        // failure on an open connection (write, read, closed)
  Malformed,      // a reply that cannot be read
  Command,        // ok is not 1
  WriteException, // write errors or a write concern error with ok 1
  Disconnected,   // client is disconnected
  PoolClosed,     // server or pool closed under the operation
};

// Every member after kind has a default, so Error{kind, text} is complete.
struct Error {
  ErrorKind kind;
  std::string text{};
  std::int32_t code = 0;
  std::vector<std::string> labels{};
  // A write exception that carries a write concern error (code is then its code).
  bool writeConcernError = false;

  bool hasLabel(std::string_view label) const {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }
};

}  // namespace mongo
