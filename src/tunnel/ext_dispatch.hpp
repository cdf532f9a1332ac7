#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "tunnel/hub.hpp"
#include "tunnel/server_config.hpp"

namespace burrow::tunnel {

// Acts on one binary message of a client that speaks the wire extension;
// runs in the read loop. OPEN starts a stream as "est" does (with the same
// refusals, told by FINISH); DATA, CREDIT and FINISH go to their stream
// and never wait; a frame for an id without a stream is dropped. A frame
// that does not decode fails with ErrBadFrame.
asio::awaitable<Error> dispatchFrame(std::shared_ptr<Hub> hub, std::string_view message,
                                     const BurrowServerConfig& config);

}  // namespace burrow::tunnel
