// MD5 (RFC 1321): the digest FLAC streams carry of their audio, computed
// here for any file varlo writes or reads so that the two can be compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varlo {

class Md5 {
public:
    Md5();
    void update(const unsigned char* p, size_t n);
    // The digest of everything given; the object is spent afterwards.
    void finish(unsigned char digest[16]);
    // The same, as 32 lowercase hexadecimal digits.
    std::string hex();

private:
    void block(const unsigned char* p);
    uint32_t h_[4];
    uint64_t length_ = 0;  // bytes given
    unsigned char buf_[64];
    size_t used_ = 0;
};

}  // namespace varlo
