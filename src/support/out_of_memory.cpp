/*
 * Formats OutOfMemory texts into fixed buffers: format_bytes writes the size in binary units, and
 * throw_out_of_memory combines it with the caller's formatted description into one OutOfMemory.
 */
#include "support/out_of_memory.hpp"

#include <cstdarg>
#include <cstdio>

namespace support {

OutOfMemory::OutOfMemory(const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    // On a formatting error the text is left empty instead of unspecified.
    if (std::vsnprintf(text_, kCapacity, format, args) < 0) text_[0] = '\0';
    va_end(args);
}

void format_bytes(double bytes, char* out, std::size_t size) noexcept {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (!(bytes >= 1024.0)) {  // NaN and negatives print as they are
        std::snprintf(out, size, "%.0f bytes", bytes);
        return;
    }
    double value = bytes;
    for (const char* unit : kUnits) {
        // Example: 1536 bytes gives 1.5 in the first unit, printed as "1.50 KiB".
        value /= 1024.0;
        // Kept below 1023.995 so that rounding never prints "1024.00 KiB".
        if (value < 1023.995) {
            std::snprintf(out, size, "%.2f %s", value, unit);
            return;
        }
    }
    // Reached only when even the EiB value rounds to 1024 or more.
    std::snprintf(out, size, "%.3g bytes", bytes);
}

void throw_out_of_memory(double bytes, const char* what_format, ...) {
    char size[40];
    format_bytes(bytes, size, sizeof size);
    char what[OutOfMemory::kCapacity];
    va_list args;
    va_start(args, what_format);
    if (std::vsnprintf(what, sizeof what, what_format, args) < 0) what[0] = '\0';
    va_end(args);
    throw OutOfMemory("Unable to allocate %s for %s", size, what);
}

}  // namespace support
