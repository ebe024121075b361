# make        build the program as build/tavelo
# make run    install what is missing, build the program (not the tests), start it
# make test   install what is missing, build, run every test
# make demo   try a whole meeting against local stand-in services (Ctrl+C ends it)
# make bench  build and run the benchmarks
# make soak   build and run the soak of live transcription (1000 starts and stops, outside CI)
# make fuzz   run every fuzz target for FUZZ_SECONDS (60) and keep what adds coverage (clang 19)
# make install  install the program and register the tavelo:// link scheme (PREFIX=~/.local)

JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build program run test test-page test-native test-sanitize demo bench soak fuzz \
	install clean

all: build

deps:
	@scripts/install-deps

configure:
	@cmake --preset default >/dev/null

build: configure
	@scripts/build-page
	@cmake --build --preset default -j $(JOBS)

# The program alone, without the tests.
program: configure
	@scripts/build-page
	@cmake --build --preset default -j $(JOBS) --target tavelo

run: deps program
	./build/tavelo

# The sanitizer tree compiles at the lowest priority while the page's and the default tree's tests
# run: those mostly wait (on the program, the sound server, the page's timers) and take the
# processors back whenever they need them. Its compiler output follows the tests' results.
test: deps build
	@cmake --preset sanitize >/dev/null
	@nice -n 19 cmake --build --preset sanitize -j $(JOBS) >build-sanitize/build.log 2>&1 & built=$$!; \
	  $(MAKE) --no-print-directory test-page test-native; tested=$$?; \
	  wait $$built; compiled=$$?; cat build-sanitize/build.log; \
	  [ $$tested -eq 0 ] && [ $$compiled -eq 0 ]
	@$(MAKE) --no-print-directory test-sanitize

test-page:
	@scripts/test-page

test-native:
	@scripts/with-test-session ctest --preset default -j $(JOBS) -L 'unit|integration|system'

test-sanitize:
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize -j $(JOBS)
	@ctest --preset sanitize -j $(JOBS) -L 'unit|integration'

demo: deps build
	@scripts/demo

bench: deps
	@cmake --preset default -DTAVELO_BUILD_BENCH=ON >/dev/null
	@$(MAKE) --no-print-directory build
	@scripts/with-test-session scripts/run-bench

# Against the PocketSphinx speech stand-in. glibc's per-thread malloc caches are off: they fill
# for hundreds of cycles (72 pool threads) and would pass for a leak.
soak: deps
	@cmake --preset default -DTAVELO_BUILD_BENCH=ON >/dev/null
	@$(MAKE) --no-print-directory build
	@GLIBC_TUNABLES=glibc.malloc.tcache_count=0 scripts/with-test-session \
	  build/bench/audio/transcription_soak --speech build/tests/fakes/speech/tavelo_fake_speech

fuzz:
	@scripts/install-deps --fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzz

install: build
	@scripts/install-desktop "$(PREFIX)"

clean:
	rm -rf build build-sanitize build-fuzz
