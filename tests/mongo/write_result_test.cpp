/*
 * Checks how a server's reply becomes success or a mongo::Error with kind, text, code and labels,
 * and which errors then count as retryable. Replies are built in memory, so no server takes part.
 * One table of command outcomes runs through both judgeCommandReply and judgeWriteReply; the write
 * errors, write concern errors and the rewritten retryable-writes text have tables of their own.
 * The retry test gets all but one of its errors from judgeWriteReply, so a mistake in judging can
 * show up there as well.
 */
#include "platform/mongo/internal/write_result.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/bson/builder.hpp"

namespace {

using mongo::ErrorKind;
using Build = std::function<void(bson::Builder&)>;

// The callback only appends; finish is called here once it has returned. This lets a table row
// nest one document inside another.
bson::Document doc(const Build& build) {
  bson::Builder b;
  build(b);
  return b.finish();
}

// The order given is kept, and it matters: verdicts compare their label lists element by element.
bson::Document labels(std::initializer_list<const char*> names) {
  bson::ArrayBuilder a;
  for (const char* n : names) a.appendString(n);
  return a.finish();
}

// One element for a writeErrors array. errInfo is left out altogether unless given, because its
// presence changes the error text: the document is then added after the message as JSON.
bson::Document writeError(std::int32_t code, const char* errmsg, std::optional<bson::Document> errInfo = {}) {
  return doc([&](bson::Builder& b) {
    b.appendInt32("index", 0).appendInt32("code", code).appendString("errmsg", errmsg);
    if (errInfo) b.appendDocument("errInfo", *errInfo);
  });
}

// What a test pins down of a mongo::Error. The code is 0 where the reply carries none.
struct Verdict {
  ErrorKind kind;
  std::string text;
  std::int32_t code;
  std::vector<std::string> labels;
};

// An empty want stands for success. The function returns void because ASSERT_FALSE needs that: it
// returns from here before error() is read on a success, and the caller's loop still goes on to
// the next case.
void expectVerdict(const std::expected<void, mongo::Error>& got, const std::optional<Verdict>& want,
                   const char* name) {
  if (!want) {
    EXPECT_TRUE(got) << name << ": " << (got ? "" : got.error().text);
    return;
  }
  ASSERT_FALSE(got) << name;
  EXPECT_EQ(got.error().kind, want->kind) << name;
  EXPECT_EQ(got.error().text, want->text) << name;
  EXPECT_EQ(got.error().code, want->code) << name;
  EXPECT_EQ(got.error().labels, want->labels) << name;
}

struct Case {
  const char* name;
  // Run anew for each use, so both judges can share one static table without sharing a built
  // document.
  Build reply;
  std::optional<Verdict> verdict;  // none: success
};

// Both judges share these: "ok" and the command error's text.
const std::vector<Case>& commandCases() {
  // Success needs a number equal to 1, of whichever numeric type; true, "1", 2 and 1.5 all fail.
  // The text is errmsg, or "command failed" if that is missing or empty, with a non-empty codeName
  // in parentheses before it. So "NotWritablePrimary" and "not primary" give "(NotWritablePrimary)
  // not primary".
  static const std::vector<Case> cases = {
      {"ok double 1", [](auto& b) { b.appendDouble("ok", 1.0); }, {}},
      {"ok int32 1", [](auto& b) { b.appendInt32("ok", 1); }, {}},
      {"ok int64 1", [](auto& b) { b.appendInt64("ok", 1); }, {}},
      {"ok after $clusterTime",
       [](auto& b) { b.appendDocument("$clusterTime", doc([](auto& c) { c.appendInt32("t", 1); })).appendInt32("ok", 1); },
       {}},
      {"ok 0 alone", [](auto& b) { b.appendDouble("ok", 0); }, Verdict{ErrorKind::Command, "command failed", 0, {}}},
      {"ok missing", [](auto& b) { b.appendString("errmsg", "boom"); }, Verdict{ErrorKind::Command, "boom", 0, {}}},
      {"ok bool true", [](auto& b) { b.appendBool("ok", true); }, Verdict{ErrorKind::Command, "command failed", 0, {}}},
      {"ok string 1", [](auto& b) { b.appendString("ok", "1"); }, Verdict{ErrorKind::Command, "command failed", 0, {}}},
      {"ok 2", [](auto& b) { b.appendInt32("ok", 2); }, Verdict{ErrorKind::Command, "command failed", 0, {}}},
      {"ok 1.5", [](auto& b) { b.appendDouble("ok", 1.5); }, Verdict{ErrorKind::Command, "command failed", 0, {}}},
      {"errmsg only",
       [](auto& b) { b.appendDouble("ok", 0).appendString("errmsg", "not master").appendInt32("code", 10107); },
       Verdict{ErrorKind::Command, "not master", 10107, {}}},
      {"code name and errmsg",
       [](auto& b) {
         b.appendDouble("ok", 0).appendString("errmsg", "not primary").appendInt32("code", 10107)
             .appendString("codeName", "NotWritablePrimary");
       },
       Verdict{ErrorKind::Command, "(NotWritablePrimary) not primary", 10107, {}}},
      {"code name without errmsg",
       [](auto& b) { b.appendDouble("ok", 0).appendString("codeName", "Unauthorized").appendInt32("code", 13); },
       Verdict{ErrorKind::Command, "(Unauthorized) command failed", 13, {}}},
      {"empty errmsg and empty code name",
       [](auto& b) { b.appendDouble("ok", 0).appendString("errmsg", "").appendString("codeName", ""); },
       Verdict{ErrorKind::Command, "command failed", 0, {}}},
      {"labels kept out of the text",
       [](auto& b) {
         // The code is an int64 here and an int32 in the other rows, and both must be read. The
         // labels end up in the error's own list, in the reply's order.
         b.appendDouble("ok", 0).appendString("errmsg", "x").appendInt64("code", 91)
             .appendArray("errorLabels", labels({"RetryableWriteError", "Other"}));
       },
       Verdict{ErrorKind::Command, "x", 91, {"RetryableWriteError", "Other"}}},
  };
  return cases;
}

TEST(CommandReply, OkAndTheCommandErrorText) {
  for (const Case& c : commandCases()) expectVerdict(mongo::judgeCommandReply(doc(c.reply)), c.verdict, c.name);
}

// A reply can have ok 1 and still list write errors. judgeCommandReply passes it, whereas
// judgeWriteReply makes a WriteException of the same shape.
TEST(CommandReply, WriteErrorsDoNotConcernPingLikeCommands) {
  bson::ArrayBuilder errors;
  errors.appendDocument(writeError(11000, "dup"));
  // doc runs the lambda once, so the array builder is finished once.
  auto reply = doc([&](auto& b) { b.appendInt32("ok", 1).appendArray("writeErrors", errors.finish()); });
  EXPECT_TRUE(mongo::judgeCommandReply(reply));
}

// None of the shared replies has writeErrors or a writeConcernError, so the two judges must agree
// on all of them.
TEST(WriteReply, OkAndTheCommandErrorText) {
  for (const Case& c : commandCases()) expectVerdict(mongo::judgeWriteReply(doc(c.reply)), c.verdict, c.name);
}

// The message is taken from "$err" and not from "errmsg": the second row has only the latter and
// falls back to "command failed". The words "(command failure)" stand where other errors show a
// code name.
TEST(QueryFailure, NamedCommandFailure) {
  struct QueryCase {
    const char* name;
    Build reply;
    Verdict verdict;
  };
  const QueryCase cases[] = {
      {"with $err", [](auto& b) { b.appendString("$err", "bad query").appendInt32("code", 2); },
       {ErrorKind::Command, "(command failure) bad query", 2, {}}},
      {"without $err", [](auto& b) { b.appendString("errmsg", "ignored"); },
       {ErrorKind::Command, "(command failure) command failed", 0, {}}},
  };
  for (const QueryCase& c : cases) {
    // queryFailureError returns a plain Error, which std::unexpected turns into what expectVerdict
    // takes. The view points into a temporary document that lasts until the end of this statement.
    expectVerdict(std::unexpected(mongo::queryFailureError(doc(c.reply).view())), c.verdict, c.name);
  }
}

// Pointers let one document stand in the list twice, as in the row with two write errors. They are
// dereferenced unchecked, so none may be null.
bson::Document errorsOf(std::initializer_list<bson::Document*> errors) {
  bson::ArrayBuilder a;
  for (bson::Document* e : errors) a.appendDocument(*e);
  return a.finish();
}

// With ok 1 a reply can still fail through writeErrors, through writeConcernError or through both.
// The text names the write concern error first and then the write errors in one pair of brackets,
// separated by commas.
TEST(WriteReply, WriteErrorsAndWriteConcernErrors) {
  bson::Document dup = writeError(11000, "E11000 duplicate key");
  // The details mix an int32, a double and an array, so the JSON form of each is pinned. Numbers
  // appear in the extended form, 1 as {"$numberInt":"1"}, and no space follows a comma.
  bson::Document invalid = writeError(121, "Document failed validation", doc([](auto& b) {
    b.appendString("failingDocumentId", "x").appendDocument("details", doc([](auto& d) {
      d.appendInt32("n", 1).appendDouble("v", 2.5).appendArray("a", labels({"p"}));
    }));
  }));
  bson::Document wce = doc([](auto& b) {
    b.appendInt32("code", 64).appendString("codeName", "WriteConcernFailed").appendString("errmsg", "waiting for replication timed out");
  });
  bson::Document wcePlain = doc([](auto& b) { b.appendInt32("code", 100).appendString("errmsg", "no quorum"); });
  // These labels sit inside the write concern error, not at the top level of the reply.
  bson::Document wceLabelled = doc([](auto& b) {
    b.appendInt32("code", 91).appendString("errmsg", "shutting down").appendArray("errorLabels", labels({"RetryableWriteError"}));
  });

  // The lambdas hold the documents above by reference and run only in the loop at the end, so
  // those documents must live until then.
  const std::vector<Case> cases = {
      {"empty writeErrors is no error",
       [](auto& b) { b.appendInt32("ok", 1).appendInt32("n", 1).appendArray("writeErrors", bson::ArrayBuilder().finish()); },
       {}},
      {"one write error",
       [&](auto& b) { b.appendInt32("ok", 1).appendArray("writeErrors", errorsOf({&dup})); },
       Verdict{ErrorKind::WriteException, "write exception: write errors: [E11000 duplicate key]", 11000, {}}},
      {"one write error with errInfo",
       [&](auto& b) { b.appendInt32("ok", 1).appendArray("writeErrors", errorsOf({&invalid})); },
       Verdict{ErrorKind::WriteException,
               R"(write exception: write errors: [Document failed validation: {"failingDocumentId": "x","details": )"
               R"({"n": {"$numberInt":"1"},"v": {"$numberDouble":"2.5"},"a": ["p"]}}])",
               121, {}}},
      {"two write errors",
       [&](auto& b) { b.appendInt32("ok", 1).appendArray("writeErrors", errorsOf({&dup, &dup})); },
       Verdict{ErrorKind::WriteException, "write exception: write errors: [E11000 duplicate key, E11000 duplicate key]",
               11000, {}}},
      {"write concern error with code name",
       [&](auto& b) { b.appendInt32("ok", 1).appendDocument("writeConcernError", wce); },
       Verdict{ErrorKind::WriteException,
               "write exception: write concern error: (WriteConcernFailed) waiting for replication timed out", 64, {}}},
      {"write concern error without code name",
       [&](auto& b) { b.appendInt32("ok", 1).appendDocument("writeConcernError", wcePlain); },
       Verdict{ErrorKind::WriteException, "write exception: write concern error: no quorum", 100, {}}},
      {"both: the write concern error first, its code kept",
       [&](auto& b) {
         // The write concern error's 100 wins over the write error's 11000.
         b.appendInt32("ok", 1).appendArray("writeErrors", errorsOf({&dup})).appendDocument("writeConcernError", wcePlain);
       },
       Verdict{ErrorKind::WriteException,
               "write exception: write concern error: no quorum, write errors: [E11000 duplicate key]", 100, {}}},
      {"labels of the reply and of the write concern error",
       [&](auto& b) {
         // Labels from both places are joined, the reply's own first, and a repeated one is kept
         // once: RetryableWriteError is in both lists but appears a single time in the verdict.
         b.appendInt32("ok", 1).appendDocument("writeConcernError", wceLabelled)
             .appendArray("errorLabels", labels({"NoWritesPerformed", "RetryableWriteError"}));
       },
       Verdict{ErrorKind::WriteException, "write exception: write concern error: shutting down", 91,
               {"NoWritesPerformed", "RetryableWriteError"}}},
  };
  for (const Case& c : cases) expectVerdict(mongo::judgeWriteReply(doc(c.reply)), c.verdict, c.name);
}

// Three things must hold for the text to be replaced: the insert was retryable, the code is 20,
// and the message starts with "Transaction numbers" in any letter case. Rows two to four each
// break one of them and keep the server's text. The code is kept either way.
TEST(WriteReply, RetryableWritesUnsupportedOnlyForARetryableInsert) {
  const std::string unsupported = mongo::kRetryableWritesUnsupported;
  // The code name is the same in all these replies, so a text that was not replaced can be told by
  // its "(IllegalOperation)" prefix.
  auto commandFailure = [](std::int32_t code, const char* errmsg) {
    return doc([&](auto& b) {
      b.appendDouble("ok", 0).appendString("errmsg", errmsg).appendInt32("code", code).appendString("codeName", "IllegalOperation");
    });
  };
  // The same refusal can arrive as a write error beside ok 1. The fixed text then replaces the
  // whole message, including the "write exception" part.
  bson::Document refused = writeError(20, "Transaction numbers are only allowed on a replica set member or mongos");
  struct RewriteCase {
    const char* name;
    bson::Document reply;
    bool retryable;
    std::string text;
    std::int32_t code;
  };
  RewriteCase cases[] = {
      {"command error, any case", commandFailure(20, "TRANSACTION NUMBERS are only allowed"), true, unsupported, 20},
      {"not a retryable insert", commandFailure(20, "Transaction numbers are only allowed"), false,
       "(IllegalOperation) Transaction numbers are only allowed", 20},
      {"another code", commandFailure(21, "Transaction numbers are only allowed"), true,
       "(IllegalOperation) Transaction numbers are only allowed", 21},
      {"message not at the start", commandFailure(20, "no Transaction numbers"), true,
       "(IllegalOperation) no Transaction numbers", 20},
      {"as a write error",
       doc([&](auto& b) { b.appendInt32("ok", 1).appendArray("writeErrors", errorsOf({&refused})); }), true,
       unsupported, 20},
  };
  for (auto& c : cases) {
    // The calls in the other tests leave out the second argument, and with it the replacement.
    auto got = mongo::judgeWriteReply(c.reply, c.retryable);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text, c.text) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name;
  }
}

