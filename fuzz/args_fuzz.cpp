// Argument decoding: any payload text against any command's parameters must
// answer a value or an error text, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& table = cmd::commands();
  const cmd::Command& command = table[data[0] % table.size()];
  auto payload = tk::parse_payload(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!payload.ok()) return 0;
  tk::Invoke call;
  call.name = std::string(command.name);
  call.payload = std::move(payload).value();
  auto args = cmd::decode_args(command, call);
  (void)args.ok();
  return 0;
}
