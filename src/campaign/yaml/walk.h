// The native YAML writer's walk (yaml/writer.cpp): it represents and emits
// in one pass, in the order the generic route's representer and emitter
// visit the objects, and records the nodes it made so that the library can
// finish the document (yaml/library.cpp) when Python code changed the route
// half way.
#pragma once

#include <Python.h>

#include <cfenv>
#include <cstring>
#include <limits>
#include <string_view>

#include "campaign/capi.h"
#include "campaign/nodes/node.h"
#include "campaign/nodes/report_pairs.h"
#include "campaign/state.h"
#include "campaign/values.h"
#include "campaign/yaml/emitter.h"
#include "common/recursion.h"

namespace kivra::campaign::yaml {

// A scalar node: tag, text and the style the representer asked for.
struct Scalar {
    Tag tag = Tag::Str;
    Style style = Style::Plain;
    Text text{1, "", 0};
    object owner;  // keeps a str text alive
    // Or the text the writer made: short ASCII in `made`, the reshaped lines
    // of a multi-line str in `lines` (its own, in the str's width).
    char made[40];
    void *lines = nullptr;

    Scalar() = default;
    Scalar(const Scalar &) = delete;
    Scalar &operator=(const Scalar &) = delete;
    ~Scalar() {
        if (lines)  // rare: a call for every scalar would show
            PyMem_Free(lines);
    }
    // The text is made[0..n).
    void set_made(size_t n) { text = {1, made, static_cast<Py_ssize_t>(n)}; }
};

// The (key, value) pairs of a mapping the writer builds, held: a few in
// place, more on the heap. It never throws: push() answers -1 with
// MemoryError set when it cannot grow.
class Pairs {
public:
    struct Pair {
        PyObject *key, *value;
    };
    Pairs() = default;
    Pairs(const Pairs &) = delete;
    Pairs &operator=(const Pairs &) = delete;
    ~Pairs() {
        clear();
        if (items_ != inline_)
            PyMem_Free(items_);
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Pair *begin() { return items_; }
    Pair *end() { return items_ + size_; }
    Pair &operator[](size_t i) { return items_[i]; }
    int reserve(size_t n) {
        if (n <= cap_)
            return 0;
        void *p = items_ == inline_ ? PyMem_Malloc(n * sizeof(Pair))
                                    : PyMem_Realloc(items_, n * sizeof(Pair));
        if (!p) {
            PyErr_NoMemory();
            return -1;
        }
        if (items_ == inline_)
            std::memcpy(p, inline_, size_ * sizeof(Pair));
        items_ = static_cast<Pair *>(p);
        cap_ = n;
        return 0;
    }
    // Holds k and v (new references of its own).
    int push(PyObject *k, PyObject *v) {
        if (size_ == cap_ && reserve(2 * cap_) < 0)
            return -1;
        items_[size_++] = {Py_NewRef(k), Py_NewRef(v)};
        return 0;
    }
    void set(size_t i, PyObject *k, PyObject *v) {
        Pair old = items_[i];
        items_[i] = {Py_NewRef(k), Py_NewRef(v)};
        Py_DECREF(old.key);
        Py_DECREF(old.value);
    }
    void clear() {
        for (size_t i = size_; i-- > 0;) {
            Py_DECREF(items_[i].key);
            Py_DECREF(items_[i].value);
        }
        size_ = 0;
    }

private:
    static constexpr size_t kInline = 8;
    Pair inline_[kInline];
    Pair *items_ = inline_;
    size_t size_ = 0, cap_ = kInline;
};

// Whether long double arithmetic runs with its full 64-bit significand and
// rounds to nearest right now (a library may have lowered the x87 precision
// or changed the rounding mode); checked once per document.
inline bool exact_long_double() {
    volatile long double one = 1.0L;
    volatile long double eps = std::numeric_limits<long double>::epsilon();
    return std::numeric_limits<long double>::digits >= 64 && one + eps != one &&
           one + eps / 2 == one && std::fegetround() == FE_TONEAREST;
}

// Every step of the writer answers as the C API does: 0 done, or -1 when a
// call raised (its exception set: once Python code has run, that is the
// exception the generic route raises too), or when the writer declined
// (decline(): nothing set; only before any Python code has run, and the
// generic route then writes the document). What it does not stand in for
// after that, the dumper's own representer takes over (hand_over). A step
// that answers a question says so: 1 yes, 0 no, -1 as above.
class Writer {
public:
    explicit Writer(long precision)
        : precision_(precision),
          exact_long_double_(exact_long_double()),
          results_native_(values::result_readers_native()),
          counters_native_(values::counter_readers_native()) {}
    // Whether Python code may have run: from then on the writer no longer
    // declines where it can go on by the generic rule, and its errors are
    // the generic route's.
    bool ran() const { return ran_; }
    // Whether it gave up on the document (a step answered -1 with nothing set).
    bool declined() const { return declined_; }
    ~Writer() {
        for (KeyEntry *entries : {keys_, values_})
            for (size_t i = 0; i < kKeySlots; ++i) {
                Py_XDECREF(entries[i].key);
                PyMem_Free(entries[i].text);
            }
        tape_.release();
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    Emitter em;

    int document(PyObject *node);

private:
    long precision_;
    bool exact_long_double_;
    // The framework's result and counter properties may be read natively.
    bool results_native_, counters_native_;
    int depth_ = 0;
    bool ran_ = false, recheck_ = false, declined_ = false;
    // Gives up on the document: the generic route writes it. Only while no
    // Python code has run.
    int decline() {
        declined_ = true;
        return -1;
    }
    // After a call that may have run Python code: the guards are checked
    // again before the next object is represented.
    void python_ran() {
        guard::python_may_have_run();
        ran_ = recheck_ = true;
    }
    void refresh();
    int truth(PyObject *x, bool &is_true);

    // The nodes of the document as the generic route's representer makes
    // them, recorded as the writer goes: if Python code changed the library
    // or a representer half way, the document is finished by the generic
    // rule from there (the dumper's own represent_data for what is left, its
    // serializer and emitter for the text), without running any user code a
    // second time.
    struct Op {
        // kScalar: obj is the scalar's value; kSource: obj is the object the
        // value is made from again if it is needed (precision: for a float).
        enum Kind : unsigned char { kScalar, kSource, kMap, kSeq, kEnd, kNode } kind;
        Tag tag;
        bool literal;
        unsigned char precision;
        PyObject *obj;  // held
    };
    // The tape of the running document, in large blocks: recording is a
    // store, and nothing is ever moved. It never throws: when no block can be
    // had the rest of the tape is lost (lost()), which only the library's
    // finish reads (library_text raises MemoryError then).
    class Tape {
    public:
        Tape() = default;
        Tape(const Tape &) = delete;
        Tape &operator=(const Tape &) = delete;
        // The blocks go back to the module's spares (a few of them) for the
        // next document: fresh memory for every document costs as much as
        // writing the tape.
        // The last ones are kept: freeing those at the top of the heap would
        // hand the memory back to the system, and the next document would
        // fault it in again page by page.
        ~Tape() {
            YamlState::TapeBlocks &spare = state.yaml.tape_blocks;
            for (size_t b = nblocks_; b-- > 0;) {
                if (spare.count < YamlState::TapeBlocks::kMax)
                    spare.blocks[spare.count++] = blocks_[b];
                else
                    PyMem_RawFree(blocks_[b]);
            }
            PyMem_RawFree(blocks_);
        }
        // Takes over op.obj (let go of when the tape is lost).
        void push_back(const Op &op) {
            if (used_ == kBlock && !next_block()) {
                Py_XDECREF(op.obj);
                lost_ = true;
                return;
            }
            cur_[used_++] = op;
        }
        bool lost() const { return lost_; }
        size_t size() const { return nblocks_ ? (nblocks_ - 1) * kBlock + used_ : 0; }
        const Op &operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
        // Lets go of the objects held. By the end of a big document they are
        // out of the cache, spread over the whole heap: each one is fetched
        // a few ops ahead of its turn, so that the misses overlap instead of
        // following one another (a prefetch of an object freed meanwhile
        // reads nothing).
        void release() {
            constexpr size_t kAhead = 64;
            for (size_t b = 0; b < nblocks_; ++b) {
                Op *ops = blocks_[b];
                for (size_t i = 0, n = b + 1 < nblocks_ ? kBlock : used_; i < n; ++i) {
                    if (i + kAhead < n)
                        __builtin_prefetch(ops[i + kAhead].obj, 1);
                    Py_XDECREF(ops[i].obj);
                }
            }
        }

    private:
        static constexpr size_t kBlock = YamlState::TapeBlocks::kBytes / sizeof(Op);
        bool next_block() {
            if (lost_)
                return false;
            if (nblocks_ == cap_) {
                size_t cap = cap_ ? 2 * cap_ : 16;
                void *p = PyMem_RawRealloc(blocks_, cap * sizeof(Op *));
                if (!p)
                    return false;
                blocks_ = static_cast<Op **>(p);
                cap_ = cap;
            }
            YamlState::TapeBlocks &spare = state.yaml.tape_blocks;
            void *block = spare.count ? spare.blocks[--spare.count]
                                      : PyMem_RawMalloc(YamlState::TapeBlocks::kBytes);
            if (!block)
                return false;
            blocks_[nblocks_++] = cur_ = static_cast<Op *>(block);  // left unset until written
            used_ = 0;
            return true;
        }
        Op **blocks_ = nullptr;
        size_t nblocks_ = 0, cap_ = 0;
        Op *cur_ = nullptr;
        size_t used_ = kBlock;
        bool lost_ = false;
    };
    Tape tape_;
    ReportPairs::Pool pairs_;
    bool emit_ = true;      // the native emitter still writes the text
    bool generic_ = false;  // the representers changed: the rest by the dumper's own
    object stream_, dumper_;
    void record(Op::Kind kind, Tag tag, bool literal = false, PyObject *obj = nullptr) {
        tape_.push_back({kind, tag, literal, static_cast<unsigned char>(precision_), obj});
    }
    void record_scalar(const Scalar &sc, PyObject *source);
    int make_dumper();
    int by_library(PyObject *o);
    int hand_over(PyObject *o);
    int mapping_by_library(PyObject *items);
    int sorted_by_library(PyObject *items);
    PyObject *library_node(size_t &i, PyObject *ns);

public:
    // The text by the library, from the recorded nodes (a new reference, or
    // nullptr with the exception set).
    PyObject *library_text();
    bool by_library_only() const { return !emit_; }

private:
    // Simple str keys as they were rendered, by identity: every node's
    // mapping repeats the same key objects. A simple key never folds, so its
    // text does not depend on where it stands. The entries hold their keys,
    // so an address is not reused while the writer runs.
    struct KeyEntry {
        PyObject *key = nullptr;
        char *text = nullptr;
        size_t len = 0, cap = 0;
        std::string_view view() const { return {text, len}; }
        // Keeps the text [from, from + n) of out, and k with it; nothing is
        // kept when there is no room for it (it is only a shortcut).
        void keep(PyObject *k, const char *from, size_t n) {
            if (n > cap) {
                void *p = PyMem_Realloc(text, n);
                if (!p) {
                    Py_CLEAR(key);
                    len = 0;
                    return;
                }
                text = static_cast<char *>(p);
                cap = n;
            }
            std::memcpy(text, from, n);
            len = n;
            Py_XSETREF(key, Py_NewRef(k));
        }
    };
    static constexpr size_t kKeySlots = 256;
    KeyEntry keys_[kKeySlots];
    // Likewise str values in a style that cannot fold (plain or single
    // quoted, without blanks); every value follows an indicator.
    KeyEntry values_[kKeySlots];
    bool value_single_[kKeySlots] = {};
    enum : unsigned char { kSeen, kRendered };
    unsigned char value_state_[kKeySlots] = {};
    int str_value(PyObject *o);
    static size_t key_slot(PyObject *k) {
        return (reinterpret_cast<uintptr_t>(k) >> 4) % kKeySlots;
    }
    int key(PyObject *k);

    // Containers nested deeper than this are left to the generic route,
    // which may run out of Python recursion earlier than a native walk. The
    // limit changes only by code that runs (sys.setrecursionlimit): it is
    // read again once the guards' epoch has moved, not at every value.
    int max_depth() {
        if (depth_epoch_ != code_epoch()) {
            depth_epoch_ = code_epoch();
            const int limit = Py_GetRecursionLimit() / 10;
            max_depth_ = limit < 100 ? limit : 100;
        }
        return max_depth_;
    }
    unsigned long long depth_epoch_ = 0;  // the epoch starts at 1
    int max_depth_ = 0;

    // One level of the writer's recursion, under the shared recursion guard
    // (the C stack measured as well as the interpreter's counter); refused
    // (not ok(), RecursionError set) at its limit. Deeper than max_depth()
    // the generic rule takes over (value()).
    struct Nested {
        Writer &w;
        RecursionGuard level{" while writing YAML"};
        explicit Nested(Writer &wr) : w(wr) { ++w.depth_; }
        ~Nested() { --w.depth_; }
        bool ok() const { return level.ok(); }
    };

    int scalar_of(PyObject *o, Scalar &sc);
    int str_scalar(PyObject *o, Scalar &sc);
    int float_text(PyObject *o, Scalar &sc);
    int value(PyObject *o, bool root = false);
    int mapping(Tag tag, Pairs &pairs);
    int sequence(PyObject *seq);
    int node(PyObject *o);
    int sorted_items(Pairs &pairs, bool distinct = true);
    int items_of(PyObject *iterable, Pairs &pairs, object &listed);
    int unknown(PyObject *o);
    bool repr_runs_no_code(PyObject *o);
};

}  // namespace kivra::campaign::yaml
