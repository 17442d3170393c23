// SHA-256 (FIPS 180-4) for the tests: a whole output file reduced to one
// string that a table can hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

class Sha256 {
public:
    Sha256();
    // Adds bytes to the message; may be called any number of times.
    void update(const unsigned char* data, size_t n);
    // Pads the message and returns its digest; the object is spent afterwards.
    std::array<unsigned char, 32> finish();

private:
    void block(const unsigned char* p);

    std::array<uint32_t, 8> h_;
    std::array<unsigned char, 64> buf_{};
    size_t fill_ = 0;     // bytes waiting in buf_
    uint64_t length_ = 0; // message length in bytes
};

// A digest as 64 lower-case hexadecimal digits.
std::string hexdigest(const std::array<unsigned char, 32>& digest);

// The digest of a whole message, in hexadecimal.
std::string sha256hex(const unsigned char* data, size_t n);
std::string sha256hex(const std::vector<unsigned char>& data);
std::string sha256hex(std::string_view text);

}  // namespace testutil