// For replies that must fail. ASSERT macros cannot be used in a function that returns a value, so
// an unexpected success is recorded by EXPECT_FALSE, and a made-up error is returned instead of
// reading error() on a success.
mongo::Error judged(const Build& build) {
  auto got = mongo::judgeWriteReply(doc(build));
  EXPECT_FALSE(got);
  return got ? mongo::Error{ErrorKind::Command, "unexpected success", 0, {}} : got.error();
}

// At wire version 8 either a listed code or the RetryableWriteError label makes an error
// retryable; at 9 the label alone does. Code 91 without a label is therefore true at 8 and false
// at 9.
TEST(Retry, LabelsAlwaysCodesOnlyBeforeWireVersionNine) {
  // The captured initializer_list still points at the caller's array and does not own it. That
  // array lasts until the call is over, and judged runs the lambda before then.
  auto commandError = [](std::int32_t code, std::initializer_list<const char*> names = {}) {
    return judged([=](auto& b) {
      b.appendDouble("ok", 0).appendString("errmsg", "x").appendInt32("code", code);
      if (names.size()) b.appendArray("errorLabels", labels(names));
    });
  };
  // inner labels go into the writeConcernError and outer ones to the top level of the reply, to
  // show that either place counts. withWriteError adds a write error with code 11000, beside which
  // the write concern error's code still decides.
  auto concernError = [](std::int32_t code, std::initializer_list<const char*> inner = {},
                         std::initializer_list<const char*> outer = {}, bool withWriteError = false) {
    return judged([=](auto& b) {
      b.appendInt32("ok", 1).appendDocument("writeConcernError", doc([&](auto& w) {
        w.appendInt32("code", code).appendString("errmsg", "wce");
        if (inner.size()) w.appendArray("errorLabels", labels(inner));
      }));
      if (outer.size()) b.appendArray("errorLabels", labels(outer));
      if (withWriteError) {
        bson::Document e = writeError(11000, "dup");
        b.appendArray("writeErrors", errorsOf({&e}));
      }
    });
  };
  // Write errors without a write concern error are not retried in the table below, neither for
  // code 91 nor for a label on the reply.
  auto writeErrorsOnly = [](std::int32_t code, std::initializer_list<const char*> outer = {}) {
    return judged([=](auto& b) {
      bson::Document e = writeError(code, "we");
      b.appendInt32("ok", 1).appendArray("writeErrors", errorsOf({&e}));
      if (outer.size()) b.appendArray("errorLabels", labels(outer));
    });
  };

  struct RetryCase {
    const char* name;
    // The last row makes its Error by hand with a retryable code and the label, so its Network
    // kind is what turns both answers to false.
    mongo::Error error;
    bool at8, at9;
  };
  const RetryCase cases[] = {
      {"command error, retryable code", commandError(91), true, false},
      {"command error, other code", commandError(11000), false, false},
      {"command error, label", commandError(11000, {"RetryableWriteError"}), true, true},
      {"command error, other label", commandError(11000, {"TransientTransactionError"}), false, false},
      {"write concern error, retryable code", concernError(11602), true, false},
      {"write concern error, other code", concernError(64), false, false},
      {"write concern error, its own label", concernError(64, {"RetryableWriteError"}), true, true},
      {"write concern error, the reply's label", concernError(64, {}, {"RetryableWriteError"}), true, true},
      {"write concern error beside write errors", concernError(189, {}, {}, true), true, false},
      {"write errors alone, retryable code", writeErrorsOnly(91), false, false},
      {"write errors alone, labelled reply", writeErrorsOnly(91, {"RetryableWriteError"}), false, false},
      {"network error is not judged here",
       mongo::Error{ErrorKind::Network, "connection() x", 91, {"RetryableWriteError"}}, false, false},
  };
  for (const RetryCase& c : cases) {
    EXPECT_EQ(mongo::isRetryableWriteError(c.error, 8), c.at8) << c.name;
    EXPECT_EQ(mongo::isRetryableWriteError(c.error, 9), c.at9) << c.name;
  }
  // Each of these codes counts at version 8 and stops counting at 9, since commandError adds no
  // label here.
  for (std::int32_t code : {11600, 11602, 10107, 13435, 13436, 189, 91, 7, 6, 89, 9001, 262}) {
    EXPECT_TRUE(mongo::isRetryableWriteError(commandError(code), 8)) << code;
    EXPECT_FALSE(mongo::isRetryableWriteError(commandError(code), 9)) << code;
  }
  // Codes outside the list; 0 is what an error holds when the reply had no code.
  for (std::int32_t code : {0, 8, 50, 11000, 13388}) {
    EXPECT_FALSE(mongo::isRetryableWriteError(commandError(code), 8)) << code;
  }
}

}  // namespace
