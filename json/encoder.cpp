// Python objects to compact JSON text, written straight into an output buffer; the `dumps` body.
#include "json/encoder.h"

#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/depth_limit.h"
#include "json/dict_members.h"
#include "json/frame_stack.h"
#include "json/number_format.h"

namespace dv {
namespace {

// ----------------------------------------------------------------------------------------------
// Strings

enum EscapeClass : std::uint8_t { copy = 0, short_escape = 1, unicode_escape = 2 };

constexpr std::array<std::uint8_t, 256> make_escape_classes() {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = unicode_escape;
    for (int c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'})
        table[c] = short_escape;
    return table;
}

constexpr std::array<char, 256> make_escape_letters() {
    std::array<char, 256> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    return table;
}

constexpr std::array<std::uint8_t, 256> escape_classes = make_escape_classes();
constexpr std::array<char, 256> escape_letters = make_escape_letters();
constexpr char hex_digits[] = "0123456789abcdef";

// The word scan finds the first flagged byte by counting trailing zero bits, and the short-text
// path shifts the header bytes out at the low end: both read bytes in little-endian order.
static_assert(std::endian::native == std::endian::little, "the string escape scan assumes a little-endian machine");

constexpr std::uint64_t byte_ones = 0x0101010101010101ULL;
constexpr std::uint64_t byte_highs = 0x8080808080808080ULL;

/// Non-zero when some byte of the word may be below 0x20, a quotation mark or a backslash. Every
/// such byte is flagged, and the lowest flagged byte is always a real one; bytes above it may be
/// false alarms. The three subtract-and-mask tests share their final mask: a byte at or above
/// 0x80 is never flagged.
inline std::uint64_t escape_candidates(std::uint64_t word) {
    std::uint64_t control = word - byte_ones * 0x20;
    std::uint64_t quote = (word ^ (byte_ones * 0x22)) - byte_ones;
    std::uint64_t backslash = (word ^ (byte_ones * 0x5C)) - byte_ones;
    return (control | quote | backslash) & ~word & byte_highs;
}

#if defined(__SSE2__)
// 16 bytes per step with SSE2 (part of the x86-64 baseline): one exact flag bit per byte.
constexpr std::size_t block_size = 16;
using BlockMask = unsigned;

/// Bit i set when byte i of the block at `text` needs an escape; the block is copied to `out`
/// (which must have room for it) on the way.
inline BlockMask copy_block(const char *text, char *out) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), block);
    __m128i below_space = _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
    __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    return static_cast<BlockMask>(_mm_movemask_epi8(_mm_or_si128(below_space, _mm_or_si128(quote, backslash))));
}
inline BlockMask block_escapes(const char *text) {
    char ignored[block_size];
    return copy_block(text, ignored);
}
inline std::size_t first_flagged(BlockMask mask) { return static_cast<std::size_t>(__builtin_ctz(mask)); }
inline BlockMask drop_flags(BlockMask mask, std::size_t bytes) { return mask >> bytes; }

// The text of a compact ASCII str follows its header inside the same allocation, so the 16 bytes
// that end where a short text ends can always be read.
static_assert(sizeof(PyASCIIObject) >= block_size);

/// Writes the text of a compact ASCII str of 1 to 16 bytes as a JSON string at `out` (room for
/// 18 bytes) when none of its bytes needs an escape, and returns the end; null, with the room
/// holding scratch, when one does. One block load and no branch on the length: the block ends
/// where the text ends, and the header bytes before the text are shifted out.
[[gnu::always_inline]] inline char *put_short_ascii(char *out, const char *text, std::size_t length) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + length - block_size));
    __m128i below_space = _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
    __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    auto flags = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(below_space, _mm_or_si128(quote, backslash))));
    if (flags >> (block_size - length))
        return nullptr;
    unsigned __int128 bytes;
    std::memcpy(&bytes, &block, sizeof bytes);
    bytes >>= 8 * (block_size - length);
    out[0] = '"';
    std::memcpy(out + 1, &bytes, sizeof bytes);
    out[length + 1] = '"';
    return out + length + 2;
}
#else
// Portable: one 64-bit word per step; only the lowest flag of a word is certain.
constexpr std::size_t block_size = 8;
using BlockMask = std::uint64_t;

inline BlockMask copy_block(const char *text, char *out) {
    std::uint64_t word;
    std::memcpy(&word, text, 8);
    std::memcpy(out, &word, 8);
    return escape_candidates(word);
}
inline BlockMask block_escapes(const char *text) {
    std::uint64_t word;
    std::memcpy(&word, text, 8);
    return escape_candidates(word);
}
inline std::size_t first_flagged(BlockMask mask) { return static_cast<std::size_t>(__builtin_ctzll(mask)) / 8; }
inline BlockMask drop_flags(BlockMask mask, std::size_t bytes) { return mask >> (8 * bytes); }
#endif

