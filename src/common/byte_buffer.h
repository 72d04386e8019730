// A growing byte buffer for the native writers: many small appends, kept
// inline in this header (std::string's members are compiled into the C++
// library, out of reach of the optimiser).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace kivra {

#define KIVRA_HOT [[gnu::always_inline]] inline

class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer() { std::free(data_); }
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    const char *data() const { return data_; }
    std::size_t size() const { return size_; }

    KIVRA_HOT ByteBuffer &append(const char *p, std::size_t n) {
        reserve(n);
        std::memcpy(data_ + size_, p, n);
        size_ += n;
        return *this;
    }
    KIVRA_HOT ByteBuffer &append(std::string_view s) { return append(s.data(), s.size()); }
    // n copies of c
    KIVRA_HOT void append(std::size_t n, char c) {
        reserve(n);
        std::memset(data_ + size_, c, n);
        size_ += n;
    }
    KIVRA_HOT void push_back(char c) {
        reserve(1);
        data_[size_++] = c;
    }
    // Forgets the bytes from n on (n at most size()).
    void truncate(std::size_t n) { size_ = n; }
    void clear() { size_ = 0; }
    std::string_view view() const { return {data_, size_}; }
    template <std::size_t N>
    KIVRA_HOT void lit(const char (&s)[N]) {
        append(s, N - 1);
    }
    // Room for n more bytes (a buffer is never left without storage, so
    // that the copies above always have a destination).
    KIVRA_HOT void reserve(std::size_t n) {
        if (!data_ || n > capacity_ - size_)
            grow(n);
    }

private:
    void grow(std::size_t n) {
        std::size_t capacity = capacity_ ? capacity_ : std::size_t{1} << 16;
        while (capacity - size_ < n)
            capacity *= 2;
        char *p = static_cast<char *>(std::realloc(data_, capacity));
        if (!p)
            throw std::bad_alloc();
        data_ = p;
        capacity_ = capacity;
    }

    char *data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace kivra
