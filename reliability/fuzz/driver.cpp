// libFuzzer entry point that embeds the interpreter and hands every input, as bytes, to one
// Python fuzz target of `reliability.fuzz_targets`, named by DRAVIK_FUZZ_TARGET. A target that
// raises means a wrong answer: the exception is printed and the run aborts, so that libFuzzer
// records the input as a crash.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

PyObject *target = nullptr;  // owned for the life of the process

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "fuzz driver: %s\n", what);
    if (PyErr_Occurred())
        PyErr_Print();
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *name = std::getenv("DRAVIK_FUZZ_TARGET");
    if (!name)
        fail("DRAVIK_FUZZ_TARGET is not set");
    Py_Initialize();
    PyObject *module = PyImport_ImportModule("reliability.fuzz_targets");
    if (!module)
        fail("cannot import reliability.fuzz_targets");
    target = PyObject_GetAttrString(module, name);
    Py_DECREF(module);
    if (!target)
        fail("no such fuzz target");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    PyObject *input = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data),
                                                static_cast<Py_ssize_t>(size));
    if (!input)
        fail("cannot create the input bytes");
    PyObject *result = PyObject_CallOneArg(target, input);
    Py_DECREF(input);
    if (!result)
        fail("the target raised");
    Py_DECREF(result);
    return 0;
}
