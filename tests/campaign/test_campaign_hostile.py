"""Path identifiers under code that runs while they are computed: the reads,
their order and the answer are the plain-Python model's."""

import pytest

import kivra.reporter.campaign as native
import pymodel


def logged_classes(impl, log):
    """Section subclasses whose _parent and id are logged properties."""

    class Logged(impl.Section):
        @property
        def _parent(self):
            log.append(("_parent", self.__dict__["tag"]))
            return self.__dict__["parent_"]

        @_parent.setter
        def _parent(self, value):
            self.__dict__["parent_"] = value

        @property
        def id(self):
            log.append(("id", self.__dict__["tag"]))
            return self.__dict__["id_"]

        @id.setter
        def id(self, value):
            self.__dict__["id_"] = value
            self.__dict__["tag"] = value

    return Logged


def chain(impl, cls, depth):
    root = impl.Campaign(id="c", seq_num=0)
    task = impl.Task(id="t", seq_num=1, parent=root)
    node = task
    for i in range(depth):
        node = cls(id="n%d" % i, seq_num=i, parent=node)
    return root, node


@pytest.mark.parametrize("attr", ["fullid", "idlist"])
def test_path_reads_come_in_the_plain_class_order(attr):
    def run(impl):
        log = []
        _, node = chain(impl, logged_classes(impl, log), 3)
        log.clear()
        return getattr(node, attr), log

    assert run(native) == run(pymodel)


@pytest.mark.parametrize("attr", ["fullid", "idlist"])
def test_a_rebound_campaign_class_whose_check_renames_a_node(attr, monkeypatch):
    def run(impl):
        root, node = chain(impl, impl.Section, 4)
        real = impl.Campaign
        calls = []

        class Meta(type):
            def __instancecheck__(cls, obj):
                calls.append(getattr(obj, "id", None))
                if len(calls) == 2:
                    node.id = "renamed"  # the node whose path is being computed
                return isinstance(obj, real)

        monkeypatch.setattr(impl, "Campaign", Meta("Campaign", (), {}))
        try:
            return getattr(node, attr), calls
        finally:
            monkeypatch.setattr(impl, "Campaign", real)

    assert run(native) == run(pymodel)


def test_a_parent_idlist_of_its_own_is_not_extended_in_place():
    def run(impl):
        kept = ["kept"]

        class Own(impl.Section):
            @property
            def idlist(self):
                return kept

        parent = Own(id="p", seq_num=0)
        child = impl.Section(id="c", seq_num=1, parent=parent)
        return child.idlist, list(kept)

    assert run(native) == run(pymodel) == (["kept", "c"], ["kept"])
