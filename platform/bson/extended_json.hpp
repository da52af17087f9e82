#pragma once
// Canonical Extended JSON text of a document, in the layout error texts use:
// "{" + elements joined by "," + "}", each element "\"key\": value" (one blank
// after the colon); arrays "[" + values joined by "," + "]". Values:
//   int32 {"$numberInt":"1"}   int64 {"$numberLong":"5"}
//   double {"$numberDouble":"1.5"} (shortest round-trip digits, "1.0" for
//     whole numbers, "-0.0", "Infinity", "-Infinity", "NaN")
//   string "..." JSON-escaped   bool true/false   null null
//   ObjectId {"$oid":"<24 hex>"}   datetime {"$date":{"$numberLong":"ms"}}
//   binary {"$binary":{"base64":"...","subType":"04"}}
//   timestamp {"$timestamp":{"t":1,"i":2}}
//   decimal128 {"$numberDecimal":"..."}  regex {"$regularExpression":{"pattern":"...","options":"..."}}
//   code {"$code":"..."} (+ ,"$scope": document)  symbol {"$symbol":"..."}
//   dbPointer {"$dbPointer":{"$ref":"...","$id":{"$oid":"..."}}}
//   undefined {"$undefined":true}  minKey {"$minKey":1}  maxKey {"$maxKey":1}
// Nested documents take the same element layout as the outer one.
#include <string>

#include "platform/bson/document.hpp"

namespace bson {

std::string toCanonicalExtendedJson(View document);
inline std::string toCanonicalExtendedJson(const Document& d) { return toCanonicalExtendedJson(d.view()); }

}  // namespace bson
