# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
BUILD      := build
ASAN_BUILD := build-asan
TSAN_BUILD := build-tsan
# Modules whose tests also run under ThreadSanitizer.
TSAN_MODULES := text;platform;json;url;rt;http;net;fakes;segfast

.PHONY: all deps build run test test-plain test-asan test-tsan test-page fuzz bench clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/src/main/korvidqeld ]; then $(BUILD)/src/main/korvidqeld; \
	else echo "the program itself is not built yet"; exit 1; fi

test: deps test-page test-plain test-asan test-tsan

# The page's pure logic under node's own test runner (the window itself is a CTest test).
test-page: deps
	node --test tests/page/unit/

# The window tests run after the rest, one at a time, on a quieter machine; each may take a second try,
# since a web process under Xvfb now and then loses a frame or a WebDriver call to the load.
WINDOW_CTEST := ctest --output-on-failure -L window --repeat until-pass:2

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE window && $(WINDOW_CTEST)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKQ_SANITIZE=address -DKQ_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 && \
	  ctest --output-on-failure -j $(JOBS) -LE window && $(WINDOW_CTEST)

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKQ_SANITIZE=thread -DKQ_BUILD_BENCH=OFF "-DKQ_ONLY=$(TSAN_MODULES)" $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp ctest --output-on-failure -j $(JOBS)

# libFuzzer targets, 60 s each (FUZZ_SECONDS to change).
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKQ_BUILD_FUZZ=ON -DKQ_BUILD_TESTS=OFF -DKQ_BUILD_BENCH=OFF "-DKQ_ONLY=text;platform;json;url;store;tvbox;records;xmlapi;vod"
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	bash scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

bench: build
	bash scripts/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz
