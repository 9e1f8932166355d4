#pragma once
// Error kinds of the core. The Python boundary maps each to its own exception:
// InternalError -> the module's internal-error exception (a violated invariant),
// ValueError -> ValueError, IoError -> OSError, NumericalError -> FloatingPointError,
// StateError -> RuntimeError.
#include <cstddef>
#include <stdexcept>
#include <string>

namespace kav {

struct InternalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file the system could not read or write. `os_error` is the errno behind it (0: none), by
// which the boundary raises the OSError subclass Python's own open() would (PermissionError,
// FileNotFoundError, ...).
struct IoError : std::runtime_error {
    explicit IoError(const std::string& message, int os_error = 0)
        : std::runtime_error(message), os_error(os_error) {}
    int os_error;
};

// Training arithmetic that left the finite numbers: the result would be meaningless.
struct NumericalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A call the object's state does not allow (a run that cannot go on, say): the caller's
// sequence of calls is at fault, not the values it passed.
struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void internal_error(const std::string& message);

// Throws InternalError("index out of bounds: the len is L but the index is I") unless index < len.
inline void check_index(std::size_t index, std::size_t len) {
    if (index >= len) {
        internal_error("index out of bounds: the len is " + std::to_string(len) +
                       " but the index is " + std::to_string(index));
    }
}

// Bounds-checked element access for containers indexed with data that may come from a
// loaded model or a caller.
template <class Container>
decltype(auto) checked_at(Container& container, std::size_t index) {
    check_index(index, container.size());
    return container[index];
}

}  // namespace kav
