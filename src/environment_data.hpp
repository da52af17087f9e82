#pragma once
// The reading record: one per request, made zeroed by CreateData.
#include <array>

#include "platform/json/record.hpp"

struct EnvironmentData {
  double Temp = 0;      // JSON key "t", required
  double Humidity = 0;  // JSON key "h", required
};

// How a request body binds to the record: each field's JSON key and name, in
// the order of bindingTargets (every field is a required double).
inline constexpr json::Field kEnvironmentDataFields[] = {{"t", "Temp"}, {"h", "Humidity"}};
inline constexpr json::Record kEnvironmentDataRecord{
    "EnvironmentData", "EnvironmentData", kEnvironmentDataFields};
static_assert(kEnvironmentDataRecord.wellFormed());

inline std::array<double*, 2> bindingTargets(EnvironmentData& data) {
  return {&data.Temp, &data.Humidity};
}
