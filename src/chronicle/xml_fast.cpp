// Native pretty-printing of the report's ElementTree documents.
//
// generate_xml serialises an element with ET.tostring, parses the bytes back
// with minidom and pretty-prints the result. Both libraries are pure Python
// and dominate the run time of a large report. For trees whose outcome is
// certain this file writes the same text directly from the element tree:
//
//  - ET writes text escaping & < >, and attribute values escaping & < > " and
//    CR, LF, TAB as character references; expat turns CR LF and lone CR in
//    text into LF and gives the referenced characters back as they were.
//  - minidom's writer, with indent "  " and newline "\n", puts an element
//    holding exactly one text node on one line, an empty element as <a/>, and
//    otherwise every child node (text included) on lines of its own, indented
//    one level deeper. How it escapes text and attribute values changed
//    between releases; init() asks the running one which way it writes.
//
// Anything the round trip might answer differently (an error, a dropped or
// altered character, a namespace, a comment, a value that is not an exact
// str, a tree deep enough to reach the recursion limit) makes pretty()
// decline, and the caller takes the generic route, which then behaves
// exactly as it always did.
#include "chronicle/xml_fast.h"

#include "chronicle/xml_writer.h"
#include "common/recursion.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace kivra::chronicle {

int XmlFacts::traverse(visitproc visit, void *arg) const {
    Py_VISIT(reinterpret_cast<PyObject *>(element_type));
    Py_VISIT(tag_get);
    Py_VISIT(text_get);
    Py_VISIT(tail_get);
    Py_VISIT(items_fn);
    return guards.visit(visit, arg);
}

void XmlFacts::clear() {
    enabled = false;
    guards.clear();
    Py_CLEAR(element_type);
    Py_CLEAR(tag_get);
    Py_CLEAR(text_get);
    Py_CLEAR(tail_get);
    Py_CLEAR(items_fn);
}

}  // namespace kivra::chronicle

namespace kivra::chronicle::xml_fast {

namespace {

// Python levels that the generic route may use beyond one per element level
// (serialiser and writer entry points, the parser's handlers), with room to
// spare: a tree that comes this close to the recursion limit is left to it.
constexpr int kRecursionMargin = 40;

// --------------------------------------------------------------------------
// The tree walk
//
// In the C API's convention: each step returns 1 when it has written its part,
// 0 when it declines (nothing the writer answers for; no exception set), -1
// on an error of the C API (its exception set). pretty() alone turns that
// into an Outcome for the generic route.

// element.<descr>, through the Element type's own descriptor.
KIVRA_HOT PyObject *read(PyObject *element, PyObject *descr) {
    return Py_TYPE(descr)->tp_descr_get(descr, element,
                                        reinterpret_cast<PyObject *>(state.xml.element_type));
}

// A value the serialiser writes only when true: None or an exact str. 1 with
// *s the text to write (nullptr for none), 0 for anything else.
int optional_text(PyObject *v, PyObject **s) {
    if (v == Py_None) {
        *s = nullptr;
        return 1;
    }
    if (!PyUnicode_CheckExact(v))
        return 0;
    *s = PyUnicode_GET_LENGTH(v) ? v : nullptr;
    return 1;
}

// element.<descr> read as an optional text (see above) into *held and *s.
int read_text(PyObject *element, PyObject *descr, nb::object &held, PyObject **s) {
    held = nb::steal(read(element, descr));
    if (!held.is_valid())
        return -1;
    return optional_text(held.ptr(), s);
}

struct Open {
    nb::object element;
    nb::object tag;
    Py_ssize_t next;  // next child to write
};

// Writes an element's start, its attributes and its text; an element with
// children is left open on the stack (its children and end to come), any
// other is written whole.
int start_element(Writer &w, PyObject *element, std::size_t level, std::vector<Open> &stack) {
    if (!Py_IS_TYPE(element, state.xml.element_type))
        return 0;
    nb::object tag = nb::steal(read(element, state.xml.tag_get));
    if (!tag.is_valid())
        return -1;
    w.indent(level);
    w.out.push_back('<');
    if (!w.name(tag.ptr()))
        return 0;

    PyObject *self_arg = element;
    nb::object items = nb::steal(PyObject_Vectorcall(state.xml.items_fn, &self_arg, 1, nullptr));
    if (!items.is_valid())
        return -1;
    if (!PyList_CheckExact(items.ptr()))
        return 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *item = PyList_GET_ITEM(items.ptr(), i);
        if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2)
            return 0;
        PyObject *value = PyTuple_GET_ITEM(item, 1);
        if (!PyUnicode_CheckExact(value))
            return 0;
        w.out.push_back(' ');
        if (!w.name(PyTuple_GET_ITEM(item, 0)))
            return 0;
        w.out.lit("=\"");
        if (!w.attr(value))
            return 0;
        w.out.push_back('"');
    }

    nb::object text_obj;
    PyObject *text;
    if (int r = read_text(element, state.xml.text_get, text_obj, &text); r <= 0)
        return r;
    const Py_ssize_t n = PyObject_Length(element);
    if (n < 0)
        return -1;

