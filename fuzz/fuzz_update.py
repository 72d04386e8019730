"""update, update_extra and stop of every node class with arbitrary mappings.

What these may raise is fixed by their callees: assigning a computed
attribute (AttributeError), a health entry without "result" (KeyError), a
result name the result type does not know (ValueError), combining values
that do not combine (TypeError), and what recursive_update raises for odd
data (TypeError, AttributeError, RecursionError once shared values have
merged a mapping into itself, and the interpreter's RuntimeError when the
merge grows a mapping that it is iterating, one shared by both sides).
Anything else, a SystemError above all, is a finding.
"""

import sys
import tempfile

import atheris

with atheris.instrument_imports():
    from kivra.reporter import campaign
    from kivra.utils import dicts  # noqa: F401 -- the merge's own branches steer the search

from _trees import Gen, instrument_harness

ALLOWED = (AttributeError, KeyError, ValueError, TypeError, RecursionError)


def merged_into_itself(exc):
    return isinstance(exc, RuntimeError) and "changed size during iteration" in str(exc)
LOGDIR = tempfile.mkdtemp(prefix="kivra-fuzz-")


def node(gen):
    job = campaign.Campaign(id="job", seq_num=0)
    task = job.add_task(id="t", seq_num=1)
    task.start(logfile=LOGDIR + "/t.log")
    sec = task.add_section(id="s", seq_num=1)
    kinds = [job, task, sec, sec.add_section(id="u", seq_num=2), task.add_plugin(id="p", seq_num=3),
             job.add_plugin(id="jp", seq_num=4)]
    return gen.pick(kinds)


def TestOneInput(raw):
    fdp = atheris.FuzzedDataProvider(raw)
    gen = Gen(fdp)
    n = node(gen)
    for _ in range(gen.small(4)):
        op = gen.small(3)
        data = gen.mapping(n)
        try:
            if op == 0:
                n.update(data)
            elif op == 1:
                n.update_extra(data, list_extend=fdp.ConsumeBool())
            elif op == 2:
                n.start(**data)
            else:
                n.stop(**data)
        except ALLOWED:
            pass
        except RuntimeError as exc:
            if not merged_into_itself(exc):
                raise
        # Whatever happened, the node's mappings stay readable.
        try:
            n.to_report_data()
            n.to_dict()
        except ALLOWED:
            pass
        except RuntimeError as exc:
            if not merged_into_itself(exc):
                raise


if __name__ == "__main__":
    instrument_harness(globals())
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
