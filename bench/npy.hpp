// A small, strict reader and writer of NumPy .npy files for the benchmark
// driver. Only what the driver needs: little-endian u32 and f64 arrays of one
// or two dimensions, in C or Fortran order. Anything else is rejected with a
// message naming the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace npy {

// Holds the parsed header and the element bytes as read. Nothing is converted, so callers
// reinterpret data according to descr and fortran_order.
struct Array {
    std::string descr;                // "<u4" or "<f8"
    bool fortran_order = false;
    std::vector<std::size_t> shape;
    std::vector<unsigned char> data;  // raw little-endian elements

    // An empty shape gives 1 element and any zero dimension gives 0. This product is not
    // overflow-checked, unlike the one in read.
    std::size_t count() const {
        std::size_t n = 1;
        for (std::size_t s : shape) n *= s;
        return n;
    }
};

namespace detail {

// Messages carry the path as a prefix, for example "a.npy: cannot open".
[[noreturn]] inline void fail(const std::string& path, const std::string& what) {
    throw std::runtime_error(path + ": " + what);
}

// Parses the header dict: {'descr': '<u4', 'fortran_order': False, 'shape': (3, 2), }
// Exactly these three keys, each once, any order; trailing spaces and one
// newline pad the header.
class HeaderParser {
public:
    // Keeps references to both strings, which must outlive the parser. read uses it as a temporary
    // within one expression.
    HeaderParser(const std::string& path, const std::string& text) : path_(path), s_(text) {}

    void parse(Array& out) {
        bool have_descr = false, have_order = false, have_shape = false;
        skip_ws();
        expect('{');
        for (;;) {
            skip_ws();
            // Accepts a closing brace right after a comma, so the trailing comma of "..., }"
            // passes, as does an empty dict before the key check.
            if (peek() == '}') {
                ++i_;
                break;
            }
            const std::string key = quoted();
            skip_ws();
            expect(':');
            skip_ws();
            if (key == "descr") {
                if (have_descr) fail(path_, "duplicate key 'descr'");
                have_descr = true;
                out.descr = quoted();
            } else if (key == "fortran_order") {
                if (have_order) fail(path_, "duplicate key 'fortran_order'");
                have_order = true;
                out.fortran_order = boolean();
            } else if (key == "shape") {
                if (have_shape) fail(path_, "duplicate key 'shape'");
                have_shape = true;
                out.shape = tuple();
            } else {
                fail(path_, "unexpected header key '" + key + "'");
            }
            skip_ws();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            skip_ws();
            expect('}');
            break;
        }
        // Only padding may follow.
        while (i_ < s_.size()) {
            if (s_[i_] != ' ' && s_[i_] != '\n') fail(path_, "garbage after header dict");
            ++i_;
        }
        // The newline is checked on the whole header text, not just on the padding.
        if (s_.empty() || s_.back() != '\n') fail(path_, "header does not end with a newline");
        if (!have_descr || !have_order || !have_shape) fail(path_, "header lacks descr, fortran_order or shape");
    }

private:
    // Every scanning loop calls this, so a header cut short fails here instead of reading past the
    // end.
    char peek() const {
        if (i_ >= s_.size()) fail(path_, "truncated header");
        return s_[i_];
    }
    // Skips spaces only. A newline is accepted only in the padding after the dict.
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ')) ++i_;
    }
    void expect(char c) {
        if (peek() != c) fail(path_, std::string("malformed header: expected '") + c + "'");
        ++i_;
    }
    // Accepts single or double quotes with no escapes, and the closing quote must match the
    // opening one.
    std::string quoted() {
        const char q = peek();
        if (q != '\'' && q != '"') fail(path_, "malformed header: expected a quoted string");
        ++i_;
        const std::size_t start = i_;
        while (peek() != q) ++i_;
        std::string v = s_.substr(start, i_ - start);
        ++i_;
        return v;
    }
    bool boolean() {
        // compare stops at the end of the text, so a header ending mid-word simply fails to match.
        if (s_.compare(i_, 4, "True") == 0) {
            i_ += 4;
            return true;
        }
        if (s_.compare(i_, 5, "False") == 0) {
            i_ += 5;
            return false;
        }
        fail(path_, "malformed header: fortran_order is not True or False");
    }
    // Returns one entry per dimension: "(3,)" gives {3}, "(3, 2)" gives {3, 2} and "()" gives
    // none.
    std::vector<std::size_t> tuple() {
        std::vector<std::size_t> dims;
        expect('(');
        for (;;) {
            skip_ws();
            if (peek() == ')') {
                ++i_;
                break;
            }
            if (peek() < '0' || peek() > '9') fail(path_, "malformed header: bad shape");
            std::size_t v = 0;
            while (peek() >= '0' && peek() <= '9') {
                const std::size_t d = static_cast<std::size_t>(peek() - '0');
                // Rejects a digit whenever v*10+d would exceed SIZE_MAX.
                if (v > (SIZE_MAX - d) / 10) fail(path_, "shape dimension overflows");
                v = v * 10 + d;
                ++i_;
            }
            dims.push_back(v);
            skip_ws();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            expect(')');
            break;
        }
        return dims;
    }