/// First index at or after `from` whose byte needs an escape, deciding each byte by the table.
inline std::size_t first_escape_from(const char *text, std::size_t from, std::size_t length) {
    for (; from < length; ++from)
        if (escape_classes[static_cast<unsigned char>(text[from])] != copy)
            return from;
    return length;
}

/// Whether some byte of a text shorter than a block may need an escape (false alarms allowed),
/// read with overlapping word loads that stay inside the text.
inline bool short_text_may_escape(const char *text, std::size_t length) {
    std::uint64_t word;
    if (length >= 8) {
        std::uint64_t head;
        std::uint64_t tail;
        std::memcpy(&head, text, 8);
        std::memcpy(&tail, text + length - 8, 8);
        return escape_candidates(head) | escape_candidates(tail);
    }
    if (length >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, text, 4);
        std::memcpy(&tail, text + length - 4, 4);
        word = head | (static_cast<std::uint64_t>(tail) << 32);
    } else if (length > 0) {
        // Up to three bytes, the rest of the word filled with a letter that needs no escape.
        word = static_cast<unsigned char>(text[0]) | (static_cast<unsigned char>(text[length / 2]) << 8) |
               (static_cast<std::uint64_t>(static_cast<unsigned char>(text[length - 1])) << 16) |
               0x6161616161000000ULL;
    } else {
        return false;
    }
    return escape_candidates(word) != 0;
}

/// Copies fewer than 16 bytes with overlapping word stores instead of a library call.
inline void copy_short(char *out, const char *text, std::size_t length) {
    if (length >= 8) {
        std::uint64_t head;
        std::uint64_t tail;
        std::memcpy(&head, text, 8);
        std::memcpy(&tail, text + length - 8, 8);
        std::memcpy(out, &head, 8);
        std::memcpy(out + length - 8, &tail, 8);
    } else if (length >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, text, 4);
        std::memcpy(&tail, text + length - 4, 4);
        std::memcpy(out, &head, 4);
        std::memcpy(out + length - 4, &tail, 4);
    } else if (length > 0) {
        out[0] = text[0];
        out[length / 2] = text[length / 2];
        out[length - 1] = text[length - 1];
    }
}

/// Block operations of the string writer at the baseline width (16 bytes with SSE2, else 8).
struct NarrowBlocks {
    static constexpr std::size_t size = block_size;
    using Mask = BlockMask;
    [[gnu::always_inline]] static Mask copy(const char *text, char *out) { return copy_block(text, out); }
    [[gnu::always_inline]] static Mask scan(const char *text) { return block_escapes(text); }
    [[gnu::always_inline]] static std::size_t first(Mask mask) { return first_flagged(mask); }
    [[gnu::always_inline]] static Mask drop(Mask mask, std::size_t bytes) { return drop_flags(mask, bytes); }
    /// Copies fewer than `size` bytes.
    [[gnu::always_inline]] static void copy_rest(char *out, const char *text, std::size_t length) {
        copy_short(out, text, length);
    }
};

#if defined(__x86_64__)
#define DRAVIK_WIDE_BLOCKS 1
/// 32 bytes per step with AVX2, for long texts on processors that have it. The functions carry
/// the target themselves; they are inlined only into `write_string_wide`, which carries it too.
struct WideBlocks {
    static constexpr std::size_t size = 32;
    using Mask = unsigned;

    [[gnu::target("avx2")]] static Mask flags(__m256i block) {
        __m256i below_space = _mm256_cmpeq_epi8(_mm256_max_epu8(block, _mm256_set1_epi8(0x1F)), _mm256_set1_epi8(0x1F));
        __m256i quote = _mm256_cmpeq_epi8(block, _mm256_set1_epi8('"'));
        __m256i backslash = _mm256_cmpeq_epi8(block, _mm256_set1_epi8('\\'));
        return static_cast<Mask>(_mm256_movemask_epi8(_mm256_or_si256(below_space, _mm256_or_si256(quote, backslash))));
    }
    [[gnu::target("avx2")]] static Mask copy(const char *text, char *out) {
        __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), block);
        return flags(block);
    }
    [[gnu::target("avx2")]] static Mask scan(const char *text) {
        return flags(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(text)));
    }
    [[gnu::target("avx2")]] static std::size_t first(Mask mask) { return static_cast<std::size_t>(__builtin_ctz(mask)); }
    [[gnu::target("avx2")]] static Mask drop(Mask mask, std::size_t bytes) { return mask >> bytes; }
    [[gnu::target("avx2")]] static void copy_rest(char *out, const char *text, std::size_t length) {
        if (length >= 16) {
            __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
            __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + length - 16));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), head);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + length - 16), tail);
        } else {
            copy_short(out, text, length);
        }
    }
};

