// The handlers that copy a report tree into builder records: campaign, job
// execution, script, and the five section-level kinds.
#include "chronicle/chronicle.h"
#include "chronicle/xml_records.h"

namespace kivra::chronicle {

namespace {

using kivra::truth;

// record.<name> = value, natively where the builder's __setattr__ would store
// the value as it is.
void set_field(nb::handle record, PyObject *name, nb::handle value) {
    // A false return means the native store did not take the value, and the ordinary attribute
    // assignment does it instead.
    if (!xml_records::set_field(record.ptr(), name, value.ptr()))
        set(record, name, value);
}

// An optional attribute that counts as set: present and true.
nb::object get_set(nb::handle o, PyObject *name) {
    // Missing, None, 0 and empty text or containers all come back as an invalid object, so callers
    // test is_valid() and not is_none(). An exception raised by the truth test itself is passed
    // on.
    nb::object v = get_optional(o, name);
    if (v.is_valid() && !truth(v))
        return nb::object();
    return v;
}

// PySequence_Contains gives -1 on failure, which would read as true if it were not turned into an
// exception first.
bool contains(nb::handle container, PyObject *key) {
    int r = PySequence_Contains(container.ptr(), key);
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// The equivalent of container[key]: a missing key raises, so optional keys are tested with
// contains() beforehand.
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
    // Both times are copied even when they are None or otherwise false; in that case the run time
    // is left as the record has it.
    const Names &names = state.names;
    set_field(r, names.starttime, get(n, names.starttime));
    set_field(r, names.stoptime, get(n, names.stoptime));
    // Read back from the record and not from the node, so the difference is taken from what the
    // record holds after its own attribute handling.
    nb::object start = get(r, names.starttime);
    nb::object stop = get(r, names.stoptime);
    if (truth(start) && truth(stop)) {
        PyObject *zero = state.consts.zero;
        // Fractions are cut from each end before subtracting, so the run time is the difference of
        // the displayed seconds: 10:00:00.9 to 10:00:02.1 gives 2 seconds, not the 1 that cutting
        // the true 1.2 would give. The record's two times keep their fractions.
        nb::object stop_s = call_method(stop, names.replace, {zero}, state.consts.kw_microsecond);
        nb::object start_s = call_method(start, names.replace, {zero}, state.consts.kw_microsecond);
        PyObject *d = PyNumber_Subtract(stop_s.ptr(), start_s.ptr());
        if (!d)
            throw nb::python_error();
        set_field(r, names.runtime, nb::steal(d));
    }
}

// One diagnostic per detail, escaped.
void details(nb::handle r, nb::handle n) {
    const Names &names = state.names;
    // The iterator must exist before the loop because the sequence returned by get() is a
    // temporary released at the end of this statement.
    nb::object it = nb::steal(PyObject_GetIter(get(n, names.details).ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    while (PyObject *d = PyIter_Next(it.ptr())) {
        nb::object detail = nb::steal(d);
        // A detail that is not text is converted with str() inside escape_text, so exceptions or
        // numbers can be listed as details.
        nb::object text = escape_text(detail);
        call_method(get(r, names.runinfo), names.set_args, {text.ptr()}, state.consts.kw_diag);
    }
    if (PyErr_Occurred())
        throw nb::python_error();
}

// The id a section's record is known by: "id name" for processors.
nb::object section_id(nb::handle c) {
    // Used for a subsection's own identity and for the ids given to new test sections and steps,
    // so both follow the same rule.
    const Names &names = state.names;
    nb::object type = get(c, names.type);
    bool processor;
    // An exact str is matched at its end directly (the last argument, 1, selects the suffix); any
    // other type object is asked through its own endswith method.
    if (PyUnicode_CheckExact(type.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(type.ptr(), names.processor, 0, PY_SSIZE_T_MAX, 1);
        if (r < 0)
            throw nb::python_error();
        processor = r != 0;
    } else {
        processor = truth(call_method(type, names.endswith, {names.processor}));
    }
    // Outside the processor case the id is returned as the node holds it, without conversion to
    // text.
    if (!processor)
        return get(c, names.id);
    // Both parts go through str() because joining accepts text alone: id 3 with name ping gives "3
    // ping".
    nb::object id = str(get(c, names.id));
    nb::object name = str(get(c, names.name));
    PyObject *parts[] = {id.ptr(), names.space, name.ptr()};
    nb::object list = nb::steal(PyList_New(3));
    if (!list.is_valid())
        throw nb::python_error();
    // PyList_SET_ITEM takes over a reference, while the entries of parts are borrowed, so each
    // needs a new one.
    for (Py_ssize_t i = 0; i < 3; ++i)
        PyList_SET_ITEM(list.ptr(), i, Py_NewRef(parts[i]));
    PyObject *joined = PyUnicode_Join(names.empty, list.ptr());
    if (!joined)
        throw nb::python_error();
    return nb::steal(joined);
}

// Selects the three things that vary in copy_section: which identity fields are written, where the
// description goes, and what kind of child record is made.
enum class Kind { CommonSection, TestCase, SubSection, TestSection, Step };

const char *kRecursionWhere = " while converting a report section";

// Fills the record r, which the caller has already created, from the node n. Children are handed
// to the handler methods on self, and the default ones come back here with another Kind, so the
// tree is walked depth first.
nb::object copy_section(nb::handle self, nb::handle r, nb::handle n, Kind kind) {
    const Names &names = state.names;
    // One level is held until this section and all its children are done, because steps can nest
    // inside steps to any depth the report contains.
    kivra::RecursionLevel guard(kRecursionWhere);

    // 1. timing
    timing(r, n);

    // 2. identity
    if (kind == Kind::TestCase) {
        // The other kinds have no branch here: common sections, test sections and steps receive
        // their id as an argument when their record is created. A test case's id is written twice,
        // as the name entry of the id element's attributes and as its idtypevalue.
        nb::object initinfo = get(r, names.initinfo);
        set_item(get(get(initinfo, names.id), names.attrs), names.name, get(n, names.id));
        set_field(get(get(r, names.initinfo), names.id), names.idtypevalue, get(n, names.id));
        set_field(get(r, names.initinfo), names.name, get(n, names.name));
        // The node is not consulted for these four fields; each test case gets the same fixed text
        // in them.
        for (PyObject *field :
             {names.swversion, names.hwversion, names.fwversion, names.tstversion})
            set_field(get(r, names.initinfo), field, nb::handle(names.none_text));
    } else if (kind == Kind::SubSection) {
        // Computed once, so that the attribute entry and idtypevalue hold the same id, including
        // the joined form for processors.
        nb::object sid = section_id(n);
        set_item(get(get(r, names.id), names.attrs), names.name, sid);
        set_field(get(r, names.id), names.idtypevalue, sid);
        set_field(r, names.name, get(n, names.name));
    }

    // 3. description
    nb::object description = get_set(n, names.description);
    // A missing or empty description leaves the record untouched, except for a step, where the
    // branch below writes an empty one.
    if (description.is_valid()) {
        nb::object text = escape_text(description);
        switch (kind) {
            case Kind::CommonSection:
            case Kind::TestSection:
                set_item(get(r, names.extra), names.description, text);
                break;
            case Kind::TestCase:
                set_field(get(r, names.initinfo), names.description, text);
                break;
            case Kind::SubSection:
            case Kind::Step:
                set_field(r, names.description, text);
                break;
        }
    } else if (kind == Kind::Step) {
        set_field(r, names.description, nb::handle(names.empty));
    }

    // 4. cross-reference
    nb::object xref = get_optional(n, names.xref);
    // Presence is the test here, not truth: an empty mapping also takes this branch and yields the
    // same defaults through get(). Either way both file and line are written.
    if (xref.is_valid()) {
        set_field(get(r, names.xref), names.file,
                  call_method(xref, names.get, {names.file, names.empty}));
        set_field(get(r, names.xref), names.line,
                  call_method(xref, names.get, {names.line, state.consts.minus_one}));
    } else {
        set_field(get(r, names.xref), names.file, nb::handle(names.empty));
        set_field(get(r, names.xref), names.line, nb::handle(state.consts.minus_one));
    }

    // 5. log position
    nb::object logs = get_optional(n, names.logs);
    // Gives the default both when the node has no logs and when its logs lack the key, so the file
    // path, begin and size are set for each section.
    auto logs_get = [&](PyObject *key, PyObject *dflt) {
        return logs.is_valid() ? call_method(logs, names.get, {key, dflt}) : nb::borrow(dflt);
    };
    set_field(get(r, names.logfile), names.filepath, logs_get(names.file, names.empty));
    set_item(get(get(r, names.logfile), names.attrs), names.begin,
             logs_get(names.begin, state.consts.minus_one));
    set_item(get(get(r, names.logfile), names.attrs), names.size,
             logs_get(names.size, state.consts.minus_one));

    // 6. result
    nb::object result = get_optional(n, names.result);
    // The result is stored as text, for instance when it is an enum-like object; without one, the
    // value the record already has stays.
    if (result.is_valid() && !result.is_none())
        set_field(get(r, names.result), names.value, str(result));

    // 7. details
    details(r, n);

    // 8. extra data; a step's "index" and "continue_" become plain attributes
    if (kind == Kind::Step) {
        // The pops below would otherwise remove the entries from the node's own extra data, so
        // they work on a copy.
        nb::object x = call_method(get(n, names.extra), names.copy, {});
        // Taken out before the update, so that neither key is also stored in the record's extra
        // data.
        if (contains(x, names.index))
            set_field(r, names.index, call_method(x, names.pop, {names.index}));
        if (contains(x, names.continue_))
            set_field(r, names.continue_, call_method(x, names.pop, {names.continue_}));
        // Escaping comes last and covers the keys and nested values that remain after the pops.
        call_method(get(r, names.extra), names.update, {escape_data_global(x).ptr()});
    } else {
        nb::object escaped = escape_data_global(get(n, names.extra));
        call_method(get(r, names.extra), names.update, {escaped.ptr()});
    }

    // 9. children
    nb::object it = nb::steal(PyObject_GetIter(get(n, names.sections).ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    while (PyObject *c_raw = PyIter_Next(it.ptr())) {
        nb::object c = nb::steal(c_raw);
        // In each branch the child record is created through r first and then passed with its node
        // to the handler that fills it. Common sections have subsections as children, test cases
        // have test sections, and the other three kinds have steps.
        if (kind == Kind::CommonSection) {
            nb::object name = get(c, names.name);
            nb::object a =
                call_method(r, names.add_commonsubsection, {name.ptr()}, state.consts.kw_name);
            dispatch(self, names._handle_subsection, a, c);
        } else if (kind == Kind::TestCase) {
            // A test section's identity is settled here, since copy_section writes none for that
            // kind.
            nb::object sid = section_id(c);
            nb::object a =
                call_method(r, names.add_testsection, {sid.ptr()}, state.consts.kw_sectionid);
            dispatch(self, names._handle_testsection, a, c);
        } else {
            // A step likewise gets its id and name at creation. The name is escaped, and one that
            // is not text becomes its str().
            nb::object sid = section_id(c);
            nb::object name = escape_text(get(c, names.name));
            nb::object a = call_method(r, names.add_teststep, {sid.ptr(), name.ptr()},
                                       state.consts.kw_id_name);
            dispatch(self, names._handle_step, a, c);
        }
    }
    if (PyErr_Occurred())
        throw nb::python_error();

    // 10.
    return nb::borrow(r);
}

}  // namespace

// The root of the walk. The same node c fills two records: the campaign's fields here, then the
// job execution below it, which reads the tasks from c again.
nb::object handle_campaign(nb::handle self, nb::handle r, nb::handle c) {
    const Names &names = state.names;
    timing(r, c);

    set_field(get(r, names.initinfo), names.jobid, get(c, names.id));
    set_field(get(r, names.initinfo), names.name, get(c, names.name));

    if (nb::object archive = get_set(c, names.archivefile); archive.is_valid())
        set_field(r, names.archivefile, archive);

    // These are copied when the key exists, even with an empty or false value, unlike the optional
    // attributes around them, which must also be true.
    for (PyObject *key : {names.testbed, names.release, names.image}) {
        if (contains(get(c, names.extra), key))
            set_field(get(r, names.initinfo), key, item(get(c, names.extra), key));
    }

    if (nb::object submitter = get_set(c, names.submitter); submitter.is_valid())
        set_field(get(r, names.initinfo), names.submitter, submitter);
    if (nb::object user = get_set(c, names.user); user.is_valid())
        set_field(get(r, names.initinfo), names.user, user);

    // The host is appended to the record's existing list of hosts, not assigned over it.
    if (nb::object host = get_set(c, names.host); host.is_valid())
        call_method(get(get(r, names.initinfo), names.hosts), names.append, {host.ptr()});

    if (nb::object cli = get_set(c, names.cli); cli.is_valid())
        set_field(get(get(r, names.initinfo), names.params), names.cli, cli);

    if (nb::object path = get_set(c, names.kivrapath); path.is_valid())
        set_field(get(get(r, names.initinfo), names.qel), names.path, path);
    if (nb::object version = get_set(c, names.kivraversion); version.is_valid())
        set_field(get(get(r, names.initinfo), names.qel), names.version, version);

    // Merges the node's counts into the summary object the record already has, instead of
    // replacing that object.
    call_method(get(r, names.summary), names.update, {get(c, names.summary).ptr()});

    details(r, c);

    if (contains(get(c, names.extra), names.vesk)) {
        nb::object v = item(get(c, names.extra), names.vesk);
        // Collects the keyword arguments for set_args from the keys that are present. With just
        // dnsname and status in v, the call receives dnsname and a post dict holding status.
        nb::dict a;
        if (contains(v, names.dnsname))
            a[names.dnsname] = item(v, names.dnsname);
        if (contains(v, names.attributes))
            a[names.attributes] = item(v, names.attributes);
        nb::dict p;
        for (PyObject *key : {names.status, names.cmd, names.error}) {
            if (contains(v, key))
                p[key] = item(v, key);
        }
        // With none of the three keys present, post is left out of the call altogether and not
        // passed as an empty dict.
        if (PyDict_GET_SIZE(p.ptr()) != 0)
            a[names.post] = p;
        nb::object set_args = get(get(r, names.vesk), names.set_args);
        // PyObject_Call requires a tuple of positional arguments even when there are none.
        nb::object empty = nb::steal(PyTuple_New(0));
        if (!empty.is_valid())
            throw nb::python_error();
        PyObject *res = PyObject_Call(set_args.ptr(), empty.ptr(), a.ptr());
        if (!res)
            throw nb::python_error();
        // The returned object is not used, but it is a new reference and has to be released.
        Py_DECREF(res);
    }

    // Goes through self, so a subclass can override the job execution step, and passes the
    // record's own jobexecution child to be filled.
    dispatch(self, names._handle_jobexecution, get(r, names.jobexecution), c);
    return nb::borrow(r);
}

// Takes the campaign's node as c, so its times are those of the whole campaign.
nb::object handle_jobexecution(nb::handle self, nb::handle r, nb::handle c) {
    const Names &names = state.names;
    timing(r, c);
    nb::object it = nb::steal(PyObject_GetIter(get(c, names.tasks).ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    while (PyObject *t = PyIter_Next(it.ptr())) {
        nb::object task = nb::steal(t);
        // A task without a log file still gets a script record, with None as its first argument.
        nb::object log = get_optional(task, names.logfile);
        if (!log.is_valid())
            log = nb::none();
        // TestScript is looked up for each task, so a rebound class is used from the next task on.
        nb::object script = call(global(names.TestScript), {log.ptr(), Py_None});
        // The script is attached to the job execution before its handler runs, so the handler
        // fills a record that is already in place.
        call_method(r, names.add_testscript, {script.ptr(), get(task, names.id).ptr()});
        dispatch(self, names._handle_testscript, script, task);
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return nb::borrow(r);
}

// Copies the task's optional fields, then its summary and details, and last sorts its sections
// into common ones and test cases, keeping their order.
nb::object handle_testscript(nb::handle self, nb::handle r, nb::handle task) {
    const Names &names = state.names;
    timing(r, task);

    // Parameters are first turned into text as a whole and then escaped, so a dict is stored as
    // its printed form: {"a": 1} becomes {'a': 1}.
    if (nb::object params = get_set(task, names.parameters); params.is_valid())
        set_field(get(r, names.initinfo), names.pargs, escape_text(str(params)));
    if (nb::object description = get_set(task, names.description); description.is_valid())
        set_field(get(r, names.initinfo), names.description, escape_text(description));
    if (nb::object logfile = get_set(task, names.logfile); logfile.is_valid())
        set_field(get(get(r, names.initinfo), names.logfile), names.filepath, logfile);
    if (nb::object testscript = get_set(task, names.testscript); testscript.is_valid()) {
        // Splits the script path in two: /a/b/t.py gives the name t.py and the path /a/b. os.path
        // is fetched again for the second half, as each use of a global reads the current binding.
        nb::object os_path = get(global(names.os), names.path);
        set_field(get(get(r, names.initinfo), names.script), names.name,
                  call_method(os_path, names.basename, {testscript.ptr()}));
        nb::object os_path2 = get(global(names.os), names.path);
        set_field(get(get(r, names.initinfo), names.script), names.path,
                  call_method(os_path2, names.dirname, {testscript.ptr()}));
    }

    call_method(get(r, names.summary), names.update, {get(task, names.summary).ptr()});
    details(r, task);

    nb::object it = nb::steal(PyObject_GetIter(get(task, names.sections).ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    while (PyObject *s_raw = PyIter_Next(it.ptr())) {
        nb::object s = nb::steal(s_raw);
        nb::object type = get(s, names.type);
        // Stays null unless the type equals one of the two common types, and thereby decides
        // between the two ways of adding a record below.
        PyObject *common = nullptr;
        for (auto [name, sectionid] : {std::pair{names.CommonSetup, names.commonSetup},
                                       std::pair{names.CommonCleanup, names.commonCleanup}}) {
            // Uses Python equality, so a type that is not a str is allowed; a comparison that
            // raises ends the conversion.
            int eq = PyObject_RichCompareBool(type.ptr(), name, Py_EQ);
            if (eq < 0)
                throw nb::python_error();
            if (eq) {
                common = sectionid;
                break;
            }
        }
        if (common) {
            // Setup and cleanup records are created as test sections with a fixed id, yet filled
            // by the common section handler, which makes their children subsections.
            nb::object c =
                call_method(r, names.add_testsection, {common}, state.consts.kw_sectionid);
            dispatch(self, names._handle_commonsection, c, s);
            continue;
        }
        nb::object tcid = get(s, names.id);
        // A test case without logs, with empty logs or with logs that name no file gets the empty
        // path, so the argument below is a real object in each case.
        nb::object logfilepath = nb::borrow(names.empty);
        if (nb::object logs = get_set(s, names.logs); logs.is_valid())
            logfilepath = call_method(logs, names.get, {names.file, names.empty});
        nb::object t = call_method(r, names.add_testcase, {tcid.ptr(), logfilepath.ptr()},
                                   state.consts.kw_tcid_logfilepath);
        dispatch(self, names._handle_testcase, t, s);
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return nb::borrow(r);
}

// The five handlers below differ in their Kind alone. They are separate methods because dispatch()
// finds them by name on self, where a subclass may override one without affecting the others.
nb::object handle_commonsection(nb::handle self, nb::handle r, nb::handle n) {
    return copy_section(self, r, n, Kind::CommonSection);
}

// Children of a test case go to _handle_testsection.
nb::object handle_testcase(nb::handle self, nb::handle r, nb::handle n) {
    return copy_section(self, r, n, Kind::TestCase);
}

// Reached from a common section; its own children are steps.
nb::object handle_subsection(nb::handle self, nb::handle r, nb::handle n) {
    return copy_section(self, r, n, Kind::SubSection);
}

// Reached from a test case; its children are steps too.
nb::object handle_testsection(nb::handle self, nb::handle r, nb::handle n) {
    return copy_section(self, r, n, Kind::TestSection);
}

// A step's children are again steps, so this is where the recursion can grow deep.
nb::object handle_step(nb::handle self, nb::handle r, nb::handle n) {
    return copy_section(self, r, n, Kind::Step);
}

}  // namespace kivra::chronicle
