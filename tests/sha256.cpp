/*
 * Computes SHA-256 incrementally: update cuts the message into 64-byte blocks, and block folds
 * each one into the eight-word state h_. A partial block waits in buf_, with fill_ below 64
 * between calls, so the way a message is split among calls does not change its digest. finish
 * sends the padding through update too and then reads h_, so one object serves one message. The
 * sha256hex overloads run that whole sequence.
 */
#include "sha256.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace testutil {

namespace {

constexpr std::array<uint32_t, 64> roundconstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

uint32_t rotr(uint32_t x, int n) { return std::rotr(x, n); }

}  // namespace

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::block(const unsigned char* p) {
    uint32_t w[64];
    // Joining bytes by shifts reads them big-endian on any host: 61 62 63 80 becomes 0x61626380.
    for (int t = 0; t < 16; ++t)
        w[t] = uint32_t(p[4 * t]) << 24 | uint32_t(p[4 * t + 1]) << 16 | uint32_t(p[4 * t + 2]) << 8 |
               uint32_t(p[4 * t + 3]);
    for (int t = 16; t < 64; ++t) {
        const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        // The sums here and below wrap modulo 2^32, which the algorithm requires; a wider type
        // would change the digest.
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int t = 0; t < 64; ++t) {
        const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + ch + roundconstants[size_t(t)] + w[t];
        const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + maj;
        // Shifting from h down to a reads each variable before it is overwritten: e needs the old
        // d, and d the old c.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
}

void Sha256::update(const unsigned char* data, size_t n) {
    length_ += n;
    if (fill_ > 0) {
        // With fill_ at 60 and n at 10, four bytes complete the block and the other six start the
        // next one.
        const size_t take = std::min(n, 64 - fill_);
        std::memcpy(buf_.data() + fill_, data, take);
        fill_ += take, data += take, n -= take;
        // Must return here: the code below would copy to the start of buf_ and reset fill_.
        if (fill_ < 64) return;
        block(buf_.data());
        fill_ = 0;
    }
    for (; n >= 64; data += 64, n -= 64) block(data);
    if (n > 0) std::memcpy(buf_.data(), data, n);
    fill_ = n;
}

std::array<unsigned char, 32> Sha256::finish() {
    // Taken before padding, because update counts the padding bytes in length_ as well. Three
    // message bytes give 24.
    const uint64_t bits = length_ * 8;
    // 0x80, then zeros up to 8 bytes short of a block boundary, then the
    // message length in bits, big-endian.
    const unsigned char one = 0x80, zero = 0;
    update(&one, 1);
    while (fill_ != 56) update(&zero, 1);
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    // These bytes take fill_ from 56 to 64, so the last block is hashed before h_ is read.
    update(len, 8);
    std::array<unsigned char, 32> digest;
    // High byte first: i = 5 takes bits 16 to 23 of h_[1].
    for (size_t i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(h_[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

std::string hexdigest(const std::array<unsigned char, 32>& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

std::string sha256hex(const unsigned char* data, size_t n) {
    Sha256 s;
    s.update(data, n);
    return hexdigest(s.finish());
}

std::string sha256hex(const std::vector<unsigned char>& data) { return sha256hex(data.data(), data.size()); }

std::string sha256hex(std::string_view text) {
    return sha256hex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace testutil
