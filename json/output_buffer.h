// The encoder's growable output buffer on the C heap and the per-thread pool of idle buffers.
#pragma once

#include <cassert>
#include <cstddef>

namespace dv {

/// Bytes written by the encoder. Not zero-terminated; `len` never exceeds `cap`.
struct OutputBuffer {
    char *data = nullptr; ///< C heap block (realloc/free), null until the first growth
    std::size_t len = 0;  ///< bytes written
    std::size_t cap = 0;  ///< bytes allocated

    /// Makes room for `n` more bytes; false with MemoryError set if the buffer cannot grow.
    /// Callers store into the room directly and add to `len` themselves.
    bool reserve(std::size_t n) {
        assert(len <= cap);
        return n <= cap - len || grow(n);
    }

    /// Appends one byte; false with MemoryError set if the buffer cannot grow.
    bool put(char byte) {
        if (len == cap && !grow(1))
            return false;
        data[len++] = byte;
        return true;
    }

    /// Appends `n` bytes; false with MemoryError set if the buffer cannot grow.
    bool append(const char *bytes, std::size_t n);

    /// Grows `cap` to at least `len + n`: 512 bytes first, then doubling. On failure the buffer
    /// stays as it was, and false is returned with MemoryError set.
    bool grow(std::size_t n);
};

/// Up to 4 idle buffers of one thread, kept between `dumps` calls and freed when the thread ends.
struct BufferPool {
    static constexpr std::size_t max_buffers = 4;
    static constexpr std::size_t max_capacity = 1 << 20;

    OutputBuffer idle[max_buffers]; ///< last in, first out
    std::size_t count = 0;
    bool cleanup_registered = false;

    /// The calling thread's most recently released buffer, or an empty one. Allocates nothing.
    static OutputBuffer acquire();
    /// Keeps `buffer` (emptied) in the calling thread's pool when its capacity is between 1 byte
    /// and 1 MiB and the pool has room, leaving `buffer` empty; otherwise leaves it untouched.
    static void release(OutputBuffer &buffer);
    /// `release`, then frees whatever block `buffer` still holds.
    static void dispose(OutputBuffer &buffer);
};

} // namespace dv