    if (n == 0) {
        if (!text) {
            w.out.lit("/>\n");
            return 1;
        }
        w.out.push_back('>');
        if (!w.text(text))
            return 0;
        w.out.lit("</");
        w.name(tag.ptr());
        w.out.lit(">\n");
        return 1;
    }
    w.out.lit(">\n");
    if (text) {
        w.indent(level + 1);
        if (!w.text(text))
            return 0;
        w.out.push_back('\n');
    }
    stack.push_back(Open{nb::borrow(element), std::move(tag), 0});
    return 1;
}

// The tail of an element that has just been written, on a line of its own.
int write_tail(Writer &w, PyObject *element, std::size_t level) {
    nb::object tail_obj;
    PyObject *tail;
    if (int r = read_text(element, state.xml.tail_get, tail_obj, &tail); r <= 0)
        return r;
    if (tail) {
        w.indent(level);
        if (!w.text(tail))
            return 0;
        w.out.push_back('\n');
    }
    return 1;
}

// The document's text into *text (a new reference).
int render(PyObject *root, PyObject **text) {
    // Text after the root element is outside the document.
    if (!Py_IS_TYPE(root, state.xml.element_type))
        return 0;
    nb::object root_tail;
    PyObject *tail;
    if (int r = read_text(root, state.xml.tail_get, root_tail, &tail); r <= 0)
        return r;
    if (tail)
        return 0;

    // Both routes recurse once per element level in Python.
    const long budget = kivra::python_levels_remaining() - kRecursionMargin;
    if (budget < 1)
        return 0;

    Writer w;
    w.out.lit("<?xml version=\"1.0\" ?>\n");
    std::vector<Open> stack;
    if (int r = start_element(w, root, 0, stack); r <= 0)
        return r;
    while (!stack.empty()) {
        Open &top = stack.back();
        const std::size_t level = stack.size() - 1;
        const Py_ssize_t n = PyObject_Length(top.element.ptr());
        if (n < 0)
            return -1;
        if (top.next < n) {
            nb::object child = nb::steal(PySequence_GetItem(top.element.ptr(), top.next++));
            if (!child.is_valid())
                return -1;
            if (static_cast<long>(stack.size()) + 1 > budget)
                return 0;
            const std::size_t depth = stack.size();
            if (int r = start_element(w, child.ptr(), level + 1, stack); r <= 0)
                return r;
            // Written whole (not left open): its tail follows.
            if (stack.size() == depth)
                if (int r = write_tail(w, child.ptr(), level + 1); r <= 0)
                    return r;
            continue;
        }
        w.indent(level);
        w.out.lit("</");
        w.name(top.tag.ptr());
        w.out.lit(">\n");
        nb::object done = std::move(top.element);
        stack.pop_back();
        if (!stack.empty())
            if (int r = write_tail(w, done.ptr(), level); r <= 0)
                return r;
    }
    *text = PyUnicode_DecodeUTF8(w.out.data(), static_cast<Py_ssize_t>(w.out.size()), nullptr);
    return *text ? 1 : -1;
}

// --------------------------------------------------------------------------
// Import-time snapshot and the check at each use

PyObject *new_ref_attr(PyObject *owner, const char *name) {
    PyObject *v = PyObject_GetAttrString(owner, name);
    if (!v)
        throw nb::python_error();
    return v;
}

// The libraries whose code the generic route runs: the serialiser, the
// parser and DOM behind minidom, and what they call on their way.
constexpr const char *kRouteModules[] = {
    "xml.etree.ElementTree",
    "xml.dom",
    "xml.dom.minidom",
    "xml.dom.minicompat",
    "xml.dom.expatbuilder",
    "xml.dom.xmlbuilder",
    "xml.dom.NodeFilter",
    "xml.parsers.expat",
    "contextlib",
    "io",
};

// Records everything the generic route depends on; throws when it cannot.
void record_route() {
    const Names &names = state.names;
    guard::GuardSet &g = state.xml.guards;
    // The module's own bindings, read by the generic route at each use.
    if (!g.add_item(state.globals, names.ET) || !g.add_item(state.globals, names.minidom))
        throw nb::python_error();
    for (const char *name : kRouteModules)
        if (!g.add_module_code(kivra::import_module(name).ptr()))
            throw nb::python_error();
}

void class_tables(XmlStyle style) {
    state.xml.style = style;
    for (int c = 0; c < 128; ++c) {
        std::uint8_t cls = 0;
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            cls = 1;
        else if (c == '&' || c == '<' || c == '>')
            cls = 2;
        state.xml.text_class[c] = cls;
        state.xml.attr_class[c] = cls;
    }
    state.xml.text_class['\r'] = 2;
    if (style.text_quote)
        state.xml.text_class['"'] = 2;
    state.xml.attr_class['"'] = 2;
    if (style.attr_space) {
        state.xml.attr_class['\r'] = 2;
        state.xml.attr_class['\n'] = 2;
        state.xml.attr_class['\t'] = 2;
    }
}

