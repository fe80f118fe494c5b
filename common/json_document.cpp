// yyjson's parse of one JSON text as both engines read it: the document, the errors `loads`
// reports for it, and the conversion of its scalars.
#include "common/json_document.h"

#include <cstdlib>
#include <cstring>

namespace dv {
namespace {

std::size_t round_up(std::size_t n) { return (n + BlockPool::align - 1) & ~(BlockPool::align - 1); }

/// The calling thread's parse block, allocated by its first short parse and freed when the thread
/// ends. Trivially destructible, so that reaching it costs no guard: the cleanup is registered
/// apart.
struct ThreadBlock {
    unsigned char *data = nullptr;
    bool taken = false; ///< a document lives in it
    bool cleanup_registered = false;
};

constinit thread_local ThreadBlock thread_block;

/// Frees the calling thread's parse block when the thread ends.
struct BlockCleanup {
    ~BlockCleanup() {
        std::free(thread_block.data);
        thread_block.data = nullptr;
        thread_block.cleanup_registered = false;
    }
};

/// The first parse block of the calling thread, or null when there is no memory for it (the
/// parse then uses the heap, with nothing set).
[[gnu::cold, gnu::noinline]] unsigned char *allocate_block() {
    ThreadBlock &t = thread_block;
    if (!t.cleanup_registered) {
        // The first use of a function-local thread_local registers its destructor for this
        // thread's exit.
        static thread_local BlockCleanup cleanup;
        (void)cleanup;
        t.cleanup_registered = true;
    }
    t.data = static_cast<unsigned char *>(std::aligned_alloc(BlockPool::align, BlockPool::size));
    return t.data;
}

/// Takes the calling thread's parse block for one document into `pool`; false when another
/// document holds it or it cannot be allocated.
inline bool take_block(BlockPool &pool) {
    ThreadBlock &t = thread_block;
    if (t.taken) [[unlikely]]
        return false;
    unsigned char *block = t.data;
    if (!block && !(block = allocate_block())) [[unlikely]]
        return false;
    t.taken = true;
    pool.block = block;
    pool.taken = &t.taken;
    return true;
}

} // namespace

void *BlockPool::allocate(void *ctx, std::size_t n) {
    auto *pool = static_cast<BlockPool *>(ctx);
    n = round_up(n);
    if (n > size - pool->used)
        return nullptr;
    void *p = pool->block + pool->used;
    pool->used += n;
    return p;
}

void *BlockPool::reallocate(void *ctx, void *ptr, std::size_t old_n, std::size_t n) {
    auto *pool = static_cast<BlockPool *>(ctx);
    auto *start = static_cast<unsigned char *>(ptr);
    if (start + round_up(old_n) == pool->block + pool->used) {
        std::size_t offset = static_cast<std::size_t>(start - pool->block);
        if (round_up(n) > size - offset)
            return nullptr;
        pool->used = offset + round_up(n);
        return ptr;
    }
    void *moved = allocate(ctx, n);
    if (moved)
        std::memcpy(moved, ptr, old_n < n ? old_n : n);
    return moved;
}

ParsedDocument::ParsedDocument(const char *data, std::size_t length) {
    std::size_t worst = yyjson_read_max_memory_usage(length, YYJSON_READ_BIGNUM_AS_RAW);
    if (worst != 0 && worst <= BlockPool::size && take_block(pool_)) {
        yyjson_alc alc{&BlockPool::allocate, &BlockPool::reallocate, &BlockPool::release, &pool_};
        doc_ = read(data, length, &alc);
        if (doc_ || err_.code != YYJSON_READ_ERROR_MEMORY_ALLOCATION)
            return;
        *pool_.taken = false;
        pool_.taken = nullptr;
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