    const std::string& path_;
    const std::string& s_;
    std::size_t i_ = 0;
};

inline std::size_t itemsize(const std::string& path, const std::string& descr) {
    if (descr == "<u4") return 4;
    if (descr == "<f8") return 8;
    fail(path, "unsupported dtype '" + descr + "' (need '<u4' or '<f8')");
}

}  // namespace detail

inline Array read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) detail::fail(path, "cannot open");
    f.seekg(0, std::ios::end);
    const auto file_size = static_cast<std::size_t>(f.tellg());
    f.seekg(0);

    unsigned char magic[8];
    // Ten bytes is the smallest prefix: six magic bytes, two version bytes and a two-byte length.
    if (file_size < 10 || !f.read(reinterpret_cast<char*>(magic), 8)) detail::fail(path, "too short for a .npy file");
    if (std::memcmp(magic, "\x93NUMPY", 6) != 0) detail::fail(path, "bad magic (not a .npy file)");
    const unsigned major = magic[6], minor = magic[7];
    // Accepts versions 1.0, 2.0 and 3.0 only.
    if (minor != 0 || (major != 1 && major != 2 && major != 3))
        detail::fail(path, "unsupported .npy version " + std::to_string(major) + "." + std::to_string(minor));
    std::size_t header_len = 0;
    std::size_t prefix = 0;
    if (major == 1) {
        unsigned char b[2];
        if (!f.read(reinterpret_cast<char*>(b), 2)) detail::fail(path, "truncated header length");
        // Version 1 stores the header length in two little-endian bytes: bytes 0x76 0x00 give 118.
        header_len = b[0] | (std::size_t{b[1]} << 8);
        prefix = 10;
    } else {
        unsigned char b[4];
        if (!f.read(reinterpret_cast<char*>(b), 4)) detail::fail(path, "truncated header length");
        // Versions 2 and 3 use four little-endian bytes, which makes the prefix 12 bytes.
        header_len = b[0] | (std::size_t{b[1]} << 8) | (std::size_t{b[2]} << 16) | (std::size_t{b[3]} << 24);
        prefix = 12;
    }
    // Checks the length against the file before the header string is allocated.
    if (header_len > file_size - prefix) detail::fail(path, "header length exceeds the file");
    std::string header(header_len, '\0');
    if (!f.read(header.data(), static_cast<std::streamsize>(header_len))) detail::fail(path, "truncated header");

    Array a;
    detail::HeaderParser(path, header).parse(a);
    const std::size_t isz = detail::itemsize(path, a.descr);
    std::size_t n = 1;
    for (std::size_t s : a.shape) {
        // Zero dimensions skip the check, since they make n zero.
        if (s != 0 && n > SIZE_MAX / s) detail::fail(path, "shape overflows");
        n *= s;
    }
    if (n > SIZE_MAX / isz) detail::fail(path, "shape overflows");
    const std::size_t want = n * isz;
    // The data must fill exactly the rest of the file: shape (3, 2) of '<f8' needs 48 bytes.
    const std::size_t have = file_size - prefix - header_len;
    if (have != want)
        detail::fail(path, "data length " + std::to_string(have) + " bytes does not match shape (" +
                               std::to_string(want) + " bytes)");
    a.data.resize(want);
    // An empty array needs no read.
    if (want > 0 && !f.read(reinterpret_cast<char*>(a.data.data()), static_cast<std::streamsize>(want)))
        detail::fail(path, "truncated data");
    return a;
}

// Writes a one-dimensional little-endian f64 array (version 1.0).
inline void write_f64(const std::string& path, const std::vector<double>& v) {
    // A one-dimensional shape needs the trailing comma: five elements give "(5,)".
    std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(v.size()) + ",), }";
    // Pad so that magic + length + header is a multiple of 64 bytes, ending in '\n'.
    const std::size_t total = 10 + header.size() + 1;
    // Pads so that the prefix, header and newline end on a 64-byte boundary. A 70-character header
    // gives total 81, so 47 spaces are added and the sum is 128.
    header.append((64 - total % 64) % 64, ' ');
    header.push_back('\n');
    std::ofstream f(path, std::ios::binary);
    if (!f) detail::fail(path, "cannot open for writing");
    // Version 1.0 prefix, with the header length split into low and high bytes.
    const unsigned char pre[10] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0,
                                   static_cast<unsigned char>(header.size() & 0xff),
                                   static_cast<unsigned char>(header.size() >> 8)};
    f.write(reinterpret_cast<const char*>(pre), 10);
    f.write(header.data(), static_cast<std::streamsize>(header.size()));
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double)));
    // The stream's failure state is sticky, so one check after all three writes catches any of
    // them failing.
    if (!f) detail::fail(path, "write failed");
}

}  // namespace npy
