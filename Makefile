# make        build the program as build/tavelo
# make run    install what is missing, build, start the program
# make test   install what is missing, build, run every test
# make bench  build and run the benchmarks
# make soak   build and run the soak of live transcription (1000 starts and stops, outside CI)
# make install  install the program and register the tavelo:// link scheme (PREFIX=~/.local)
# make demo   try a whole meeting against local stand-in services (Ctrl+C ends it)

JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local

.PHONY: all deps configure build run test test-page test-native test-sanitize bench soak install clean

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

.PHONY: demo
demo: deps build
	@scripts/demo

# Against the PocketSphinx speech stand-in. glibc's per-thread malloc caches are off: they fill
# for hundreds of cycles (72 pool threads) and would pass for a leak.
soak: deps build
	@GLIBC_TUNABLES=glibc.malloc.tcache_count=0 scripts/with-test-session \
	  build/bench/audio/transcription_soak --speech build/tests/fakes/speech/tavelo_fake_speech

install: build
	@scripts/install-desktop "$(PREFIX)"

clean:
	rm -rf build build-sanitize
