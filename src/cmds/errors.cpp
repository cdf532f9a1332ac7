/*
 * Marks option-parser failures with their own error kind and tells them from help requests, which
 * main uses to choose the exit status.
 */
#include "cmds/errors.hpp"

#include "cmds/flag_set.hpp"

namespace burrow::cmds {

const ErrorKind SubCommandParseErrorKind{"SubCommandParseError"};

Error NewSubCommandParseError(Error e) {
  return Error::Wrap(SubCommandParseErrorKind, "", std::move(e));
}

bool IsSubCommandParseError(const Error& err) { return err.IsKind(SubCommandParseErrorKind); }

bool IsHelpRequested(const Error& err) { return err.Is(flag::ErrHelp); }

}  // namespace burrow::cmds
