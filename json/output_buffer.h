// The encoder's output: a move-only owner of the text's storage, and the one cursor that writes it.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstddef>
#include <cstring>

namespace dv {

struct Cursor;

/// The storage of the text one `dumps` call writes: a block on the C heap, or a `bytes` object.
/// Move-only; it frees what it holds when it ends, handing a block of up to 1 MiB to the calling
/// thread's pool of up to 4 idle blocks (kept between calls, freed when the thread ends). Only a
/// `Cursor` writes into it.
///
/// A text that outgrows 64 KiB moves into the storage of a `bytes` object, sized for the thread's
/// previous text of that kind as well, which then grows in place and becomes the result of
/// `dumps` as it is: large outputs are not copied once more at the end, and their memory is
/// touched once instead of twice. The pool only ever holds the smaller blocks.
class OutputBuffer {
public:
    /// Empty, with the calling thread's most recently released block if the pool holds one.
    /// Allocates nothing.
    static OutputBuffer pooled();

    OutputBuffer() = default;
    OutputBuffer(const OutputBuffer &) = delete;
    OutputBuffer &operator=(const OutputBuffer &) = delete;
    OutputBuffer(OutputBuffer &&other) noexcept
        : data_(other.data_), cap_(other.cap_), text_(other.text_) {
        other.data_ = nullptr;
        other.cap_ = 0;
        other.text_ = nullptr;
    }
    OutputBuffer &operator=(OutputBuffer &&other) noexcept {
        if (this != &other) {
            release();
            data_ = other.data_;
            cap_ = other.cap_;
            text_ = other.text_;
            other.data_ = nullptr;
            other.cap_ = 0;
            other.text_ = nullptr;
        }
        return *this;
    }
    ~OutputBuffer() { release(); }

    /// The text from the start to `end` (the cursor's position) as a new `bytes` object, or null
    /// with an exception set. Hands over the `bytes` storage when the text lives in one (the
    /// buffer is empty afterwards, and the cursor must not write again); copies otherwise.
    PyObject *finish(const char *end);

private:
    friend struct Cursor;

    /// Grows the room to at least `n` bytes after `pos` (a position inside it), keeping the text
    /// before `pos`: 512 bytes first, then doubling. Returns where `pos` stands in the new storage;
    /// null with MemoryError set on failure (the call fails anyway: the buffer may be left empty).
    [[gnu::noinline]] char *grow_at(char *pos, std::size_t n);
    /// `grow_at` with the text's length `used`; false with MemoryError set.
    bool grow(std::size_t used, std::size_t n);
    /// Gives up the storage: a block to the pool or the heap, a `bytes` object to the interpreter.
    void release();

    char *data_ = nullptr;     ///< C heap block (realloc/free), or the storage of `text_`; null until the first growth
    std::size_t cap_ = 0;      ///< bytes of room at `data_`
    PyObject *text_ = nullptr; ///< the owned `bytes` object once the text has moved into one
};

/// The write position in an `OutputBuffer` and the end of its room; every writer takes it. One
/// cursor per buffer, so it cannot be copied; `reserve` alone grows the buffer.
///
/// The writers' convention: the worst case of a text is reserved once, then stored without checks
/// (asserted in debug builds).
/// - `put_*` stores into room that its caller reserved (the room each one needs is stated above
///   it) and never reserves: it returns the end of what it stored, or moves the cursor's `pos`.
/// - `write_*` reserves what it stores itself: false with MemoryError set when the buffer cannot
///   grow (or with the exception its value raised).
/// - A free writer takes the values it writes first, then where it writes (`char *out` or the
///   cursor), then any result parameter.

struct Cursor {
    char *pos;
    char *end;

    explicit Cursor(OutputBuffer &buffer) : pos(buffer.data_), end(buffer.data_ + buffer.cap_), buffer_(&buffer) {}
    Cursor(const Cursor &) = delete;
    Cursor &operator=(const Cursor &) = delete;

    /// Bytes that can be stored at `pos` without a reservation.
    std::size_t room() const {
        assert(pos <= end);
        return static_cast<std::size_t>(end - pos);
    }

    /// Makes room for `n` bytes at `pos`; false with MemoryError set if the buffer cannot grow.
    [[gnu::always_inline]] bool reserve(std::size_t n) {
        if (room() >= n) [[likely]]
            return true;
        return grow(n);
    }

    /// Stores one byte into reserved room.
    void put(char byte) {
        assert(room() >= 1);
        *pos++ = byte;
    }

    /// Stores `n` bytes into reserved room.
    void append(const char *bytes, std::size_t n) {
        assert(room() >= n);
        std::memcpy(pos, bytes, n);
        pos += n;
    }

    /// Reserves and appends `n` bytes; false with MemoryError set if the buffer cannot grow.
    bool write(const char *bytes, std::size_t n) {
        if (!reserve(n))
            return false;
        append(bytes, n);
        return true;
    }

private:
    /// Grows the buffer for `n` more bytes and moves the cursor into the new storage. The cursor
    /// itself is not handed to the out-of-line growth, so that its callers can keep it in
    /// registers (any store of a byte could alias a cursor whose address was taken).
    bool grow(std::size_t n) {
        char *moved = buffer_->grow_at(pos, n);
        if (!moved) {
            // The buffer may have lost its storage: the cursor then stands nowhere.
            pos = end = nullptr;
            return false;
        }
        pos = moved;
        end = buffer_->data_ + buffer_->cap_;
        return true;
    }

    OutputBuffer *buffer_;
};

} // namespace dv
