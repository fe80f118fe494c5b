// JSON number text: 64-bit integers, Python ints of any size, and shortest round-trip floats.
#include "json/number_format.h"

#include <nanobind/nanobind.h>

#include <array>
#include <cmath>
#include <cstring>

#include "common/simd.h"
#include "json/pow10_table.h"

namespace nb = nanobind;

namespace dv {
namespace {

constexpr std::uint64_t powers_of_ten[20] = {
    1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL, 100000000ULL,
    1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL, 10000000000000ULL,
    100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL,
    1000000000000000000ULL, 10000000000000000000ULL};

/// Number of decimal digits of `value` (1 for 0).
inline unsigned decimal_length(std::uint64_t value) {
    unsigned approx = static_cast<unsigned>((64 - __builtin_clzll(value | 1)) * 1233) >> 12;
    return approx + 1 - ((value | 1) < powers_of_ten[approx]);
}

#if DRAVIK_SSE2
/// Lane constants of `sixteen_digits`, in the order it uses them.
alignas(16) constexpr std::uint32_t simd_digit_constant_words[7][4] = {
    {0xd1b71759, 0xd1b71759, 0xd1b71759, 0xd1b71759}, // 2^45 / 10^4, rounded up
    {0xffffd8f0, 0xffffd8f0, 0xffffd8f0, 0xffffd8f0}, // 2^32 - 10^4
    {0x147b147b, 0x147b147b, 0x147b147b, 0x147b147b}, // 5243 in 16-bit lanes
    {0x00640064, 0x00640064, 0x00640064, 0x00640064}, // 100
    {0x199a199a, 0x199a199a, 0x199a199a, 0x199a199a}, // 6554
    {0x09ff09ff, 0x09ff09ff, 0x09ff09ff, 0x09ff09ff}, // 10 * 256 - 1
    {0x30303030, 0x30303030, 0x30303030, 0x30303030}, // '0' in every byte
};
const auto *const simd_digit_constants = reinterpret_cast<const __m128i *>(simd_digit_constant_words);
#endif

/// 16 digits as two words of ASCII digits in memory order, and the number of digits up to the
/// last nonzero one, 17 when a nonzero digit follows them.
struct DigitWords {
    std::uint64_t high;
    std::uint64_t low;
    int count;
};

/// `high` and `low` are below 10^8, not both zero: the first eight digits and the last eight;
/// `more` tells whether a nonzero digit follows.
inline DigitWords sixteen_digits(std::uint32_t high, std::uint32_t low, bool more) {
#if DRAVIK_SSE2
    // Read through a pointer the compiler cannot see into: otherwise it rebuilds each constant in
    // three instructions and turns the 16-bit multiplies into chains of shifts and adds.
    const __m128i *constants = simd_digit_constants;
    __asm__("" : "+r"(constants));
    // Both values in one register, split into 4-digit groups, then pairs, then single digits,
    // each step a lane-wise multiply-high that is an exact division over its range.
    __m128i values = _mm_set_epi64x(high, low);
    // x + floor(x / 10^4) * (2^32 - 10^4): the remainder in the low 32 bits, the quotient above.
    __m128i quotients = _mm_srli_epi64(_mm_mul_epu32(values, constants[0]), 45);
    __m128i groups = _mm_add_epi64(values, _mm_mul_epu32(quotients, constants[1]));
    // The four groups in memory order: high's first.
    groups = _mm_shuffle_epi32(groups, _MM_SHUFFLE(0, 1, 2, 3));
    // Each group g: g / 100 in the low 16 bits, g % 100 above (x * 5243 >> 19 is x / 100 below 10^4).
    __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(groups, constants[2]), 3);
    __m128i pairs =
        _mm_or_si128(hundreds, _mm_slli_epi32(_mm_sub_epi16(groups, _mm_mullo_epi16(hundreds, constants[3])), 16));
    // Each pair p: p / 10 in the low byte, p % 10 in the high one, as (p << 8) - t * (10 * 256 - 1)
    // with t = p / 10 (x * 6554 >> 16 is x / 10 below 100).
    __m128i tens = _mm_mulhi_epu16(pairs, constants[4]);
    __m128i digits = _mm_sub_epi16(_mm_slli_epi16(pairs, 8), _mm_mullo_epi16(tens, constants[5]));
    // The digit after the 16 joins the mask as bit 16, so that the count takes no branch.
    auto nonzero = (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_setzero_si128()))) ^ 0xFFFFu) |
                   (unsigned{more} << 16);
    __m128i ascii = _mm_or_si128(digits, constants[6]);
    return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(ascii)),
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(ascii, ascii))),
            1 + (31 ^ __builtin_clz(nonzero))};
