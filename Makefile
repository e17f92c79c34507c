# Thin wrapper over CMake + Ninja. See README.md.
JOBS ?= $(shell nproc)
ARGS ?=
FUZZ_SECONDS ?= 60

.PHONY: deps build run test shake bench fuzz tsan format clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release -j $(JOBS) >&2

# Without ARGS, run starts norv with no arguments: the server on 127.0.0.1:8080 with the
# built-in sample line.
run: build
	@build/release/norv $(ARGS)

test: deps
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORV_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)
	@cd build/test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

# The whole suite under CPU load, ROUNDS times; lists every test that failed at least once.
ROUNDS ?= 3
LOAD ?= $(shell nproc)
shake:
	@bash scripts/install-deps.sh shake
	@python3 scripts/shake.py -rounds $(ROUNDS) -load $(LOAD) -jobs $(JOBS)

bench: build
	@set -e; for b in build/release/bench/*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

fuzz:
	@bash scripts/install-deps.sh fuzz
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORV_FUZZ=ON \
		-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@set -e; mkdir -p build/fuzz/artifacts build/fuzz/seeds; \
	for l in examples/*.layout.json; do n=build/fuzz/seeds/$$(basename $$l .layout.json); \
		build/fuzz/norv project -layout $$l -out $$n.norvproj >/dev/null; \
		build/fuzz/norv run -layout $$l -seconds 30 -state-out $$n.state.json \
			-replay-out $$n.replay.json >/dev/null; \
	done; \
	for f in build/fuzz/fuzz/*; do [ -x "$$f" ] || continue; \
		name=$$(basename $$f); mkdir -p build/fuzz/corpus/$$name; \
		case $$name in \
			parse_fuzz|compile_fuzz|backend_fuzz) seeds=$$(find norvlib -name '*.st') ;; \
			manifest_fuzz) seeds=$$(find norvlib -name 'norv-package.json') ;; \
			json_fuzz) seeds=$$(find norvlib examples -name '*.json') ;; \
			http_fuzz) seeds=$$(find src/server/testdata/requests -type f) ;; \
			layout_fuzz) seeds=$$(find examples suites/layouts -name '*.json') ;; \
			scenario_fuzz) seeds=$$(find suites -name '*.json' -not -path 'suites/layouts/*') ;; \
			project_fuzz) seeds=$$(find build/fuzz/seeds -name '*.norvproj') ;; \
			state_fuzz) seeds=$$(find build/fuzz/seeds -name '*.state.json') ;; \
			replay_fuzz) seeds=$$(find build/fuzz/seeds -name '*.replay.json') ;; \
			*) seeds= ;; \
		esac; \
		for s in $$seeds; do cp "$$s" "build/fuzz/corpus/$$name/seed-$$(echo "$$s" | tr / _)"; done; \
		echo "== $$name ($(FUZZ_SECONDS) s)"; \
		if "$$f" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
			-artifact_prefix=build/fuzz/artifacts/$$name- build/fuzz/corpus/$$name \
			>build/fuzz/$$name.log 2>&1; then \
			grep -E '^stat::(number_of_executed_units|new_units_added)' build/fuzz/$$name.log || true; \
		else \
			tail -n 40 build/fuzz/$$name.log; \
			echo "fuzz: $$name found a problem (build/fuzz/$$name.log, build/fuzz/artifacts/)" >&2; \
			exit 1; \
		fi; \
	done

tsan: deps
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORV_TSAN=ON >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	@cd build/tsan && ctest --output-on-failure -j $(JOBS)

format:
	@files=$$( { git diff --name-only HEAD 2>/dev/null; git ls-files --others --exclude-standard; } \
		| grep -E '\.(h|cc)$$' | sort -u); \
	[ -z "$$files" ] || clang-format -i $$files

clean:
	rm -rf build
