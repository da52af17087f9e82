#pragma once
// Crash reports: the request's head, the stack, and the report as written.
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "platform/engine/source_file.hpp"
#include "platform/http/head.hpp"
#include "platform/runtime/trace.hpp"

namespace engine {

// The request's head as crash reports show it.
std::string requestHead(const http::Request& request);

// The runtime's frames; the report lays them out in its own way.
using StackFrame = runtime::StackFrame;
std::string formatStack(const std::vector<StackFrame>& frames, SourceReader reader = &readSourceFile);
// "engine::Context::next(int)" -> "Context::next"
std::string shortFunctionName(std::string_view demangled);

// Whether a network failure stands for a client that went away: a broken
// pipe or a connection reset by the peer.
bool isBrokenConnection(const boost::system::error_code& code);

enum class ReportKind { BrokenConnection, Debug, Quiet };
// The whole report, one write: "\n\n" ESC "[31m" date time " " message "\n".
std::string recoveryReport(ReportKind kind, std::time_t now, std::string_view failure, std::string_view head,
                           std::string_view stack);

}  // namespace engine