#elif DRAVIK_NEON
    // The same lane-wise divisions as above: 4-digit groups, pairs, single digits.
    uint32x2_t values = {high, low};
    // x / 10^4 as x * ceil(2^45 / 10^4) >> 45, exact below 10^8.
    uint32x2_t quotients = vmovn_u64(vshrq_n_u64(vmull_n_u32(values, 0xd1b71759), 45));
    uint32x2_t remainders = vmls_n_u32(values, quotients, 10000);
    // The four groups in memory order: high's quotient and remainder, then low's.
    uint32x4_t groups = vcombine_u32(vzip1_u32(quotients, remainders), vzip2_u32(quotients, remainders));
    // Each group g: g / 100 in the low 16 bits, g % 100 above (x * 5243 >> 19 is x / 100 below 10^4).
    uint32x4_t hundreds = vshrq_n_u32(vmulq_n_u32(groups, 5243), 19);
    uint16x8_t pairs = vreinterpretq_u16_u32(vsliq_n_u32(hundreds, vmlsq_n_u32(groups, hundreds, 100), 16));
    // Each pair p: p / 10 in the low byte, p % 10 in the high one (x * 103 >> 10 is x / 10 below 100).
    uint16x8_t tens = vshrq_n_u16(vmulq_n_u16(pairs, 103), 10);
    uint8x16_t digits = vreinterpretq_u8_u16(vsliq_n_u16(tens, vmlsq_n_u16(pairs, tens, 10), 8));
    // Four bits per nonzero digit; the caller's values are not both zero, so one is set.
    std::uint64_t nonzero =
        vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(vtstq_u8(digits, digits)), 4)), 0);
    uint64x2_t ascii = vreinterpretq_u64_u8(vorrq_u8(digits, vdupq_n_u8('0')));
    return {vgetq_lane_u64(ascii, 0), vgetq_lane_u64(ascii, 1), more ? 17 : 16 - __builtin_clzll(nonzero) / 4};
#else
    constexpr std::uint64_t ascii_zeros = 0x3030303030303030ULL;
    std::uint64_t first = eight_digits(high);
    std::uint64_t second = eight_digits(low);
    int count = more                    ? 17
                : second != ascii_zeros ? 16 - __builtin_clzll(second ^ ascii_zeros) / 8
                                        : 8 - __builtin_clzll(first ^ ascii_zeros) / 8;
    return {first, second, count};
#endif
}

// ----------------------------------------------------------------------------------------------
// Shortest digits. The common case takes one 128x64 product (after Dragonbox, J. Jeon, "Dragonbox:
// A New Floating-Point Binary-to-Decimal Conversion Algorithm", 2020); whatever that product
// cannot settle on its own goes to Schubfach (R. Giulietti, "The Schubfach way to render
// doubles", 2020), which computes both bounds as well.

// The table of powers of ten and its logarithm estimates: json/pow10_table.h.
using namespace number_text;

/// The high 64 bits of g * cp, with the lowest bit set when the discarded part is not zero
/// (round to odd). The lowest bit also covers the error of the rounded-up g.
inline std::uint64_t round_to_odd(const Pow10Significand &g, std::uint64_t cp) {
    auto x_high = static_cast<std::uint64_t>((static_cast<u128>(g.lo) * cp) >> 64);
    u128 y = static_cast<u128>(g.hi) * cp;
    // The middle limb and its carry in 64-bit words: the compiler keeps them in registers.
    std::uint64_t middle;
    bool carry = __builtin_add_overflow(static_cast<std::uint64_t>(y), x_high, &middle);
    return (static_cast<std::uint64_t>(y >> 64) + carry) | (middle > 1);
}

/// A positive decimal: digits times 10^exponent.
struct Decimal {
    std::uint64_t digits;
    int exponent;
};

