// The text of a plan's field names, by which the members of a JSON object find their fields.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "velarin/ordered_lookup.h"

namespace dv {

/// A hash of `n` bytes at `p` for the name table, read as whole words inside the text: it only
/// has to spread the few names of one plan. Each word is multiplied in, which carries every bit
/// into the high bits only: the table indexes by those (names such as "field_07" differ in their
/// last bytes, which a word holds in its high bits).
inline std::uint64_t text_hash(const char *p, std::size_t n) {
    std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
    auto mix = [&h](std::uint64_t word) { h = (h ^ word) * 0xFF51AFD7ED558CCDull; };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            mix(load8(p + i));
        mix(load8(p + n - 8));
    } else if (n >= 4) {
        mix(load4(p) | std::uint64_t{load4(p + n - 4)} << 32);
    } else if (n > 0) {
        mix(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) << 8
            | static_cast<unsigned>(static_cast<unsigned char>(p[n - 1])) << 16);
    }
    return h;
}

/// The names of a plan's fields, in field order, as the UTF-8 text a JSON key must have to be
/// equal to them, with a hash table over that text. Made as the fields are added, so that each
/// member of an object finds its field by its key's bytes in one probe whatever the order of the
/// members, and calls no Python code. Only exact str names are held as text: any other name
/// (a str subclass, an int...) may take part in its own comparison, and is looked up by the
/// Python rules instead. The text of a non-ASCII name is the str's own cached UTF-8 form, valid
/// while the plan holds the name.
class FieldNames {
public:
    /// `slot` of a name that is not an exact str: found by a lookup with Python's rules.
    static constexpr std::uint32_t by_lookup = UINT32_MAX;
    /// `slot` of a str without a UTF-8 form (a lone surrogate), which no JSON key equals.
    static constexpr std::uint32_t unmatched = UINT32_MAX - 1;
    /// What `find` answers for a text that names no field.
    static constexpr std::uint32_t none = UINT32_MAX;

    /// Records the name of the next field. False with the exception set (a failed allocation);
    /// the table is then unchanged.
    bool add(PyObject *name) {
        Name entry{nullptr, 0, 0, by_lookup};
        const auto index = static_cast<std::uint32_t>(names_.size());
        if (PyUnicode_CheckExact(name)) {
            Py_ssize_t length;
            entry.text = PyUnicode_AsUTF8AndSize(name, &length);
            if (!entry.text) {
                if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
                    return false;
                PyErr_Clear();
                entry.slot = unmatched;
            } else {
                entry.length = static_cast<std::size_t>(length);
                entry.hash = text_hash(entry.text, entry.length);
                // A name met before keeps the first field's slot: both read the same member.
                const std::uint32_t earlier = find_hashed(entry.text, entry.length, entry.hash);
                entry.slot = earlier == none ? index : earlier;
            }
        }
        try {
            if (names_.size() == names_.capacity())
                names_.reserve(names_.empty() ? 8 : 2 * names_.size());
            if (entry.slot == index && (keyed_ + 1) * 2 > table_.size()) {
                const int shift = table_.empty() ? 61 : shift_ - 1;
                std::vector<std::uint32_t> grown(std::size_t{1} << (64 - shift), 0);
                for (std::uint32_t i = 0; i < names_.size(); ++i) {
                    if (names_[i].slot == i)
                        place(grown, shift, names_[i].hash, i);
                }
                table_.swap(grown);
                shift_ = shift;
            }
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
            return false;
        }
        names_.push_back(entry);
        if (entry.slot == index) {
            place(table_, shift_, entry.hash, index);
            ++keyed_;
        }
        return true;
    }

    /// The first field named by the `n` bytes at `p`, or `none`. `guess`, the field expected
    /// next, is tried before the table.
    std::uint32_t find(const char *p, std::size_t n, std::uint32_t guess) const {
        if (guess < names_.size()) {
            const Name &expected = names_[guess];
            if (expected.length == n && expected.slot == guess && same_bytes(expected.text, p, n))
                return guess;
        }
        return keyed_ ? find_hashed(p, n, text_hash(p, n)) : none;
    }

    /// Where field `index` finds its member: its own slot, the slot of the first field of the
    /// same name, `by_lookup` or `unmatched`.
    std::uint32_t slot(std::size_t index) const { return names_[index].slot; }

    /// Forgets every name, as the plan drops its fields.
    void clear() {
        names_.clear();
        table_.clear();
        shift_ = 64;
        keyed_ = 0;
    }

private:
    struct Name {
        const char *text;
        std::size_t length;
        std::uint64_t hash;
        std::uint32_t slot;
    };

    static void place(std::vector<std::uint32_t> &table, int shift, std::uint64_t hash, std::uint32_t index) {
        const std::size_t mask = table.size() - 1;
        std::size_t at = hash >> shift;
        while (table[at])
            at = (at + 1) & mask;
        table[at] = index + 1;
    }

    std::uint32_t find_hashed(const char *p, std::size_t n, std::uint64_t hash) const {
        if (table_.empty())
            return none;
        const std::size_t mask = table_.size() - 1;
        for (std::size_t at = hash >> shift_; table_[at]; at = (at + 1) & mask) {
            const Name &entry = names_[table_[at] - 1];
            if (entry.hash == hash && entry.length == n && same_bytes(entry.text, p, n))
                return table_[at] - 1;
        }
        return none;
    }

    std::vector<Name> names_;
    /// Open addressing over the names that own a slot: a field's index plus one, 0 when empty;
    /// at most half full.
    std::vector<std::uint32_t> table_;
    /// 64 less the bits of an index into `table_`.
    int shift_ = 64;
    std::size_t keyed_ = 0;
};

} // namespace dv
