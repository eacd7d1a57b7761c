// Runs the fuzz entry point once over every file below the given paths, so
// the seed corpus is exercised by every build, also without libFuzzer, and
// names the slowest input.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Defined by the fuzz target linked with this file; its return value is ignored below.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int a = 1; a < argc; ++a) {
        const std::filesystem::path p(argv[a]);
        // Directories are walked recursively for regular files; any other argument is kept as a
        // file path as it stands.
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
        } else {
            files.push_back(p);
        }
    }
    // Sorting fixes the replay order, and with it which file is named when timings tie,
    // independent of directory listing order.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no input files\n");
        return 1;
    }
    double slowest = 0.0;
    std::filesystem::path slowest_file;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        // A path that cannot be opened yields no bytes, so the target gets an empty input rather
        // than an error.
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Only the call is timed, not the file read; a later input must be strictly slower to
        // replace the slowest.
        const auto start = std::chrono::steady_clock::now();
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds > slowest) {
            slowest = seconds;
            slowest_file = f;
        }
    }
    std::printf("replayed %zu inputs; slowest %s in %.3f ms\n", files.size(), slowest_file.string().c_str(),
                slowest * 1e3);
    return 0;
}
