#pragma once
// The one exception class: its message becomes the innermost log scope's "Throwing: " text.

#include <exception>
#include <source_location>
#include <string>

namespace og {

class Exception : public std::exception {
public:
    explicit Exception(std::string message, const std::source_location& loc = std::source_location::current());
    ~Exception() override = default;
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

} // namespace og
