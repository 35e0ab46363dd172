# The README's two commands: `make example` and `make test`.
# PYTHON picks the interpreter; the default is CPython 3.8.
SHELL := /bin/bash

PY38 := $(shell if python3.8 -c pass >/dev/null 2>&1; then command -v python3.8; \
          else p=$$(pyenv prefix 3.8 2>/dev/null || pyenv prefix 3.8.18 2>/dev/null) && echo $$p/bin/python3.8; fi)
PYTHON ?= $(PY38)

PYVER := $(shell "$(PYTHON)" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
VENV ?= build/venv-$(PYVER)
VPY := $(VENV)/bin/python

.PHONY: example test docs test-plain test-pybind3 test-codecs venv clean bench bench-campaign sanitize stress wheel lint format

# The lint tools, pinned so that every machine formats alike; NumPy for the types mypy reads.
LINT_TOOLS := "clang-format==23.1.3" "ruff==0.17.5" mypy numpy
CXX_SOURCES = $(shell find ext_src -name '*.cpp' -o -name '*.hpp' | sort)
PY_DIRS := tests bench examples tools src

venv:
	@test -n "$(PYVER)" || { echo "no usable interpreter: PYTHON=$(PYTHON)" >&2; exit 1; }
	@test -x "$(VPY)" || "$(PYTHON)" -m venv "$(VENV)"
	"$(VPY)" -m pip install -q --upgrade pip

example: venv
	"$(VPY)" -m pip install -q ".[plot]"
	"$(VPY)" examples/merge_example.py
	"$(VPY)" examples/plot_md_table.py

test: venv
	"$(VPY)" -m pip install -q ".[test]"
	"$(VPY)" -m pytest -q

# The documentation site into docs/_build/html, from the package installed in VENV: warnings are
# errors and every cross-reference must resolve (-n); nothing is fetched while it builds.
docs: venv
	"$(VPY)" -m pip install -q ".[docs]"
	rm -rf docs/_build/html
	"$(VPY)" -m sphinx -b html -W --keep-going -n -q docs docs/_build/html

# The suite on the build of the plain forms alone, in an environment and CMake folder of its own.
PLAIN_VENV ?= build/venv-plain-$(PYVER)
PLAIN_BUILD := build/cmake-plain-$(PYVER)
test-plain:
	@test -n "$(PYVER)" || { echo "no usable interpreter: PYTHON=$(PYTHON)" >&2; exit 1; }
	@test -x "$(PLAIN_VENV)/bin/python" || "$(PYTHON)" -m venv "$(PLAIN_VENV)"
	"$(PLAIN_VENV)/bin/python" -m pip install -q --upgrade pip
	"$(PLAIN_VENV)/bin/python" -m pip install -q -C build-dir=$(PLAIN_BUILD) -C cmake.define.MD_PLAIN_FORMS=ON ".[test]"
	@grep -q '^MD_PLAIN_FORMS:BOOL=ON$$' $(PLAIN_BUILD)/CMakeCache.txt || \
	  { echo "test-plain: $(PLAIN_BUILD) is not a build of the plain forms" >&2; exit 1; }
	"$(PLAIN_VENV)/bin/python" -m pytest -q

# The suite on a build against pybind11 3, which CPython 3.14 needs; CI runs it on CPython 3.13.
PYBIND3_VENV ?= build/venv-pybind3-$(PYVER)
PYBIND3_BUILD := build/cmake-pybind3-$(PYVER)
test-pybind3:
	@test -n "$(PYVER)" || { echo "no usable interpreter: PYTHON=$(PYTHON)" >&2; exit 1; }
	@test -x "$(PYBIND3_VENV)/bin/python" || "$(PYTHON)" -m venv "$(PYBIND3_VENV)"
	"$(PYBIND3_VENV)/bin/python" -m pip install -q --upgrade pip
	"$(PYBIND3_VENV)/bin/python" -m pip install -q "scikit-build-core>=0.8" "pybind11>=3" cmake ninja
	"$(PYBIND3_VENV)/bin/python" -m pip install -q --no-build-isolation -C build-dir=$(PYBIND3_BUILD) ".[test]"
	"$(PYBIND3_VENV)/bin/python" -c 'from varnokel_md import _engine; v = _engine.build_info()["pybind11"]; \
	  assert int(v.split(".")[0]) >= 3, "built against pybind11 " + v'
	"$(PYBIND3_VENV)/bin/python" -m pytest -q
# Tests on a build that leaves compression libraries out even where they are installed:
# CODECS_OFF lists them (of ZLIB ISAL BZIP2 LZMA ZSTD), CODECS_TESTS the tests to run. The tests
# of a format the build lacks check its error; those of formats it reads run as usual.
CODECS_OFF ?= ISAL
CODECS_TESTS ?= tests/test_compressed.py tests/test_compressed_outputs.py tests/test_package.py tests/test_cli.py
CODECS_NAME := without-$(shell echo $(CODECS_OFF) | tr 'A-Z ' 'a-z-')
CODECS_VENV ?= build/venv-$(CODECS_NAME)-$(PYVER)
CODECS_BUILD := build/cmake-$(CODECS_NAME)-$(PYVER)
test-codecs:
	@test -n "$(PYVER)" || { echo "no usable interpreter: PYTHON=$(PYTHON)" >&2; exit 1; }
	@test -x "$(CODECS_VENV)/bin/python" || "$(PYTHON)" -m venv "$(CODECS_VENV)"
	"$(CODECS_VENV)/bin/python" -m pip install -q --upgrade pip
	"$(CODECS_VENV)/bin/python" -m pip install -q -C build-dir=$(CODECS_BUILD) \
	  $(foreach c,$(CODECS_OFF),-C cmake.define.MD_WITH_$(c)=OFF) ".[test]"
	@for c in $(CODECS_OFF); do grep -q "^MD_WITH_$$c:BOOL=OFF$$" $(CODECS_BUILD)/CMakeCache.txt || \
	  { echo "test-codecs: $(CODECS_BUILD) is built with $$c" >&2; exit 1; }; done
	"$(CODECS_VENV)/bin/python" -m pytest -q $(CODECS_TESTS)

bench: venv
	"$(VPY)" -m pip install -q .
	"$(VPY)" bench/run.py $(BENCH_ARGS)
	"$(VPY)" bench/update.py $(BENCH_UPDATE_ARGS)

# A study's simulations merged by campaign, against a loop of merge and against one at a time.
bench-campaign: venv
	"$(VPY)" -m pip install -q .
	"$(VPY)" bench/campaign.py $(BENCH_CAMPAIGN_ARGS)

sanitize:
	PYTHON="$(PYTHON)" bash tools/sanitize.sh

stress: venv
	"$(VPY)" -m pip install -q ".[test]"
	MD_STRESS=1 "$(VPY)" -m pytest -q tests/test_properties.py

wheel: venv
	PYTHON="$(PYTHON)" bash tools/wheel.sh

# The C++ sources as .clang-format has them, the Python files as ruff checks them, the scripts
# as mypy types them.
lint: venv
	"$(VPY)" -m pip install -q $(LINT_TOOLS)
	"$(VENV)/bin/clang-format" --dry-run --Werror $(CXX_SOURCES)
	"$(VENV)/bin/ruff" check $(PY_DIRS)
	"$(VPY)" -m mypy examples bench
	"$(VPY)" -m mypy --strict src/varnokel_md

# Rewrites the sources as lint wants them.
format: venv
	"$(VPY)" -m pip install -q $(LINT_TOOLS)
	"$(VENV)/bin/clang-format" -i $(CXX_SOURCES)
	"$(VENV)/bin/ruff" check --fix $(PY_DIRS)

clean:
	rm -rf build dist
