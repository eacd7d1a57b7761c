// Handing the error of a failed step on to the caller, whose value type
// differs: `if (!built) return support::error_of(std::move(built));`.
#pragma once

#include <expected>
#include <utility>

namespace support {

template <class T, class E>
std::unexpected<E> error_of(std::expected<T, E>&& failed) {
    return std::unexpected<E>(std::move(failed).error());
}

}  // namespace support
