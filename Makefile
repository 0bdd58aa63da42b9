# The everyday commands. `make test` and `make run` install what is missing first.
PRESET ?= $(if $(CI),ci,dev)
# One job a core, as far as the memory available holds the heaviest compile (scripts/build-jobs.sh);
# JOBS=N on the command line or in the environment wins.
ifeq ($(origin JOBS),undefined)
JOBS_WHY := $(shell bash scripts/build-jobs.sh $(PRESET) --why)
JOBS := $(firstword $(JOBS_WHY))
RELEASE_JOBS_WHY = $(shell bash scripts/build-jobs.sh release --why)
else
JOBS_WHY := $(JOBS) jobs, as given
RELEASE_JOBS_WHY = $(JOBS_WHY)
endif

.PHONY: deps build test run bench release fuzz tsan stress clean

deps:
	@bash scripts/install-deps.sh
	@bash scripts/install-npm.sh
	@bash scripts/install-onnxruntime.sh

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@echo "building with $(JOBS_WHY)"
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS) --timeout 600

release: deps
	@cmake --preset release >/dev/null
	$(eval RELEASE_JOBS_WHY := $(RELEASE_JOBS_WHY))
	@echo "building with $(RELEASE_JOBS_WHY)"
	@cmake --build --preset release -j $(firstword $(RELEASE_JOBS_WHY))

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
