// Argument decoding: any payload text against any command's parameters must
// answer a value or an error text, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "program/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& rows = program::command_table().rows();
  const tk::cmd::Row& row = rows[data[0] % rows.size()];
  auto payload = tk::parse_payload(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!payload.ok()) return 0;
  tk::Invoke call;
  call.name = std::string(row.name);
  call.payload = std::move(payload.value().value);
  call.repeated = std::move(payload.value().repeated);
  auto checked = tk::cmd::check_args(row, call);
  (void)checked.ok();
  return 0;
}