/// Whether this processor runs the AVX2 string writer; decided once when the module loads.
const bool has_wide_blocks = __builtin_cpu_supports("avx2");
#endif

/// Whether a text is long enough for the wide string writer, which runs out of line: below
/// that its call costs more than the wider blocks save.
inline bool long_text(std::size_t length) {
#if defined(DRAVIK_WIDE_BLOCKS)
    return length >= 4 * WideBlocks::size && has_wide_blocks;
#else
    (void)length;
    return false;
#endif
}

/// Appends the escape of `byte` at `out` (room reserved) and returns its end.
inline char *put_escape(unsigned char byte, char *out) {
    out[0] = '\\';
    if (escape_classes[byte] == short_escape) {
        out[1] = escape_letters[byte];
        return out + 2;
    }
    std::memcpy(out + 1, "u00", 3);
    out[4] = hex_digits[byte >> 4];
    out[5] = hex_digits[byte & 0xF];
    return out + 6;
}

/// The UTF-8 form of a str: ASCII strings are read from their storage and other compact strings
/// from the UTF-8 copy the interpreter keeps once made, which is what `PyUnicode_AsUTF8AndSize`
/// hands out for them. Null with an exception pending for a str without a UTF-8 form.
[[gnu::always_inline]] inline const char *utf8_of(PyObject *str, Py_ssize_t &length) {
    if (PyUnicode_IS_COMPACT_ASCII(str)) {
        length = PyUnicode_GET_LENGTH(str);
        return static_cast<const char *>(PyUnicode_DATA(str));
    }
    if (PyUnicode_IS_COMPACT(str)) {
        auto *compact = reinterpret_cast<PyCompactUnicodeObject *>(str);
        if (compact->utf8) {
            length = compact->utf8_length;
            return compact->utf8;
        }
    }
    return PyUnicode_AsUTF8AndSize(str, &length);
}

/// Writes a str's UTF-8 form as a JSON string.
inline bool write_str_object(PyObject *str, OutputBuffer &buffer) {
    Py_ssize_t length;
    const char *text = utf8_of(str, length);
    return text && write_string(text, static_cast<std::size_t>(length), buffer);
}

/// Copies a text shorter than a block to `out` when none of its bytes needs an escape; false,
/// with `out` holding scratch, when one does. The loads overlap and stay inside the text.
inline bool copy_short_clean(char *out, const char *text, std::size_t length) {
    if (length >= 8) {
        std::uint64_t head;
        std::uint64_t tail;
        std::memcpy(&head, text, 8);
        std::memcpy(&tail, text + length - 8, 8);
        if (escape_candidates(head) | escape_candidates(tail))
            return false;
        std::memcpy(out, &head, 8);
        std::memcpy(out + length - 8, &tail, 8);
    } else if (length >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, text, 4);
        std::memcpy(&tail, text + length - 4, 4);
        if (escape_candidates(head | (static_cast<std::uint64_t>(tail) << 32)))
            return false;
        std::memcpy(out, &head, 4);
        std::memcpy(out + length - 4, &tail, 4);
    } else if (length > 0) {
        // Up to three bytes, the rest of the word filled with a letter that needs no escape.
        std::uint64_t word = static_cast<unsigned char>(text[0]) |
                             (static_cast<unsigned char>(text[length / 2]) << 8) |
                             (static_cast<std::uint64_t>(static_cast<unsigned char>(text[length - 1])) << 16) |
                             0x6161616161000000ULL;
        if (escape_candidates(word))
            return false;
        out[0] = text[0];
        out[length / 2] = text[length / 2];
        out[length - 1] = text[length - 1];
    }
    return true;
}

