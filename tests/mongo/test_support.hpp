#pragma once
// Documents for tables: relaxed Extended JSON text read by libbson.
#include <bson/bson.h>

#include <stdexcept>
#include <string_view>

#include "platform/bson/document.hpp"

namespace testing_support {

inline bson::Document json(std::string_view text) {
  bson_error_t error;
  bson_t* raw = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &error);
  if (!raw) throw std::invalid_argument(error.message);
  auto doc = bson::Document::fromBytes({bson_get_data(raw), raw->len});
  bson_destroy(raw);
  return std::move(*doc);
}

}  // namespace testing_support
