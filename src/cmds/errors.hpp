#pragma once

#include "base/error.hpp"

namespace burrow::cmds {

// The kind of a SubCommandParseError: the option parser's error `e`, with
// e's text. The parser has already printed it and the command's help.
extern const ErrorKind SubCommandParseErrorKind;

Error NewSubCommandParseError(Error e);

// True when a SubCommandParseError stands anywhere in err's chain.
bool IsSubCommandParseError(const Error& err);

// True when err is, or wraps, the option parser's help-requested error.
bool IsHelpRequested(const Error& err);

}  // namespace burrow::cmds
