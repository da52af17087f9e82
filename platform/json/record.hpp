#pragma once
// A record's declaration as the binder sees it: the record's names and, for
// each of its fields, the JSON key and the field's name. Every field is a
// required 64-bit float. Kept light: the record headers include it.
#include <cstddef>
#include <span>
#include <string_view>

namespace json {

// Keys are matched in a fixed buffer of this many bytes, so longer keys
// cannot be declared; keys are ASCII.
inline constexpr std::size_t kMaxKeyLength = 16;
inline constexpr std::size_t kMaxFields = 8;

struct Field {
  std::string_view key;   // JSON key, also the field's name in wrong-kind texts
  std::string_view name;  // the field's own name, used by validation texts
};

struct Record {
  std::string_view typeName;       // "EnvironmentData"
  std::string_view qualifiedName;  // named by a wrong-kind top-level value
  std::span<const Field> fields;

  constexpr bool wellFormed() const {
    if (fields.empty() || fields.size() > kMaxFields) return false;
    for (const Field& f : fields) {
      if (f.key.empty() || f.key.size() > kMaxKeyLength) return false;
      for (char c : f.key)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  }
};

}  // namespace json
