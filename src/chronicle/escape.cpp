// Escaping of text that XML documents cannot hold: ESCAPE_SEQUENCE,
// _escape_repl, escape and escape_data.
#include "chronicle/chronicle.h"
#include "chronicle/docs.h"

#include <cstdio>

namespace kivra::chronicle {

namespace {

// XML 1.0 has no place for C0 controls other than tab, line feed and carriage
// return, nor for U+FFFE and U+FFFF (ESC, U+001B, is among the controls).
const Py_UCS4 kPattern[] = {'[', 0x00, '-', 0x08, 0x0b, 0x0c, 0x0e, '-', 0x1f, 0xfffe, 0xffff, ']'};

// Must accept exactly the code points in kPattern, or the native pass and the regex route would
// escape different text. Tab (0x09), line feed (0x0a) and carriage return (0x0d) fall in the gaps
// between the tests and stay as they are.
inline bool is_forbidden(Py_UCS4 c) {
    return c <= 0x08 || c == 0x0b || c == 0x0c || (c >= 0x0e && c <= 0x1f) || c == 0xfffe ||
           c == 0xffff;
}

// UTF-8 cannot encode any code point in this range, even a high surrogate directly followed by a
// low one, so each is replaced on its own.
inline bool is_surrogate(Py_UCS4 c) {
    return c >= 0xd800 && c <= 0xdfff;
}

// Length of the replacement of c: "\xNN" (two or more hex digits) for a
// matched code point, "\uXXXX" for a lone surrogate, 1 when c stays.
inline Py_ssize_t replacement_length(Py_UCS4 c) {
    // Below 0x100 two hex digits suffice: ESC (0x1b) becomes the four characters \x1b, while a
    // letter counts as 1.
    if (c <= 0xff)
        return is_forbidden(c) ? 4 : 1;
    // These two are matched by the pattern, so they take the x form, but need four digits: 0xfffe
    // becomes the six characters \xfffe.
    if (c == 0xfffe || c == 0xffff)
        return 6;
    return is_surrogate(c) ? 6 : 1;
}

// What `ESCAPE_SEQUENCE.sub(_escape_repl, s).encode("utf-8",
// "backslashreplace").decode("utf-8")` gives for an exact str, in one pass.
nb::object escape_native(PyObject *s) {
#if PY_VERSION_HEX < 0x030C0000
    // Before Python 3.12 a str could still lack its canonical storage, and the kind, data and
    // length read below depend on it.
    if (PyUnicode_READY(s) < 0)
        throw nb::python_error();
#endif
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t out_len = 0;
    // Starts at the ASCII limit because the escapes are pure ASCII; kept characters alone can
    // raise it. For U+00E9 followed by U+0001 the first pass ends with max_char 0xe9 and out_len 1
    // + 4 = 5.
    Py_UCS4 max_char = 0x7f;
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        Py_ssize_t len = replacement_length(c);
        if (len != 1)
            changed = true;
        else if (c > max_char)
            max_char = c;
        out_len += len;
    }
    // Text with nothing to replace comes back as the same object, with no second pass and no
    // allocation.
    if (!changed)
        return nb::borrow(s);

    // Python expects a str in the narrowest storage its characters allow, so the maximum must come
    // from the kept characters and not from the input. A lone U+FFFE needs two bytes per
    // character, yet its replacement is a plain ASCII str.
    PyObject *out = PyUnicode_New(out_len, max_char);
    if (!out)
        throw nb::python_error();
    const int out_kind = PyUnicode_KIND(out);
    void *out_data = PyUnicode_DATA(out);
    static const char kHex[] = "0123456789abcdef";
    Py_ssize_t j = 0;
    // The second pass must take the same decisions as the first: the buffer has exactly out_len
    // places and PyUnicode_WRITE does not check the index.
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        Py_ssize_t len = replacement_length(c);
        if (len == 1) {
            PyUnicode_WRITE(out_kind, out_data, j++, c);
            continue;
        }
        PyUnicode_WRITE(out_kind, out_data, j++, '\\');
        PyUnicode_WRITE(out_kind, out_data, j++, is_surrogate(c) ? 'u' : 'x');
        // Writes the hex digits from the highest down; len less the two characters already written
        // is the digit count. For 0x0b, len is 4, so digit runs 1, 0 and gives 0b; for 0xd800, len
        // is 6, so it runs 3 to 0 and gives d800.
        for (Py_ssize_t digit = len - 3; digit >= 0; --digit)
            PyUnicode_WRITE(out_kind, out_data, j++, kHex[(c >> (4 * digit)) & 0xf]);
    }
    return nb::steal(out);
}

