# Quick start: `make run` builds and runs the main job, `make test` runs every test.
# Each has its own build tree, so switching between them rebuilds nothing, and
# each installs only what it needs (scripts/install-deps run|test|bench).
JOBS := $(shell nproc)
BUILD := build
TEST_BUILD := build-test
TSAN_BUILD := build-tsan
BENCH_BUILD := build-bench
# The suites whose threads and processes share files, locks and queues run a
# second time under ThreadSanitizer: storage, bus, every dispatch folder, server.
TSAN_GROUPS = storage bus server $(sort $(subst /,_,$(patsubst tests/%/,%,$(dir $(wildcard tests/dispatch/*/*_test.cpp tests/dispatch/*/*/*_test.cpp)))))
FORMAT_FILES = $(shell git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp' 2>/dev/null)

.PHONY: deps test-deps bench-deps build run test test-build test-tsan format-check layers-check format bench clean

deps:
	@bash scripts/install-deps run

test-deps:
	@bash scripts/install-deps test

bench-deps:
	@bash scripts/install-deps bench

# The program alone, optimised, for `make run` and the install step.
build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_TESTS=OFF -DKESTROVA_BENCH=OFF -DKESTROVA_KILL_POINTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The self-test and the demo run in one throw-away home, never in yours.
run: build
	@bash scripts/demo-session $(BUILD)/kestrova

# The test trees fail on any warning.
test-build: test-deps
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTROVA_SANITIZE=ON -DKESTROVA_BENCH=OFF -DKESTROVA_KILL_POINTS=ON -DKESTROVA_WERROR=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)

test: test-build format-check
	@bash scripts/check-layers
	@cd $(TEST_BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300
	@$(MAKE) --no-print-directory test-tsan

test-tsan: test-deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_SANITIZE=thread -DKESTROVA_BENCH=OFF -DKESTROVA_KILL_POINTS=ON -DKESTROVA_WERROR=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target kestrova $(addprefix test_,$(TSAN_GROUPS))
	@cd $(TSAN_BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300 -L '^($(subst $(eval) ,|,$(TSAN_GROUPS)))$$'

format-check:
	@if [ -n "$(FORMAT_FILES)" ]; then clang-format --dry-run -Werror $(FORMAT_FILES); fi

layers-check:
	@bash scripts/check-layers

format:
	@if [ -n "$(FORMAT_FILES)" ]; then clang-format -i $(FORMAT_FILES); fi

bench: bench-deps
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_TESTS=OFF -DKESTROVA_BENCH=ON -DKESTROVA_KILL_POINTS=OFF >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@bash bench/run-bench $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(TSAN_BUILD) $(BENCH_BUILD)