/// The shortest decimal in the rounding interval of c * 2^q (c > 0), whose neighbours lie at the
/// same distance on both sides (every double but the normal powers of two above the smallest);
/// among several of that length the nearest, a tie going to the even one. The digits may end in
/// zeros.
Decimal schubfach(std::uint64_t c, int q) {
    bool even = (c & 1) == 0;
    std::uint64_t cb = c << 2;
    std::uint64_t cbl = cb - 2;
    std::uint64_t cbr = cb + 2;
    int k = floor_log10_pow2(q);
    int h = q + floor_log2_pow10(-k) + 1;
    const Pow10Significand &g = pow10_table[static_cast<std::size_t>(-k - pow10_min)];
    // The value and its two rounding bounds times 10^-k, each with two fraction bits.
    std::uint64_t vb = round_to_odd(g, cb << h);
    std::uint64_t vbl = round_to_odd(g, cbl << h);
    std::uint64_t vbr = round_to_odd(g, cbr << h);
    // The bounds themselves round to the value only when c is even.
    std::uint64_t lower = vbl + !even;
    std::uint64_t upper = vbr - !even;
    std::uint64_t s = vb >> 2;
    if (s >= 10) {
        // One digit fewer: at most one multiple of 10^(k+1) lies in the interval. It is returned
        // with a zero appended, so that for every normal double the digits keep 16 or 17 places.
        std::uint64_t sp = s / 10;
        bool up_inside = lower <= 40 * sp;
        bool wp_inside = 40 * sp + 40 <= upper;
        if (up_inside != wp_inside)
            return {(sp + wp_inside) * 10, k};
    }
    bool u_inside = lower <= 4 * s;
    bool w_inside = 4 * s + 4 <= upper;
    if (u_inside != w_inside)
        return {s + w_inside, k};
    // Both candidates are in: the nearer one, a tie to the even one.
    std::uint64_t mid = 4 * s + 2;
    bool round_up = vb > mid || (vb == mid && (s & 1) != 0);
    return {s + round_up, k};
}

constexpr std::uint64_t hidden_bit = std::uint64_t{1} << 52;

/// A shortest decimal in the form the text is composed from: (head * 10 + last) * 10^exponent,
/// with head in [10^14, 10^16) given as its two 8-digit halves and last a digit. The digits may
/// end in zeros; the 17-digit string of head * 10 + last starts with a zero when head has 15.
struct DecimalParts {
    std::uint32_t high; ///< head / 10^8
    std::uint32_t low;  ///< head % 10^8
    std::uint32_t last;
    int exponent;
};

/// Schubfach on the positive finite double with these bits: subnormals, the smallest normal and
/// the cases the one-product path leaves open.
[[gnu::noinline, gnu::cold]] DecimalParts exact_shortest_decimal(std::uint64_t bits) {
    std::uint64_t fraction = bits & (hidden_bit - 1);
    int biased = static_cast<int>(bits >> 52);
    Decimal decimal;
    if (biased != 0) {
        // Normal doubles get 16 or 17 digits.
        decimal = schubfach(hidden_bit | fraction, biased - 1075);
    } else {
        decimal = schubfach(fraction, -1074);
        int length = static_cast<int>(decimal_length(decimal.digits));
        if (length < 16) {
            decimal.digits *= powers_of_ten[16 - length];
            decimal.exponent -= 16 - length;
        }
    }
    std::uint64_t head = decimal.digits / 10;
    auto high = static_cast<std::uint32_t>(head / 100000000);
    return {high, static_cast<std::uint32_t>(head - std::uint64_t{high} * 100000000),
            static_cast<std::uint32_t>(decimal.digits - head * 10), decimal.exponent};
}

/// x / 100 and whether it divides exactly, for x below 1000 (a multiply and shift).
constexpr bool divide_by_100(std::uint32_t &x) {
    std::uint32_t product = x * 656; // ceil(2^16 / 100)
    x = product >> 16;
    return (product & 0xFFFF) < 656;
}

constexpr bool check_divide_by_100() {
    for (std::uint32_t x = 0; x < 1000; ++x) {
        std::uint32_t quotient = x;
        if (divide_by_100(quotient) != (x % 100 == 0) || quotient != x / 100)
            return false;
    }
    return true;
}
static_assert(check_divide_by_100(), "divide_by_100 is exact below 1000");

/// What the one-product path needs of a biased exponent: the index of its power of ten in
/// `pow10_table` and the shift that aligns the product (looked up rather than computed, since the
/// two logarithm estimates sit on the path's critical chain).
struct ExponentStep {
    std::uint16_t power;
    std::uint8_t beta;
};

