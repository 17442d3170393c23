# Thin wrapper around CMake.  `make demo` and `make test` are the two commands
# the README promises; `make install` installs the program, its manual page
# and its bash completion, and the library (libvarlo.so.1, its header,
# pkg-config file, CMake package and varlo(3)) under PREFIX (DESTDIR for
# packaging); `make bench`
# measures the FFT against FFTW, `make bench-compare` whole conversions
# against SoX and ffmpeg, `make bench-collection` a collection of files
# against xargs -P with the same peers, `make quality` the measured quality of the profiles
# against the same peers, `make report` writes the quality report in
# docs/quality, `make fuzz` runs the fuzz targets, `make python` builds the
# Python module in $(BUILD)/python.
BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE   ?= cmake
RUNS    ?= 5
FUZZTIME ?= 60
PREFIX  ?= /usr/local
# Extra arguments for the configure step, such as -DCMAKE_CXX_COMPILER=clang++.
CMAKEFLAGS ?=
# The report's analysis needs numpy, scipy and matplotlib: Debian's python3.
PYTHON  ?= $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3)

.PHONY: all build demo test python install asan tsan fuzz bench bench-compare bench-collection quality report clean

all: build

build:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKEFLAGS)
	$(CMAKE) --build $(BUILD) -j $(JOBS)

demo: build
	@mkdir -p $(BUILD)/demo
	$(BUILD)/tonegen $(BUILD)/demo/tone-48k-24bit.wav 48000 24 2 3
	$(BUILD)/varlo --rate 44100 --bits 16 --dither 3 $(BUILD)/demo/tone-48k-24bit.wav $(BUILD)/demo/tone-44k-16bit.wav
	@echo
	@echo "demo: made $(BUILD)/demo/tone-48k-24bit.wav (3 s, 24-bit stereo, 48000 Hz, 1 kHz tone and a sweep)"
	@echo "demo: converted it to 44100 Hz, 16 bits, with ATH-based noise-shaped dither:"
	@echo "      $(BUILD)/demo/tone-44k-16bit.wav"

test: build
	@grep -q '^VARLO_TESTS_CONFIGURED:INTERNAL=ON' $(BUILD)/CMakeCache.txt || \
	    { echo "make test: GoogleTest is not installed: apt-get install libgtest-dev" >&2; exit 1; }
	@grep -q '^VARLO_PYTEST_CONFIGURED:INTERNAL=ON' $(BUILD)/CMakeCache.txt || \
	    echo "make test: the Python module is not tested: apt-get install python3-pybind11 pybind11-dev python3-dev python3-numpy python3-pytest"
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Python module, in place for the tests and for trying it:
# PYTHONPATH=$(BUILD)/python /usr/bin/python3 -c 'import varlo'
python:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVARLO_PYTHON=ON $(CMAKEFLAGS)
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target varlo_python_package

# Installs what was built, building it first only when there is nothing
# yet, so that `sudo make install` after `make` writes nothing as root in
# the build tree.
install:
	@test -x $(BUILD)/varlo || $(MAKE) build
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD) --prefix "$(PREFIX)"

asan:
	$(CMAKE) -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARLO_SANITIZE=ON
	$(CMAKE) --build $(BUILD)-asan -j $(JOBS)
	# Tests ask for impossible allocations on purpose: a null result, not a report.
	cd $(BUILD)-asan && ASAN_OPTIONS=allocator_may_return_null=1 ctest --output-on-failure -j $(JOBS)

# Threaded conversions of every converter path under ThreadSanitizer.
tsan:
	$(CMAKE) -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARLO_TESTS=OFF \
	    -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	$(CMAKE) --build $(BUILD)-tsan -j $(JOBS) --target varlo tonegen
	tests/threads.sh $(BUILD)-tsan

# libFuzzer targets under ASan and UBSan (clang): the header reader and a
# whole conversion.  Each runs over its corpus and regression cases, then for
# FUZZTIME more seconds.
fuzz:
	CC=clang CXX=clang++ $(CMAKE) -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARLO_FUZZ=ON -DVARLO_TESTS=OFF
	$(CMAKE) --build $(BUILD)-fuzz -j $(JOBS) --target fuzz_header fuzz_convert fuzz_flac
	fuzz/run.sh $(BUILD)-fuzz $(FUZZTIME)

bench:
	$(CMAKE) -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DVARLO_BENCH=ON -DVARLO_TESTS=OFF
	$(CMAKE) --build $(BUILD)-bench -j $(JOBS) --target fftbench
	$(BUILD)-bench/fftbench --benchmark_min_time=0.2 --benchmark_repetitions=9 \
	    --benchmark_report_aggregates_only=true \
	    --benchmark_out=$(BUILD)-bench/fft.csv --benchmark_out_format=csv
	@echo
	@bench/fftratio.sh $(BUILD)-bench/fft.csv

bench-compare: build
	bench/compare.sh $(BUILD) $(RUNS)

# A collection of 100 files with --output-dir against xargs -P with SoX and
# ffmpeg.
bench-collection: build
	bench/collection.sh $(BUILD) $(RUNS)

# Measured quality of the profiles against SoX and ffmpeg's soxr.
quality: build
	bench/quality.sh $(BUILD)
	$(PYTHON) bench/floatquality.py $(BUILD)

# The quality report: test signals converted by both profiles and the peers
# that are installed, measured and drawn into docs/quality.
report: build
	$(PYTHON) tools/report.py $(BUILD) docs/quality

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-nogtest $(BUILD)-python $(BUILD)-venv stage
