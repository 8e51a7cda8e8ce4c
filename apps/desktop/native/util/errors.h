#pragma once
// Turning the system's and the language's failures into the plain texts that
// messages are made of.
#include <exception>
#include <optional>
#include <string>

namespace velk {

// The system's sentence for an errno value ("No such file or directory").
// Safe from any thread.
std::string errno_text(int err);

// The text of an exception: what() for a std::exception, nothing for anything
// else that can be thrown (an int, a foreign type) or for no exception.
std::optional<std::string> exception_text(const std::exception_ptr& e);
// The same for the exception being handled; call it inside a catch block.
inline std::optional<std::string> current_exception_text() { return exception_text(std::current_exception()); }

}  // namespace velk
