// A failed allocation that says what could not be allocated and, where the
// size is known, how much: "Unable to allocate 7.45 GiB for the GMRES
// workspace (...)". It is a std::bad_alloc, so every catch of memory failures
// treats it as one; the Python boundary raises MemoryError with its text.
#pragma once

#include <cstddef>
#include <new>

namespace support {

class OutOfMemory : public std::bad_alloc {
public:
    // The whole text, printf-formatted into the object itself: building it
    // allocates nothing, which matters exactly when memory is short. A text
    // longer than the buffer is cut.
    [[gnu::format(printf, 2, 3)]] explicit OutOfMemory(const char* format, ...) noexcept;

    const char* what() const noexcept override { return text_; }

    static constexpr std::size_t kCapacity = 256;

private:
    char text_[kCapacity];
};

// Throws OutOfMemory "Unable to allocate {size} for {what}", `what` being
// printf-formatted from what_format and the arguments. `bytes` is a double so
// that a request past what size_t holds can still be named.
[[noreturn, gnu::format(printf, 2, 3)]] void throw_out_of_memory(double bytes, const char* what_format, ...);

// Writes a byte count the way people read one into out (at most size bytes,
// NUL included): "512 bytes", "1.50 KiB", "7.45 GiB", up to EiB; larger
// counts as "2.72e+39 bytes".
void format_bytes(double bytes, char* out, std::size_t size) noexcept;

}  // namespace support
