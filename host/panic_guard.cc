/*
 * Runs a call body and turns an escaping exception into a gRPC status, after logging its
 * description and the stack. RunGuarded catches, then uses Describe for the text and StackTrace
 * for the frames, which DescribeFrame makes readable.
 */
#include "host/panic_guard.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

#include "base/strings.h"
#include "diagnostics/log.h"

namespace quarnix {

namespace {

constexpr int kMaxFrames = 64;

// "binary(mangled+0x1f) [0x55d0]" with the symbol demangled where possible.
std::string DescribeFrame(std::string_view symbol) {
  // Cuts out the text between '(' and '+'. From "app(_Z3foov+0x1f)" it takes "_Z3foov" and the
  // result reads "app(foo()+0x1f)". A frame without a symbol, such as "app(+0x1f)", is returned as
  // it came.
  size_t open = symbol.find('(');
  size_t plus = symbol.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(symbol);
  }
  std::string mangled(symbol.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   std::free);
  if (status != 0 || demangled == nullptr) return std::string(symbol);
  return StrCat(symbol.substr(0, open + 1), demangled.get(), symbol.substr(plus));
}

std::string Describe(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string StackTrace() {
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  // backtrace_symbols puts the pointers and their strings in one malloc block, so freeing the
  // array releases both. When it returns null, frames are listed by number.
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  std::string out;
  for (int i = 1; i < count; ++i) {  // frame 0 is this function
    if (!out.empty()) out.push_back('\n');
    out += symbols != nullptr ? DescribeFrame(symbols.get()[i]) : StrCat("#", i);
  }
  return out;
}

grpc::Status RunGuarded(const std::function<grpc::Status()>& body) {
  std::exception_ptr caught;
  try {
    return body();
  } catch (...) {
    caught = std::current_exception();
  }
  std::string description = Describe(caught);
  // The stack is already unwound here, so the trace shows the catching side, not the point of the
  // throw.
  std::string stack = StackTrace();
  DefaultLogger().Error("panic triggered", {"error", description, "stack", stack});
  return grpc::Status(grpc::StatusCode::UNKNOWN, StrCat("panic triggered: ", description));
}

}  // namespace quarnix
