# Two commands do all set-up on a fresh Debian 12 machine:
#   make run    install what is missing, build, start build/my-corvane
#   make test   install what is missing; build the program, every test, the
#               fuzz harnesses and the benchmarks with AddressSanitizer + UBSan,
#               run the tests
#   make bench  the plain (optimised) build of the program and the benchmarks,
#               then run the benchmarks
#   make tsan   the tests that need no GTK or WebKit, built with
#               ThreadSanitizer in their own build (build-tsan), run
#   make fuzz   every fuzz harness under afl-fuzz for FUZZ_SECONDS (default
#               300) each, JOBS at a time, in its own build (build-afl)
#   make deb    the Debian package of the plain build, checked by lintian
#   make install  the plain build installed under /usr (DESTDIR honoured)

JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
AFL_BUILD ?= build-afl
TSAN_BUILD ?= build-tsan
COVERAGE_BUILD ?= build-coverage
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 300

.PHONY: deps configure configure-coverage build build-asan run test tsan bench build-report fuzz deb install clean

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_AREAS=all $(CMAKE_FLAGS) >/dev/null

# The coverage build (scripts/simulate.sh --coverage builds in it): counters
# for gcov, asserts kept.
configure-coverage: deps
	@cmake -S . -B $(COVERAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_COVERAGE=ON -DCORVANE_AREAS=all $(CMAKE_FLAGS) >/dev/null

# The program alone; `make build-asan` builds every test.
build: configure
	@cmake --build $(BUILD) -j $(JOBS) --target my-corvane

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_AREAS=all $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)/my-corvane

test: deps
	@bash scripts/test.sh $(ASAN_BUILD) $(JOBS)

# Races: after a change to threads, locks, atomics or the runtime.
tsan: deps
	@bash scripts/tsan.sh $(TSAN_BUILD) $(JOBS)

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target my-corvane corvane_benchmarks
	@bash scripts/bench.sh $(BUILD)

deb: deps
	@bash scripts/deb.sh $(BUILD) $(JOBS)

install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target my-corvane install_files
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

# Where the last build's time went (summed steps, the slowest ones).
build-report:
	@for d in $(BUILD) $(ASAN_BUILD); do [ -f $$d/.ninja_log ] && echo "== $$d" && bash scripts/build-report.sh $$d; done; true

# The harnesses alone, built with afl++'s GCC plugin: optimised, without
# debug information (afl-fuzz needs none, and each harness stays small), with
# asserts. The sanitizer build's blind runs stay in `make test`.
AFL_FLAGS = -O1 -g0 -ffunction-sections -fdata-sections
fuzz: deps
	@bash scripts/afl-compilers.sh $(AFL_BUILD)/compilers
	@cmake -S . -B $(AFL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE= -DCORVANE_FUZZ_AFL=ON -DCORVANE_AREAS=all \
	  -DCMAKE_C_COMPILER=$(abspath $(AFL_BUILD))/compilers/afl-gcc -DCMAKE_CXX_COMPILER=$(abspath $(AFL_BUILD))/compilers/afl-g++ \
	  "-DCMAKE_C_FLAGS=$(AFL_FLAGS)" "-DCMAKE_CXX_FLAGS=$(AFL_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS=-Wl,--gc-sections $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(AFL_BUILD) -j $(JOBS) --target fuzz_harnesses
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh $(AFL_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(AFL_BUILD) $(TSAN_BUILD) $(COVERAGE_BUILD)
