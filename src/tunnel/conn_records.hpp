#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace burrow::tunnel {

// One change of the connection table.
struct ConnStatus {
  std::string Address;    // target address as the front end obtained it
  bool IsNew = false;     // true: a connection starts; false: one ends
  std::int64_t Type = 0;  // proxy type, handed on to the observer
};

// The client's table of live local connections per target address. One per
// client session, shared by reference for the session's lifetime.
struct ConnRecord {
  // Live connections, all addresses together; always the sum of Addresses.
  std::uint64_t ConnSize = 0;
  // Live connections per address; an entry never holds 0. Ordered so the
  // drawn table keeps its rows in place from one redraw to the next.
  std::map<std::string, std::uint64_t, std::less<>> Addresses;
  // Called after every change, with Mutex held: it must neither call Update
  // nor take Mutex, and must not log while the progress view is the
  // logger's output. Set once, before the first Update.
  std::function<void(const ConnStatus&)> OnChange;
  // Guards everything above; shared with the progress view, which holds it
  // around every log line it writes.
  std::shared_ptr<std::mutex> Mutex;

  // Applies one change and tells OnChange. An end for an address with no
  // live connection breaks the start/end pairing of the callers: it logs
  // "bad connection size" at fatal level and ends the process.
  void Update(const ConnStatus& status);
};

std::shared_ptr<ConnRecord> NewConnRecord();

}  // namespace burrow::tunnel
