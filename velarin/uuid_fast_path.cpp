// Canonical UUID text to `uuid.UUID` without running the class's constructor.
#include "velarin/uuid_fast_path.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/simd.h"
#include "velarin/process_record.h"

namespace dv {
namespace {

/// The value of 16 hex digits, already checked, eight at a time: each ASCII digit becomes its
/// nibble in place (bit 6 marks the letters, whose low nibble is 1 to 6 for a to f), then the
/// nibbles are packed pairwise into bytes, bytes into halves, halves into the result.
std::uint64_t hex16_value(const char *digits) {
    std::uint64_t value = 0;
    for (int half = 0; half < 2; ++half) {
        std::uint64_t word;
        std::memcpy(&word, digits + 8 * half, sizeof word);
        if constexpr (std::endian::native == std::endian::little)
            word = __builtin_bswap64(word);
        word = (word & 0x0F0F0F0F0F0F0F0FULL) + 9 * ((word >> 6) & 0x0101010101010101ULL);
        word = (word | word >> 4) & 0x00FF00FF00FF00FFULL;
        word = (word | word >> 8) & 0x0000FFFF0000FFFFULL;
        word = (word | word >> 16) & 0x00000000FFFFFFFFULL;
        value = value << 32 | word;
    }
    return value;
}

/// The 128-bit value of 32 hex digits as a Python int. Decoding the digits here and handing the
/// value to the interpreter's int writer gives the same int as its base-16 parser at a fraction
/// of its cost.
PyObject *int_from_hex_digits(const char *digits) {
    const std::uint64_t high = hex16_value(digits), low = hex16_value(digits + 16);
    if (process_record().ints_have_30_bit_digits) {
        void *words;
        PyLongWriter *writer = PyLongWriter_Create(0, 5, &words);
        if (!writer)
            return nullptr;
        constexpr std::uint64_t mask = (std::uint64_t{1} << 30) - 1;
        auto *digit = static_cast<std::uint32_t *>(words);
        digit[0] = static_cast<std::uint32_t>(low & mask);
        digit[1] = static_cast<std::uint32_t>(low >> 30 & mask);
        digit[2] = static_cast<std::uint32_t>((low >> 60 | high << 4) & mask);
        digit[3] = static_cast<std::uint32_t>(high >> 26 & mask);
        digit[4] = static_cast<std::uint32_t>(high >> 56);
        // Normalises leading zero digits, and gives the cached object for small values.
        return PyLongWriter_Finish(writer);
    }
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(high >> (56 - 8 * i));
        bytes[8 + i] = static_cast<unsigned char>(low >> (56 - 8 * i));
    }
    return PyLong_FromUnsignedNativeBytes(bytes, sizeof bytes, Py_ASNATIVEBYTES_BIG_ENDIAN);
}

/// True when the 16 bytes at `p` are all ASCII hex digits.
bool sixteen_hex_digits(const char *p) {
#if DRAVIK_SSE2
    // Bytes from 0x80 up compare as negative, so they are neither digits nor letters.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    // Setting bit 5 folds A to F onto a to f, and folds nothing else into that range.
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
    return _mm_movemask_epi8(_mm_or_si128(digit, letter)) == 0xFFFF;
#elif DRAVIK_NEON
    // Unsigned distances: a byte below '0' (or 'a') wraps to a large one.
    const uint8x16_t v = vld1q_u8(reinterpret_cast<const std::uint8_t *>(p));
    const uint8x16_t digit = vcltq_u8(vsubq_u8(v, vdupq_n_u8('0')), vdupq_n_u8(10));
    const uint8x16_t folded = vorrq_u8(v, vdupq_n_u8(0x20));
    const uint8x16_t letter = vcltq_u8(vsubq_u8(folded, vdupq_n_u8('a')), vdupq_n_u8(6));
    return vminvq_u8(vorrq_u8(digit, letter)) == 0xFF;
#else
    for (int i = 0; i < 16; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (!((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')))
            return false;
    }
    return true;
#endif
}

/// Stores through the two slot descriptors of a new instance; false with an exception set.
bool store_slots(PyObject *instance, PyObject *value) {
    const ProcessRecord &record = process_record();
    if (record.uuid_int_offset >= 0 && record.uuid_is_safe_offset >= 0) {
        // The slots of a new instance are empty: storing is what the descriptors would do.
        auto *base = reinterpret_cast<char *>(instance);
        *reinterpret_cast<PyObject **>(base + record.uuid_int_offset) = Py_NewRef(value);
        *reinterpret_cast<PyObject **>(base + record.uuid_is_safe_offset) = Py_NewRef(record.safe_uuid_unknown);
        return true;
    }
    return Py_TYPE(record.uuid_int_slot)->tp_descr_set(record.uuid_int_slot, instance, value) == 0
           && Py_TYPE(record.uuid_is_safe_slot)->tp_descr_set(record.uuid_is_safe_slot, instance, record.safe_uuid_unknown)
                  == 0;
}

} // namespace

void learn_uuid_layout(ProcessRecord &record) {
    const PyLongLayout *layout = PyLong_GetNativeLayout();
    record.ints_have_30_bit_digits = layout->bits_per_digit == 30 && layout->digit_size == 4
                                    && layout->digits_order == -1
                                    && layout->digit_endianness == (PY_LITTLE_ENDIAN ? -1 : 1);
}

bool parse_uuid_text(const char *text, Py_ssize_t length, char digits[33]) {
    if (length >= 9 && std::memcmp(text, "urn:uuid:", 9) == 0) {
        text += 9;
        length -= 9;
    }
    if (length >= 2 && text[0] == '{' && text[length - 1] == '}') {
        text += 1;
        length -= 2;
    }
    // The digits are gathered first and checked 16 at a time.
    if (length == 32) {
        std::memcpy(digits, text, 32);
    } else if (length == 36) {
        if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
            return false;
        std::memcpy(digits, text, 8);
        std::memcpy(digits + 8, text + 9, 4);
        std::memcpy(digits + 12, text + 14, 4);
        std::memcpy(digits + 16, text + 19, 4);
        std::memcpy(digits + 20, text + 24, 12);
    } else {
        return false;
    }
    digits[32] = '\0';
    return sixteen_hex_digits(digits) && sixteen_hex_digits(digits + 16);
}

StepResult fast_uuid_from_str(PyObject *obj, nb::object &out) {
    Py_ssize_t length;
    const char *text = PyUnicode_AsUTF8AndSize(obj, &length);
    if (!text)
        return StepResult::Error;
    char digits[33];
    if (!parse_uuid_text(text, length, digits))
        return StepResult::Fallback;

    const ProcessRecord &record = process_record();
    nb::object value = nb::steal(int_from_hex_digits(digits));
    if (!value)
        return StepResult::Error;
    auto *uuid_type = reinterpret_cast<PyTypeObject *>(record.uuid_type.get());
    nb::object instance = nb::steal(uuid_type->tp_alloc(uuid_type, 0));
    if (!instance)
        return StepResult::Error;
    // Through the slot descriptors, so that no `__setattr__` of the class runs.
    if (!store_slots(instance.ptr(), value.ptr()))
        return StepResult::Error;
    out = std::move(instance);
    return StepResult::Ok;
}

} // namespace dv
