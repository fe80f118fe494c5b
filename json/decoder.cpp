// JSON text to Python objects: one yyjson parse, then one walk of its document with a frame stack.
#include "json/decoder.h"

#include "common/json_document.h"
#include "common/json_values.h"

namespace dv {

PyObject *decode_json(const char *data, std::size_t length) {
    if (length == 0) {
        raise_empty_input();
        return nullptr;
    }
    // An empty object, array or string is a whole body of its own often enough (a POST without
    // fields) that it skips setting up a parse: the same value the parse would give.
    if (length == 2) {
        if (data[0] == '{' && data[1] == '}')
            return PyDict_New();
        if (data[0] == '[' && data[1] == ']')
            return PyList_New(0);
        if (data[0] == '"' && data[1] == '"')
            return PyUnicode_New(0, 0);
    }
    ParsedDocument parsed(data, length);
    yyjson_val *root = parsed.root();
    return root ? json_value(root) : nullptr;
}

} // namespace dv
