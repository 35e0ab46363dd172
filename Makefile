# The README's two commands: `make example` and `make test`.
# PYTHON picks the interpreter; the default is CPython 3.8.
SHELL := /bin/bash

PY38 := $(shell if python3.8 -c pass >/dev/null 2>&1; then command -v python3.8; \
          else p=$$(pyenv prefix 3.8 2>/dev/null || pyenv prefix 3.8.18 2>/dev/null) && echo $$p/bin/python3.8; fi)
PYTHON ?= $(PY38)

PYVER := $(shell "$(PYTHON)" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
VENV ?= build/venv-$(PYVER)
VPY := $(VENV)/bin/python

.PHONY: example test venv clean bench sanitize stress wheel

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

bench: venv
	"$(VPY)" -m pip install -q .
	"$(VPY)" bench/run.py $(BENCH_ARGS)

sanitize:
	PYTHON="$(PYTHON)" bash tools/sanitize.sh

stress: venv
	"$(VPY)" -m pip install -q ".[test]"
	MD_STRESS=1 "$(VPY)" -m pytest -q tests/test_properties.py

wheel: venv
	PYTHON="$(PYTHON)" bash tools/wheel.sh

clean:
	rm -rf build dist
