# Build kivra-reporter and run its tests in a virtual environment of its own.
#
#   make test                      default python3, venv in .venv, deps from PyPI
#   make test PYTHON=python3.14 VENV=.venv-3.14 \
#        VENV_FLAGS=--system-site-packages \
#        PIP_FLAGS="--no-build-isolation --no-index"
#                                  deps from the system's packages, no index
#   make test PYTEST_FLAGS="-m 'not long'"
#                                  without the long generated-tree and
#                                  benchmark-sized tests
#   make demo                      the demo job: installs only what building
#                                  and running the modules needs, no test
#                                  tools
#
# Re-running is incremental: the build tree stays in build/<wheel tag> (or
# BUILD_DIR), and the build runs in the venv itself (no build isolation), so
# CMake's cache there stays valid between runs.

PYTHON ?= python3
VENV ?= .venv
VENV_FLAGS ?=
PIP_FLAGS ?= --no-build-isolation
BUILD_DIR ?=
# Extra pytest arguments, such as -m 'not long' (see tests/conftest.py).
PYTEST_FLAGS ?=

PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check

# What building and running the modules needs (install, and so demo, bench,
# typecheck and fuzz): the build backend, PyYAML, and jsonschema for the
# framework's results checker; cmake and ninja from PyPI only where the
# machine has none of its own.
BUILD_DEPS := nanobind scikit-build-core pyyaml jsonschema
BUILD_DEPS += $(if $(shell command -v cmake),,cmake) $(if $(shell command -v ninja),,ninja)
# What only the tests need.
TEST_DEPS := pytest hypothesis xmlschema
# The run history's engines (the history extra), from PyPI only: an offline
# install (--no-index, the Debian chroot) goes without, and the history
# tests skip there.
HISTORY_DEPS := pyarrow duckdb

.PHONY: test test-env install clean

# As root (CI), apt installs the test tools a fresh machine lacks (Chromium,
# python3-xmlschema for offline installs); elsewhere the browser tests skip
# and say why.
ENSURE_TOOLS = if [ "$$(id -u)" = 0 ]; then PIP_FLAGS="$(PIP_FLAGS)" bash .ci/ensure-test-tools.sh $(1); fi

test: test-env
	@$(ENSURE_TOOLS)
	$(PY) --version
	$(PY) -m pytest tests $(PYTEST_FLAGS)

# Everything make test runs in, without running it (CI's sanitizer and
# debug-interpreter lanes run pytest their own way).
test-env: install $(VENV)/.test-deps-installed

# make test (and test-env) says what it will install before it installs
# anything: whatever installs waits for this.
ifneq ($(filter test test-env,$(or $(MAKECMDGOALS),test)),)
ANNOUNCE := announce-test
endif

.PHONY: announce-test
announce-test:
	@echo "make test: installs into the venv $(VENV)$(if $(wildcard $(PY)),, (made now: $(strip $(PYTHON) -m venv $(VENV_FLAGS)))) with" \
	    "pip $(PIP_FLAGS), where missing: $(strip $(BUILD_DEPS) $(TEST_DEPS) $(if $(findstring --no-index,$(PIP_FLAGS)),,$(HISTORY_DEPS))); then this checkout's ./framework and ."
	@$(call ENSURE_TOOLS,--plan)

# The demo job: records a realistic job run and writes its results documents
# (and the legacy XML report) into OUT, checks results.json and exports it
# as junit.xml and report.html.
OUT ?= demo-out

.PHONY: demo
demo: install
	$(PY) examples/demo_job.py --out $(OUT)

# Typing: the installed stubs against the built modules (mypy.stubtest; no
# allowlist: nothing in the modules is too dynamic to state), the demo job
# under mypy --strict, which reads the stubs and the framework's annotations
# (py.typed in both distributions), and this distribution's Python side (the
# kivra-report command, the export and journal packages) under mypy --strict
# as installed, beside the stubs: each module and package of
# src/kivra/reporter/. The stubs import yaml, hence types-PyYAML.
TYPECHECK_DEPS := mypy types-PyYAML
STUBTEST_MODULES := kivra.reporter.campaign kivra.reporter.chronicle kivra.reporter.commands kivra.reporter.linktune
PYTHON_SIDE := $(foreach f,$(wildcard src/kivra/reporter/*.py),-m kivra.reporter.$(basename $(notdir $(f)))) \
               $(foreach f,$(wildcard src/kivra/reporter/*/__init__.py),-p kivra.reporter.$(notdir $(patsubst %/,%,$(dir $(f)))))

define TYPECHECKS
$(PY) -m mypy.stubtest $(STUBTEST_MODULES)
$(PY) -m mypy --strict examples/demo_job.py
$(PY) -m mypy --strict $(PYTHON_SIDE)
endef

.PHONY: typecheck typecheck-installed
typecheck: install
	$(PIP) install $(PIP_FLAGS) $(TYPECHECK_DEPS)
	$(TYPECHECKS)

# The same checks on what VENV holds already, with the mypy it has, and
# nothing installed: CI's CPython 3.14 lane runs them after its make test,
# with Debian's mypy and typeshed.
typecheck-installed:
	$(TYPECHECKS)

# Benchmarks against their floors (bench/run.py): BENCH_FLAGS=--quick for tiny
# sizes, --big adds the 10x memory run.
BENCH_FLAGS ?=

.PHONY: bench
bench: install
	$(PY) bench/run.py $(BENCH_FLAGS)

install: $(VENV)/.build-deps-installed | $(ANNOUNCE)
	$(PIP) install $(PIP_FLAGS) $(if $(BUILD_DIR),--config-settings=build-dir=$(BUILD_DIR)) ./framework .

$(VENV)/.build-deps-installed: Makefile | $(PY) $(ANNOUNCE)
	$(PIP) install $(PIP_FLAGS) $(BUILD_DEPS)
	touch $@

# After install, so that no two pip runs share the venv under make -j.
$(VENV)/.test-deps-installed: Makefile | install
	@$(ENSURE_TOOLS)
	$(PIP) install $(PIP_FLAGS) $(TEST_DEPS)
	$(if $(findstring --no-index,$(PIP_FLAGS)),,$(PIP) install $(PIP_FLAGS) $(HISTORY_DEPS))
	touch $@

$(PY): | $(ANNOUNCE)
	$(PYTHON) -m venv $(VENV_FLAGS) $(VENV)

clean:
	rm -rf build .venv .venv-*

# Fuzzing: every target in fuzz/ for FUZZ_SECONDS each, from its seed corpus
# in fuzz/corpus/<target>/. Findings are kept in build/fuzz/<target>/.
FUZZ_SECONDS ?= 30

.PHONY: fuzz
fuzz: install
	$(PIP) install $(PIP_FLAGS) atheris
	$(PY) fuzz/run.py --seconds $(FUZZ_SECONDS)
