// ISO 8601 text to date, datetime and time values, with a native parser for the common forms.
#include "velarin/iso_datetime.h"

#include <datetime.h>

#include "velarin/process_record.h"

namespace dv {
namespace {

/// The fields of a parsed text, all range-checked as the datetime constructors check them.
struct IsoFields {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    bool has_offset = false;
    /// Offset from UTC in seconds when `has_offset`, whole minutes, within (-24h, 24h).
    int offset_seconds = 0;
};

/// Reads `count` ASCII digits at `p` into `out`; false if one is not a digit.
bool read_digits(const Py_UCS1 *p, int count, int &out) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        unsigned digit = static_cast<unsigned>(p[i]) - '0';
        if (digit > 9)
            return false;
        value = value * 10 + static_cast<int>(digit);
    }
    out = value;
    return true;
}

bool is_leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

/// YYYY-MM-DD, exactly 10 characters, a real calendar date from year 1 to 9999.
bool parse_date(const Py_UCS1 *p, IsoFields &f) {
    if (p[4] != '-' || p[7] != '-' || !read_digits(p, 4, f.year) || !read_digits(p + 5, 2, f.month)
        || !read_digits(p + 8, 2, f.day))
        return false;
    return f.year >= 1 && f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= days_in_month(f.year, f.month);
}

/// HH:MM:SS, then an optional fraction of 1 to 6 digits after ".", then an optional "Z",
/// "+HH:MM" or "-HH:MM" that ends the text. Hour 24, a leap second and every other form are
/// left to `fromisoformat`.
bool parse_time(const Py_UCS1 *p, Py_ssize_t length, IsoFields &f) {
    if (length < 8 || p[2] != ':' || p[5] != ':' || !read_digits(p, 2, f.hour) || !read_digits(p + 3, 2, f.minute)
        || !read_digits(p + 6, 2, f.second) || f.hour > 23 || f.minute > 59 || f.second > 59)
        return false;
    Py_ssize_t i = 8;
    if (i < length && p[i] == '.') {
        ++i;
        int digits = 0;
        int fraction = 0;
        while (i < length && static_cast<unsigned>(p[i]) - '0' <= 9) {
            if (++digits > 6)
                return false;
            fraction = fraction * 10 + (p[i] - '0');
            ++i;
        }
        if (digits == 0)
            return false;
        // Fewer than six digits are a fraction of a second, as in "0.5" = 500000 µs.
        for (int scale = digits; scale < 6; ++scale)
            fraction *= 10;
        f.microsecond = fraction;
    }
    if (i == length)
        return true;
    if (p[i] == 'Z') {
        f.has_offset = true;
        return i + 1 == length;
    }
    if ((p[i] != '+' && p[i] != '-') || length - i != 6 || p[i + 3] != ':')
        return false;
    int hours, minutes;
    if (!read_digits(p + i + 1, 2, hours) || !read_digits(p + i + 4, 2, minutes) || hours > 23 || minutes > 59)
        return false;
    f.has_offset = true;
    f.offset_seconds = (p[i] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
}

bool parse(Temporal kind, const Py_UCS1 *p, Py_ssize_t length, IsoFields &f) {
    switch (kind) {
        case Temporal::Date: return length == 10 && parse_date(p, f);
        case Temporal::Time: return parse_time(p, length, f);
        case Temporal::DateTime:
            if (length < 10 || !parse_date(p, f))
                return false;
            return length == 10 || (length > 10 && (p[10] == 'T' || p[10] == ' ') && parse_time(p + 11, length - 11, f));
    }
    return false;
}

/// The tzinfo `fromisoformat` attaches: none, the `timezone.utc` singleton for a zero offset,
/// otherwise a new fixed-offset `timezone`.
nb::object make_tzinfo(const IsoFields &f) {
    if (!f.has_offset)
        return nb::none();
    if (f.offset_seconds == 0)
        return nb::borrow(PyDateTime_TimeZone_UTC);
    nb::object delta = nb::steal(PyDelta_FromDSU(0, f.offset_seconds, 0));
    if (!delta)
        return {};
    return nb::steal(PyTimeZone_FromOffset(delta.ptr()));
}

nb::object build(Temporal kind, const IsoFields &f) {
    if (kind == Temporal::Date)
        return nb::steal(PyDateTimeAPI->Date_FromDate(f.year, f.month, f.day, PyDateTimeAPI->DateType));
    nb::object tzinfo = make_tzinfo(f);
    if (!tzinfo)
        return {};
    if (kind == Temporal::Time)
        return nb::steal(PyDateTimeAPI->Time_FromTime(f.hour, f.minute, f.second, f.microsecond, tzinfo.ptr(),
                                                      PyDateTimeAPI->TimeType));
    return nb::steal(PyDateTimeAPI->DateTime_FromDateAndTime(f.year, f.month, f.day, f.hour, f.minute, f.second,
                                                             f.microsecond, tzinfo.ptr(),
                                                             PyDateTimeAPI->DateTimeType));
}

PyObject *fromisoformat_of(Temporal kind) {
    const ProcessRecord &record = process_record();
    switch (kind) {
        case Temporal::Date: return record.date_fromisoformat;
        case Temporal::DateTime: return record.datetime_fromisoformat;
        case Temporal::Time: return record.time_fromisoformat;
    }
    return nullptr;
}

} // namespace

bool load_datetime_api() {
    // Values are built here only while the API builds the very types the record holds
    // (`datetime_api_matches`), so that they cannot differ from what `fromisoformat` builds.
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

nb::object from_iso_text(Temporal kind, PyObject *text) {
    if (process_record().datetime_api_matches && PyUnicode_IS_ASCII(text)) {
        IsoFields fields;
        if (parse(kind, PyUnicode_1BYTE_DATA(text), PyUnicode_GET_LENGTH(text), fields))
            return build(kind, fields);
    }
    return nb::steal(PyObject_CallOneArg(fromisoformat_of(kind), text));
}

} // namespace dv
