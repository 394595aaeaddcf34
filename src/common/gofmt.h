#pragma once
// Formatting with the agent's message verbs: %s text, %d decimal integer, %v default form
// (lists as "[a b c]", errors as their message, flags as true/false), %q quoted text with
// escapes, %w an error's text, plus %f/%g/%x with Go's width and precision flags. The format
// text is always a literal of ours; outside text only ever travels as an argument.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.h"

namespace vorda {

struct FmtArg {
  using List = std::vector<std::string>;
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, List> v;

  FmtArg() = default;
  FmtArg(const char* s) : v(std::string(s ? s : "")) {}
  FmtArg(std::string_view s) : v(std::string(s)) {}
  FmtArg(const std::string& s) : v(s) {}
  FmtArg(const Error& e) : v(e.message()) {}
  FmtArg(bool b) : v(b) {}
  FmtArg(double d) : v(d) {}
  FmtArg(float d) : v(static_cast<double>(d)) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  FmtArg(I i) : v(static_cast<int64_t>(i)) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  FmtArg(I i) : v(static_cast<uint64_t>(i)) {}
  FmtArg(const List& l) : v(l) {}
};

std::string gofmtv(std::string_view format, const std::vector<FmtArg>& args);

template <typename... A>
std::string gofmt(std::string_view format, const A&... args) {
  return gofmtv(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Go's %q of a text: double quotes, backslash escapes, non-printable bytes as \x.. or \u....
std::string goQuote(std::string_view s);

}  // namespace vorda
