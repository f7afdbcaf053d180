# Entry points. `make test` is what CI runs.
JOBS ?= $(shell nproc)
TEST_BUILD := build/asan
MAIN_BUILD := build/release

.PHONY: deps test build demo clean

deps:
	bash scripts/install-deps.sh

# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs the whole CTest suite.
test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMEROVANE_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(MAIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(MAIN_BUILD) -j $(JOBS)

# The main job: installs what is missing, builds, writes demo/orv.ini for the
# database root demo/db with port 41022 (ORVS_PORT) and runs `orvs -d` on it in
# the foreground.
demo: build
	bash scripts/demo.sh $(MAIN_BUILD)/Apps/orvs/orvs

clean:
	rm -rf build
