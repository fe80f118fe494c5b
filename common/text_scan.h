// The overlapping word copy of short texts, which both engines read and write JSON text with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>


namespace dv {

/// Copies a text of up to 16 bytes with two overlapping loads and two overlapping stores that stay
/// inside the text and its copy (for 1 to 3 bytes: the first, middle and last byte), instead of a
/// library call or a byte loop; unless `refuse(first, second)` holds for the two words read, each
/// of whose bytes is a byte of the text or the letter 'a'. `destination()` is asked where to write
/// only once the words pass; when it answers null, nothing is written. False when refused. An
/// empty text passes and asks for nothing.
template <typename Refuse, typename Destination>
[[gnu::always_inline]] inline bool copy_short_text(const char *text, std::size_t length, Refuse refuse,
                                                   Destination destination) {
    if (length >= 8) {
        std::uint64_t head;
        std::uint64_t tail;
        std::memcpy(&head, text, 8);
        std::memcpy(&tail, text + length - 8, 8);
        if (refuse(head, tail))
            return false;
        if (char *out = destination()) {
            std::memcpy(out, &head, 8);
            std::memcpy(out + length - 8, &tail, 8);
        }
    } else if (length >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, text, 4);
        std::memcpy(&tail, text + length - 4, 4);
        const std::uint64_t both = head | (static_cast<std::uint64_t>(tail) << 32);
        if (refuse(both, both))
            return false;
        if (char *out = destination()) {
            std::memcpy(out, &head, 4);
            std::memcpy(out + length - 4, &tail, 4);
        }
    } else if (length > 0) {
        // Up to three bytes, the rest of the word filled with a letter that every test passes.
        const std::uint64_t word = static_cast<unsigned char>(text[0]) | (static_cast<unsigned char>(text[length / 2]) << 8)
                                   | (static_cast<std::uint64_t>(static_cast<unsigned char>(text[length - 1])) << 16)
                                   | 0x6161616161000000ULL;
        if (refuse(word, word))
            return false;
        if (char *out = destination()) {
            out[0] = text[0];
            out[length / 2] = text[length / 2];
            out[length - 1] = text[length - 1];
        }
    }
    return true;
}

} // namespace dv
