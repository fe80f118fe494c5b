// The encoder's growable output buffer on the C heap and the per-thread pool of idle buffers.
#include "json/output_buffer.h"

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace dv {
namespace {

constexpr std::size_t first_capacity = 512;
constexpr std::size_t max_doublable = static_cast<std::size_t>(INT64_MAX);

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
        if (capacity > max_doublable)
            return raise_no_memory();
        capacity *= 2;
    }
    void *block = std::realloc(data, capacity);
    if (!block)
        return raise_no_memory();
    data = static_cast<char *>(block);
    cap = capacity;
    return true;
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
    if (buffer.cap == 0 || buffer.cap > max_capacity || p.count >= max_buffers)
        return;
    buffer.len = 0;
    p.idle[p.count++] = buffer;
    buffer = OutputBuffer{};
}

void BufferPool::dispose(OutputBuffer &buffer) {
    release(buffer);
    std::free(buffer.data);
    buffer = OutputBuffer{};
}

} // namespace dv
