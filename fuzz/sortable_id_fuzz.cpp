// Parses arbitrary text as a SortableId; what parses must print back the
// same, and any 20 bytes must survive printing and parsing.
#include <cstdlib>
#include <cstring>

#include "base/sortable_id.hpp"

using namespace burrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto id = SortableId::Parse(text)) {
    if (id->String() != text) std::abort();
  }
  if (size >= SortableId::kSize) {
    SortableId id;
    std::memcpy(id.bytes.data(), data, SortableId::kSize);
    const auto back = SortableId::Parse(id.String());
    if (!back || *back != id) std::abort();
  }
  return 0;
}
