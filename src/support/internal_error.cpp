/*
 * Implements the header's two reporting functions; each builds its message and throws
 * InternalError, so neither returns.
 */
#include "support/internal_error.hpp"

namespace support {

void internal_error(const std::string& what) { throw InternalError(what); }

void check_failed(const char* file, int line, const char* condition, const std::string& what) {
    throw InternalError(std::string(file) + ":" + std::to_string(line) + ": check `" + condition +
                        "` failed: " + what);
}

}  // namespace support
