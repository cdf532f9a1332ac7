#pragma once

#include <string_view>

#include "base/error.hpp"

namespace burrow {

// Tells the service manager about the process's state ("READY=1") through
// the datagram socket named by $NOTIFY_SOCKET; without that variable it does
// nothing, so a process not started by systemd never notices. The message is
// the one-datagram protocol of sd_notify(3), spoken directly: no library to
// load and nothing added to the program's dependencies.
Error SdNotify(std::string_view state);

// Sent once every listener is bound, so that units ordered after this one
// start when the ports accept.
inline Error SdNotifyReady() { return SdNotify("READY=1"); }

}  // namespace burrow
