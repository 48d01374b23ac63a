# Two commands do all set-up on a fresh Debian 12 machine:
#   make run    install what is missing, build, start build/my-corvane
#   make test   install what is missing, build and run every test in both
#               configurations (plain, then AddressSanitizer + UBSan); the
#               sanitizer run includes a short run of every fuzz harness
#   make fuzz   every fuzz harness for FUZZ_SECONDS (default 300) each

JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 300

.PHONY: deps build build-asan run test test-plain test-asan bench fuzz clean

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_AREAS=all $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_AREAS=all $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)/my-corvane

test: deps
	@bash scripts/test.sh $(BUILD) $(ASAN_BUILD) $(JOBS)

bench: build
	@bash scripts/bench.sh $(BUILD)

fuzz: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_AREAS=all $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzz_harnesses
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh $(ASAN_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
