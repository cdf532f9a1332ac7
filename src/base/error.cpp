/*
 * Builds errors as immutable nodes linked from wrapper to cause, and answers questions by walking
 * that chain. Because copies share a node, identity is a pointer comparison and two errors with
 * equal text remain different.
 */
#include "base/error.hpp"

namespace burrow {

namespace {
const std::string kEmptyText;
}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, {}, nullptr}));
}

Error Error::New(const ErrorKind& kind, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, {}, &kind}));
}

// Only the text is merged: wrapping "refused" with "dial: " reads "dial: refused", while code and
// kind stay on the cause's node, where the chain walks find them. An empty cause leaves just the
// prefix.
Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += cause.Text();
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, {}, nullptr}));
}

Error Error::Wrap(const ErrorKind& kind, std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += cause.Text();
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, {}, &kind}));
}

Error Error::FromCode(boost::system::error_code ec) {
  if (!ec) return {};
  return Error(std::make_shared<const Node>(Node{ec.message(), nullptr, ec, nullptr}));
}

Error Error::FromCode(boost::system::error_code ec, std::string text) {
  if (!ec) return {};
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, ec, nullptr}));
}

const std::string& Error::Text() const noexcept { return node_ ? node_->text : kEmptyText; }

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

boost::system::error_code Error::Code() const noexcept {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->code) return n->code;
  return {};
}

bool Error::Is(const Error& target) const noexcept {
  // An empty target matches only an empty error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

bool Error::IsKind(const ErrorKind& kind) const noexcept {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind == &kind) return true;
  return false;
}

bool Error::Is(boost::system::error_code code) const noexcept {
  // Nodes without a code hold a zero one; the first test keeps a success code from matching them.
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->code && n->code == code) return true;
  return false;
}

}  // namespace burrow