// The replacement callable that escape() hands to the pattern's sub on the generic route. Lone
// surrogates do not come through here from the module's own pattern, as it does not match them;
// the encode step deals with those.
nb::object escape_repl(nb::handle match) {
    const Names &names = state.names;
    nb::object zero = nb::borrow(state.consts.zero);
    nb::object group = call_method(match, names.group, {zero.ptr()});
    // The module's pattern is a single character class without a repeat, so each of its matches is
    // one character and ends in this branch.
    if (PyUnicode_CheckExact(group.ptr()) && PyUnicode_GET_LENGTH(group.ptr()) == 1) {
        char buf[16];
        // The width of 2 is a minimum: 0x1 gives \x01 and 0xffff gives \xffff. Even the largest
        // code point, 0x10ffff, needs 8 characters and the terminator, which fits the buffer.
        std::snprintf(buf, sizeof buf, "\\x%02x", (unsigned)PyUnicode_READ_CHAR(group.ptr(), 0));
        PyObject *out = PyUnicode_FromString(buf);
        if (!out)
            throw nb::python_error();
        return nb::steal(out);
    }
    // Whatever else a match object hands back: the host's ord() and format.
    nb::object code = call(global(names.ord), {group.ptr()});
    return call_method(names.repl_format, names.format, {code.ptr()});
}

// escape_data for one value; containers recurse through the module's current
// escape_data, so a rebinding is seen at every level.
nb::object escape_container_items(nb::handle iterable, nb::object (*each)(nb::handle),
                                  nb::handle out_list) {
    nb::object it = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    // PyIter_Next returns a new reference, which held releases at the end of each turn, also when
    // the callback or the append throws.
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object held = nb::steal(item);
        nb::object v = each(held);
        if (PyList_Append(out_list.ptr(), v.ptr()) < 0)
            throw nb::python_error();
    }
    // A null from PyIter_Next means either the end or an exception, so the error state has to be
    // checked after the loop.
    if (PyErr_Occurred())
        throw nb::python_error();
    return nb::borrow(out_list);
}

}  // namespace

namespace {

// The fast path of escape(): the text itself, natively, while the pattern and
// replacement it would use are the module's own.
guard::Outcome escape_fast(PyObject *s) {
    // Once the state is cleared (at shutdown) the generic route raises.
    if (!PyUnicode_CheckExact(s) || !state.globals || !state.escape_guards.intact())
        return guard::Outcome::declined();
    return guard::run_fast([s] { return guard::Outcome::done(escape_native(s).release().ptr()); });
}

}  // namespace

// Tries the native pass first and falls back to the Python-level steps when it declines, as it
// does for a str subclass or for something that is not text. Both routes must give equal text for
// an exact str.
nb::object escape(nb::handle string) {
    PyObject *s = string.ptr();
    guard::Outcome fast = escape_fast(s);
    state.escape_route.note(fast);
    if (!fast.is_declined())
        return fast.into_object();
    const Names &n = state.names;
    nb::object seq = global(n.ESCAPE_SEQUENCE);
    nb::object repl = global(n._escape_repl);
    nb::object subbed = call_method(seq, n.sub, {repl.ptr(), s});
    nb::object encoded = call_method(subbed, n.encode, {n.utf_8, n.backslashreplace});
    return call_method(encoded, n.decode, {n.utf_8});
}

