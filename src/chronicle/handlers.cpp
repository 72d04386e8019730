// The handlers that copy a report tree into builder records: campaign, job
// execution, script, and the five section-level kinds.
#include "chronicle.h"

namespace kivra::chronicle {

namespace {

using kivra::truth;

// An optional attribute that counts as set: present and true.
nb::object get_set(nb::handle o, PyObject *name) {
    nb::object v = get_optional(o, name);
    if (v.is_valid() && !truth(v))
        return nb::object();
    return v;
}

bool contains(nb::handle container, PyObject *key) {
    int r = PySequence_Contains(container.ptr(), key);
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

nb::object item(nb::handle container, PyObject *key) {
    PyObject *r = PyObject_GetItem(container.ptr(), key);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

void set_item(nb::handle container, PyObject *key, nb::handle value) {
    if (PyObject_SetItem(container.ptr(), key, value.ptr()) < 0)
        throw nb::python_error();
}

nb::object str(nb::handle o) {
    PyObject *r = PyObject_Str(o.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// self.<handler>(record, node), through the instance so overrides run.
nb::object dispatch(nb::handle self, PyObject *handler, nb::handle record, nb::handle node) {
    return call_method(self, handler, {record.ptr(), node.ptr()});
}

// Times, and a run time in whole seconds when both ends are known.
void timing(nb::handle r, nb::handle n) {
    set(r, state.names.starttime, get(n, state.names.starttime));
    set(r, state.names.stoptime, get(n, state.names.stoptime));
    nb::object start = get(r, state.names.starttime);
    nb::object stop = get(r, state.names.stoptime);
    if (truth(start) && truth(stop)) {
        PyObject *zero = state.names.zero;
        nb::object stop_s = call_method(stop, state.names.replace, {zero}, state.names.kw_microsecond);
        nb::object start_s = call_method(start, state.names.replace, {zero}, state.names.kw_microsecond);
        PyObject *d = PyNumber_Subtract(stop_s.ptr(), start_s.ptr());
        if (!d)
            throw nb::python_error();
        set(r, state.names.runtime, nb::steal(d));
    }
}

// One diagnostic per detail, escaped.
void details(nb::handle r, nb::handle n) {
    nb::object it = nb::steal(PyObject_GetIter(get(n, state.names.details).ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    while (PyObject *d = PyIter_Next(it.ptr())) {
        nb::object detail = nb::steal(d);
        nb::object text = escape_text(detail);
        call_method(get(r, state.names.runinfo), state.names.set_args, {text.ptr()}, state.names.kw_diag);
    }
    if (PyErr_Occurred())
        throw nb::python_error();
}

// The id a section's record is known by: "id name" for processors.
nb::object section_id(nb::handle c) {
    nb::object type = get(c, state.names.type);
    bool processor;
    if (PyUnicode_CheckExact(type.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(type.ptr(), state.names.processor, 0, PY_SSIZE_T_MAX, 1);
        if (r < 0)
            throw nb::python_error();
        processor = r != 0;
    } else {
        processor = truth(call_method(type, state.names.endswith, {state.names.processor}));
    }
    if (!processor)
        return get(c, state.names.id);
    nb::object id = str(get(c, state.names.id));
    nb::object name = str(get(c, state.names.name));
    PyObject *parts[] = {id.ptr(), state.names.space, name.ptr()};
    nb::object list = nb::steal(PyList_New(3));
    if (!list.is_valid())
        throw nb::python_error();
    for (Py_ssize_t i = 0; i < 3; ++i)
        PyList_SET_ITEM(list.ptr(), i, Py_NewRef(parts[i]));
    PyObject *joined = PyUnicode_Join(state.names.empty, list.ptr());
    if (!joined)
        throw nb::python_error();
    return nb::steal(joined);
}

enum class Kind { CommonSection, TestCase, SubSection, TestSection, Step };

const char *kRecursionWhere = " while converting a report section";

nb::object copy_section(nb::handle self, nb::handle r, nb::handle n, Kind kind) {
    kivra::RecursionLevel guard(kRecursionWhere);

    // 1. timing
    timing(r, n);

    // 2. identity
    if (kind == Kind::TestCase) {
        nb::object initinfo = get(r, state.names.initinfo);
        set_item(get(get(initinfo, state.names.id), state.names.attrs), state.names.name, get(n, state.names.id));
        set(get(get(r, state.names.initinfo), state.names.id), state.names.idtypevalue, get(n, state.names.id));
        set(get(r, state.names.initinfo), state.names.name, get(n, state.names.name));
        for (PyObject *field : {state.names.swversion, state.names.hwversion, state.names.fwversion, state.names.tstversion})
            set(get(r, state.names.initinfo), field, nb::handle(state.names.none_text));
    } else if (kind == Kind::SubSection) {
        nb::object sid = section_id(n);
        set_item(get(get(r, state.names.id), state.names.attrs), state.names.name, sid);
        set(get(r, state.names.id), state.names.idtypevalue, sid);
        set(r, state.names.name, get(n, state.names.name));
    }

    // 3. description
    nb::object description = get_set(n, state.names.description);
    if (description.is_valid()) {
        nb::object text = escape_text(description);
        switch (kind) {
        case Kind::CommonSection:
        case Kind::TestSection:
            set_item(get(r, state.names.extra), state.names.description, text);
            break;
        case Kind::TestCase:
            set(get(r, state.names.initinfo), state.names.description, text);
            break;
        case Kind::SubSection:
        case Kind::Step:
            set(r, state.names.description, text);
            break;
        }
    } else if (kind == Kind::Step) {
        set(r, state.names.description, nb::handle(state.names.empty));
    }

    // 4. cross-reference
    nb::object xref = get_optional(n, state.names.xref);
    if (xref.is_valid()) {
        set(get(r, state.names.xref), state.names.file, call_method(xref, state.names.get, {state.names.file, state.names.empty}));
        set(get(r, state.names.xref), state.names.line, call_method(xref, state.names.get, {state.names.line, state.names.minus_one}));
    } else {
        set(get(r, state.names.xref), state.names.file, nb::handle(state.names.empty));
        set(get(r, state.names.xref), state.names.line, nb::handle(state.names.minus_one));
    }

    // 5. log position
    nb::object logs = get_optional(n, state.names.logs);
    auto logs_get = [&](PyObject *key, PyObject *dflt) {
        return logs.is_valid() ? call_method(logs, state.names.get, {key, dflt}) : nb::borrow(dflt);
    };
    set(get(r, state.names.logfile), state.names.filepath, logs_get(state.names.file, state.names.empty));
    set_item(get(get(r, state.names.logfile), state.names.attrs), state.names.begin, logs_get(state.names.begin, state.names.minus_one));
    set_item(get(get(r, state.names.logfile), state.names.attrs), state.names.size, logs_get(state.names.size, state.names.minus_one));

    // 6. result
    nb::object result = get_optional(n, state.names.result);
    if (result.is_valid() && !result.is_none())
        set(get(r, state.names.result), state.names.value, str(result));

    // 7. details
    details(r, n);

    // 8. extra data; a step's "index" and "continue_" become plain attributes
    if (kind == Kind::Step) {
        nb::object x = call_method(get(n, state.names.extra), state.names.copy, {});
        if (contains(x, state.names.index))
            set(r, state.names.index, call_method(x, state.names.pop, {state.names.index}));
        if (contains(x, state.names.continue_))
            set(r, state.names.continue_, call_method(x, state.names.pop, {state.names.continue_}));
        call_method(get(r, state.names.extra), state.names.update, {escape_data_global(x).ptr()});
    } else {
        nb::object escaped = escape_data_global(get(n, state.names.extra));
        call_method(get(r, state.names.extra), state.names.update, {escaped.ptr()});
    }

    // 9. children
    nb::object it = nb::steal(PyObject_GetIter(get(n, state.names.sections).ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    while (PyObject *c_raw = PyIter_Next(it.ptr())) {
        nb::object c = nb::steal(c_raw);
        if (kind == Kind::CommonSection) {
            nb::object name = get(c, state.names.name);
            nb::object a = call_method(r, state.names.add_commonsubsection, {name.ptr()}, state.names.kw_name);
            dispatch(self, state.names._handle_subsection, a, c);
        } else if (kind == Kind::TestCase) {
            nb::object sid = section_id(c);
            nb::object a = call_method(r, state.names.add_testsection, {sid.ptr()}, state.names.kw_sectionid);
            dispatch(self, state.names._handle_testsection, a, c);
        } else {
            nb::object sid = section_id(c);
            nb::object name = escape_text(get(c, state.names.name));
            nb::object a =
                call_method(r, state.names.add_teststep, {sid.ptr(), name.ptr()}, state.names.kw_id_name);
            dispatch(self, state.names._handle_step, a, c);
        }
    }
    if (PyErr_Occurred())
        throw nb::python_error();

    // 10.
    return nb::borrow(r);
}

}  // namespace

nb::object handle_campaign(nb::handle self, nb::handle r, nb::handle c) {
    timing(r, c);

    set(get(r, state.names.initinfo), state.names.jobid, get(c, state.names.id));
    set(get(r, state.names.initinfo), state.names.name, get(c, state.names.name));

    if (nb::object archive = get_set(c, state.names.archivefile); archive.is_valid())
        set(r, state.names.archivefile, archive);

    for (PyObject *key : {state.names.testbed, state.names.release, state.names.image}) {
        if (contains(get(c, state.names.extra), key))
            set(get(r, state.names.initinfo), key, item(get(c, state.names.extra), key));
    }

    if (nb::object submitter = get_set(c, state.names.submitter); submitter.is_valid())
        set(get(r, state.names.initinfo), state.names.submitter, submitter);
    if (nb::object user = get_set(c, state.names.user); user.is_valid())
        set(get(r, state.names.initinfo), state.names.user, user);

    if (nb::object host = get_set(c, state.names.host); host.is_valid())
        call_method(get(get(r, state.names.initinfo), state.names.hosts), state.names.append, {host.ptr()});

    if (nb::object cli = get_set(c, state.names.cli); cli.is_valid())
        set(get(get(r, state.names.initinfo), state.names.params), state.names.cli, cli);

    if (nb::object path = get_set(c, state.names.kivrapath); path.is_valid())
        set(get(get(r, state.names.initinfo), state.names.qel), state.names.path, path);
    if (nb::object version = get_set(c, state.names.kivraversion); version.is_valid())
        set(get(get(r, state.names.initinfo), state.names.qel), state.names.version, version);

    call_method(get(r, state.names.summary), state.names.update, {get(c, state.names.summary).ptr()});

    details(r, c);

    if (contains(get(c, state.names.extra), state.names.vesk)) {
        nb::object v = item(get(c, state.names.extra), state.names.vesk);
        nb::dict a;
        if (contains(v, state.names.dnsname))
            a[state.names.dnsname] = item(v, state.names.dnsname);
        if (contains(v, state.names.attributes))
            a[state.names.attributes] = item(v, state.names.attributes);
        nb::dict p;
        for (PyObject *key : {state.names.status, state.names.cmd, state.names.error}) {
            if (contains(v, key))
                p[key] = item(v, key);
        }
        if (PyDict_GET_SIZE(p.ptr()) != 0)
            a[state.names.post] = p;
        nb::object set_args = get(get(r, state.names.vesk), state.names.set_args);
        nb::object empty = nb::steal(PyTuple_New(0));
        if (!empty.is_valid())
            throw nb::python_error();
        PyObject *res = PyObject_Call(set_args.ptr(), empty.ptr(), a.ptr());
        if (!res)
            throw nb::python_error();
        Py_DECREF(res);
    }

    dispatch(self, state.names._handle_jobexecution, get(r, state.names.jobexecution), c);
    return nb::borrow(r);
}

nb::object handle_jobexecution(nb::handle self, nb::handle r, nb::handle c) {
    timing(r, c);
    nb::object it = nb::steal(PyObject_GetIter(get(c, state.names.tasks).ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    while (PyObject *t = PyIter_Next(it.ptr())) {
        nb::object task = nb::steal(t);
        nb::object log = get_optional(task, state.names.logfile);
        if (!log.is_valid())
            log = nb::none();
        nb::object script = call(global(state.names.TestScript), {log.ptr(), Py_None});
        call_method(r, state.names.add_testscript, {script.ptr(), get(task, state.names.id).ptr()});
        dispatch(self, state.names._handle_testscript, script, task);
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return nb::borrow(r);
}

nb::object handle_testscript(nb::handle self, nb::handle r, nb::handle task) {
    timing(r, task);

    if (nb::object params = get_set(task, state.names.parameters); params.is_valid())
        set(get(r, state.names.initinfo), state.names.pargs, escape_text(str(params)));
    if (nb::object description = get_set(task, state.names.description); description.is_valid())
        set(get(r, state.names.initinfo), state.names.description, escape_text(description));
    if (nb::object logfile = get_set(task, state.names.logfile); logfile.is_valid())
        set(get(get(r, state.names.initinfo), state.names.logfile), state.names.filepath, logfile);
    if (nb::object testscript = get_set(task, state.names.testscript); testscript.is_valid()) {
        nb::object os_path = get(global(state.names.os), state.names.path);
        set(get(get(r, state.names.initinfo), state.names.script), state.names.name,
            call_method(os_path, state.names.basename, {testscript.ptr()}));
        nb::object os_path2 = get(global(state.names.os), state.names.path);
        set(get(get(r, state.names.initinfo), state.names.script), state.names.path,
            call_method(os_path2, state.names.dirname, {testscript.ptr()}));
    }

    call_method(get(r, state.names.summary), state.names.update, {get(task, state.names.summary).ptr()});
    details(r, task);

    nb::object it = nb::steal(PyObject_GetIter(get(task, state.names.sections).ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    while (PyObject *s_raw = PyIter_Next(it.ptr())) {
        nb::object s = nb::steal(s_raw);
        nb::object type = get(s, state.names.type);
        PyObject *common = nullptr;
        for (auto [name, sectionid] : {std::pair{state.names.CommonSetup, state.names.commonSetup},
                                       std::pair{state.names.CommonCleanup, state.names.commonCleanup}}) {
            int eq = PyObject_RichCompareBool(type.ptr(), name, Py_EQ);
            if (eq < 0)
                throw nb::python_error();
            if (eq) {
                common = sectionid;
                break;
            }
        }
        if (common) {
            nb::object c = call_method(r, state.names.add_testsection, {common}, state.names.kw_sectionid);
            dispatch(self, state.names._handle_commonsection, c, s);
            continue;
        }
        nb::object tcid = get(s, state.names.id);
        nb::object logfilepath = nb::borrow(state.names.empty);
        if (nb::object logs = get_set(s, state.names.logs); logs.is_valid())
            logfilepath = call_method(logs, state.names.get, {state.names.file, state.names.empty});
        nb::object t = call_method(r, state.names.add_testcase, {tcid.ptr(), logfilepath.ptr()},
                                   state.names.kw_tcid_logfilepath);
        dispatch(self, state.names._handle_testcase, t, s);
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return nb::borrow(r);
}

nb::object handle_commonsection(nb::handle self, nb::handle r, nb::handle n) {
    return copy_section(self, r, n, Kind::CommonSection);
}

nb::object handle_testcase(nb::handle self, nb::handle r, nb::handle n) {
    return copy_section(self, r, n, Kind::TestCase);
}

nb::object handle_subsection(nb::handle self, nb::handle r, nb::handle n) {
    return copy_section(self, r, n, Kind::SubSection);
}

nb::object handle_testsection(nb::handle self, nb::handle r, nb::handle n) {
    return copy_section(self, r, n, Kind::TestSection);
}

nb::object handle_step(nb::handle self, nb::handle r, nb::handle n) {
    return copy_section(self, r, n, Kind::Step);
}

}  // namespace kivra::chronicle
