PYTHON ?= /usr/bin/python3
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: deps deps-debian build module check-layers test test-cpp test-python test-asan test-tsan fuzz fuzz-seeds soak demo demo-ddp demo-mirror s3-server bench bench-micro clean

deps:
	@scripts/install-deps

deps-debian:
	@scripts/install-deps --debian-only

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTARNWICK_PYTHON=$(PYTHON)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Only the extension module, which is all the demos need; `make test`
# builds the rest.
module: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tarnwick

# Shards of the suite run side by side: they mostly wait, so more of them
# than the cores.
CTEST_JOBS ?= 4

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(CTEST_JOBS)

test-python: build
	PYTHONPATH=$(BUILD) $(PYTHON) -m pytest -q tests/python

# No include in src/ points up a layer (see the script for the order).
check-layers:
	$(PYTHON) scripts/check-layers

test: deps
	$(MAKE) check-layers test-cpp test-python

# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=address -DTARNWICK_BUILD_PYTHON=OFF
	cmake --build build-asan -j $(JOBS) --target tarnwick_tests fuzz_replays
	cd build-asan && ctest --output-on-failure -j $(CTEST_JOBS)

# Every fuzz target under libFuzzer for FUZZ_SECONDS each (fuzz/run.sh):
# built with g++ under ASan and UBSan, linked with the libFuzzer of
# libclang-rt-14-dev. The seed corpora also run in `make test`.
fuzz: deps
	cmake -S fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh

# The seed corpora from fresh stores and the loopback S3 server.
fuzz-seeds: build
	PYTHONPATH=$(BUILD) $(PYTHON) fuzz/make_seeds.py

# The C++ tests under ThreadSanitizer. oneTBB is not built with it: the
# suppressions name only its own frames.
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=thread -DTARNWICK_BUILD_PYTHON=OFF
	cmake --build build-tsan -j $(JOBS) --target tarnwick_tests fuzz_replays
	cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure

# kill -9 of a process that saves, merges and mirrors to the loopback S3
# server, each followed by a full check of the store and the bucket, and
# checks of the bucket after the process's own sync_now calls: until KILLS
# kills (50) and ROUNDS checks (200) are done or SOAK_MINUTES (30) pass.
# Not part of `make test`: it runs for minutes.
soak: deps build
	PYTHONPATH=$(BUILD) $(PYTHON) tests/soak/soak.py

# Says what it does as it goes: the first build compiles the library once
# (cmake's percentages count it), later ones only what changed.
demo:
	@echo "== demo 1/3: Debian packages (scripts/install-deps --debian-only)"
	@$(MAKE) --no-print-directory deps-debian
	@echo "== demo 2/3: the Python module only, into $(BUILD)/ (on a fresh clone this compiles the library: minutes, see README)"
	@$(MAKE) --no-print-directory module
	@echo "== demo 3/3: training with checkpoints into /tmp/tarnwick-demo, killed and resumed"
	PYTHONPATH=$(BUILD):python $(PYTHON) examples/train_demo.py

# Two ranks training with DistributedDataParallel (gloo, 127.0.0.1), killed
# and resumed from their multi-rank checkpoints.
demo-ddp: deps-debian module
	PYTHONPATH=$(BUILD) $(PYTHON) examples/train_ddp.py

# examples/mirror_restore.py against the tests' loopback S3 server, which
# scripts/demo-mirror starts first and stops afterwards, also on failure.
demo-mirror: deps module
	PYTHONPATH=$(BUILD) $(PYTHON) scripts/demo-mirror

# The loopback S3-compatible server of the tests, for your own experiments:
# prints its endpoint and the manager's arguments, serves until Ctrl-C.
# S3_SERVER_ARGS="--data DIR --port N" keeps its objects and picks its port.
s3-server: deps
	$(PYTHON) scripts/s3-server $(S3_SERVER_ARGS)

# tarnwick beside torch.save / torch.load and this machine's limits;
# prints the table and writes bench/results/latest.{json,png}.
bench: build
	PYTHONPATH=$(BUILD) $(PYTHON) bench/run.py --build $(BUILD)

bench-micro: build
	$(BUILD)/tarnwick_micro_bench
	$(BUILD)/tarnwick_catalogue_bench

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
