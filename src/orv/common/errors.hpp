// Error kinds of the core. The binding maps them onto Python exceptions:
// ValueError -> ValueError, IoError -> OSError, InternalError (and any other
// std::exception) -> the module's BaseException-derived class.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace orv {

// A value the system rejects; the message is shown to the user verbatim.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file could not be read or written. When the operating system reported the
// failure, its errno and the file name travel with the message, so that the
// binding can raise the matching OSError subclass (FileNotFoundError, ...).
class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    IoError(const std::string& message, int os_errno, std::string filename)
        : std::runtime_error(message), os_errno_(os_errno), filename_(std::move(filename)) {}

    int os_errno() const noexcept { return os_errno_; }  // 0 when not from the OS
    const std::string& filename() const noexcept { return filename_; }

private:
    int os_errno_ = 0;
    std::string filename_;
};

// A request for more memory than the process can obtain, refused before the
// work starts; the binding raises MemoryError with this message.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A broken invariant: index out of range, impossible state.
class InternalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void throw_index_error(const char* what, std::size_t index, std::size_t len) {
    throw InternalError(std::string("index out of bounds: ") + what + ": the len is " +
                        std::to_string(len) + " but the index is " + std::to_string(index));
}

// Checked element access for indices that come from data (files, callers).
template <class Vec>
inline auto& at(Vec& v, std::size_t i, const char* what = "index") {
    if (i >= v.size()) throw_index_error(what, i, v.size());
    return v[i];
}

}  // namespace orv