nb::object escape_text(nb::handle value) {
    nb::object text;
    // A str subclass is passed on unconverted, so its own __str__ is not called.
    if (PyUnicode_Check(value.ptr())) {
        text = nb::borrow(value);
    } else {
        text = nb::steal(PyObject_Str(value.ptr()));
        if (!text.is_valid())
            throw nb::python_error();
    }
    // While the module's escape is still the one recorded in define_escaping, it is called
    // directly in C++; otherwise the replacement is looked up and called.
    if (state.escape_fn.holds())
        return escape(text);
    return global(state.names.escape)(text);
}

nb::object escape_data_global(nb::handle value) {
    if (state.escape_data_fn.holds())
        return escape_data(value);
    return global(state.names.escape_data)(value);
}

namespace {

// Unlike escape_text this makes no str() conversion; escape_data calls it with values it has
// already found to be text.
nb::object escape_global(nb::handle value) {
    if (state.escape_fn.holds())
        return escape(value);
    return global(state.names.escape)(value);
}

}  // namespace

// Chooses by type, subclasses included, and rebuilds containers without touching the input: a
// named tuple comes back as a plain tuple. Dict keys are escaped as well as values. Anything else,
// such as a number, None or a set, is returned as the same object.
nb::object escape_data(nb::handle data) {
    PyObject *d = data.ptr();
    if (PyUnicode_Check(d)) {
        nb::object r = escape_global(data);
        return r;
    }
    if (PyList_Check(d)) {
        // Holds one recursion level while the items are walked, since a list that contains itself
        // would otherwise recurse without end. Text and plain values return without taking a
        // level.
        kivra::RecursionLevel guard(" in escape_data");
        nb::object out = nb::steal(PyList_New(0));
        if (!out.is_valid())
            throw nb::python_error();
        if (PyList_CheckExact(d)) {
            // Index by index, as the list's own iterator does: a list that
            // changes under the walk is seen as it is at each step.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(d); ++i) {
                // The list lends its item, and escaping can run Python code that removes it from
                // the list, so a reference is held across the call.
                nb::object item = nb::borrow(PyList_GET_ITEM(d, i));
                nb::object v = escape_data_global(item);
                if (PyList_Append(out.ptr(), v.ptr()) < 0)
                    throw nb::python_error();
            }
            return out;
        }
        // A list subclass may define its own __iter__, so it is walked through the iterator
        // protocol instead of by index.
        return escape_container_items(data, escape_data_global, out);
    }
    if (PyDict_Check(d)) {
        kivra::RecursionLevel guard(" in escape_data");
        nb::object out = nb::steal(PyDict_New());
        if (!out.is_valid())
            throw nb::python_error();
        if (PyDict_CheckExact(d)) {
            // As the host's dict iterator walks it: the size is checked before
            // each step, and an item beyond the size it started with means the
            // keys were changed. Each pair is stored before the next step.
            Py_ssize_t pos = 0;
            const Py_ssize_t size = PyDict_GET_SIZE(d);
            Py_ssize_t remaining = size;
            PyObject *k, *v;
            for (;;) {
                if (PyDict_GET_SIZE(d) != size) {
                    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                    throw nb::python_error();
                }
                if (!PyDict_Next(d, &pos, &k, &v))
                    break;
                // With a starting size of 2, remaining goes 2, 1, 0 over two pairs, and a third
                // pair finds 0 and raises. This catches keys removed and added in equal number,
                // which the size check misses.
                if (remaining-- == 0) {
                    PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
                    throw nb::python_error();
                }
                // PyDict_Next lends the key and value; they are held because escaping can run code
                // that changes the dict.
                nb::object key = nb::borrow(k), value = nb::borrow(v);
                nb::object ek = escape_data_global(key);
                nb::object ev = escape_data_global(value);
                // Two keys may become equal once escaped: U+0001 and the literal four characters
                // \x01 give the same key, and the later pair's value stays.
                if (PyDict_SetItem(out.ptr(), ek.ptr(), ev.ptr()) < 0)
                    throw nb::python_error();
            }
            return out;
        }
        // A dict subclass is asked for its items() so that an override counts. Each pair may be
        // any iterable and is unpacked by hand, with an error for any length but 2.
        nb::object items = call_method(data, state.names.items, {});
        nb::object it = nb::steal(PyObject_GetIter(items.ptr()));
        if (!it.is_valid())
            throw nb::python_error();
        while (PyObject *pair = PyIter_Next(it.ptr())) {
            nb::object held = nb::steal(pair);
            nb::object seq = nb::steal(PySequence_Tuple(held.ptr()));
            if (!seq.is_valid())
                throw nb::python_error();
            const Py_ssize_t got = PyTuple_GET_SIZE(seq.ptr());
            if (got != 2) {
                if (got > 2)
                    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
                else
                    PyErr_Format(PyExc_ValueError,
                                 "not enough values to unpack (expected 2, got %zd)", got);
                throw nb::python_error();
            }
            nb::object ek = escape_data_global(PyTuple_GET_ITEM(seq.ptr(), 0));
            nb::object ev = escape_data_global(PyTuple_GET_ITEM(seq.ptr(), 1));
            if (PyDict_SetItem(out.ptr(), ek.ptr(), ev.ptr()) < 0)
                throw nb::python_error();
        }
        if (PyErr_Occurred())
            throw nb::python_error();
        return out;
    }
    if (PyTuple_Check(d)) {
        kivra::RecursionLevel guard(" in escape_data");
        // Items are gathered in a list and turned into a tuple at the end, so a half-filled tuple
        // is not exposed to code run while escaping. A tuple result also keeps a tuple usable as a
        // dict key when its items are hashable.
        nb::object out = nb::steal(PyList_New(0));
        if (!out.is_valid())
            throw nb::python_error();
        if (PyTuple_CheckExact(d)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(d); ++i) {
                nb::object v = escape_data_global(PyTuple_GET_ITEM(d, i));
                if (PyList_Append(out.ptr(), v.ptr()) < 0)
                    throw nb::python_error();
            }
        } else {
            escape_container_items(data, escape_data_global, out);
        }
        PyObject *t = PyList_AsTuple(out.ptr());
        if (!t)
            throw nb::python_error();
        return nb::steal(t);
    }
    return nb::borrow(data);
}

