# The everyday commands. `make test` and `make run` install what is missing first.
PRESET ?= $(if $(CI),ci,dev)
JOBS ?= $(shell nproc)

.PHONY: deps build test run bench release fuzz tsan stress clean

deps:
	@bash scripts/install-deps.sh
	@bash scripts/install-npm.sh
	@bash scripts/install-onnxruntime.sh

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS) --timeout 600

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

run: release
	@bash scripts/run-app.sh build/release

bench: release
	@bash scripts/run-bench.sh build/release

# Every fuzz driver under AFL++ for FUZZ_SECONDS (default 600), in parallel.
fuzz: deps
	@bash scripts/fuzz.sh

# The native tests under ThreadSanitizer (preset tsan); fails on any report. Not part of CI.
tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@bash scripts/tsan.sh build/tsan

# The live web-view and thread-heavy tests, 20 rounds, four at once. Not part of CI.
stress: build
	@bash scripts/stress.sh build/$(PRESET)

clean:
	rm -rf build
