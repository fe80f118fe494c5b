// The encoder's growable output buffer on the C heap and the per-thread pool of idle buffers.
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

constinit thread_local BufferPool thread_pool;

/// Sets MemoryError; returns false.
[[gnu::cold, gnu::noinline]] bool raise_no_memory() {
    PyErr_NoMemory();
    return false;
}

/// Frees the buffers left in this thread's pool when the thread ends.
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

} // namespace

bool OutputBuffer::append(const char *bytes, std::size_t n) {
    if (!reserve(n))
        return false;
    std::memcpy(data + len, bytes, n);
    len += n;
    return true;
}

bool OutputBuffer::grow(std::size_t n) {
    std::size_t needed = len + n;
    if (needed < len)
        return raise_no_memory();
    std::size_t capacity = cap ? cap : first_capacity;
    while (capacity < needed) {
        if (capacity > max_capacity_of_text)
            return raise_no_memory();
        capacity *= 2;
    }
#if DRAVIK_HAVE_PYBYTES_RESIZE
    if (capacity > direct_threshold) {
        if (text) {
            // On failure the object is gone (MemoryError set) and the call fails anyway; the
            // buffer is left empty.
            if (_PyBytes_Resize(&text, static_cast<Py_ssize_t>(capacity)) < 0) {
                data = nullptr;
                len = cap = 0;
                return false;
            }
        } else {
            // Sized for the thread's previous large text as well: responses of one kind tend to
            // have one size, and then the text is written with no further growth. The hint is
            // only a guess from another call: when memory is short, the size this text needs may
            // still fit where the hinted one does not.
            const std::size_t hint = pool().last_direct_size;
            const std::size_t hinted = hint <= max_size_hint && hint + hint / 8 > capacity ? hint + hint / 8 : capacity;
            text = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(hinted));
            if (text) {
                capacity = hinted;
            } else if (hinted != capacity) {
                PyErr_Clear();
                text = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
            }
            if (!text)
                return false;
            std::memcpy(PyBytes_AS_STRING(text), data, len);
            OutputBuffer left{data, 0, cap, nullptr};
            BufferPool::release(left);
            std::free(left.data);
        }
        data = PyBytes_AS_STRING(text);
        cap = capacity;
        return true;
    }
#endif
    void *block = std::realloc(data, capacity);
    if (!block)
        return raise_no_memory();
    data = static_cast<char *>(block);
    cap = capacity;
    return true;
}

PyObject *OutputBuffer::finish() {
#if DRAVIK_HAVE_PYBYTES_RESIZE
    if (text) {
        PyObject *result = text;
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
        text = nullptr;
        data = nullptr;
        len = cap = 0;
        return result;
    }
#endif
    return PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
}

void OutputBuffer::free_storage() {
    if (text)
        Py_DECREF(text);
    else
        std::free(data);
    *this = OutputBuffer{};
}

OutputBuffer BufferPool::acquire() {
    BufferPool &p = pool();
    if (p.count == 0)
        return OutputBuffer{};
    OutputBuffer buffer = p.idle[--p.count];
    p.idle[p.count] = OutputBuffer{};
    return buffer;
}

void BufferPool::release(OutputBuffer &buffer) {
    BufferPool &p = pool();
    if (buffer.cap == 0 || buffer.cap > max_capacity || buffer.text || p.count >= max_buffers)
        return;
    buffer.len = 0;
    p.idle[p.count++] = buffer;
    buffer = OutputBuffer{};
}

void BufferPool::dispose(OutputBuffer &buffer) {
    release(buffer);
    buffer.free_storage();
}

} // namespace dv