/// Writes `text` as a JSON string at `out` (room for length + 2) when none of its bytes needs an
/// escape, and returns the end. When one does it returns null, with the opening quote and the
/// first `clean` bytes of the text in place (the room after them holds scratch). A nonzero flag
/// mask always means a real escape, so a clean text is decided without a byte loop.
[[gnu::always_inline]] inline char *put_clean_string(char *out, const char *text, std::size_t length,
                                                     std::size_t &clean) {
    *out++ = '"';
    if (length < block_size) {
        if (!copy_short_clean(out, text, length)) {
            clean = 0;
            return nullptr;
        }
    } else {
        std::size_t i = 0;
        for (; i + block_size <= length; i += block_size) {
            if (BlockMask mask = copy_block(text + i, out + i)) {
                clean = i + first_flagged(mask);
                return nullptr;
            }
        }
        // The tail as the text's last block, overlapping bytes already copied.
        if (i != length) {
            if (BlockMask mask = copy_block(text + length - block_size, out + length - block_size)) {
                clean = length - block_size + first_flagged(mask);
                return nullptr;
            }
        }
    }
    out[length] = '"';
    return out + length + 1;
}

// ----------------------------------------------------------------------------------------------
// The pass

/// Members of a dict frame left to write when Python code may have changed the dict: the walk
/// then goes on until `PyDict_Next` reports the end.
constexpr Py_ssize_t unknown_remaining = PY_SSIZE_T_MAX;

/// One JSON object or array that is open. Its parent (or the caller, for the outermost one)
/// keeps the container alive while no Python code runs; before the `default` hook runs, the pass
/// takes a reference to every open container, so that a hook dropping one from the graph cannot
/// free it under the encoder.
struct EncodeFrame {
    PyObject *container;
    Py_ssize_t position;
    Py_ssize_t remaining; ///< members of a dict not yet written, or `unknown_remaining`
    std::uint8_t is_object;
    std::uint8_t has_items;
    std::uint8_t owned;
};

/// The write position of a pass and the end of the buffer's room, kept in locals of the loop so
/// that they stay in registers; the buffer's `len` is brought up to date only before code that
/// writes through the buffer itself (growth, long or escaped strings, the hook).
struct Cursor {
    char *pos;
    char *end;
};

/// Room reserved before each member or element, before its type is known: a comma and any
/// scalar but a str (a literal, a 64-bit int, a float). A key's reservation adds its own length.
constexpr std::size_t scalar_room = 1 + format_scratch;

/// What `write_value` did: failed, wrote a scalar, opened a container, wrote the hook's result
/// (Python code ran, so containers being walked may have changed), or, from `write_scalar`
/// only, nothing (not a plain scalar).
enum Written : int { failed = 0, scalar = 1, opened = 2, scalar_after_python = 3, not_plain = 4 };

/// The item array of a list or tuple.
inline PyObject **list_items(PyObject *container, bool is_list) {
    return is_list ? reinterpret_cast<PyListObject *>(container)->ob_item
                   : reinterpret_cast<PyTupleObject *>(container)->ob_item;
}

/// One encoding pass: a loop over an explicit frame stack, plus the objects the hook returned.
/// Whatever it still owns is released when it ends, on success and on failure alike.
class EncodePass {
public:
    EncodePass(PyObject *default_hook, OutputBuffer &buffer) : hook_(default_hook), out_(buffer) {}
    EncodePass(const EncodePass &) = delete;
    EncodePass &operator=(const EncodePass &) = delete;

    ~EncodePass() {
        for (std::size_t i = 0; i < frames_.size(); ++i)
            if (frames_[i].owned)
                Py_DECREF(frames_[i].container);
        for (std::size_t i = 0; i < results_.size(); ++i)
            Py_DECREF(results_[i]);
    }

