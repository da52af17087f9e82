#pragma once
// Judging a command's reply document: success, the error text to show, and
// whether a retryable write may go out again. Pure functions over values.
#include <expected>

#include "platform/bson/document.hpp"
#include "platform/mongo/error.hpp"

namespace mongo {

// Ping-like commands: success when "ok" is 1 as a double, int32 or int64.
// Otherwise kind Command with the text "errmsg" or "(codeName) errmsg"
// ("command failed" for a missing or empty errmsg), "code" and "errorLabels".
std::expected<void, Error> judgeCommandReply(const bson::Document& reply);
std::expected<void, Error> judgeCommandReply(bson::View reply);

// An OP_REPLY flagged as a query failure: kind Command, the text
// "(command failure) " + "$err" ("command failed" when it is missing or
// empty), "code" and "errorLabels" as for a command error.
Error queryFailureError(bson::View reply);

// The insert: judgeCommandReply's rules, then "writeErrors" and
// "writeConcernError" with ok 1 give kind WriteException ("write exception:
// write concern error: ..., write errors: [...]"). code is the write concern
// error's code (else the first write error's); labels are the reply's
// "errorLabels" plus the write concern error's own.
// retryable: the insert was sent as a retryable write; then a code 20 answer
// whose message begins with "transaction numbers" (any case) says the
// deployment does not support retryable writes.
std::expected<void, Error> judgeWriteReply(const bson::Document& reply, bool retryable = false);
std::expected<void, Error> judgeWriteReply(bson::View reply, bool retryable = false);

// Command errors and write concern errors: label "RetryableWriteError", or,
// from a server below wire version 9, one of the retryable codes. Write
// errors without a write concern error, and every other kind, are false
// (network errors are judged by the connection layer).
bool isRetryableWriteError(const Error& error, int maxWireVersion);

inline constexpr const char* kRetryableWritesUnsupported =
    "this MongoDB deployment does not support retryable writes. Please add retryWrites=false to "
    "your connection string";

}  // namespace mongo