// Needs state.names and state.globals to be filled beforehand, with re among the globals, because
// the pattern is compiled through that module.
void define_escaping(nb::module_ &m) {
    const Names &names = state.names;
    // The length is passed explicitly since the second character is NUL, which would end a C
    // string. The 12 elements are whole code points, hence the 4-byte kind.
    nb::object pattern = nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kPattern,
                                                             sizeof kPattern / sizeof kPattern[0]));
    if (!pattern.is_valid())
        throw nb::python_error();
    nb::object compiled = call_method(global(names.re), names.compile, {pattern.ptr()});
    m.attr(names.ESCAPE_SEQUENCE) = compiled;

    m.def("_escape_repl", &escape_repl, nb::arg("match").none(),
          "The replacement for one character matched by ESCAPE_SEQUENCE: \\x and its code "
          "point in lower-case hexadecimal, at least two digits.");
    m.def("escape", &escape, nb::arg("string").none(),
          "The text with every ESCAPE_SEQUENCE match replaced by _escape_repl and lone "
          "surrogates written as \\uXXXX.");
    m.def("escape_data", &escape_data, nb::arg("data").none(),
          "The value with every text inside it escaped; lists, dicts and tuples rebuilt as "
          "plain containers, anything else returned as it is.");
    kivra::sign<state.signed_functions>(m, docs::kFunctions, false);
    // The bindings are recorded from the globals, so this follows the definitions above. The
    // guards cover the two names that the native pass stands in for, while escape_fn and
    // escape_data_fn cover the direct C++ calls.
    PyObject *g = state.globals;
    if (!state.escape_guards.add_item(g, names.ESCAPE_SEQUENCE) ||
        !state.escape_guards.add_item(g, names._escape_repl) ||
        !state.escape_fn.record_item(g, names.escape) ||
        !state.escape_data_fn.record_item(g, names.escape_data))
        throw nb::python_error();
}

}  // namespace kivra::chronicle
