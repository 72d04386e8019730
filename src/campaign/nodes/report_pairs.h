// The entries of a native node's to_report_data(), collected before a writer
// writes any of them: the same snapshot the generic route takes when it
// builds the dictionary first, without building it.
#pragma once

#include <Python.h>

#include <memory>
#include <vector>

#include "campaign/nodes/node.h"

namespace kivra::campaign {

class ReportPairs {
public:
    ReportPairs() = default;
    ReportPairs(const ReportPairs &) = delete;
    ReportPairs &operator=(const ReportPairs &) = delete;
    ~ReportPairs() { clear(); }

    // Done: collected, in the dictionary's order (a key handed over again
    // keeps its first place and takes the new value, as in the dictionary);
    // declined: the node's to_report_data is not certainly the native one
    // (nothing collected); error: exception set. Python code may have run
    // meanwhile exactly when code_epoch() moved (see report_items).
    guard::Outcome collect(PyObject *node) {
        clear();
        guard::Outcome r = report_items(node, &ReportPairs::add, this);
        if (r.is_done() && dict_) {
            // Keys other than texts went through a dictionary, as the
            // generic route's do: its items are the entries.
            for (PyObject *o : items_)
                Py_DECREF(o);
            items_.clear();
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(dict_, &pos, &k, &v)) {
                items_.push_back(Py_NewRef(k));
                items_.push_back(Py_NewRef(v));
            }
            Py_CLEAR(dict_);
        }
        if (!r.is_done())
            clear();
        return r;
    }

    std::size_t size() const { return items_.size() / 2; }
    PyObject *key(std::size_t i) const { return items_[2 * i]; }
    PyObject *value(std::size_t i) const { return items_[2 * i + 1]; }

    void clear() {
        for (PyObject *o : items_)
            Py_DECREF(o);
        items_.clear();
        hashes_.clear();
        interned_ = true;
        Py_CLEAR(dict_);
    }

private:
    static int add(void *ctx, PyObject *k, PyObject *v) {
        auto &self = *static_cast<ReportPairs *>(ctx);
        if (!self.dict_ && !PyUnicode_CheckExact(k)) {
            self.dict_ = PyDict_New();
            if (!self.dict_)
                return -1;
            for (std::size_t i = 0; i < self.items_.size(); i += 2)
                if (PyDict_SetItem(self.dict_, self.items_[i], self.items_[i + 1]) < 0)
                    return -1;
        }
        if (self.dict_) {
            int r = PyDict_SetItem(self.dict_, k, v);
            guard::python_may_have_run();  // the keys' hashes and comparisons
            return r;
        }
        // Interned texts are equal only when they are the same object: while
        // every key is one, identity decides (the names of _ARG_ORDER are).
        if (self.interned_ && PyUnicode_CHECK_INTERNED(k)) {
            for (std::size_t i = 0; i < self.items_.size(); i += 2)
                if (self.items_[i] == k) {
                    Py_SETREF(self.items_[i + 1], Py_NewRef(v));
                    return 0;
                }
            self.items_.push_back(Py_NewRef(k));
            self.items_.push_back(Py_NewRef(v));
            return 0;
        }
        if (self.interned_) {
            // From here on by hash and value; the earlier keys' hashes are
            // cached in them.
            self.interned_ = false;
            for (std::size_t i = 0; i < self.items_.size(); i += 2)
                self.hashes_.push_back(PyObject_Hash(self.items_[i]));
        }
        // Exact texts compare without running code; their hashes are kept.
        Py_hash_t h = PyObject_Hash(k);
        if (h == -1)
            return -1;
        for (std::size_t i = 0; i < self.hashes_.size(); ++i) {
            PyObject *seen = self.items_[2 * i];
            if (seen == k || (self.hashes_[i] == h && PyUnicode_Compare(seen, k) == 0)) {
                Py_SETREF(self.items_[2 * i + 1], Py_NewRef(v));
                return 0;
            }
        }
        self.items_.push_back(Py_NewRef(k));
        self.items_.push_back(Py_NewRef(v));
        self.hashes_.push_back(h);
        return 0;
    }

public:
    // ReportPairs for nested nodes, reused from one node to the next so that
    // their storage is allocated once per level.
    class Pool {
    public:
        ReportPairs &enter() {
            if (depth_ == levels_.size())
                levels_.push_back(std::make_unique<ReportPairs>());
            return *levels_[depth_++];
        }
        void leave() { levels_[--depth_]->clear(); }

    private:
        std::vector<std::unique_ptr<ReportPairs>> levels_;
        std::size_t depth_ = 0;
    };

private:
    std::vector<Py_hash_t> hashes_;  // of every key, once one is not interned
    bool interned_ = true;           // every key so far is an interned exact text
    PyObject *dict_ = nullptr;       // once a key is no text
    std::vector<PyObject *> items_;  // key, value, key, value, ... (held)
};

}  // namespace kivra::campaign
