#pragma once
// Error kinds of the library. Every failure the library reports is one of these, so a caller can
// catch `vantrel::Error` for all of them or a single kind where it matters.

#include <stdexcept>
#include <string>

namespace vantrel {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A bad argument value ("Invalid port: 9").
class ValueError : public Error {
public:
    using Error::Error;
};

// An argument of the wrong kind, where values arrive untyped (bus options, class labels).
class TypeError : public Error {
public:
    using Error::Error;
};

// A slave that does not acknowledge its address.
class NAKError : public Error {
public:
    using Error::Error;
};

// A bridge exchange that did not finish in time.
class TimeoutError : public Error {
public:
    using Error::Error;
};

// The bridge could not be reached or went away.
class ConnectionError : public Error {
public:
    using Error::Error;
};

// A failure of the bridge or its library that fits no narrower kind.
class RuntimeError : public Error {
public:
    using Error::Error;
};

// A name or a state that an object does not have (an unknown field name, nothing to close).
class AttributeError : public Error {
public:
    using Error::Error;
};

// A key that a table does not hold.
class LookupError : public Error {
public:
    using Error::Error;
};

// A failing status of the CP2112 vendor library; `status` is the library's code, `name` its name.
class HidSmbusError : public Error {
public:
    HidSmbusError(int status, std::string name, const std::string& message)
        : Error(message), status_(status), name_(std::move(name)) {}
    int status() const noexcept { return status_; }
    const std::string& name() const noexcept { return name_; }

private:
    int status_;
    std::string name_;
};

}  // namespace vantrel
