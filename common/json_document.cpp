// yyjson's parse of one JSON text as both engines read it: the document, the errors `loads`
// reports for it, and the conversion of its scalars.
#include "common/json_document.h"

#include <cstdlib>
#include <cstring>

namespace dv {
namespace {

std::size_t round_up(std::size_t n) { return (n + BlockPool::align - 1) & ~(BlockPool::align - 1); }

/// The calling thread's parse block, allocated by its first parse and freed when the thread
/// ends. Trivially destructible, so that reaching it costs no guard: the cleanup is registered
/// apart.
struct ThreadBlock {
    unsigned char *data = nullptr;
    std::size_t size = 0;
    bool taken = false; ///< a document lives in it
    bool cleanup_registered = false;
};

constinit thread_local ThreadBlock thread_block;

/// Frees the calling thread's parse block when the thread ends.
struct BlockCleanup {
    ~BlockCleanup() {
        std::free(thread_block.data);
        thread_block.data = nullptr;
        thread_block.size = 0;
        thread_block.cleanup_registered = false;
    }
};

/// Gives the calling thread a parse block of `size` bytes in place of the one it has, or none
/// when there is no memory for it (the next parse then tries again, and the heap serves it).
[[gnu::cold, gnu::noinline]] unsigned char *replace_block(std::size_t size) {
    ThreadBlock &t = thread_block;
    if (!t.cleanup_registered) {
        // The first use of a function-local thread_local registers its destructor for this
        // thread's exit.
        static thread_local BlockCleanup cleanup;
        (void)cleanup;
        t.cleanup_registered = true;
    }
    std::free(t.data);
    t.data = static_cast<unsigned char *>(std::aligned_alloc(BlockPool::align, size));
    t.size = t.data ? size : 0;
    return t.data;
}

/// Takes the calling thread's parse block for one document into `pool`; false when another
/// document holds it or it cannot be allocated.
inline bool take_block(BlockPool &pool) {
    ThreadBlock &t = thread_block;
    if (t.taken) [[unlikely]]
        return false;
    unsigned char *block = t.data;
    if (!block && !(block = replace_block(BlockPool::first_size))) [[unlikely]]
        return false;
    t.taken = true;
    pool.block = block;
    pool.size = t.size;
    pool.taken = &t.taken;
    return true;
}

} // namespace

void *BlockPool::spill(std::size_t n) {
    void **chunk = spilled_slot(nullptr);
    if (!chunk && spilled_count < most_spilled)
        chunk = &spilled[spilled_count++];
    if (!chunk)
        return nullptr;
    *chunk = std::malloc(n);
    if (*chunk)
        spilled_bytes += n;
    return *chunk;
}

/// The slot holding `ptr`, or the first freed one for null; null when there is none.
void **BlockPool::spilled_slot(void *ptr) {
    for (std::uint8_t i = 0; i < spilled_count; ++i) {
        if (spilled[i] == ptr)
            return &spilled[i];
    }
    return nullptr;
}

void *BlockPool::allocate(void *ctx, std::size_t n) {
    auto *pool = static_cast<BlockPool *>(ctx);
    const std::size_t rounded = round_up(n);
    if (rounded < n || rounded > pool->size - pool->used) [[unlikely]]
        return pool->spill(n);
    void *p = pool->block + pool->used;
    pool->used += rounded;
    return p;
}

void *BlockPool::reallocate(void *ctx, void *ptr, std::size_t old_n, std::size_t n) {
    auto *pool = static_cast<BlockPool *>(ctx);
    if (void **chunk = pool->spilled_count && ptr ? pool->spilled_slot(ptr) : nullptr) [[unlikely]] {
        void *moved = std::realloc(ptr, n);
        if (moved) {
            pool->spilled_bytes += n > old_n ? n - old_n : 0;
            *chunk = moved;
        }
        return moved;
    }
    auto *start = static_cast<unsigned char *>(ptr);
    if (start + round_up(old_n) == pool->block + pool->used) {
        const auto offset = static_cast<std::size_t>(start - pool->block);
        const std::size_t rounded = round_up(n);
        if (rounded >= n && rounded <= pool->size - offset) {
            pool->used = offset + rounded;
            return ptr;
        }
    }
    void *moved = allocate(ctx, n);
    if (moved)
        std::memcpy(moved, ptr, old_n < n ? old_n : n);
    return moved;
}

void BlockPool::release(void *ctx, void *ptr) {
    auto *pool = static_cast<BlockPool *>(ctx);
    if (void **chunk = ptr ? pool->spilled_slot(ptr) : nullptr) {
        std::free(ptr);
        *chunk = nullptr;
    }
}

void BlockPool::finish_spilled() {
    for (std::uint8_t i = 0; i < spilled_count; ++i)
        std::free(spilled[i]);
    spilled_count = 0;
    const std::size_t asked = spilled_bytes;
    spilled_bytes = 0;
    if (size < largest) {
        // What this document needed, in the block's own units, to the next power of two.
        std::size_t needed = used + asked + most_spilled * align;
        std::size_t grown = size;
        while (grown < needed && grown < largest)
            grown *= 2;
        replace_block(grown);
    }
}

ParsedDocument::ParsedDocument(const char *data, std::size_t length) {
    if (take_block(pool_)) [[likely]] {
        yyjson_alc alc{&BlockPool::allocate, &BlockPool::reallocate, &BlockPool::release, &pool_};
        doc_ = read(data, length, &alc);
        if (doc_ || err_.code != YYJSON_READ_ERROR_MEMORY_ALLOCATION)
            return;
        pool_.finish();
    }
    doc_ = read(data, length, nullptr);
}

yyjson_doc *ParsedDocument::read(const char *data, std::size_t length, const yyjson_alc *alc) {
    // Without the in-situ flag yyjson reads the text and never writes it.
    return yyjson_read_opts(const_cast<char *>(data), length, YYJSON_READ_BIGNUM_AS_RAW, alc, &err_);
}

yyjson_val *ParsedDocument::root() const {
    if (!doc_) {
        PyErr_Format(PyExc_ValueError, "%s: line 1 column %zu (char %zu)", err_.msg, err_.pos + 1, err_.pos);
        return nullptr;
    }
    yyjson_val *root = yyjson_doc_get_root(doc_);
    if (!root)
        PyErr_SetString(PyExc_ValueError, "Expecting value");
    return root;
}

void raise_empty_input() { PyErr_SetString(PyExc_ValueError, "Expecting value: empty input"); }

void raise_number_too_long() { PyErr_SetString(PyExc_ValueError, "number too long to decode"); }

[[gnu::noinline]] PyObject *convert_raw_number(const char *text, std::size_t length) {
    if (!raw_number_fits(length)) {
        raise_number_too_long();
        return nullptr;
    }
    char digits[max_raw_number + 1];
    std::memcpy(digits, text, length);
    digits[length] = '\0';
    // Only a real has a point or an exponent. An integer's failure is its own (the digit limit,
    // which the standard library raises too): it is never taken for a real.
    for (std::size_t i = 0; i < length; ++i) {
        if (digits[i] == '.' || digits[i] == 'e' || digits[i] == 'E') {
            // No overflow exception asked for: a real beyond a double's range is an infinity.
            double real = PyOS_string_to_double(digits, nullptr, nullptr);
            return real == -1.0 && PyErr_Occurred() ? nullptr : PyFloat_FromDouble(real);
        }
    }
    return PyLong_FromString(digits, nullptr, 10);
}

} // namespace dv
