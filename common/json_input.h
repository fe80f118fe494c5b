// The bytes of a JSON input as both engines take it: bytes, str, bytearray or a buffer.
#pragma once

#include <Python.h>

#include <cstddef>

namespace dv {

/// The text of one JSON input, readable while this object lives: bytes (and subclasses) from
/// their own storage, str through its cached UTF-8 form, bytearray, then any contiguous buffer
/// exporter, whose view is released with this object (a bytearray's too where the GIL is off).
class JsonInput {
public:
    JsonInput() = default;
    JsonInput(const JsonInput &) = delete;
    JsonInput &operator=(const JsonInput &) = delete;
    ~JsonInput() { release_view(); }

    /// Takes the text of `data`. False with an exception set: TypeError for an object that holds
    /// no text, or the str's own encoding error.
    bool open(PyObject *data) {
        PyTypeObject *type = Py_TYPE(data);
        if (PyType_FastSubclass(type, Py_TPFLAGS_BYTES_SUBCLASS))
            return take(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data));
        if (PyType_FastSubclass(type, Py_TPFLAGS_UNICODE_SUBCLASS)) {
            Py_ssize_t length;
            const char *text = PyUnicode_AsUTF8AndSize(data, &length);
            return text && take(text, length);
        }
#ifndef Py_GIL_DISABLED
        // With the GIL nothing resizes it during the parse; without, another thread may, so a
        // bytearray is read through a buffer export like any exporter: a resize then gets
        // BufferError instead of freeing the bytes being parsed.
        if (PyByteArray_Check(data))
            return take(PyByteArray_AS_STRING(data), PyByteArray_GET_SIZE(data));
#endif
        if (PyObject_CheckBuffer(data)) {
            if (PyObject_GetBuffer(data, &view_, PyBUF_SIMPLE) < 0)
                return false;
            has_view_ = true;
            return take(static_cast<const char *>(view_.buf), view_.len);
        }
        PyErr_Format(PyExc_TypeError, "the JSON object must be str, bytes or bytearray, not %s", type->tp_name);
        return false;
    }

    /// Gives the text back early (a buffer view keeps its exporter from resizing): nothing may
    /// read `data()` afterwards.
    void release() {
        release_view();
        data_ = nullptr;
    }

    const char *data() const { return data_; }
    std::size_t length() const { return length_; }

private:
    bool take(const char *data, Py_ssize_t length) {
        data_ = data;
        length_ = static_cast<std::size_t>(length);
        return true;
    }

    void release_view() {
        if (has_view_) {
            has_view_ = false;
            PyBuffer_Release(&view_);
        }
    }

    // Left unset until a view is obtained: clearing it and releasing a view never obtained cost
    // `loads` of a short text about 30 instructions, 7% of `loads(b"{}")`.
    Py_buffer view_;
    bool has_view_ = false;
    const char *data_ = nullptr;
    std::size_t length_ = 0;
};

} // namespace dv
