#include "tunnel/conn_records.hpp"

#include "base/logger.hpp"

namespace burrow::tunnel {

std::shared_ptr<ConnRecord> NewConnRecord() {
  auto record = std::make_shared<ConnRecord>();
  record->Mutex = std::make_shared<std::mutex>();
  return record;
}

void ConnRecord::Update(const ConnStatus& status) {
  std::unique_lock lock(*Mutex);
  if (status.IsNew) {
    ++ConnSize;
    ++Addresses[status.Address];
  } else {
    const auto it = Addresses.find(status.Address);
    if (it == Addresses.end() || it->second == 0) {
      // The logger's output may be the progress view, which takes Mutex
      // for the line; holding it here would deadlock the fatal line.
      lock.unlock();
      log::Fatal("bad connection size");
    }
    --ConnSize;
    if (it->second == 1)
      Addresses.erase(it);
    else
      --it->second;
  }
  if (OnChange) OnChange(status);
}

}  // namespace burrow::tunnel
