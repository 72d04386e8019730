"""Results documents of generated jobs: the fuzz harness's tree builder,
fed from a seeded generator instead of fuzzer input."""

import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz"))


class RandomData:
    """The fuzz harness's data provider, fed from a seeded generator, so
    its tree builder makes a different hostile job for every seed."""

    def __init__(self, seed):
        self.r = random.Random(seed)

    def ConsumeIntInRange(self, lo, hi):
        return self.r.randint(lo, hi)

    def ConsumeInt(self, nbytes):
        return self.r.randint(-(1 << (8 * nbytes - 1)), (1 << (8 * nbytes - 1)) - 1)

    def ConsumeBool(self):
        return self.r.random() < 0.5

    def ConsumeRegularFloat(self):
        return self.r.uniform(-1e9, 1e9)

    def ConsumeUnicode(self, n):
        alphabet = "ab c_.\x00\x01\x08\x0b\x0c\x1b\x1f\t\n\r&<>\"'\ufffe\uffff\ud800\udfff\u00e9\u4e2d\U0001f600"
        return "".join(self.r.choice(alphabet) for _ in range(self.r.randint(0, n)))


def generated_document(seed, logdir):
    """The parsed results document of a hostile job made from ``seed``."""
    import _trees

    job = _trees.Gen(RandomData(seed), json_only=True).tree(str(logdir))
    return json.loads(job.dump_json())