    /// Returns 0 on success, 1 on failure (an exception may be missing after a failed growth).
    int run(PyObject *value) {
        Cursor c = cursor();
        if (!room(c, scalar_room) || !write_value(c, value))
            return 1;
        while (!frames_.empty()) {
            // Write the members of the innermost open container until one of them opens a
            // container of its own (the loop then continues with that one) or none is left.
            EncodeFrame &frame = frames_.top();
            PyObject *container = frame.container;
            if (frame.is_object) {
                PyObject *key;
                PyObject *item;
                Py_ssize_t position = frame.position;
                Py_ssize_t remaining = frame.remaining;
                std::uint8_t has_items = frame.has_items;
                // While no Python code runs the dict keeps its size and its table: the walk
                // reads the table directly and stops after the last member instead of searching
                // for the end. Once Python code may have run, `PyDict_Next` decides both.
                DictMembers members(container, remaining == unknown_remaining ? nullptr : container);
                while (remaining && members.next(position, key, item)) {
                    --remaining;
                    // Key and item are borrowed: nothing runs Python code before the item is
                    // written, or owned when it is handed to the hook.
                    if (!write_member_key(c, key, has_items))
                        return 1;
                    has_items = 1;
                    Written written = write_value(c, item);
                    if (written != scalar) [[unlikely]] {
                        if (written == failed)
                            return 1;
                        if (written == opened) {
                            // `frame` may have moved when the stack grew.
                            EncodeFrame &parent = frames_[frames_.size() - 2];
                            parent.position = position;
                            parent.remaining = remaining;
                            parent.has_items = 1;
                            goto next;
                        }
                        // The hook may have replaced the table or changed the size.
                        remaining = unknown_remaining;
                        members = DictMembers(container, nullptr);
                    }
                }
                if (!room(c, 1))
                    return 1;
                *c.pos++ = '}';
            } else {
                bool is_list = PyType_FastSubclass(Py_TYPE(container), Py_TPFLAGS_LIST_SUBCLASS);
                // Items, size and position live in locals: stores into the output could alias
                // the frame. They are read afresh after any Python code ran (a hook may have
                // shrunk the list or moved its items).
                PyObject **items = list_items(container, is_list);
                Py_ssize_t size = Py_SIZE(container);
                Py_ssize_t position = frame.position;
                std::size_t comma = frame.has_items;
                while (position < size) {
                    PyObject *item = items[position++];
                    if (!room(c, scalar_room))
                        return 1;
                    // The comma is stored always and kept only after the first element.
                    *c.pos = ',';
                    c.pos += comma;
                    comma = 1;
                    Written written = write_value(c, item);
                    if (written != scalar) [[unlikely]] {
                        if (written == failed)
                            return 1;
                        if (written == opened) {
                            // `frame` may have moved when the stack grew.
                            EncodeFrame &parent = frames_[frames_.size() - 2];
                            parent.position = position;
                            parent.has_items = 1;
                            goto next;
                        }
                        items = list_items(container, is_list);
                        size = Py_SIZE(container);
                    }
                }
                if (!room(c, 1))
                    return 1;
                *c.pos++ = ']';
            }
            if (frames_.top().owned)
                Py_DECREF(container);
            frames_.pop();
        next:;
        }
        commit(c);
        return 0;
    }

private:
    Cursor cursor() const { return {out_.data + out_.len, out_.data + out_.cap}; }
    void commit(const Cursor &c) {
        assert(c.pos >= out_.data && c.pos <= c.end);
        out_.len = static_cast<std::size_t>(c.pos - out_.data);
    }

    /// Makes room for `n` bytes at the cursor.
    [[gnu::always_inline]] bool room(Cursor &c, std::size_t n) {
        if (static_cast<std::size_t>(c.end - c.pos) >= n) [[likely]]
            return true;
        commit(c);
        if (!out_.grow(n))
            return false;
        c = cursor();
        return true;
    }

    /// Writes a string after the caller reserved length + 2 + `after` bytes; an escaped text goes
    /// through the buffer, and `after` bytes are made available again behind it.
    [[gnu::always_inline]] bool put_string(Cursor &c, const char *text, std::size_t length, std::size_t after) {
        assert(static_cast<std::size_t>(c.end - c.pos) >= length + 2 + after);
        bool ok;
        if (!long_text(length)) [[likely]] {
            std::size_t clean;
            if (char *end = put_clean_string(c.pos, text, length, clean)) [[likely]] {
                c.pos = end;
                return true;
            }
            // Go on from the first escape: the quote and the text before it are in place.
            c.pos += 1 + clean;
            commit(c);
            ok = write_string_rest(text, length, clean, out_);
        } else {
            commit(c);
            ok = write_string(text, length, out_);
        }
        ok = ok && out_.reserve(after);
        c = cursor();
        return ok;
    }

    /// Writes a scalar completely, or opens a container (its frame is then on top). The caller
    /// reserved `scalar_room`, of which a comma may have taken one byte since.
    [[gnu::always_inline]] Written write_value(Cursor &c, PyObject *value) {
        PyTypeObject *type = Py_TYPE(value);
        Written written = write_scalar(c, value, type);
        if (written != not_plain)
            return written;
        if (type == &PyDict_Type)
            return open(c, value, true);
        if (type == &PyList_Type || type == &PyTuple_Type)
            return open(c, value, false);
        // Large ints, subclasses, the hook: written through the buffer.
        commit(c);
        written = write_other(value, type);
        c = cursor();
        return written;
    }

