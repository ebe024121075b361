# make        build the program as build/tavelo
# make run    install what is missing, build, start the program
# make test   install what is missing, build, run every test
# make bench  build and run the benchmarks
# make fuzz   run every fuzz target for FUZZ_SECONDS (60) and keep what adds coverage (clang 19)
# make install  install the program and register the tavelo:// link scheme (PREFIX=~/.local)

JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local

.PHONY: all deps configure build run test test-page test-native test-sanitize bench install clean

all: build

deps:
	@scripts/install-deps

configure:
	@cmake --preset default >/dev/null

build: configure
	@scripts/build-page
	@cmake --build --preset default -j $(JOBS)

run: deps build
	./build/tavelo

test: deps build test-page test-native test-sanitize

test-page:
	@scripts/test-page

test-native:
	@scripts/with-test-session ctest --preset default -j $(JOBS) -L 'unit|integration|system'

test-sanitize:
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize -j $(JOBS)
	@ctest --preset sanitize -j $(JOBS) -L 'unit|integration'

bench: deps build
	@scripts/with-test-session scripts/run-bench

install: build
	@scripts/install-desktop "$(PREFIX)"

.PHONY: fuzz
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps --fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzz

clean:
	rm -rf build build-sanitize
