// Named error types of the library and the bootstrapper.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qvExceptions {

// The call stack at the point an error was raised (frames as addresses;
// resolved to names only when the log dumps them). Its content belongs to the
// one who installs the capture hook: the log, which alone reads it back.
struct StackCapture;

// Called by every Error as it is built; none installed: errors record no stack.
using StackCaptureHook = std::shared_ptr<const StackCapture> (*)() noexcept;
void set_stack_capture_hook(StackCaptureHook hook) noexcept;

// The general error type: common base of all errors of the system. It records
// the call stack where it was raised, for the log's stack dump.
class Error : public std::exception {
  public:
    explicit Error(std::string msg);
    const char* what() const noexcept override { return errmsg.c_str(); }
    const StackCapture* stack() const { return stack_.get(); }
    // the kind of error, for log lines
    virtual const char* kind() const noexcept { return "Error"; }

    std::string errmsg;

  private:
    std::shared_ptr<const StackCapture> stack_;
};

// The key-lookup error type: what a map raises for a missing key.
class KeyError : public Error {
  public:
    explicit KeyError(std::string msg) : Error(std::move(msg)) {}
    const char* kind() const noexcept override { return "KeyError"; }
};

// the message when one is given, else the type's own text
std::string message_or(std::optional<std::string>& msg, const char* fallback);

#define QV_DECLARE_ERROR(Name, Base)                                 \
    class Name : public Base {                                       \
      public:                                                        \
        explicit Name(std::string msg) : Base(std::move(msg)) {}     \
        const char* kind() const noexcept override { return #Name; } \
    };

QV_DECLARE_ERROR(DatabaseObjectInUseError, Error)
QV_DECLARE_ERROR(ConnectionError, Error)
QV_DECLARE_ERROR(ConfigError, Error)
QV_DECLARE_ERROR(NoGuiError, Error)
#undef QV_DECLARE_ERROR

class PureVirtualFunction : public Error {
  public:
    explicit PureVirtualFunction(std::optional<std::string> msg = std::nullopt)
        : Error(message_or(msg, "Attempt to call a pure virtual function!")) {}
    const char* kind() const noexcept override { return "PureVirtualFunction"; }
};

class ConstructorError : public Error {
  public:
    explicit ConstructorError(std::optional<std::string> msg = std::nullopt)
        : Error(message_or(msg, "ConstructorError: object construction failed")) {}
    const char* kind() const noexcept override { return "ConstructorError"; }

  protected:
    ConstructorError(std::string msg, int) : Error(std::move(msg)) {}
};

class NoSuchBusinessObjectError : public ConstructorError {
  public:
    explicit NoSuchBusinessObjectError(std::optional<std::string> msg = std::nullopt)
        : ConstructorError(message_or(msg, "no such business DB-object found"), 0) {}
    const char* kind() const noexcept override { return "NoSuchBusinessObjectError"; }
};

class NoSuchBusinessObjectAttributeError : public KeyError {
  public:
    explicit NoSuchBusinessObjectAttributeError(std::optional<std::string> msg = std::nullopt)
        : KeyError(message_or(msg, "no such business DB-object attribute found")) {}
    const char* kind() const noexcept override { return "NoSuchBusinessObjectAttributeError"; }
};

class BusinessObjectAttributeNotSettableError : public KeyError {
  public:
    explicit BusinessObjectAttributeNotSettableError(std::optional<std::string> msg = std::nullopt)
        : KeyError(message_or(msg, "business DB-object attribute not settable")) {}
    const char* kind() const noexcept override { return "BusinessObjectAttributeNotSettableError"; }
};

class InvalidInputError : public Error {
  public:
    explicit InvalidInputError(std::optional<std::string> msg = std::nullopt)
        : Error(message_or(msg, "InvalidInputError: object construction failed")) {}
    const char* kind() const noexcept override { return "InvalidInputError"; }
};

// The text form of any exception: errmsg for ours, what() for the rest.
std::string text_of(const std::exception& e);
// The kind of any exception, for log lines.
std::string kind_of(const std::exception& e);

}  // namespace qvExceptions
