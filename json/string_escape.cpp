// JSON strings from UTF-8 text: what the string writer decides once, when the module loads.
#include "json/string_escape.h"

namespace dv {

#if DRAVIK_AVX2_BESIDE
const bool has_wide_blocks = __builtin_cpu_supports("avx2");
#endif

} // namespace dv
