#pragma once
// The calling thread's stack as values, for layers that lay out traces of
// their own (crash reports).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

struct StackFrame {
  std::string function;  // demangled, with its parameter types; empty when unknown
  std::string file;      // source file; empty when unknown
  int line = 0;          // 0 when unknown
  std::uintptr_t pc = 0; // return address (the interrupted pc for the innermost frame)
};

// The calling thread's routines, innermost first; an inlined routine is an
// entry of its own (with the pc of the frame it sits in). The runtime's own
// frames at the top are left out.
std::vector<StackFrame> currentStack();

// The qualified name of a demangled routine name: the parameter list, its
// qualifiers, clone suffixes and a template's return type taken off
// ("void ns::f<int>(int) const" gives "ns::f<int>").
std::string_view routineName(std::string_view demangled);

}  // namespace runtime
