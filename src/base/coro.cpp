/*
 * Turns a finished task's exception_ptr into one log line; rethrowing is how the handler reaches
 * the exception's text.
 */
#include "base/coro.hpp"

#include <string>

#include "base/logger.hpp"

namespace burrow {

void LogTaskFailure::operator()(std::exception_ptr e) const {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Error(std::string(what_) + ": " + ex.what());
  } catch (...) {
    log::Error(what_);
  }
}

}  // namespace burrow
