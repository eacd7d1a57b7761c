// Writes the fuzz seed corpus into the given directory: the streams of small
// preconditioners built by the Solver, one file per design, and the smallest
// streams of each variant.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "vexal_py/pickle.hpp"
#include "vexal_py/pickle_fixtures.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir(argv[1]);
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::printf("%s: %zu bytes\n", name, bytes.size());
    };
    for (const auto& d : pickle_fixture::seed_designs()) {
        const auto bytes = vexal::py::encode_preconditioner(pickle_fixture::build(d));
        if (!bytes) return 1;
        write(d.name, *bytes);
    }
    write("example_74", pickle_fixture::kExample74);
    write("additive_empty", {0x00, 0x00, 0x03, 0x00});
    write("multiplicative_empty_symmetric", {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
    return 0;
}
