// yyjson's parse of one JSON text as both engines read it: the document, the errors `loads`
// reports for it, and the conversion of its scalars.
#include "common/json_document.h"

#include <nanobind/nanobind.h>

#include <cstring>

namespace dv {
namespace {

namespace nb = nanobind;

std::size_t round_up(std::size_t n) { return (n + StackPool::align - 1) & ~(StackPool::align - 1); }

} // namespace

void *StackPool::allocate(void *ctx, std::size_t n) {
    auto *pool = static_cast<StackPool *>(ctx);
    n = round_up(n);
    if (n > size - pool->used)
        return nullptr;
    void *p = pool->block + pool->used;
    pool->used += n;
    return p;
}

void *StackPool::reallocate(void *ctx, void *ptr, std::size_t old_n, std::size_t n) {
    auto *pool = static_cast<StackPool *>(ctx);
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
    if (worst != 0 && worst <= StackPool::size) {
        yyjson_alc alc{&StackPool::allocate, &StackPool::reallocate, &StackPool::release, &pool_};
        doc_ = read(data, length, &alc);
        if (doc_ || err_.code != YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
            pooled_ = true;
            return;
        }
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
    if (PyObject *integer = PyLong_FromString(digits, nullptr, 10))
        return integer;
    PyErr_Clear();
    nb::object str = nb::steal(PyUnicode_FromStringAndSize(digits, static_cast<Py_ssize_t>(length)));
    if (!str)
        return nullptr;
    return PyFloat_FromString(str.ptr());
}

} // namespace dv
