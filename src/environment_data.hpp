#pragma once
// The reading record: one per request, made zeroed by CreateData.

struct EnvironmentData {
  double Temp = 0;      // JSON key "t", required
  double Humidity = 0;  // JSON key "h", required
};
