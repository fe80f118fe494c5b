// The encoder's output: a move-only owner of the text's storage, and the one cursor that writes it.
#include "json/output_buffer.h"

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace dv {
namespace {

constexpr std::size_t first_capacity = 512;
#if DRAVIK_HAVE_PYBYTES_RESIZE
/// Texts above this size are written into their own bytes result (see `OutputBuffer`).
constexpr std::size_t direct_threshold = 64 << 10;
/// The largest size hint taken from a previous call: one huge output must not make every later
/// call reserve as much.
constexpr std::size_t max_size_hint = 64 << 20;
#endif
/// The largest capacity a `bytes` object can hold, header included, with room to double below it.
constexpr std::size_t max_capacity_of_text = static_cast<std::size_t>(PY_SSIZE_T_MAX) / 2 - 64;

/// A block on the C heap that no buffer holds.
struct IdleBlock {
    char *data;
    std::size_t cap;
};

/// Up to 4 idle blocks of one thread, kept between `dumps` calls and freed when the thread ends.
/// Trivially destructible, so that reaching it costs no guard: the cleanup is registered apart.
struct BufferPool {
    static constexpr std::size_t max_blocks = 4;
    static constexpr std::size_t max_capacity = 1 << 20;

    IdleBlock idle[max_blocks] = {}; ///< last in, first out
    std::size_t count = 0;
    bool cleanup_registered = false;
    /// The size of the thread's last text written into its own bytes result, as a hint.
    std::size_t last_direct_size = 0;
};

constinit thread_local BufferPool thread_pool;

/// Sets MemoryError; returns false.
[[gnu::cold, gnu::noinline]] bool raise_no_memory() {
    PyErr_NoMemory();
    return false;
}

/// Frees the blocks left in this thread's pool when the thread ends.
struct PoolCleanup {
    ~PoolCleanup() {
        for (std::size_t i = 0; i < thread_pool.count; ++i)
            std::free(thread_pool.idle[i].data);
        thread_pool.count = 0;
        thread_pool.cleanup_registered = false;
    }
};

BufferPool &pool() {
    BufferPool &p = thread_pool;
    if (!p.cleanup_registered) [[unlikely]] {
        // The first use of a function-local thread_local registers its destructor for this
        // thread's exit.
        static thread_local PoolCleanup cleanup;
        (void)cleanup;
        p.cleanup_registered = true;
    }
    return p;
}

/// Keeps a block of 1 byte to 1 MiB in the calling thread's pool while it has room; frees it
/// otherwise.
void keep_or_free(char *data, std::size_t cap) {
    BufferPool &p = pool();
    if (cap != 0 && cap <= BufferPool::max_capacity && p.count < BufferPool::max_blocks) {
        p.idle[p.count++] = IdleBlock{data, cap};
        return;
    }
    std::free(data);
}

} // namespace

OutputBuffer OutputBuffer::pooled() {
    OutputBuffer buffer;
    BufferPool &p = pool();
    if (p.count != 0) {
        const IdleBlock block = p.idle[--p.count];
        buffer.data_ = block.data;
        buffer.cap_ = block.cap;
    }
    return buffer;
}

void OutputBuffer::release() {
    if (text_)
        Py_DECREF(text_);
    else if (data_)
        keep_or_free(data_, cap_);
    data_ = nullptr;
    cap_ = 0;
    text_ = nullptr;
}

char *OutputBuffer::grow_at(char *pos, std::size_t n) {
    const auto used = static_cast<std::size_t>(pos - data_);
    return grow(used, n) ? data_ + used : nullptr;
}

bool OutputBuffer::grow(std::size_t used, std::size_t n) {
    std::size_t needed = used + n;
    if (needed < used)
        return raise_no_memory();
    std::size_t capacity = cap_ ? cap_ : first_capacity;
    while (capacity < needed) {
        if (capacity > max_capacity_of_text)
            return raise_no_memory();
        capacity *= 2;
    }
#if DRAVIK_HAVE_PYBYTES_RESIZE
    if (capacity > direct_threshold) {
        if (text_) {
            // On failure the object is gone (MemoryError set) and the call fails anyway; the
            // buffer is left empty.
            if (_PyBytes_Resize(&text_, static_cast<Py_ssize_t>(capacity)) < 0) {
                data_ = nullptr;
                cap_ = 0;
                return false;
            }
        } else {
            // Sized for the thread's previous large text as well: responses of one kind tend to
            // have one size, and then the text is written with no further growth. The hint is
            // only a guess from another call: when memory is short, the size this text needs may
            // still fit where the hinted one does not.
            const std::size_t hint = pool().last_direct_size;
            const std::size_t hinted = hint <= max_size_hint && hint + hint / 8 > capacity ? hint + hint / 8 : capacity;
            PyObject *text = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(hinted));
            if (text) {
                capacity = hinted;
            } else if (hinted != capacity) {
                PyErr_Clear();
                text = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
            }
            if (!text)
                return false;
            std::memcpy(PyBytes_AS_STRING(text), data_, used);
            keep_or_free(data_, cap_);
            text_ = text;
        }
        data_ = PyBytes_AS_STRING(text_);
        cap_ = capacity;
        return true;
    }
#endif
    void *block = std::realloc(data_, capacity);
    if (!block)
        return raise_no_memory();
    data_ = static_cast<char *>(block);
    cap_ = capacity;
    return true;
}

PyObject *OutputBuffer::finish(const char *end) {
    const auto len = static_cast<std::size_t>(end - data_);
    assert(len <= cap_);
#if DRAVIK_HAVE_PYBYTES_RESIZE
    if (text_) {
        PyObject *result = text_;
        const std::size_t cap = cap_;
        text_ = nullptr;
        data_ = nullptr;
        cap_ = 0;
        pool().last_direct_size = len;
        if (len < cap / 2) {
            // Mostly unused (the size hint was larger than this text): the tail goes back.
            if (_PyBytes_Resize(&result, static_cast<Py_ssize_t>(len)) < 0)
                result = nullptr;
        } else {
            // Otherwise the object keeps its whole block: shrinking it would make the next call's
            // block of the same size come straight from the system, touched page by page, instead
            // of from the heap that this one returns to.
            Py_SET_SIZE(result, static_cast<Py_ssize_t>(len));
            PyBytes_AS_STRING(result)[len] = '\0';
        }
        return result;
    }
#endif
    return PyBytes_FromStringAndSize(data_, static_cast<Py_ssize_t>(len));
}

} // namespace dv
