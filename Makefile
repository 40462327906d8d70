# The commands the README gives. `make test` is what CI runs on a fresh clone.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
BUILD ?= build
BUILD_TYPE ?= Release
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
DEB_PACKAGES := libpcre2-dev libicu-dev libgtest-dev pkg-config ninja-build
# Headless Chromium renders the page of `velkorin show --html` in its test.
DEB_PACKAGES += chromium
PKG_ENV := PYTHONPATH=$(abspath $(BUILD))/pkg

.PHONY: deps build test test-cpp test-python test-sanitized fuzz run bench clean unicode-tables

deps: $(VENV)/.deps-stamp

# Installs the Debian packages of $(1) that are missing: itself when root,
# otherwise it prints the command to run and fails.
define install_debs
missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
if [ -n "$$missing" ]; then \
  if [ "$$(id -u)" = 0 ]; then \
    echo "installing Debian packages: $$missing"; \
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
  else \
    echo "missing Debian packages; run: sudo apt-get install -y $$missing"; exit 1; \
  fi; \
fi
endef

# Debian packages first (installed when root, otherwise the exact command is
# printed), then a venv holding the test extra of pyproject.toml.
$(VENV)/.deps-stamp: pyproject.toml
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing Debian packages: $$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "missing Debian packages; run: sudo apt-get install -y $$missing"; exit 1; \
	  fi; \
	fi
	@test -x $(PY) || python3 -m venv $(VENV)
	@$(PY) -m pip install -q --upgrade pip >/dev/null
	@$(PY) -m pip install -q $$(python3 tools/extra_requirements.py test)
	@touch $@

# The benchmark's peers (tokendagger builds from source) only when benchmarking.
$(VENV)/.bench-stamp: $(VENV)/.deps-stamp
	@$(PY) -m pip install -q $$(python3 tools/extra_requirements.py bench)
	@touch $@

build: deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) $(CMAKE_FLAGS)
	@cmake --build $(BUILD) -j $(JOBS)

# transformers, the reference of the AutoTokenizer layer, wants the tokenizers 0.2x line while
# the main venv holds 1.x: it lives in a venv of its own, where the layer's tests run again.
VENV_HF := .venv-hf
PY_HF := $(VENV_HF)/bin/python
$(VENV_HF)/.deps-stamp: pyproject.toml
	@test -x $(PY_HF) || python3 -m venv $(VENV_HF)
	@$(PY_HF) -m pip install -q $$(python3 tools/extra_requirements.py oracle)
	@touch $@

# The hub models' file loads them by name (tokenizer files only), so it runs online, with the
# HF_HUB_* settings of the environment; it skips where the hub cannot be reached.
test: build $(VENV_HF)/.deps-stamp
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(PKG_ENV) $(PY) -m pytest -q -x tests/python; rc=$$?; \
	  if [ $$rc -eq 5 ]; then echo "pytest: no Python tests collected"; rc=0; fi; exit $$rc
	@$(PKG_ENV) HF_HUB_OFFLINE=1 $(PY_HF) -m pytest -q -x tests/python/test_auto_tokenizer.py tests/python/test_spans.py
	@$(PKG_ENV) $(PY_HF) -m pytest -q -x tests/python/test_hub_models.py
	@$(MAKE) --no-print-directory test-sanitized

# The C++ tests and the Python suite again, on a build with AddressSanitizer
# and UBSan; the extension needs the runtime loaded before the interpreter.
# clang's runtime, since GCC 12's can deadlock a child forked while another
# thread allocates, which the fork tests do on purpose. Left out: files whose
# tests run no native code of ours, and the command line's, which start other
# programs (a browser) that the preloaded runtime slows past their timeouts.
SAN_BUILD ?= build-asan
SAN_SKIP := test_tiktoken_loader.py test_shards.py test_cli.py
# One interpreter per file: the sanitizer's allocator keeps what it is given, and the whole
# suite in one process grows past 6 GB, more than a machine busy with other builds may have.
SAN_FILES := $(filter-out $(addprefix tests/python/,$(SAN_SKIP)),$(sort $(wildcard tests/python/test_*.py)))
SAN_ENV := LD_PRELOAD=$$(clang++-19 -print-file-name=libclang_rt.asan-x86_64.so) ASAN_OPTIONS=detect_leaks=0 \
  UBSAN_OPTIONS=print_stacktrace=1 VELKORIN_SANITIZED=1 PYTHONPATH=$(abspath $(SAN_BUILD))/pkg
CLANG_DEB_PACKAGES := clang-19 libclang-rt-19-dev
test-sanitized: deps
	@$(call install_debs,$(CLANG_DEB_PACKAGES))
	@test -f $(SAN_BUILD)/build.ninja || cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DVELKORIN_SANITIZE=ON -DVELKORIN_BUILD_BENCH=OFF \
	  -DPython_EXECUTABLE=$(abspath $(PY))
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS)
	@for f in $(SAN_FILES); do $(SAN_ENV) $(PY) -m pytest -q -x -p no:cacheprovider $$f || exit 1; done

# libFuzzer targets (tests/fuzz), built with clang from Debian, each run for
# FUZZ_SECONDS by FUZZ_WORKERS processes. Corpora and findings stay in
# FUZZ_BUILD; CI runs a short smoke pass of every target.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= 4
FUZZ_TARGETS ?=
fuzz: deps
	@$(call install_debs,$(CLANG_DEB_PACKAGES))
	@test -f $(FUZZ_BUILD)/build.ninja || cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DVELKORIN_FUZZ=ON -DVELKORIN_BUILD_PYTHON=OFF \
	  -DVELKORIN_BUILD_TESTS=OFF -DVELKORIN_BUILD_BENCH=OFF
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@tests/fuzz/run_targets.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_WORKERS) $(FUZZ_TARGETS)

run: build
	@$(PKG_ENV) $(PY) -m velkorin.demo

# compare.py first (single texts, decode, load, worst cases), then every
# bench/bench_*.py, each a side-by-side run of its own area.
bench: build $(VENV)/.bench-stamp $(VENV_HF)/.deps-stamp
	@$(PKG_ENV) $(PY) bench/compare.py
	@for b in bench/bench_*.py; do [ -f "$$b" ] || continue; echo "== $$b"; $(PKG_ENV) $(PY) "$$b" || exit 1; done

clean:
	rm -rf $(BUILD)

# Regenerates the committed character tables and normalization data from the
# pinned Unicode data (the `unicode` extra) with ICU's gennorm2 and icupkg
# (icu-devtools); the build itself never needs them.
unicode-tables: deps
	@command -v gennorm2 >/dev/null || { [ "$$(id -u)" = 0 ] && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq icu-devtools; } \
	  || { echo "missing icu-devtools; run: sudo apt-get install -y icu-devtools"; exit 1; }
	@$(PY) -m pip install -q $$(python3 tools/extra_requirements.py unicode)
	@$(PY) tools/gen_unicode_tables.py
