/*
 * Runs one table of addresses through both the strict split and the optional-port split, so each
 * row shows how the two differ on the same input. The strict one refuses a malformed address with
 * an error text. The loose one returns no error and still yields a host and a port. A second table
 * checks which port strings count as numbers.
 */
#include "base/host_port.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace burrow {
namespace {

struct SplitCase {
  std::string addr;
  // Strict split: the error text, or the parts.
  std::string error;
  std::string host;
  std::string port;
  // With an optional port.
  std::string looseHost;
  std::string loosePort;
};

TEST(HostPort, SplitsEveryAddressForm) {
  const std::vector<SplitCase> cases = {
      {"example.com:80", "", "example.com", "80", "example.com", "80"},
      {"127.0.0.1:http", "", "127.0.0.1", "http", "127.0.0.1", "http"},
      {"[::1]:1080", "", "::1", "1080", "::1", "1080"},
      {"[fe80::1%eth0]:1", "", "fe80::1%eth0", "1", "fe80::1%eth0", "1"},
      {":1080", "", "", "1080", "", "1080"},
      {"host:", "", "host", "", "host", ""},
      {":", "", "", "", "", ""},
      {"[]:80", "", "", "80", "", "80"},
      {"example.com", "address example.com: missing port in address", "", "", "example.com", ""},
      {"", "address : missing port in address", "", "", "", ""},
      {"::1", "address ::1: too many colons in address", "", "", "::1", ""},
      {"a:b:c", "address a:b:c: too many colons in address", "", "", "a:b:c", ""},
      {"[::1]", "address [::1]: missing ']' in address", "", "", "::1", ""},
      {"[::1:80", "address [::1:80: missing ']' in address", "", "", "[::1:80", ""},
      {"[::1]:80:90", "address [::1]:80:90: missing ']' in address", "", "", "::1", "80:90"},
      {"a]:80", "address a]:80: unexpected '[' or ']' in address", "", "", "a]:80", ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.addr);
    // Filled with junk so that a success has to overwrite both, also where the expected part is
    // empty: for ":" each must change from "stale" to "".
    std::string host = "stale", port = "stale";
    const Error err = SplitHostPort(c.addr, host, port);
    // An empty error text marks a row that must succeed. On failure only the text is compared, not
    // what the strict split left in host and port.
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_EQ(err.Text(), c.error);
    }
    // Runs for failing rows too. It reuses the variables of the strict split, so it must set both
    // itself.
    SplitHostOptionalPort(c.addr, host, port);
    EXPECT_EQ(host, c.looseHost);
    EXPECT_EQ(port, c.loosePort);
  }
}

TEST(HostPort, NumericPortTakesOnlyANumberInRange) {
  struct Case {
    std::string port;
    // Optional, so that port "0" (the value 0) stays distinct from "no number".
    std::optional<std::uint16_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},          {"1080", 1080},        {"65535", 65535},       {"65536", std::nullopt},
      {"", std::nullopt}, {"http", std::nullopt}, {"-1", std::nullopt}, {"80x", std::nullopt},
      {" 80", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NumericPort(c.port), c.want) << c.port;
}

}  // namespace
}  // namespace burrow
