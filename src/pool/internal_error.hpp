// The one exception type that crosses library boundaries: a failed internal
// consistency check. Everything else is reported as an error value.
#pragma once

#include <stdexcept>
#include <string>

namespace pool {

class InternalError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] void internal_error(const std::string& what);

}  // namespace pool

// Stops the call with an InternalError when `cond` does not hold. Used for
// preconditions that would otherwise lead to out-of-bounds access.
#define SUPPORT_CHECK(cond, what)                                            \
    do {                                                                  \
        if (!(cond)) [[unlikely]]                                         \
            ::support::internal_error(std::string(__FILE__ ":") +            \
                                   std::to_string(__LINE__) + ": " + (what)); \
    } while (0)
