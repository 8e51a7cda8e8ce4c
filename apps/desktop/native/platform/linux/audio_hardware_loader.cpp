// The audio hardware as the program reaches it: through the PipeWire module,
// opened at the first call. Without it every call fails with kErrUnsupported
// and `available` says why.
#include "platform/linux/audio_hardware_module.h"
#include "platform/linux/modules.h"

namespace platform::audio {
namespace {

// The static is set once, even when several threads make the first call together. A null result is
// kept as well, so a failed load is not tried again while the process lives.
const audio_module::Table* module() {
  static const audio_module::Table* const table =
      modules::table<audio_module::Table>(audio_module::kFile, audio_module::kEntry);
  return table;
}

}  // namespace

// Not a mere query: when nothing has called before, this opens the module and bears the cost of
// loading it.
bool available() { return module() != nullptr; }

// The wrappers share this pattern: `available` is asked before the table is dereferenced, as the
// pointer is null without the module. On kErrUnsupported the output arguments are left unwritten.
Status property_size(ObjectId object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                     uint32_t* size) {
  return available() ? module()->property_size(object, address, qualifier, size) : kErrUnsupported;
}

Status property_data(ObjectId object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                     uint32_t* size, void* data) {
  return available() ? module()->property_data(object, address, qualifier, size, data) : kErrUnsupported;
}

Status property_string(ObjectId object, const PropertyAddress& address, std::optional<std::string>* text) {
  return available() ? module()->property_string(object, address, text) : kErrUnsupported;
}

Status create_process_tap(const TapDescription& description, ObjectId* tap) {
  return available() ? module()->create_process_tap(description, tap) : kErrUnsupported;
}

Status destroy_process_tap(ObjectId tap) { return available() ? module()->destroy_process_tap(tap) : kErrUnsupported; }

Status create_aggregate_device(const AggregateDescription& description, ObjectId* device) {
  return available() ? module()->create_aggregate_device(description, device) : kErrUnsupported;
}

Status destroy_aggregate_device(ObjectId device) {
  return available() ? module()->destroy_aggregate_device(device) : kErrUnsupported;
}

// `block` is moved only when the module is there; otherwise it is destroyed with the parameter,
// along with whatever it captured.
Status create_io_proc(ObjectId device, IOBlock block, IOProcId* proc) {
  return available() ? module()->create_io_proc(device, std::move(block), proc) : kErrUnsupported;
}

Status destroy_io_proc(ObjectId device, IOProcId proc) {
  return available() ? module()->destroy_io_proc(device, proc) : kErrUnsupported;
}

Status device_start(ObjectId device, IOProcId proc) {
  return available() ? module()->device_start(device, proc) : kErrUnsupported;
}

Status device_stop(ObjectId device, IOProcId proc) {
  return available() ? module()->device_stop(device, proc) : kErrUnsupported;
}

// Failure is text here, not a Status, and nothing means the thread started. Without the module
// `body` is never run and *thread is untouched.
std::optional<std::string> start_thread(const std::string& name, std::function<void()> body, std::thread* thread) {
  if (!available()) return std::string("the audio hardware is not available");
  return module()->start_thread(name, std::move(body), thread);
}

// Nothing can mean either that the module is absent or that the process could not be read; the
// result does not tell which.
std::optional<int32_t> parent_pid(int32_t pid) { return available() ? module()->parent_pid(pid) : std::nullopt; }

}  // namespace platform::audio