constexpr std::array<ExponentStep, 2047> make_exponent_steps() {
    std::array<ExponentStep, 2047> steps{};
    for (int biased = 1; biased < 2047; ++biased) {
        int q = biased - 1075;
        int k = floor_log10_pow2(q) - 2;
        int beta = q + floor_log2_pow10(-k);
        // 6 to 9 in fact: the bound's 54 bits shifted by beta stay within the word.
        if (beta < 1 || beta > 10 || -k < pow10_min || -k > pow10_max)
            throw "exponent step out of range";
        steps[static_cast<std::size_t>(biased)] = {static_cast<std::uint16_t>(-k - pow10_min),
                                                   static_cast<std::uint8_t>(beta)};
    }
    return steps;
}

constexpr auto exponent_steps = make_exponent_steps();

/// The scale of a power of two 2^52 * 2^q: 10^-k with k = floor(log10(3/4 * 2^q)) brings it to 16
/// or 17 digits, and beta = q + floor(log2(10^-k)) aligns the power of ten's top word.
constexpr bool check_power_of_two_scales() {
    for (int q = 2 - 1075; q < 2047 - 1075; ++q) {
        int k = floor_log10_three_quarters_pow2(q);
        int beta = q + floor_log2_pow10(-k);
        // The shifts by 10 - beta and 11 - beta below stay within the word.
        if (beta < 0 || beta > 9 || -k < pow10_min || -k > pow10_max)
            return false;
    }
    return true;
}
static_assert(check_power_of_two_scales(), "powers of two scale within the table and the word");

/// The shortest decimal of a normal power of two 2^52 * 2^q above the smallest (biased exponent
/// from 2), whose gap below is half the gap above (Dragonbox's shorter-interval case): both
/// bounds, and the value rounded up, come from the top word of the power of ten 10^-k scaling it
/// to 16 or 17 digits, with no further product. Values such as 0.5 are common enough in data to
/// be kept off the exact path.
inline DecimalParts power_of_two_decimal(int biased) {
    int q = biased - 1075;
    int k = floor_log10_three_quarters_pow2(q);
    int beta = q + floor_log2_pow10(-k);
    std::uint64_t g = pow10_table[static_cast<std::size_t>(-k - pow10_min)].hi;
    // (2^52 - 1/4) * 2^q and (2^52 + 1/2) * 2^q times 10^-k.
    std::uint64_t lower = (g - (g >> 54)) >> (11 - beta);
    std::uint64_t upper = (g + (g >> 53)) >> (11 - beta);
    // The lower bound belongs to the interval (the significand is even) but is an integer only
    // for q = 2 and 3; otherwise the first integer above it is the least candidate.
    lower += q < 2 || q > 3;
    std::uint64_t head;
    std::uint32_t last;
    std::uint64_t tens = upper / 10;
    if (tens * 10 >= lower) {
        // A multiple of 10 inside: one digit fewer.
        head = tens;
        last = 0;
    } else {
        // The value itself rounded half up, then a tie (only at q = -77) to even, or up into the
        // interval.
        std::uint64_t digits = ((g >> (10 - beta)) + 1) / 2;
        if (q == -77)
            digits -= digits & 1;
        else if (digits < lower)
            ++digits;
        head = digits / 10;
        last = static_cast<std::uint32_t>(digits - head * 10);
    }
    auto high = static_cast<std::uint32_t>(head / 100000000);
    return {high, static_cast<std::uint32_t>(head - std::uint64_t{high} * 100000000), last, k};
}