    /// Writes a str, a machine-size int, a float or a literal of an exact type completely; for
    /// anything else writes nothing and returns `not_plain`. Runs no Python code. The caller
    /// reserved `scalar_room`, of which a comma may have taken one byte since.
    [[gnu::always_inline]] Written write_scalar(Cursor &c, PyObject *value, PyTypeObject *type) {
        assert(static_cast<std::size_t>(c.end - c.pos) >= format_scratch); // a comma may have taken one
        if (type == &PyUnicode_Type) {
#if defined(__SSE2__)
            if (PyUnicode_IS_COMPACT_ASCII(value)) {
                auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(value));
                if (size - 1 < block_size) {
                    if (char *end = put_short_ascii(c.pos, static_cast<const char *>(PyUnicode_DATA(value)), size)) {
                        c.pos = end;
                        return scalar;
                    }
                }
            }
#endif
            Py_ssize_t length;
            const char *text = utf8_of(value, length);
            if (!text || !room(c, static_cast<std::size_t>(length) + 2) ||
                !put_string(c, text, static_cast<std::size_t>(length), 0))
                return failed;
            return scalar;
        }
        // Numbers before the literals: they come in long runs (arrays of coordinates, of ids).
        if (type == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(value))) {
            c.pos = put_compact_long(reinterpret_cast<PyLongObject *>(value), c.pos);
            return scalar;
        }
        if (type == &PyFloat_Type) {
            char *end = put_double(PyFloat_AS_DOUBLE(value), c.pos);
            if (!end) [[unlikely]]
                return static_cast<Written>(raise_non_finite_float());
            c.pos = end;
            return scalar;
        }
        // Literals are stored as whole words; only their own bytes are kept.
        if (value == Py_None) {
            std::memcpy(c.pos, "null\0\0\0\0", 8);
            c.pos += 4;
            return scalar;
        }
        if (value == Py_True) {
            std::memcpy(c.pos, "true\0\0\0\0", 8);
            c.pos += 4;
            return scalar;
        }
        if (value == Py_False) {
            std::memcpy(c.pos, "false\0\0\0", 8);
            c.pos += 5;
            return scalar;
        }
        return not_plain;
    }

    /// Large ints, subclasses of the JSON types, then the hook, then the type error.
    Written write_other(PyObject *value, PyTypeObject *type) {
        if (type == &PyLong_Type)
            return static_cast<Written>(write_pylong(value, out_));
        unsigned long flags = PyType_GetFlags(type);
        if (flags & Py_TPFLAGS_UNICODE_SUBCLASS)
            return static_cast<Written>(write_str_object(value, out_));
        if (flags & Py_TPFLAGS_LONG_SUBCLASS)
            return static_cast<Written>(write_pylong(value, out_));
        if (PyType_IsSubtype(type, &PyFloat_Type))
            return static_cast<Written>(write_pyfloat(value, out_));
        if (flags & (Py_TPFLAGS_DICT_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS)) {
            Cursor c = cursor();
            // The room an empty container's brackets need.
            if (!room(c, 2))
                return failed;
            Written written = open(c, value, (flags & Py_TPFLAGS_DICT_SUBCLASS) != 0);
            commit(c);
            return written;
        }
        if (hook_)
            return apply_hook(value) ? scalar_after_python : failed;
        PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", type->tp_name);
        return failed;
    }

    /// Writes an empty container whole; otherwise writes the opening bracket, and for a dict
    /// pushes its frame, for a list or tuple writes what it can without one. The caller reserved
    /// two bytes.
    [[gnu::always_inline]] Written open(Cursor &c, PyObject *container, bool is_object) {
        if (frames_.size() >= max_depth)
            return static_cast<Written>(raise_depth());
        if (is_object) {
            if (PyDict_GET_SIZE(container) == 0) {
                std::memcpy(c.pos, "{}", 2);
                c.pos += 2;
                return scalar;
            }
            *c.pos++ = '{';
            return push(EncodeFrame{container, 0, PyDict_GET_SIZE(container), 1, 0, 0});
        }
        if (Py_SIZE(container) == 0) {
            std::memcpy(c.pos, "[]", 2);
            c.pos += 2;
            return scalar;
        }
        *c.pos++ = '[';
        return write_list_items(c, container);
    }

    /// Writes the elements of an open list or tuple on the spot while they need no frame, then
    /// its closing bracket; at the first element that does, pushes the frame at that element
    /// (the main loop goes on from there) and returns `opened`. Out of line: inlined into every
    /// caller it costs the main loop more than the call.
    [[gnu::noinline]] Written write_list_items(Cursor &c, PyObject *container) {
        Py_ssize_t size = Py_SIZE(container);
        PyObject **items = list_items(container, PyType_FastSubclass(Py_TYPE(container), Py_TPFLAGS_LIST_SUBCLASS));
        for (Py_ssize_t position = 0; position < size; ++position) {
            if (!room(c, scalar_room))
                return failed;
            std::size_t comma = position != 0;
            *c.pos = ',';
            c.pos += comma;
            PyObject *item = items[position];
            // Ints first here: arrays of ids and counts are long runs of them.
            if (Py_IS_TYPE(item, &PyLong_Type) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(item))) {
                c.pos = put_compact_long(reinterpret_cast<PyLongObject *>(item), c.pos);
                continue;
            }
            Written written = write_member_of_whole(c, item);
            if (written != scalar) {
                if (written == failed)
                    return failed;
                // The element is written by the main loop, its comma included.
                c.pos -= comma;
                return push(EncodeFrame{container, position, 0, 0, static_cast<std::uint8_t>(comma), 0});
            }
        }
        if (!room(c, 1))
            return failed;
        *c.pos++ = ']';
        return scalar;
    }

    /// `write_scalar`, and an empty exact dict, list or tuple as well: inside a container that
    /// is being written whole, such a value needs no frame either (unless it would pass the
    /// nesting limit, which the main loop then reports).
    [[gnu::always_inline]] Written write_member_of_whole(Cursor &c, PyObject *value) {
        PyTypeObject *type = Py_TYPE(value);
        Written written = write_scalar(c, value, type);
        if (written != not_plain || frames_.size() + 1 >= max_depth)
            return written;
        if (type == &PyDict_Type) {
            if (PyDict_GET_SIZE(value) != 0)
                return not_plain;
            std::memcpy(c.pos, "{}", 2);
        } else if (type == &PyList_Type || type == &PyTuple_Type) {
            if (Py_SIZE(value) != 0)
                return not_plain;
            std::memcpy(c.pos, "[]", 2);
        } else {
            return not_plain;
        }
        c.pos += 2;
        return scalar;
    }

    Written push(const EncodeFrame &frame) {
        if (!frames_.push(frame)) {
            PyErr_NoMemory();
            return failed;
        }
        return opened;
    }

    /// Calls the hook and writes its result by a nested pass without a hook.
    bool apply_hook(PyObject *value) {
        // The hook may drop the value or any open container from the graph, and change the
        // containers' sizes, while it runs.
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            EncodeFrame &frame = frames_[i];
            if (!frame.owned) {
                Py_INCREF(frame.container);
                frame.owned = 1;
            }
            frame.remaining = unknown_remaining;
        }
        Py_INCREF(value);
        PyObject *result = PyObject_CallOneArg(hook_, value);
        Py_DECREF(value);
        if (!result)
            return false;
        if (!results_.push(result)) {
            Py_DECREF(result);
            PyErr_NoMemory();
            return false;
        }
        return encode_value(result, nullptr, out_) == 0;
    }

    /// Writes the comma (after the first member), the key and the colon, and leaves room for the
    /// value (`scalar_room` less a comma): one reservation for all of it when the key is an exact
    /// str.
    [[gnu::always_inline]] bool write_member_key(Cursor &c, PyObject *key, std::uint8_t has_items) {
        if (Py_TYPE(key) == &PyUnicode_Type) [[likely]] {
            Py_ssize_t length;
            const char *text = utf8_of(key, length);
            if (!text)
                return false;
            auto size = static_cast<std::size_t>(length);
            if (!room(c, size + 3 + scalar_room))
                return false;
            *c.pos = ',';
            c.pos += has_items;
#if defined(__SSE2__)
            char *end;
            if (PyUnicode_IS_COMPACT_ASCII(key) && size - 1 < block_size &&
                (end = put_short_ascii(c.pos, text, size))) {
                c.pos = end;
            } else if (!put_string(c, text, size, scalar_room)) {
                return false;
            }
#else
            if (!put_string(c, text, size, scalar_room))
                return false;
#endif
        } else {
            if (!room(c, 1))
                return false;
            *c.pos = ',';
            c.pos += has_items;
            commit(c);
            bool ok = encode_key(key) && out_.reserve(1 + scalar_room);
            c = cursor();
            if (!ok)
                return false;
        }
        *c.pos++ = ':';
        return true;
    }

    /// Appends a literal key of up to 8 bytes after one reservation.
    bool write_literal(const char *text, std::size_t length) {
        if (!out_.reserve(8))
            return false;
        std::memcpy(out_.data + out_.len, text, 8);
        out_.len += length;
        return true;
    }

    /// Any key but an exact str, written through the buffer.
    bool encode_key(PyObject *key) {
        PyTypeObject *type = Py_TYPE(key);
        unsigned long flags = PyType_GetFlags(type);
        if (flags & Py_TPFLAGS_UNICODE_SUBCLASS)
            return write_str_object(key, out_);
        if (key == Py_True)
            return write_literal("\"true\"\0\0", 6);
        if (key == Py_False)
            return write_literal("\"false\"\0", 7);
        if (key == Py_None)
            return write_literal("\"null\"\0\0", 6);
        if (flags & Py_TPFLAGS_LONG_SUBCLASS)
            return out_.put('"') && write_pylong(key, out_) && out_.put('"');
        if (type == &PyFloat_Type || PyType_IsSubtype(type, &PyFloat_Type))
            return out_.put('"') && write_pyfloat(key, out_) && out_.put('"');
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %s", type->tp_name);
        return false;
    }

    PyObject *hook_;
    OutputBuffer &out_;
    FrameStack<EncodeFrame> frames_;
    FrameStack<PyObject *> results_; ///< owned, released in the order obtained
};

