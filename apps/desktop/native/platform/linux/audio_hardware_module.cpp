// The module's entry; audio_hardware.cpp and the pipewire_* files do the work.
#include "platform/linux/audio_hardware_module.h"
#include "platform/linux/modules.h"

// The function's name must stay equal to kEntry, by which the loader asks for it.
VELK_MODULE_ENTRY const platform::audio_module::Table* velk_pipewire_module() {
  namespace a = platform::audio;
  // Filled by position, so the order must follow Table's fields. Swapping device_start and
  // device_stop would still compile, since their types are equal.
  static const platform::audio_module::Table table{
      &a::property_size,
      &a::property_data,
      &a::property_string,
      &a::create_process_tap,
      &a::destroy_process_tap,
      &a::create_aggregate_device,
      &a::destroy_aggregate_device,
      &a::create_io_proc,
      &a::destroy_io_proc,
      &a::device_start,
      &a::device_stop,
      &a::start_thread,
      &a::parent_pid,
  };
  return &table;
}
