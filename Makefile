# Python 3.13: on PATH, or Debian's, or a pyenv version that is not on PATH.
PYTHON313 := $(shell if python3.13 -c pass >/dev/null 2>&1; then echo python3.13; \
	elif [ -x /usr/bin/python3.13 ]; then echo /usr/bin/python3.13; \
	else ls -d $$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)/versions/3.13.*/bin/python3.13 2>/dev/null | tail -n 1; fi)
VENV := .venv
PY := $(VENV)/bin/python
SYSTEM_PACKAGES := nlohmann-json3-dev libpcre2-dev g++ cmake
PYTEST_ARGS ?=

.PHONY: test-user all build test test-native demo test-asan bench clean system-deps check-stubs check-wheel fuzz fuzz-short fuzz-asan asan-build load

all: build

# System packages the build needs; quick when they are already there.
system-deps:
	@dpkg -s $(SYSTEM_PACKAGES) >/dev/null 2>&1 || { \
	  echo "installing $(SYSTEM_PACKAGES)"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -q $(SYSTEM_PACKAGES); }

$(VENV)/.stamp: pyproject.toml Makefile
	@test -n "$(PYTHON313)" || { echo "Python 3.13 not found (python3.13, /usr/bin/python3.13, pyenv)"; exit 1; }
	$(PYTHON313) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "pybind11>=3" ninja "pytest>=8" "mcp>=1.2" fastmcp mcp-server-time mypy "atheris==3.1.0" "openai>=1.40" "anthropic>=0.40" "prompt_toolkit>=3" "rich>=13"
	# Ray for the batch runner's Ray executor (its tests run it in a loopback-only network namespace)
	$(PY) -m pip install -q "ray>=2.40"
	touch $@

build: system-deps $(VENV)/.stamp
	$(PY) -m pip install -q --no-build-isolation --no-deps .

# The sandbox tests run their engine as this unprivileged user, where root would
# hide a fault (root passes every permission and process limit). Made when missing,
# and only by root; otherwise the tests run as the user who runs them.
SANDBOX_TEST_USER := quorvel-test
test-user:
	@if [ "$$(id -u)" = 0 ] && ! id $(SANDBOX_TEST_USER) >/dev/null 2>&1; then \
	  useradd --system --no-create-home --shell /usr/sbin/nologin $(SANDBOX_TEST_USER); fi

test: build test-user
	$(PY) -m pytest $(PYTEST_ARGS)
	$(MAKE) --no-print-directory test-native check-stubs check-wheel fuzz-short

# Unit tests of the pure C++ pieces (no interpreter), through ctest.
NATIVE_BUILD := build/native
test-native: system-deps $(VENV)/.stamp
	cmake -S . -B $(NATIVE_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja -DQUORVEL_NATIVE_TESTS=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	cmake --build $(NATIVE_BUILD) --target native_tests
	ctest --test-dir $(NATIVE_BUILD) --output-on-failure

# The stubs must describe the module that was built.
check-stubs: build
	cd / && MYPYPATH=$(CURDIR) $(abspath $(PY)) -m mypy.stubtest _quorvel --allowlist $(CURDIR)/stubtest-allowlist.txt
	$(PY) -m mypy --no-incremental examples/*.py
	$(PY) -m mypy --no-incremental --strict -p quorvel

# The wheel installs and imports in a clean virtual environment.
check-wheel: build
	rm -rf build/wheel-check && mkdir -p build/wheel-check
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -w build/wheel-check/dist .
	$(PYTHON313) -m venv build/wheel-check/venv
	build/wheel-check/venv/bin/pip install -q --no-index build/wheel-check/dist/*.whl
	test -f build/wheel-check/venv/lib/python3.13/site-packages/_quorvel-stubs/__init__.pyi
	cd build/wheel-check && venv/bin/python -c "import _quorvel; assert _quorvel.Engine().tool_names[0] == 'Read'; print('wheel ok:', _quorvel.__file__)"
	cd build/wheel-check && venv/bin/python -c "import _quorvel, quorvel, quorvel.models; assert quorvel.Engine is _quorvel.Engine; print('package ok:', quorvel.__file__)"
	test -f build/wheel-check/venv/lib/python3.13/site-packages/quorvel/py.typed
	build/wheel-check/venv/bin/quorvel --help >/dev/null

demo: build
	$(PY) examples/demo.py

# The same suite on an AddressSanitizer + UBSan build of the module.
ASAN_BUILD := build/asan
ASAN_ENV := PYTHONPATH=$(abspath $(ASAN_BUILD)) QUORVEL_EXPECT_MODULE=$(abspath $(ASAN_BUILD)) \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
asan-build: system-deps $(VENV)/.stamp
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	cmake --build $(ASAN_BUILD)

test-asan: asan-build test-user
	$(ASAN_ENV) $(PY) -m pytest -p no:cacheprovider $(PYTEST_ARGS)

# The fuzz targets on the sanitizer build. libasan then provides the coverage hooks,
# so the search is unguided; what it adds is the sanitizers' checks on every input.
fuzz-asan: asan-build
	$(ASAN_ENV) $(PY) fuzz/run.py --seconds $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Coverage-guided fuzzing (atheris): each target runs FUZZ_SECONDS; FUZZ_TARGETS picks some.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: build
	$(PY) fuzz/run.py --seconds $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The short run that make test includes: all targets in about a minute.
fuzz-short: build
	$(PY) fuzz/run.py --total 60 --seed 1

# Leaks and load: RSS, descriptors, children, zombies, a killed MCP server.
load: build
	$(PY) bench/load.py

# Each benchmark prints its figures as ratios against the reference it names.
# openai-agents only for the agent-loop benchmark's reference.
bench: build
	$(PY) -m pip install -q openai-agents
	@for f in bench/bench_*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

clean:
	rm -rf build $(VENV)
