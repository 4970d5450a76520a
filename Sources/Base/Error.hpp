#pragma once

#include <cerrno>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

namespace roomtrace {

// Why an operation failed, as the text the user or the log is shown. The text is exact: callers print or
// store it as it is.
class Error {
  public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    // The C library's text for `code`, after "<what>: " when `what` is not empty. Callers that do
    // anything between the failing call and this one pass the errno they saved.
    static Error fromErrno(std::string_view what, int code = errno);

    const std::string& message() const noexcept { return message_; }

    friend bool operator==(const Error&, const Error&) = default;
    // The text in quotes, as failed test assertions show it.
    friend std::ostream& operator<<(std::ostream& out, const Error& error);

  private:
    std::string message_;
};

// An Error thrown where a failure has to leave several frames at once (the store's errors, a command that
// stops the tool). Catchers that only print use `what()`, which is the error's text.
class Failure : public std::runtime_error {
  public:
    explicit Failure(Error error) : std::runtime_error(error.message()), error_(std::move(error)) {}
    const Error& error() const noexcept { return error_; }

  private:
    Error error_;
};

}  // namespace roomtrace
