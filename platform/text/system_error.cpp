/*
 * Lower-cases the system's error text, taken from strerror_r's result, not buf.
 */
#include "platform/text/system_error.hpp"

#include <cstring>

#include "platform/text/ascii.hpp"

namespace text {

std::string systemReason(int err) {
  char buf[256];
  return lowerCase(strerror_r(err, buf, sizeof buf));
}

}  // namespace text
