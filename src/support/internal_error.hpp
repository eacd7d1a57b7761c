// The one exception type that crosses library boundaries: a failed internal
// consistency check. Everything else is reported as an error value.
#pragma once

#include <stdexcept>
#include <string>

namespace support {

class InternalError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] void internal_error(const std::string& what);

// Throws InternalError with "file:line: check `condition` failed: what".
[[noreturn]] void check_failed(const char* file, int line, const char* condition, const std::string& what);

}  // namespace support

// Stops the call with an InternalError when `cond` does not hold. Used for
// preconditions that would otherwise lead to out-of-bounds access. The report
// names the place, the failed condition's text and `what`.
#define SUPPORT_CHECK(cond, what)                                              \
    do {                                                                       \
        if (!(cond)) [[unlikely]]                                              \
            ::support::check_failed(__FILE__, __LINE__, #cond, (what));        \
    } while (0)
