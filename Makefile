# The two set-up commands: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps release asan tsan run test tsan-test tsan bench fuzz format clean soak install \
  release-tests

all: release

deps:
	@bash scripts/install-deps.sh

release: deps
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DWEBSQL_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)/release -j $(JOBS)

asan: deps
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Asan -DWEBSQL_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)/asan -j $(JOBS)

run: release
	@bash scripts/run.sh $(BUILD)/release

# websql in PREFIX/bin, libzwb.so in PREFIX/lib, data in PREFIX/share/websql, the systemd unit
# in PREFIX/lib/systemd/system (DESTDIR is honoured).
install: release
	cmake --install $(BUILD)/release --prefix $(PREFIX)

# The optimised tree with its tests compiled (not run): catches what only -O3 warns about.
release-tests: deps
	cmake -S . -B $(BUILD)/release-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DWEBSQL_BENCH=OFF \
	  $(CMAKE_FLAGS)
	cmake --build $(BUILD)/release-tests -j $(JOBS)

# Every test under AddressSanitizer + UndefinedBehaviorSanitizer; any failure or report fails.
# The release tree with tests is compiled first.
test: release-tests asan
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600
	@bash scripts/fuzz-smoke.sh $(BUILD)

tsan: deps
	cmake -S . -B $(BUILD)/tsan -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DWEBSQL_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)/tsan -j $(JOBS)
	cd $(BUILD)/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -LE e2e

# Mixed load against the ASan build (10 min) and the TSan build (5 min) of the server; not
# part of `make test`. SOAK_ASAN_SECONDS / SOAK_TSAN_SECONDS change the durations.
soak: deps
	@bash scripts/soak.sh $(BUILD)

bench: release
	@bash scripts/bench.sh $(BUILD)/release

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Asan \
	  -DWEBSQL_FUZZ=ON -DWEBSQL_BENCH=OFF -DWEBSQL_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target fuzzers

format:
	git ls-files '*.cpp' '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
