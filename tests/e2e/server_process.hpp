#pragma once

// A `burrow server` process that runs while the test talks to it.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/process.hpp"

namespace burrow::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// `burrow server` with `args`, its log (standard error) collected.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), "server");
    if (!process_.Start(args)) ADD_FAILURE() << "cannot start " << BurrowBin();
  }

  // The listener is up: it logs so once bound.
  bool WaitReady(std::uint16_t) { return process_.WaitFor("listening for incoming messages."); }

  std::string Log() const { return process_.Err(); }

 private:
  Process process_;
};

}  // namespace burrow::testing
