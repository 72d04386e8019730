// What the nodes tell a listener about each change of a report tree.
//
// The nodes know nothing of files or JSON: each node of a tree that has a
// listener holds a pointer to it and calls it once an operation has
// succeeded. With no listener (the default) the cost is one test of a null
// pointer per operation.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace kivra::campaign {

enum class NodeEvent : unsigned char { Added, Started, Updated, Detail, Stopped };

class EventSink {
public:
    // Both return 0, or -1 with an exception set: only an interruption
    // (KeyboardInterrupt and the like) that arrived while the listener ran
    // Python code is passed on; its own failures never reach the caller.
    //
    // node has just been created (under parent, or as a root when parent is
    // null) with these constructor arguments.
    virtual int added(PyObject *node, PyObject *parent, PyObject *id, PyObject *seq_num,
                      PyObject *type) = 0;
    // node, made by its parent's add_section (add_task, add_plugin), has
    // just been put at the end of the parent's list of children.
    virtual int attached(PyObject *node) = 0;
    // An operation on node is about to run: 0, or -1 with an exception set
    // (only an interruption, as for changed).
    virtual int before(PyObject *node, NodeEvent event) = 0;
    // An operation on node has returned successfully. arg is what it was
    // given: the keywords of start and stop (null for none), the data of
    // update, the detail of add_detail; null when the listener should take
    // the node's whole state instead (update_extra).
    virtual int changed(PyObject *node, NodeEvent event, PyObject *arg) = 0;

    // Every node of the tree holds one reference.
    void retain() { ++refs_; }
    void release() {
        if (--refs_ == 0)
            delete this;
    }

protected:
    virtual ~EventSink() = default;

private:
    size_t refs_ = 0;
};

// Gives a new root campaign its listener, or nullptr: none wanted, or it
// could not be made (a warning said why), or an interruption arrived
// meanwhile (then set, for the caller to pass on). Set by the module frame;
// null: no tree has a listener.
using RootListener = EventSink *(*)(PyObject *campaign);
extern RootListener root_listener;

}  // namespace kivra::campaign
