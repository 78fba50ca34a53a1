# vesk: build with CMake and Ninja into build/.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all setup configure test test-powerpc bench bench-handover demo install uninstall deb fuzz format clean

all: configure
	cmake --build $(BUILD)

# A build directory is configured once (ninja reconfigures it when a
# CMakeLists.txt changes); CMAKE_FLAGS on the command line configure it
# again, and the values stay in its cache for later runs.
configure:
	@if [ ! -f $(BUILD)/build.ninja ] || [ -n "$(CMAKE_FLAGS)" ]; then \
	    echo "cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)"; \
	    cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi

# The build's configured values (the JDK, the processor's name).
build_value = $(shell sed -n 's/^$(1)=//p' $(BUILD)/vesk-build.env 2>/dev/null)

setup:
	@sh scripts/setup.sh test

test: setup
	$(MAKE) all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@if command -v powerpc-linux-gnu-g++ >/dev/null && command -v qemu-ppc >/dev/null; then \
	    $(MAKE) test-powerpc; else echo "PowerPC cross tools not installed: skipping test-powerpc"; fi

# The 32-bit PowerPC build (big-endian, 32-bit time_t), unit tests under qemu.
PPC_BUILD ?= build-powerpc
test-powerpc:
	@VESK_CROSS_PACKAGES=required sh scripts/setup.sh test
	cmake -S . -B $(PPC_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/powerpc-linux-gnu.cmake \
	    -DVESK_JAVA_ARCH=powerpc -DVESK_SANITIZE=OFF -DVESK_JDK_HOME=$(call build_value,VESK_JDK_HOME)
	cmake --build $(PPC_BUILD) --target unit_tests
	cd $(PPC_BUILD) && ctest --output-on-failure -j $(JOBS)

# Only what building and running the example needs.
demo:
	@sh scripts/setup.sh run
	$(MAKE) configure
	cmake --build $(BUILD) --target vesk vesk_jar vesk_examples
	@bash scripts/demo.sh $(BUILD)

# The files an install wrote are kept in $(BUILD)/installed-files.txt
# (with DESTDIR), which uninstall reads.
install: all
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt > $(BUILD)/installed-files.txt

# Removes exactly the files that the last install wrote, then the
# directories of ours that are left empty.
uninstall:
	@test -f $(BUILD)/installed-files.txt || { echo "nothing installed from $(BUILD)"; exit 1; }
	xargs -d '\n' rm -f -- < $(BUILD)/installed-files.txt
	@for d in share/doc/vesk/examples/hello share/doc/vesk/examples/systemd \
	          share/doc/vesk/examples/init.d share/doc/vesk/examples/logrotate \
	          share/doc/vesk/examples/maven-hello/src/main/java/org/example/hello \
	          share/doc/vesk/examples/maven-hello/src/main/java/org/example \
	          share/doc/vesk/examples/maven-hello/src/main/java/org \
	          share/doc/vesk/examples/maven-hello/src/main/java share/doc/vesk/examples/maven-hello/src/main \
	          share/doc/vesk/examples/maven-hello/src share/doc/vesk/examples/maven-hello \
	          share/doc/vesk/examples/container share/doc/vesk/examples share/doc/vesk \
	          share/bash-completion/completions share/bash-completion; do \
	    rmdir "$(DESTDIR)$(PREFIX)/$$d" 2>/dev/null || true; done
	rm -f $(BUILD)/installed-files.txt

# The two Debian packages, vesk and libvesk-daemon-java, into $(BUILD)/.
deb: all
	@sh scripts/deb.sh $(BUILD)

# Benchmarks: what vesk costs over the VM itself; writes
# $(BUILD)/bench/results.md.
bench:
	@VESK_EXTRA_PACKAGES="strace libh2-java" sh scripts/setup.sh test
	$(MAKE) all
	cmake --build $(BUILD) --target bench_tools
	/usr/bin/python3 bench/bench.py $(BUILD)

# The reloads alone, handed over and classic (part of make bench): prints
# the rows of its table.
bench-handover: all
	/usr/bin/python3 bench/handover.py $(BUILD)

# The nightly fuzzing run: each harness for FUZZ_RUNS executions, in
# FUZZ_JOBS worker processes; FUZZ_SECONDS, when not 0, caps each one's time.
FUZZ_RUNS ?= 10000000
FUZZ_JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 0
fuzz: all
	@for h in arguments argfile replace jvmcfg manifest inflate; do \
	    echo "fuzzing $$h for $(FUZZ_RUNS) executions in $(FUZZ_JOBS) processes"; \
	    tests/fuzz/run.sh $(abspath $(BUILD))/fuzz/fuzz_$$h $(abspath $(BUILD))/fuzz/work/$$h \
	        $(CURDIR)/tests/fuzz/corpus/$$h $(FUZZ_SECONDS) $(FUZZ_RUNS) $(FUZZ_JOBS) || exit 1; done

format:
	clang-format -i src/native/unix/native/*.cpp src/native/unix/native/*.h tests/unit/*.cpp tests/unit/*.h tests/fuzz/*.cpp tests/fuzz/*.h tests/java/*.cpp bench/*.cpp

clean:
	rm -rf $(BUILD)
