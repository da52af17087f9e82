#pragma once
// The texts of system errors as the service's messages show them.
#include <string>

namespace text {

// strerror(err) in lower case, e.g. "address already in use".
std::string systemReason(int err);

}  // namespace text
