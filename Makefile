# Entry points for people: each installs what is missing, configures, builds and runs.
JOBS ?= $(shell nproc)

.PHONY: all deps demo test tsan fuzz check bench clean

all: test

deps:
	@scripts/install-deps

# Everything the README's tour uses: the example, nubelo-launch, the node libraries and the
# Python module, from one release build.
demo: deps
	cmake --preset release -DNB_BUILD_EXAMPLES=ON >/dev/null
	cmake --build --preset release -j $(JOBS)
	./build/release/examples/nubelo-pipeline $(ARGS)

test: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS)

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

fuzz:
	@scripts/install-deps --fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	scripts/run-fuzzers

# Everything `make test` runs, plus the suite under ThreadSanitizer and the fuzzers.
check: test tsan fuzz

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target nubelo-bench
	./build/bench/bench/nubelo-bench

clean:
	rm -rf build