/// Hands the buffer back to the pool (or frees it) when the `dumps` call ends.
struct PooledBuffer {
    OutputBuffer buffer = BufferPool::acquire();
    ~PooledBuffer() { BufferPool::dispose(buffer); }
};

} // namespace

namespace {

/// The string writer over one block width.
template <typename Blocks>
inline bool write_string_blocks(const char *text, std::size_t length, std::size_t i, OutputBuffer &buffer) {
    if (!buffer.reserve(length - i + 1))
        return false;
    char *out = buffer.data + buffer.len;
    if constexpr (Blocks::size <= 16) {
        if (i == 0 && length < Blocks::size && !short_text_may_escape(text, length)) {
            copy_short(out, text, length);
            out += length;
            i = length;
        }
    }
    while (i < length) {
        // Whole blocks are copied while they are scanned: the room reserved always covers every
        // byte still to come unescaped, so a block never writes past it.
        typename Blocks::Mask mask = 0;
        for (; i + Blocks::size <= length; i += Blocks::size, out += Blocks::size)
            if ((mask = Blocks::copy(text + i, out)))
                break;
        std::size_t stop;
        if (mask) {
            // The block up to the escape is in place already.
            stop = i + Blocks::first(mask);
        } else {
            // Fewer than a block left: tested as the text's last block when there is one, whose
            // lower bytes were examined already.
            std::size_t rest = length - i;
            bool may_escape = rest != 0 && (length < Blocks::size ||
                                            Blocks::drop(Blocks::scan(text + length - Blocks::size), Blocks::size - rest) != 0);
            stop = may_escape ? first_escape_from(text, i, length) : length;
            Blocks::copy_rest(out, text + i, stop - i);
        }
        out += stop - i;
        if (stop == length)
            break;
        // Room for the escape, the rest of the text and the closing quote.
        auto byte = static_cast<unsigned char>(text[stop]);
        std::size_t escape_length = escape_classes[byte] == short_escape ? 2 : 6;
        buffer.len = static_cast<std::size_t>(out - buffer.data);
        if (!buffer.reserve(escape_length + (length - stop - 1) + 1))
            return false;
        out = put_escape(byte, buffer.data + buffer.len);
        i = stop + 1;
    }
    *out++ = '"';
    buffer.len = static_cast<std::size_t>(out - buffer.data);
    return true;
}

#if defined(DRAVIK_WIDE_BLOCKS)
[[gnu::target("avx2"), gnu::flatten]] bool write_string_wide(const char *text, std::size_t length, std::size_t start,
                                                              OutputBuffer &buffer) {
    return write_string_blocks<WideBlocks>(text, length, start, buffer);
}
#endif

} // namespace

bool write_string_rest(const char *text, std::size_t length, std::size_t start, OutputBuffer &buffer) {
#if defined(DRAVIK_WIDE_BLOCKS)
    if (long_text(length))
        return write_string_wide(text, length, start, buffer);
#endif
    return write_string_blocks<NarrowBlocks>(text, length, start, buffer);
}

bool write_string(const char *text, std::size_t length, OutputBuffer &buffer) {
    return buffer.put('"') && write_string_rest(text, length, 0, buffer);
}

int encode_value(PyObject *value, PyObject *default_hook, OutputBuffer &buffer) {
    EncodePass pass(default_hook, buffer);
    if (pass.run(value) == 0)
        return 0;
    // Growing the buffer sets no exception of its own.
    if (!PyErr_Occurred())
        PyErr_NoMemory();
    return 1;
}

PyObject *dumps(PyObject *obj, PyObject *default_hook) {
    PooledBuffer pooled;
    pooled.buffer.len = 0;
    if (encode_value(obj, default_hook, pooled.buffer) != 0)
        return nullptr;
    return pooled.buffer.finish();
}

} // namespace dv
