// The one guard of every native recursion.
//
// Contract
//  - A RecursionGuard is one level of a native recursion: it enters the host's
//    recursion counter (Py_EnterRecursiveCall) and, on hosts whose counter does
//    not measure the C stack, also measures the stack itself. Either limit ends
//    the recursion in the host's RecursionError, whatever sys.setrecursionlimit
//    says, instead of a crash.
//  - RecursionGuard never throws: ok() is false when the level was refused, with
//    RecursionError set; the level is left when the guard goes out of scope.
//    RecursionLevel is the same for code in nanobind's error model: it throws
//    nb::python_error when refused.
//  - From 3.14 on the host's counter measures the C stack; before it, the
//    stack is measured on Linux (pthread_getattr_np). Elsewhere only the
//    counter applies.
//  - python_levels_remaining() is how many Python frames the running thread may
//    still push before the host raises RecursionError, for a native route that
//    must decline where its generic twin would run out of levels.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if PY_VERSION_HEX < 0x030E0000 && defined(__linux__)
#include <pthread.h>
#define KIVRA_MEASURE_STACK 1
#endif

namespace kivra {

#ifdef KIVRA_MEASURE_STACK
// Whether the running thread's C stack is nearly used up: the lowest address
// the thread may reach plus a margin for the host code that runs below one
// level (a quarter of the stack, at most 1 MiB).
inline bool stack_nearly_exhausted() noexcept {
    // 0 until measured, 1 when it cannot be.
    thread_local std::uintptr_t floor = 0;
    if (floor == 0) {
        floor = 1;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *low = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &low, &size) == 0 && low)
                floor = reinterpret_cast<std::uintptr_t>(low) +
                        std::min<std::size_t>(size / 4, std::size_t{1} << 20);
            pthread_attr_destroy(&attr);
        }
    }
    char probe;
    return reinterpret_cast<std::uintptr_t>(&probe) < floor;
}
#else
inline bool stack_nearly_exhausted() noexcept {
    return false;
}
#endif

class RecursionGuard {
public:
    // where: appended to the message, as for Py_EnterRecursiveCall.
    explicit RecursionGuard(const char *where) noexcept {
        if (stack_nearly_exhausted()) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            return;
        }
        ok_ = Py_EnterRecursiveCall(where) == 0;
    }
    ~RecursionGuard() {
        if (ok_)
            Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

class RecursionLevel : public RecursionGuard {
public:
    explicit RecursionLevel(const char *where) : RecursionGuard(where) {
        if (!ok())
            throw nanobind::python_error();
    }
};

inline long python_levels_remaining() noexcept {
    PyThreadState *ts = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
    return static_cast<long>(ts->py_recursion_remaining);
#elif PY_VERSION_HEX >= 0x030B0000
    return static_cast<long>(ts->recursion_remaining);
#else
    return static_cast<long>(Py_GetRecursionLimit()) - static_cast<long>(ts->recursion_depth);
#endif
}

}  // namespace kivra