/// Sets `parts` to the shortest decimal that reads back as the positive normal double with these
/// bits, not a power of two; false, with `parts` unset, for any other bits and for the few
/// doubles this path cannot settle.
///
/// With k = floor(log10(2^q)) - 2 for the double c * 2^q, the upper bound of its rounding interval
/// (c + 1/2) * 2^q times 10^-k has 18 or 19 integral digits, and the interval's width 2^q * 10^-k
/// lies in [100, 1000). The product of the rounded-up power of ten with 2c + 1, shifted into
/// place, gives the integral parts of both exactly (Dragonbox's error analysis). From them:
/// - the multiple of 1000 at or below the upper bound lies inside when its distance to the upper
///   bound, r, is below the width: it is then the only candidate of its length, and shortest;
/// - otherwise the shortest candidates are multiples of 100, and the one nearest the value is the
///   value (the upper bound less half the width) rounded to a multiple of 100.
/// Either way the head is the upper bound's thousands, and last is 0 or the hundreds digit.
/// Left unsettled: an r equal to the width (the fractional parts decide), a value too near a
/// midpoint between multiples of 100 (the integral parts cannot round it), together about one
/// double in a hundred, and r = 0 unless `check_bound`. With r = 0 the candidate is the bound's
/// integral part, inside unless it is the bound itself (no fraction bits in the product's low
/// word, which the rounded-up power of ten leaves all zero when the bound is an integer) and the
/// bound does not belong to the interval (the significand is odd; ties go to even). The common
/// path leaves that check to its out-of-line caller, keeping the low word out of its registers.
template <bool check_bound>
inline bool fast_shortest_decimal(std::uint64_t bits, DecimalParts &parts) {
    std::uint64_t fraction = bits & (hidden_bit - 1);
    auto biased = static_cast<std::size_t>(bits >> 52);
    // Biased exponents 0 (zero, subnormals) and 2047 (NaN, the infinities) wrap to the top.
    if (biased - 1 >= 2046 || fraction == 0) [[unlikely]]
        return false;
    ExponentStep step = exponent_steps[biased];
    const Pow10Significand &g = pow10_table[step.power];
    auto width = static_cast<std::uint32_t>(g.hi >> (63 - step.beta));
    std::uint64_t bound = (((hidden_bit | fraction) << 1) | 1) << step.beta;
    u128 product = static_cast<u128>(g.hi) * bound + static_cast<std::uint64_t>((static_cast<u128>(g.lo) * bound) >> 64);
    auto upper = static_cast<std::uint64_t>(product >> 64);
    // upper / 1000: the multiplier exceeds 2^71 / 1000 by less than 0.16, which moves the
    // quotient of any upper below 2^63 (the bound has at most 19 digits) by less than 1/1000.
    auto thousands = static_cast<std::uint64_t>((static_cast<u128>(upper) * 2361183241434822607ULL) >> 71);
    // The head's halves straight from the bound, in parallel with the digit step.
    auto high = static_cast<std::uint32_t>(upper / 100000000000);
    auto r = static_cast<std::uint32_t>(upper - thousands * 1000);
    // Both outcomes are computed and one is selected: which one applies is as good as random. When
    // the candidate is inside, `hundreds` is meaningless and discarded.
    bool inside = r < width;
    std::uint32_t hundreds = r - width / 2 + 50;
    bool midpoint = divide_by_100(hundreds);
    // r = 0 only happens inside, r = width only outside.
    bool bound_unsettled = check_bound ? (r == 0) & (static_cast<std::uint64_t>(product) == 0) & ((bits & 1) != 0)
                                       : r == 0;
    if (bound_unsettled | (r == width) | (!inside & midpoint)) [[unlikely]]
        return false;
    parts.high = high;
    parts.low = static_cast<std::uint32_t>(thousands - std::uint64_t{high} * 100000000);
    parts.last = hundreds & (std::uint32_t{0} - !inside);
    // The digits count in units of 10^(k + 2) = 10^(-power - pow10_min + 2).
    parts.exponent = 2 - pow10_min - static_cast<int>(step.power);
    return true;
}

} // namespace

void raise_non_finite_float() {
    PyErr_SetString(PyExc_ValueError, "Out of range float values are not JSON compliant");
}

