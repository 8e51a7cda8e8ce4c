#pragma once
// The text of a caught exception, the one way every part turns one into words.
#include <exception>
#include <optional>
#include <string>

namespace velk {

// The exception's what() text; nothing when it carried none (not a
// std::exception) or when there is no exception.
inline std::optional<std::string> describe_exception(std::exception_ptr e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace velk
