// The library's finish of a document the native YAML writer started: when
// Python code changed a representer or the library half way, what is left is
// represented by the dumper's own represent_data (or represent_mapping), and
// the recorded nodes are serialized and emitted by the library, so that no
// user code runs twice.
#include <Python.h>

#include "campaign/yaml/scalars.h"
#include "campaign/yaml/walk.h"

namespace kivra::campaign::yaml {

// The dumper dump_all makes (stream, options), opened.
int Writer::make_dumper() {
    if (dumper_.is_valid())
        return 0;
    python_ran();
    const YamlState &yaml = state.yaml;
    stream_ = own(PyObject_CallNoArgs(yaml.record.stringio));
    if (!stream_.is_valid())
        return -1;
    // Dumper(stream, default_style=None, default_flow_style=False, ...,
    // sort_keys=True), every other option None (kw_dumper_options).
    PyObject *args[] = {stream_.ptr(), Py_None, Py_False, Py_None, Py_None, Py_None, Py_None,
                        Py_None,       Py_None, Py_None,  Py_None, Py_None, Py_None, Py_True};
    dumper_ = own(PyObject_Vectorcall(reinterpret_cast<PyObject *>(yaml.record.dumper), args, 1,
                                      yaml.kw_dumper_options));
    if (!dumper_.is_valid())
        return -1;
    object r = own(call_method0(dumper_.ptr(), names.open));
    return r.is_valid() ? 0 : -1;
}

// The node the dumper's own representer makes for o. That runs whatever
// code o's representation runs: the guards are checked again after it.
int Writer::by_library(PyObject *o) {
    if (make_dumper() < 0)
        return -1;
    emit_ = false;
    python_ran();
    PyObject *node = call_method1(dumper_.ptr(), names.represent_data, o);
    if (!node)
        return -1;
    record(Op::kNode, Tag::Map, false, node);
    return 0;
}

// What the writer does not stand in for: before any Python code has run the
// generic route writes the whole document (declined); after it, so that no
// code runs twice, the dumper's own representer represents o and the writer
// goes on from there.
int Writer::hand_over(PyObject *o) {
    if (!ran_)
        return decline();
    return by_library(o);
}

// The node the dumper's own represent_mapping makes of these items, as a
// representer hands them over (the tag read at the call, as the module's
// representers read it): the generic rule from here on for items the writer
// has taken from code that must not run again.
int Writer::mapping_by_library(PyObject *items) {
    if (make_dumper() < 0)
        return -1;
    emit_ = false;
    python_ran();
    PyObject *tag = module_global(names.g_YAML_MAP);
    if (!tag)
        return -1;
    object keep_tag = ref(tag);
    PyObject *args[] = {dumper_.ptr(), keep_tag.ptr(), items};
    PyObject *node = PyObject_VectorcallMethod(names.represent_mapping, args,
                                               3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!node)
        return -1;
    record(Op::kNode, Tag::Map, false, node);
    return 0;
}

// represent_mapping of a mapping whose items() gave these items (listed):
// sorted(items) unless they do not compare (TypeError), then the rest by
// the library.
int Writer::sorted_by_library(PyObject *items) {
    object sorted = own(PySequence_List(items));
    if (!sorted.is_valid())
        return -1;
    if (PyList_Sort(sorted.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            return -1;
        PyErr_Clear();
        sorted = ref(items);
    }
    return mapping_by_library(sorted.ptr());
}

namespace {

const char *tag_uri(Tag t) {
    switch (t) {
        case Tag::Str:
            return "tag:yaml.org,2002:str";
        case Tag::Null:
            return "tag:yaml.org,2002:null";
        case Tag::Bool:
            return "tag:yaml.org,2002:bool";
        case Tag::Int:
            return "tag:yaml.org,2002:int";
        case Tag::Float:
            return "tag:yaml.org,2002:float";
        case Tag::Timestamp:
            return "tag:yaml.org,2002:timestamp";
        case Tag::Map:
            return "tag:yaml.org,2002:map";
        case Tag::Set:
            return "tag:yaml.org,2002:set";
        case Tag::Seq:
            return "tag:yaml.org,2002:seq";
        default:
            return nullptr;
    }
}

}  // namespace

// The library node of the recorded node at tape_[i] (a new reference, or
// nullptr with the exception set); i moves past it. ns: the representer's
// namespace, where it finds the node classes. Only ever after Python code
// has run (the dumper is made), so it never declines.
PyObject *Writer::library_node(size_t &i, PyObject *ns) {
    Nested guard(*this);
    if (!guard.ok())
        return nullptr;
    const Op &op = tape_[i++];
    if (op.kind == Op::kNode)
        return Py_NewRef(op.obj);
    const char *tag = tag_uri(op.tag);
    // Only the tags above are ever recorded.
    if (!tag) {
        PyErr_SetString(PyExc_SystemError, "YAML writer: a recorded node without a tag");
        return nullptr;
    }
    if (op.kind == Op::kScalar || op.kind == Op::kSource) {
        object value = ref(op.obj);
        if (op.kind == Op::kSource) {
            // The same text again: the scalars the writer makes from an
            // object depend on the object alone (and a float on the precision).
            Scalar sc;
            long precision = precision_;
            precision_ = op.precision;
            int made = scalar_of(op.obj, sc);
            precision_ = precision;
            if (made < 0)
                return nullptr;
            // It was made once from that object: it is made again.
            if (made == 0) {
                PyErr_SetString(PyExc_SystemError,
                                "YAML writer: a recorded scalar could not be made again");
                return nullptr;
            }
            value = own(PyUnicode_FromKindAndData(sc.text.kind, sc.text.data, sc.text.len));
            if (!value.is_valid())
                return nullptr;
        }
        PyObject *cls = global_of(ns, names.ScalarNode);
        if (!cls)
            return nullptr;
        return PyObject_CallFunction(cls, "sOOOs", tag, value.ptr(), Py_None, Py_None,
                                     op.literal ? "|" : nullptr);
    }
    object items = own(PyList_New(0));
    if (!items.is_valid())
        return nullptr;
    bool is_map = op.kind == Op::kMap;
    while (tape_[i].kind != Op::kEnd) {
        object first_node = own(library_node(i, ns));
        if (!first_node.is_valid())
            return nullptr;
        if (is_map) {
            object second_node = own(library_node(i, ns));
            if (!second_node.is_valid())
                return nullptr;
            object pair = own(PyTuple_Pack(2, first_node.ptr(), second_node.ptr()));
            if (!pair.is_valid() || PyList_Append(items.ptr(), pair.ptr()) < 0)
                return nullptr;
        } else if (PyList_Append(items.ptr(), first_node.ptr()) < 0) {
            return nullptr;
        }
    }
    ++i;
    PyObject *cls = global_of(ns, is_map ? names.MappingNode : names.SequenceNode);
    if (!cls)
        return nullptr;
    return PyObject_CallFunction(cls, "sOOOO", tag, items.ptr(), Py_None, Py_None, Py_False);
}

PyObject *Writer::library_text() {
    // A block of the tape could not be had: the recorded nodes are not all
    // there.
    if (tape_.lost())
        return PyErr_NoMemory();
    if (make_dumper() < 0)
        return nullptr;
    size_t i = 0;
    object root_node = own(library_node(i, state.yaml.record.rep_globals));
    if (!root_node.is_valid())
        return nullptr;
    object done = own(call_method1(dumper_.ptr(), names.serialize, root_node.ptr()));
    if (!done.is_valid())
        return nullptr;
    done = own(call_method0(dumper_.ptr(), names.close));
    if (!done.is_valid())
        return nullptr;
    done = own(call_method0(dumper_.ptr(), names.dispose));
    if (!done.is_valid())
        return nullptr;
    return call_method0(stream_.ptr(), names.getvalue);
}

}  // namespace kivra::campaign::yaml
