#pragma once
// Panic records and the system's crash reports.
//
// A panic is an exception that escapes a task or blocking work, a call of
// std::terminate, a fatal signal, or a fatal error of the toolkit
// (tk::panic). Each leaves "last-panic.json" in the app data folder for the
// pages to take on the next launch:
//   {"message":…,"location":"{file}:{line}","thread":…,"at":ms since 1970}
// written whole (a temporary file renamed into place); only the last stays.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/app.h"

namespace crash {

inline constexpr std::string_view kRecordName = "last-panic.json";
inline constexpr size_t kMessageLength = 300;  // characters kept of a message
inline constexpr size_t kMaxReports = 3;
inline constexpr size_t kHeaderBytes = 4096;     // read to tell whose report it is
inline constexpr size_t kReportBytes = 262144;   // read of each report answered
inline constexpr size_t kRecordBytes = 1 << 20;  // a longer panic record is not read

struct PanicRecord {
  std::string message;   // "" when the panic carried no text
  std::string location;  // "" when the place is not known (a fatal signal)
  std::string thread;    // "main", the thread's own name, or "unnamed"
  uint64_t at = 0;
};

// The record's JSON text: compact, keys in order, the message cut to 300
// characters.
std::string record_text(const PanicRecord& record);

// Gives the calling thread an alternate signal stack for its whole life, so
// that a stack overflow still leaves a record. Threads started in the process
// get theirs when they start; the panic hook gives one to the thread that
// installs it (the main thread).
void use_alt_stack();

// Installs, in front of the hooks already there, the hooks that write the
// record into `app_data`, then run the previous ones. Installed once per
// process; a later call only changes the folder.
void install_panic_hook(const std::filesystem::path& app_data);

// The record's text, taken away (renamed, read, removed); nothing when there
// is none, it is longer than kRecordBytes or it is not UTF-8 (such a record
// stays). A record that cannot be removed is answered and stays, to be
// answered again next time.
std::optional<std::string> take_panic(const std::filesystem::path& app_data);

// The texts of this app's newest crash reports (at most 3, newest first)
// modified after `since_ms`, from ~/Library/Logs/DiagnosticReports: regular
// "*.ips" files only, each cut to 262144 bytes.
std::vector<std::string> reports_since(std::string_view bundle_id, uint64_t since_ms);

// Whether the file's header names this app: `"bundleID":"{id}"` once spaces
// are removed from its first 4096 bytes.
bool is_velks(const std::filesystem::path& path, std::string_view bundle_id);

// Command bodies.
std::optional<std::string> crash_panic_take(tk::App& app);
tk::Json crash_reports(tk::App& app, uint64_t since_ms);

}  // namespace crash
