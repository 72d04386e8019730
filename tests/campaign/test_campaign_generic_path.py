"""The generic route of the nodes gives the same jobs as the fast route.

Touching a class switches its nodes to the generic attribute and method
protocol for the rest of the process, so this runs in a child process.
"""

import os
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(
    """
    import pathlib, random, sys, tempfile
    import kivra.reporter.campaign as native
    import pymodel
    from conftest import StepClock
    import test_campaign_against_model as m

    # A harmless change to every class: from now on nothing is taken for granted.
    for cls in (native.ReportObjectBase, native.Campaign, native.Task, native.Plugin, native.Section):
        cls._touched = True

    for seed in range(25):
        native.get_time = StepClock()
        pymodel.get_time = StepClock()
        with tempfile.TemporaryDirectory() as d:
            ca, cb = m.build_job(random.Random(seed), pathlib.Path(d))
            for a, b in zip(m.walk(ca), m.walk(cb)):
                assert m.canon(a.to_report_data()) == m.canon(b.to_report_data()), (seed, a.fullid)
                assert m.canon(a.to_dict()) == m.canon(b.to_dict()), (seed, a.fullid)
    print("generic route ok")
    """
)


def test_generic_route_matches_the_model():
    here = os.path.dirname(os.path.abspath(__file__))
    tests = os.path.dirname(here)
    path = os.pathsep.join([os.path.join(tests, "support"), tests, os.environ.get("PYTHONPATH", "")])
    env = dict(os.environ, PYTHONPATH=path)
    r = subprocess.run([sys.executable, "-c", SCRIPT], cwd=here, env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert "generic route ok" in r.stdout
