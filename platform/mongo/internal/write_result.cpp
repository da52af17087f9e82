#include "platform/mongo/internal/write_result.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "platform/bson/extended_json.hpp"

namespace mongo {

namespace {

constexpr std::string_view kWriteException = "write exception: ";
constexpr std::string_view kWriteConcernError = "write concern error: ";

bool okIsOne(bson::View reply) {
  auto ok = reply.find("ok");
  if (!ok) return false;
  if (auto d = ok->asDouble()) return *d == 1.0;
  if (auto i = ok->asInteger()) return *i == 1;
  return false;  // bool, string and every other type fail
}

std::int32_t codeOf(bson::View doc) {
  auto n = doc.getNumber("code");
  if (!n || !(*n >= INT32_MIN && *n <= INT32_MAX)) return 0;
  return static_cast<std::int32_t>(*n);
}

void addLabels(std::vector<std::string>& labels, bson::View doc) {
  auto array = doc.getArray("errorLabels");
  if (!array) return;
  for (const bson::Element& e : *array) {
    auto label = e.asString();
    if (label && std::find(labels.begin(), labels.end(), *label) == labels.end()) labels.emplace_back(*label);
  }
}

std::string withName(std::string_view name, std::string_view message) {
  if (name.empty()) return std::string(message);
  std::string text = "(";
  text += name;
  text += ") ";
  text += message;
  return text;
}

// "(codeName) message", or the message alone when there is no code name.
std::string withCodeName(bson::View doc, std::string_view message) {
  return withName(doc.getString("codeName").value_or(""), message);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(static_cast<unsigned char>(text[i])) != lower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

// A deployment without sessions support answers a retryable write this way.
bool refusesTransactionNumbers(bson::View doc) {
  return codeOf(doc) == 20 && startsWithIgnoringCase(doc.getString("errmsg").value_or(""), "transaction numbers");
}

// The message under key, "command failed" standing in for a missing or empty one.
std::string_view failureMessage(bson::View reply, std::string_view key) {
  std::string_view message = reply.getString(key).value_or("");
  return message.empty() ? "command failed" : message;
}

Error failure(bson::View reply, std::string text) {
  Error error{ErrorKind::Command, std::move(text), codeOf(reply), {}};
  addLabels(error.labels, reply);
  return error;
}

Error commandError(bson::View reply) { return failure(reply, withCodeName(reply, failureMessage(reply, "errmsg"))); }

std::string writeErrorText(bson::View writeError) {
  std::string text(writeError.getString("errmsg").value_or(""));
  if (auto info = writeError.getDocument("errInfo")) {
    text += ": ";
    text += bson::toCanonicalExtendedJson(*info);
  }
  return text;
}

}  // namespace

std::expected<void, Error> judgeCommandReply(bson::View reply) {
  if (okIsOne(reply)) return {};
  return std::unexpected(commandError(reply));
}

std::expected<void, Error> judgeCommandReply(const bson::Document& reply) { return judgeCommandReply(reply.view()); }

Error queryFailureError(bson::View reply) {
  return failure(reply, withName("command failure", failureMessage(reply, "$err")));
}

std::expected<void, Error> judgeWriteReply(bson::View reply, bool retryable) {
  if (!okIsOne(reply)) {
    Error error = commandError(reply);
    if (retryable && refusesTransactionNumbers(reply)) error.text = kRetryableWritesUnsupported;
    return std::unexpected(std::move(error));
  }

  std::vector<bson::View> writeErrors;
  if (auto array = reply.getArray("writeErrors")) {
    for (const bson::Element& e : *array) {
      if (auto doc = e.asDocument()) writeErrors.push_back(*doc);
    }
  }
  auto concern = reply.getDocument("writeConcernError");
  if (writeErrors.empty() && !concern) return {};

  Error error{ErrorKind::WriteException, std::string(kWriteException), 0, {}};
  addLabels(error.labels, reply);
  if (concern) {
    error.writeConcernError = true;
    error.text += kWriteConcernError;
    error.text += withCodeName(*concern, concern->getString("errmsg").value_or(""));
    error.code = codeOf(*concern);
    addLabels(error.labels, *concern);
  }
  if (!writeErrors.empty()) {
    if (concern) error.text += ", ";
    else error.code = codeOf(writeErrors.front());
    error.text += "write errors: [";
    for (std::size_t i = 0; i < writeErrors.size(); ++i) {
      if (i > 0) error.text += ", ";
      error.text += writeErrorText(writeErrors[i]);
    }
    error.text += "]";
  }
  if (retryable) {
    auto refusing = std::find_if(writeErrors.begin(), writeErrors.end(), refusesTransactionNumbers);
    if (refusing != writeErrors.end()) {
      error.text = kRetryableWritesUnsupported;
      error.code = 20;
    }
  }
  return std::unexpected(std::move(error));
}

std::expected<void, Error> judgeWriteReply(const bson::Document& reply, bool retryable) {
  return judgeWriteReply(reply.view(), retryable);
}

bool isRetryableWriteError(const Error& error, int maxWireVersion) {
  const bool judged = error.kind == ErrorKind::Command ||
                      (error.kind == ErrorKind::WriteException && error.writeConcernError);
  if (!judged) return false;
  if (error.hasLabel("RetryableWriteError")) return true;
  // Servers before 4.4 attach no labels; their retryable codes are known.
  static constexpr std::array<std::int32_t, 12> kRetryableCodes = {11600, 11602, 10107, 13435, 13436, 189,
                                                                   91,    7,     6,     89,    9001,  262};
  return maxWireVersion < 9 &&
         std::find(kRetryableCodes.begin(), kRetryableCodes.end(), error.code) != kRetryableCodes.end();
}

}  // namespace mongo
