#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace burrow {

// Identifies a family of errors (for example "a sub-command parse error"),
// independent of the text. Compared by address.
struct ErrorKind {
  const char* name;
};

// An error value: empty means "no error". Carries a text, an optional
// wrapped cause, an optional system error code and an optional kind.
// Copies share one node, so a named error keeps its identity when passed on.
class Error {
 public:
  Error() = default;

  static Error New(std::string text);
  static Error New(const ErrorKind& kind, std::string text);
  // The text is `prefix` followed by the cause's text; the cause stays
  // attached so that Is() still finds it.
  static Error Wrap(std::string_view prefix, Error cause);
  static Error Wrap(const ErrorKind& kind, std::string_view prefix, Error cause);
  // An error_code of 0 yields no error.
  static Error FromCode(boost::system::error_code ec);
  static Error FromCode(boost::system::error_code ec, std::string text);

  explicit operator bool() const noexcept { return node_ != nullptr; }
  const std::string& Text() const noexcept;
  // The wrapped cause, or an empty error.
  Error Cause() const;
  // The first system code found along the chain of causes.
  boost::system::error_code Code() const noexcept;

  // True when `target` (a named error) is this error or any of its causes.
  bool Is(const Error& target) const noexcept;
  // True when any error along the chain has this kind.
  bool IsKind(const ErrorKind& kind) const noexcept;
  // True when any error along the chain carries this code.
  bool Is(boost::system::error_code code) const noexcept;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    boost::system::error_code code;
    const ErrorKind* kind = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace burrow
