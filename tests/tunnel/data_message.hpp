#pragma once

// A "data" message as a test peer sees it, parsed on its own, independent
// of the tunnel's decoder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace burrow::tunnel::datatest {

struct DataMessage {
  std::string id;
  std::int64_t tag = -1;
  std::string bytes;
};

// Data messages of a full chunk are larger than the default limit; the
// tunnel raises it after the version exchange.
inline constexpr std::size_t kTunnelReadLimit = 1 << 20;

inline DataMessage ParseData(const std::string& text) {
  DataMessage m;
  if (text.empty() || text.back() != '\n') {
    ADD_FAILURE() << "no trailing line feed: " << text.substr(0, 80);
    return m;
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << text.substr(0, 80);
    return m;
  }
  const auto& obj = v.get_object();
  EXPECT_EQ(obj.at("type").as_string(), "data");
  m.id = std::string(obj.at("id").as_string());
  const auto& data = obj.at("data").as_object();
  m.tag = data.at("tag").as_int64();
  EXPECT_FALSE(base64::Decode(std::string_view(data.at("base64").as_string()), m.bytes));
  return m;
}

}  // namespace burrow::tunnel::datatest