namespace {

/// Writes `e`, a minus sign when `exponent` is negative, then its 1 to 3 digits from one word
/// whose leading zeros are shifted out (x * 41 >> 12 is x / 100 and x * 205 >> 11 is x / 10
/// below 1000); returns the end.
inline char *put_exponent(int exponent, char *out) {
    bool negative = exponent < 0;
    auto magnitude = static_cast<std::uint32_t>(negative ? -exponent : exponent);
    std::uint32_t hundreds = magnitude * 41 >> 12;
    std::uint32_t rest = magnitude - hundreds * 100;
    std::uint32_t tens = rest * 205 >> 11;
    std::uint32_t digits = (hundreds | tens << 8 | (rest - tens * 10) << 16) + 0x303030;
    int length = 1 + (magnitude >= 10) + (magnitude >= 100);
    digits >>= 8 * (3 - length);
    std::memcpy(out, "e-", 2);
    out += 1 + negative;
    std::memcpy(out, &digits, 4);
    return out + length;
}

/// Writes the text of a decimal at `out` (room for `format_scratch`) and returns its end.
inline char *put_decimal_parts(const DecimalParts &parts, char *out) {
    // S, the 17-digit string of head * 10 + last: two words of 8 ASCII digits and the last one.
    // The value is 0.S times 10^point; a head of 15 digits leaves a zero at S[0] that the text
    // skips (`skip`). Places are counted in S: S[i] lands at out[i - skip].
    // `end`: the length of S without its trailing zeros.
    auto [first_word, second_word, end] = sixteen_digits(parts.high, parts.low, parts.last != 0);
    auto last = static_cast<char>('0' + parts.last);
    int skip = parts.high < 10000000;
    int point = parts.exponent + 17;
    // The first word without the skipped zero, for a store at S[skip]'s place.
    std::uint64_t leading = first_word >> (8 * skip);
    if (point > skip && point < end) {
        // The point goes after S[point - 1]. The digits are stored, then the ones from the point
        // on again one byte further, overlapping word stores in this order doing the move.
        std::memcpy(out, &leading, 8);
        if (point < 8) {
            std::uint64_t moved = first_word >> (8 * point);
            std::memcpy(out + point + 1 - skip, &moved, 8);
            std::memcpy(out + 9 - skip, &second_word, 8);
        } else {
            std::memcpy(out + 8 - skip, &second_word, 8);
            // With the point after S[15] only the last digit follows, stored below.
            std::uint64_t moved = point < 16 ? second_word >> (8 * (point - 8)) : 0;
            std::memcpy(out + point + 1 - skip, &moved, 8);
        }
        out[17 - skip] = last;
        out[point - skip] = '.';
        return out + end + 1 - skip;
    }
    if (point > skip && point - skip <= 21) {
        // An integral value: the digits, zeros up to the point, then ".0" (over zeros of S when
        // the point falls within it).
        std::memcpy(out, &leading, 8);
        std::memcpy(out + 8 - skip, &second_word, 8);
        out[16 - skip] = last;
        if (point > 17)
            std::memset(out + 17 - skip, '0', static_cast<std::size_t>(point - 17));
        std::memcpy(out + point - skip, ".0", 2);
        return out + point - skip + 2;
    }
    if (point - skip > -6 && point <= skip) {
        // "0.", up to five zeros, the digits; the zeros are stored as one word. S goes whole to
        // where S[0] belongs: a skipped zero lands on a zero, or on the point, stored after it.
        std::memcpy(out, "0.000000", 8);
        char *digits = out + 2 - point;
        std::memcpy(digits, &first_word, 8);
        std::memcpy(digits + 8, &second_word, 8);
        digits[16] = last;
        out[1] = '.';
        return digits + end;
    }
    // Scientific: d[.ddd]e[-]x. S from S[skip] goes one byte on, its first digit then moves in
    // front of the point.
    std::memcpy(out + 1, &leading, 8);
    std::memcpy(out + 9 - skip, &second_word, 8);
    out[17 - skip] = last;
    out[0] = static_cast<char>(leading);
    out[1] = '.';
    int count = end - skip;
    return put_exponent(point - skip - 1, out + (count > 1 ? 1 + count : 1));
}
/// The text of the doubles without sign that the common path does not settle, zero included;
/// null for NaN and the infinities. Out of line, so that the common path keeps no value across a
/// call (powers of two such as 0.5 come here, so it is not marked cold).
[[gnu::noinline]] char *format_uncommon(std::uint64_t bits, char *out) {
    auto biased = static_cast<int>(bits >> 52);
    if (biased == 2047)
        return nullptr;
    if (bits == 0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    DecimalParts parts;
    if (biased > 1 && (bits & (hidden_bit - 1)) == 0)
        parts = power_of_two_decimal(biased);
    else if (!fast_shortest_decimal<true>(bits, parts))
        parts = exact_shortest_decimal(bits);
    return put_decimal_parts(parts, out);
}

} // namespace

char *format_double(double x, char *out) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    *out = '-';
    out += bits >> 63;
    bits &= ~(std::uint64_t{1} << 63);
    DecimalParts parts;
    if (!fast_shortest_decimal<false>(bits, parts)) [[unlikely]]
        return format_uncommon(bits, out);
    return put_decimal_parts(parts, out);
}

} // namespace dv
