#!/usr/bin/env bash
# Builds the wheel into dist/, then installs that wheel (not the source) into a fresh virtual
# environment and checks that it imports, carries its version and has its type stub beside it,
# that the package varnokel_md comes with it, typed, and that its command line runs.
# PYTHON picks the interpreter the wheel is built for (default: python3).
# Needs only PyPI: the build requirements come from pyproject.toml into an isolated environment.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
EXPECTED_VERSION=0.1.2
MODULE=_varnokel_tools_cpp_extension_md

fail() { echo "wheel.sh: $*" >&2; exit 1; }

ver=$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])') ||
  fail "no usable interpreter: PYTHON=$PYTHON"

build_venv=build/wheel-build-venv-$ver
check_venv=build/wheel-check-venv-$ver
wheelhouse=build/wheelhouse-$ver
cmake_dir=build/wheel-cmake-$ver

# A venv of our own with a current pip: the interpreter's own pip may be old or missing.
rm -rf "$build_venv" "$wheelhouse" "$cmake_dir"
"$PYTHON" -m venv "$build_venv"
"$build_venv/bin/python" -m pip install -q --upgrade pip

# A clean CMake folder of its own, so no cache of a development or sanitizer build leaks in.
"$build_venv/bin/python" -m pip wheel -q . --no-deps -w "$wheelhouse" \
  --config-settings=build-dir="$cmake_dir"

shopt -s nullglob
wheels=("$wheelhouse"/*.whl)
shopt -u nullglob
[ "${#wheels[@]}" -eq 1 ] || fail "expected one wheel in $wheelhouse, found ${#wheels[@]}"
mkdir -p dist
cp "${wheels[0]}" dist/
wheel=dist/$(basename "${wheels[0]}")
echo "wheel.sh: built $wheel"

# Install the wheel alone: --no-index proves that it needs no source build. Its dependencies,
# tqdm and NumPy, come from the index first.
rm -rf "$check_venv"
"$PYTHON" -m venv "$check_venv"
"$check_venv/bin/python" -m pip install -q "tqdm>=4.60" numpy
"$check_venv/bin/python" -m pip install -q --no-index "$wheel"

# Run from inside the fresh venv's folder, away from the source tree.
repo=$PWD
(cd "$check_venv" && bin/python - "$EXPECTED_VERSION" "$MODULE" "$repo/ext_src/$MODULE.pyi") <<'EOF'
import importlib.metadata
import os
import sys
import sysconfig
import tempfile

expected_version, module_name, source_stub = sys.argv[1:]
md = __import__(module_name)
so = os.path.realpath(md.__file__)
site = os.path.realpath(sysconfig.get_paths()["platlib"])
problems = []
if os.path.dirname(so) != site:
    problems.append("module imported from %s, not from the venv's %s" % (so, site))
if md.__version__ != expected_version:
    problems.append("__version__ is %r, expected %r" % (md.__version__, expected_version))
dist_version = importlib.metadata.version("varnokel-tools-cpp-extension-md")
if dist_version != expected_version:
    problems.append("the wheel's version is %r, expected %r" % (dist_version, expected_version))
# Beside the module for editors; as a stub package for mypy.
for stub in (os.path.join(os.path.dirname(so), module_name + ".pyi"),
             os.path.join(os.path.dirname(so), module_name + "-stubs", "__init__.pyi")):
    if not os.path.isfile(stub):
        problems.append("type stub not installed: %s" % stub)
        continue
    with open(stub, "rb") as a, open(source_stub, "rb") as b:
        if a.read() != b.read():
            problems.append("%s differs from ext_src/%s.pyi" % (stub, module_name))
package = __import__("varnokel_md")
import varnokel_md._engine as engine
if os.path.dirname(os.path.realpath(engine.__file__)) != os.path.join(site, "varnokel_md"):
    problems.append("varnokel_md._engine imported from %s, not from the venv" % engine.__file__)
if os.path.dirname(os.path.dirname(os.path.realpath(package.__file__))) != site:
    problems.append("varnokel_md imported from %s, not from the venv's %s" % (package.__file__, site))
if not os.path.isfile(os.path.join(os.path.dirname(package.__file__), "py.typed")):
    problems.append("varnokel_md has no py.typed")
for name in ("merge_main_output", "merge_datafile", "merge_mullfile", "stride_xyz"):
    if not callable(getattr(md, name, None)):
        problems.append("function %s missing" % name)
# One call, so that a module that imports but cannot run is caught too.
with tempfile.TemporaryDirectory() as tmp:
    src, dst = os.path.join(tmp, "in.xyz"), os.path.join(tmp, "out.xyz")
    frame = "1\n title %d\n  O 0 0 0\n"
    with open(src, "w") as f:
        f.write("".join(frame % i for i in range(3)))
    md.stride_xyz(src, dst, 2)
    with open(dst) as f:
        if f.read() != frame % 0 + frame % 2:
            problems.append("stride_xyz did not keep frames 0 and 2")
for p in problems:
    print("wheel.sh: " + p, file=sys.stderr)
if problems:
    sys.exit(1)
print("wheel.sh: %s %s imports from %s, stubs installed" % (module_name, md.__version__, so))
EOF

# The command line, both ways a user starts it.
for cmd in "bin/varnokel-md" "bin/python -m varnokel_md"; do
  help=$(cd "$check_venv" && $cmd --help) || fail "$cmd --help failed"
  case "$help" in
    "usage: varnokel-md "*) ;;
    *) fail "$cmd --help printed no usage line" ;;
  esac
done
echo "wheel.sh: varnokel-md --help and python -m varnokel_md --help work"
