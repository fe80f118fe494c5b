// The block paths of the string writer, the UTF-8 reader, the float text and the UUID check, each
// over a fixed workload, for instruction counts under emulation (benchmarks/arm64_counts.sh): built
// once with NEON and once on the portable paths. The sources are included whole to reach helpers
// that their files keep private. Prints the units processed (bytes, doubles or UUID halves).
#include "json/output_buffer.cpp"
#include "json/string_escape.cpp"
#include "common/utf8_str.cpp"
#include "json/number_format.cpp"
#include "velarin/uuid_fast_path.cpp"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// Builds one pseudo-random set of texts, then runs the single workload named by the first argument
// as many times as the second says. Each branch adds its results to `sink` and its units of work
// to `total`, the only figure printed. The texts are built whichever workload is chosen, so their
// cost is part of every count and shrinks in proportion as the repetitions grow.
int main(int argc, char **argv) {
    std::string what = argv[1];
    int reps = std::atoi(argv[2]);
    // The fixed seed gives both builds the same texts and doubles, so their counts can be
    // compared.
    std::mt19937_64 rng(7);
    std::vector<std::string> texts;
    for (int i = 0; i < 64; ++i) {
        std::string t;
        // Lengths run from 8 to 127 bytes, so the loops meet whole blocks as well as partial
        // tails.
        for (int n = 8 + static_cast<int>(rng() % 120); n > 0; --n)
            t += static_cast<char>('a' + rng() % 26);
        texts.push_back(t);
    }
    std::size_t total = 0;
    // Volatile, so the compiler must perform every update and cannot drop the calls whose results
    // feed it.
    volatile std::size_t sink = 0;
    if (what == "escape") {
        dv::OutputBuffer buffer;
        dv::Cursor c(buffer);
        // Reserved once, outside the loop: the longest text is 127 letters, none needing an
        // escape.
        c.reserve(1 << 16);
        char *start = c.pos;
        for (int r = 0; r < reps; ++r)
            for (auto &t : texts) {
                // Rewinding makes each string overwrite the last, so the output never accumulates
                // and `start` stays valid.
                c.pos = start;
                dv::write_string(t.data(), t.size(), c);
                sink = sink + static_cast<std::size_t>(c.pos - start);
                total += t.size();
            }
    } else if (what == "short") {
        char out[64];
        for (int r = 0; r < reps; ++r)
            for (auto &t : texts) {
                // Gives 1 to `block_size` bytes, never zero.
                std::size_t n = 1 + t.size() % dv::block_size;
                sink = sink + (dv::put_short_ascii(t.data() + 16, n, out) != nullptr);
                total += n;
            }
    } else if (what == "shortclean") {
        char out[64];
        std::size_t clean;
        for (int r = 0; r < reps; ++r)
            for (auto &t : texts) {
                std::size_t n = 1 + t.size() % 16;
                sink = sink + (dv::put_clean_string(t.data() + 16, n, out, clean) != nullptr);
                total += n;
            }
    } else if (what == "ascii") {
        for (int r = 0; r < reps; ++r)
            for (auto &t : texts) {
                sink = sink + dv::ascii_prefix(reinterpret_cast<const unsigned char *>(t.data()), t.size());
                total += t.size();
            }
    } else if (what == "widen") {
        // One unit per ASCII byte, at most 127 for these texts.
        std::vector<std::uint16_t> out(256);
        for (int r = 0; r < reps; ++r)
            for (auto &t : texts) {
                auto *p = reinterpret_cast<const unsigned char *>(t.data());
                sink = sink + dv::decode_into<std::uint16_t>(p, p + t.size(), out.data(), t.size());
                total += t.size();
            }
    } else if (what == "digits") {
        std::vector<double> values;
        for (int i = 0; i < 64; ++i) {
            // Random 52-bit fraction, sign clear, biased exponent 1003 to 1042: positive normal
            // doubles from 2^-20 to just under 2^20.
            std::uint64_t bits = (rng() & 0x000FFFFFFFFFFFFFULL) | (static_cast<std::uint64_t>(1023 - 20 + rng() % 40) << 52);
            double x;
            std::memcpy(&x, &bits, 8);
            values.push_back(x);
        }
        char out[64];
        for (int r = 0; r < reps; ++r)
            for (double x : values) {
                sink = sink + static_cast<std::size_t>(dv::format_double(x, out) - out);
                total += 1;
            }
    } else if (what == "uuid") {
        const char *hex = "0123456789abcdefABCDEF0123456789";
        for (int r = 0; r < reps; ++r)
            for (int i = 0; i < 64; ++i) {
                // The start moves from 0 to 15, so sixteen digits end at index 30 at the latest,
                // inside the 32.
                sink = sink + dv::sixteen_hex_digits(hex + (i % 16));
                total += 1;
            }
    }
    // Stays 0 when the name matches no workload.
    std::printf("%zu\n", total);
}