// A small tree with every case the writer distinguishes, written by the
// generic route; the style whose native text equals it is the running one.
nb::object probe_tree(nb::handle et) {
    const Names &names = state.names;
    auto str = [](const char *utf8) {
        PyObject *s = PyUnicode_FromString(utf8);
        if (!s)
            throw nb::python_error();
        return nb::steal(s);
    };
    auto element = [&](nb::handle parent, const char *tag,
                       std::initializer_list<std::pair<const char *, const char *>> attrs,
                       const char *text, const char *tail) {
        nb::dict attrib;
        for (auto &[k, v] : attrs)
            attrib[str(k)] = str(v);
        nb::object e =
            parent.is_valid()
                ? call_method(et, names.SubElement, {parent.ptr(), str(tag).ptr(), attrib.ptr()})
                : call_method(et, names.Element, {str(tag).ptr(), attrib.ptr()});
        if (text)
            set(e, names.text, str(text));
        if (tail)
            set(e, names.tail, str(tail));
        return e;
    };
    const char *awkward = "&<>\"' \r\n.\r.\t.\n\xc3\xa9\xf0\x9f\x98\x80";
    nb::object root = element(nb::handle(), "p", {{"a", awkward}, {"b", ""}}, awkward, nullptr);
    element(root, "c", {}, "only", "\r\n tail & \" '");
    element(root, "e", {{"k", "\t"}}, "", nullptr);
    nb::object m = element(root, "m", {{"k", "v"}}, " lead ", "");
    element(m, "d", {}, nullptr, "t2\r");
    element(m, "w", {}, "   ", "\n");
    return root;
}

bool probe() {
    const Names &names = state.names;
    nb::object et = global(names.ET), minidom = global(names.minidom);
    nb::object root = probe_tree(et);
    nb::object rough =
        call_method(et, names.tostring, {root.ptr(), names.utf_8}, state.consts.kw_encoding);
    nb::object doc = call_method(minidom, names.parseString, {rough.ptr()});
    nb::object generic =
        call_method(doc, names.toprettyxml, {names.two_spaces}, state.consts.kw_indent);
    // The newer writer first on newer hosts; either is tried.
    const bool newer = PY_VERSION_HEX >= 0x030D0000;
    for (bool attr_space : {newer, !newer}) {
        class_tables(XmlStyle{!attr_space, attr_space});
        PyObject *native = nullptr;
        int r = render(root.ptr(), &native);
        if (r < 0)
            PyErr_Clear();
        if (r <= 0)
            continue;
        int eq = PyObject_RichCompareBool(native, generic.ptr(), Py_EQ);
        Py_DECREF(native);
        if (eq < 0)
            throw nb::python_error();
        if (eq)
            return true;
    }
    return false;
}

}  // namespace

void init() {
    const Names &names = state.names;
    state.xml.enabled = false;
    try {
        // Only the C-accelerated Element: its reads run no Python code.
        nb::object et = global(names.ET);
        nb::object accelerated = kivra::import_module("_elementtree");
        nb::object element = nb::steal(new_ref_attr(et.ptr(), "Element"));
        nb::object c_element = nb::steal(new_ref_attr(accelerated.ptr(), "Element"));
        if (element.ptr() != c_element.ptr() || !PyType_Check(element.ptr()))
            return;
        state.xml.element_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(element.ptr()));
        if (!(state.xml.element_type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE))
            return;
        PyObject **descrs[] = {&state.xml.tag_get, &state.xml.text_get, &state.xml.tail_get};
        PyObject *descr_names[] = {names.tag, names.text, names.tail};
        for (int i = 0; i < 3; ++i) {
            *descrs[i] = PyObject_GetAttr(element.ptr(), descr_names[i]);
            if (!*descrs[i])
                throw nb::python_error();
            // Data descriptors: nothing on an instance can shadow them.
            if (!Py_TYPE(*descrs[i])->tp_descr_get || !Py_TYPE(*descrs[i])->tp_descr_set)
                return;
        }
        state.xml.items_fn = PyObject_GetAttr(element.ptr(), names.items);
        if (!state.xml.items_fn)
            throw nb::python_error();
        if (!PyCallable_Check(state.xml.items_fn))
            return;
        if (!probe())
            return;
        // Recorded after the probe, which ran the generic route once.
        record_route();
        state.xml.enabled = true;
    } catch (nb::python_error &) {
        // Without its facts the module simply always takes the generic route.
        state.xml.enabled = false;
        state.xml.guards.clear();
    }
}

guard::Outcome pretty(nb::handle element) {
    guard::Outcome out = guard::Outcome::declined();
    if (state.xml.enabled && state.xml.guards.intact()) {
        out = guard::run_fast([&] {
            PyObject *text = nullptr;
            int r = render(element.ptr(), &text);
            if (r < 0)
                return guard::Outcome::error();
            return r ? guard::Outcome::done(text) : guard::Outcome::declined();
        });
        // No Python code has run: whatever went wrong (a failure of the C API,
        // memory), the generic route gives the exact text or exception.
        if (out.is_error()) {
            PyErr_Clear();
            out = guard::Outcome::declined();
        }
    }
    state.xml_route.note(out);
    return out;
}

}  // namespace kivra::chronicle::xml_fast
