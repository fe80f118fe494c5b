// The powers of ten of the shortest-digits algorithms as 128-bit significands, built and
// checked at compile time, and the logarithm estimates that index them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dv {
namespace number_text {

using u128 = unsigned __int128;

/// 10^e as a 128-bit significand g with its top bit set, rounded up: g = ceil(10^e / 2^r) for the
/// r that puts g in [2^127, 2^128). Both algorithms' error bounds assume an upper approximation
/// that is exact when 10^e fits.
struct Pow10Significand {
    std::uint64_t hi;
    std::uint64_t lo;
};

constexpr int pow10_min = -292; // 10^e that scales the largest doubles
constexpr int pow10_max = 326;  // 10^e that scales the smallest exponent's doubles to 18 or 19 digits

/// floor(log2(10^e)), exact for |e| <= 1650.
constexpr int floor_log2_pow10(int e) { return (e * 1741647) >> 19; }
/// floor(log10(2^q)), exact for |q| <= 1650.
constexpr int floor_log10_pow2(int q) { return (q * 1262611) >> 22; }
/// floor(log10(3/4 * 2^q)), exact for |q| <= 1650.
constexpr int floor_log10_three_quarters_pow2(int q) { return (q * 1262611 - 524031) >> 22; }

/// Unsigned integer of up to 1280 bits, enough for 2^1200 and 10^326; only what the table needs.
struct BigNumber {
    std::array<std::uint64_t, 20> limbs{}; // least significant first

    constexpr void multiply(std::uint64_t factor) {
        u128 carry = 0;
        for (auto &limb : limbs) {
            u128 product = static_cast<u128>(limb) * factor + carry;
            limb = static_cast<std::uint64_t>(product);
            carry = product >> 64;
        }
    }
    constexpr void divide(std::uint64_t divisor) {
        u128 remainder = 0;
        for (std::size_t i = limbs.size(); i-- > 0;) {
            u128 current = (remainder << 64) | limbs[i];
            limbs[i] = static_cast<std::uint64_t>(current / divisor);
            remainder = current % divisor;
        }
    }
    constexpr int bit_length() const {
        for (std::size_t i = limbs.size(); i-- > 0;)
            if (limbs[i])
                return static_cast<int>(i * 64) + 64 - __builtin_clzll(limbs[i]);
        return 0;
    }
    /// The 64 bits starting at bit `position`.
    constexpr std::uint64_t bits_at(int position) const {
        std::size_t index = static_cast<std::size_t>(position / 64);
        int shift = position % 64;
        std::uint64_t low = limbs[index] >> shift;
        if (shift && index + 1 < limbs.size())
            low |= limbs[index + 1] << (64 - shift);
        return low;
    }
    /// Whether any bit below `position` is set.
    constexpr bool any_below(int position) const {
        for (int i = 0; i < position / 64; ++i)
            if (limbs[static_cast<std::size_t>(i)])
                return true;
        return position % 64 && (limbs[static_cast<std::size_t>(position / 64)] << (64 - position % 64));
    }
    /// The top 128 bits, plus one when any bit below them is set (`inexact` adds one regardless:
    /// the value stands for a quotient that was truncated).
    constexpr Pow10Significand rounded_up_top(bool inexact) const {
        int length = bit_length();
        u128 top;
        if (length <= 128) {
            top = ((static_cast<u128>(limbs[1]) << 64) | limbs[0]) << (128 - length);
        } else {
            top = (static_cast<u128>(bits_at(length - 64)) << 64) | bits_at(length - 128);
            inexact = inexact || any_below(length - 128);
        }
        top += inexact;
        return {static_cast<std::uint64_t>(top >> 64), static_cast<std::uint64_t>(top)};
    }
};

/// Checked while the table is built: a wrong logarithm estimate fails the compilation.
constexpr void check_log2(int e, int length) {
    // 10^e for e >= 1 lies strictly between 2^(length - 1) and 2^length.
    if (e >= 0 && floor_log2_pow10(e) != length - 1)
        throw "floor_log2_pow10 is off";
    if (e < 0 && floor_log2_pow10(e) != -length)
        throw "floor_log2_pow10 is off";
}

constexpr std::array<Pow10Significand, pow10_max - pow10_min + 1> make_pow10_table() {
    std::array<Pow10Significand, pow10_max - pow10_min + 1> table{};
    BigNumber power;
    power.limbs[0] = 1;
    for (int e = 0; e <= pow10_max; ++e) {
        check_log2(e, power.bit_length());
        table[static_cast<std::size_t>(e - pow10_min)] = power.rounded_up_top(false);
        power.multiply(10);
    }
    // floor(2^1200 / 10^n) keeps more than 128 exact bits down to n = 292, and repeated floor
    // division by 10 equals one floor division by 10^n. No negative power of ten is exact.
    BigNumber scaled;
    scaled.limbs[1200 / 64] = std::uint64_t{1} << (1200 % 64);
    BigNumber power_of_ten;
    power_of_ten.limbs[0] = 1;
    for (int n = 1; n <= -pow10_min; ++n) {
        scaled.divide(10);
        power_of_ten.multiply(10);
        check_log2(-n, power_of_ten.bit_length());
        table[static_cast<std::size_t>(-n - pow10_min)] = scaled.rounded_up_top(true);
    }
    return table;
}

constexpr auto pow10_table = make_pow10_table();

constexpr u128 power_of_five(int n) { return n == 0 ? 1 : 5 * power_of_five(n - 1); }
// 10^55 = 5^55 * 2^55 is the largest power of ten whose significand fits 128 bits.
static_assert(pow10_table[55 - pow10_min].hi == static_cast<std::uint64_t>(power_of_five(55) >> 64) &&
                  pow10_table[55 - pow10_min].lo == static_cast<std::uint64_t>(power_of_five(55)),
              "powers of ten that fit are stored exactly");

} // namespace number_text
} // namespace dv
