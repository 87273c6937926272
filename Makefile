# The two commands of the README: `make test` and `make demo`. Also `make bench`, `make fuzz` and
# `make tsan`.
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: all deps build test demo bench fuzz tsan clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	@bash scripts/build.sh sim

test: deps
	@bash scripts/test.sh

demo: deps
	@bash scripts/build.sh demo
	@bash scripts/demo.sh

bench: deps
	@bash scripts/bench.sh

fuzz: deps
	@bash scripts/fuzz.sh

tsan: deps
	@bash scripts/tsan.sh

clean:
	rm -rf build build-test build-hw build-arm build-asan build-tsan build-fuzz build-bench
