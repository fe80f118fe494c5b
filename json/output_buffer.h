// The encoder's growable output buffer on the C heap and the per-thread pool of idle buffers.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstddef>

namespace dv {

/// Bytes written by the encoder. Not zero-terminated; `len` never exceeds `cap`.
///
/// A text that outgrows 64 KiB moves into the storage of a `bytes` object, sized for the thread's
/// previous text of that kind as well, which then grows in place and becomes the result of
/// `dumps` as it is: large outputs are not copied once more at the end, and their memory is
/// touched once instead of twice. The pool only ever holds the smaller buffers.
struct OutputBuffer {
    char *data = nullptr;     ///< C heap block (realloc/free), or the storage of `text`; null until the first growth
    std::size_t len = 0;      ///< bytes written
    std::size_t cap = 0;      ///< bytes allocated
    PyObject *text = nullptr; ///< the owned `bytes` object once the text has moved into one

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
    /// stays as it was (or, past 64 KiB, empty: the call fails anyway), and false is returned with
    /// MemoryError set.
    bool grow(std::size_t n);

    /// The written text as a new `bytes` object, or null with an exception set. Hands over the
    /// `bytes` storage when the text lives in one (the buffer is empty afterwards); copies
    /// otherwise.
    PyObject *finish();

    /// Frees whatever the buffer holds and leaves it empty.
    void free_storage();
};

/// Up to 4 idle buffers of one thread, kept between `dumps` calls and freed when the thread ends.
struct BufferPool {
    static constexpr std::size_t max_buffers = 4;
    static constexpr std::size_t max_capacity = 1 << 20;

    OutputBuffer idle[max_buffers]; ///< last in, first out
    std::size_t count = 0;
    bool cleanup_registered = false;
    /// The size of the thread's last text written into its own bytes result, as a hint.
    std::size_t last_direct_size = 0;

    /// The calling thread's most recently released buffer, or an empty one. Allocates nothing.
    static OutputBuffer acquire();
    /// Keeps `buffer` (emptied) in the calling thread's pool when its capacity is between 1 byte
    /// and 1 MiB and the pool has room, leaving `buffer` empty; otherwise leaves it untouched.
    static void release(OutputBuffer &buffer);
    /// `release`, then frees whatever `buffer` still holds.
    static void dispose(OutputBuffer &buffer);
};

} // namespace dv
