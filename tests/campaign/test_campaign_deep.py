"""Very deep trees with a recursion limit far above what the C stack holds:
every native walk of the nodes ends in RecursionError or succeeds, never
crashes. Each case runs in a fresh interpreter (a crash must not take the
test run with it)."""

import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import sys
    sys.setrecursionlimit(10**7)
    import kivra.reporter.campaign as C
    from kivra.results import TestResult

    cls = C.Section
    if {subclass}:
        class Sub(C.Section):
            pass
        cls = Sub
    top = n = cls(id="s", seq_num=0)
    for i in range({depth}):
        child = cls(id=i, seq_num=i, parent=n)
        n.sections.append(child)
        n = child
    try:
        {action}
        print("ok")
    except RecursionError:
        print("RecursionError")
    """
)

ACTIONS = {
    "stop rolls up": 'n.stop(result=TestResult.from_str("failed"))',
    "roll_up": 'n.result = TestResult.from_str("failed"); n.roll_up()',
    "fullid": "n.fullid",
    "idlist": "n.idlist",
    "to_dict": "n.to_dict()",
}


@pytest.mark.parametrize("subclass", [False, True], ids=["exact", "subclass"])
@pytest.mark.parametrize("action", list(ACTIONS))
def test_a_chain_of_200000_sections_never_crashes(action, subclass):
    code = SCRIPT.format(depth=200_000, subclass=subclass, action=ACTIONS[action])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() in (["ok"], ["RecursionError"])


def test_a_shallow_chain_still_rolls_up_to_the_top():
    # The guard must not refuse depths the host itself handles.
    code = SCRIPT.format(depth=300, subclass=False, action=ACTIONS["stop rolls up"])
    code += "\nassert str(top.result) == 'failed', top.result\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.split() == ["ok"], out.stderr[-2000:]
