/*
 * Fixes what the program and the PipeWire module agree on: the library's file name, its entry
 * function and the table of function pointers that entry returns. The loader calls through this
 * table.
 */
#pragma once
// The module of the audio hardware: PipeWire.
#include "platform/audio_hardware.h"

namespace platform::audio_module {

inline constexpr const char* kFile = "libvelk_pipewire.so";
inline constexpr const char* kEntry = "velk_pipewire_module";

// Holds no size or version field, so both sides must be built with the same layout.
struct Table {
  decltype(&audio::property_size) property_size;
  decltype(&audio::property_data) property_data;
  decltype(&audio::property_string) property_string;
  decltype(&audio::create_process_tap) create_process_tap;
  decltype(&audio::destroy_process_tap) destroy_process_tap;
  decltype(&audio::create_aggregate_device) create_aggregate_device;
  decltype(&audio::destroy_aggregate_device) destroy_aggregate_device;
  decltype(&audio::create_io_proc) create_io_proc;
  decltype(&audio::destroy_io_proc) destroy_io_proc;
  decltype(&audio::device_start) device_start;
  decltype(&audio::device_stop) device_stop;
  decltype(&audio::start_thread) start_thread;
  decltype(&audio::parent_pid) parent_pid;
};

}  // namespace platform::audio_module
