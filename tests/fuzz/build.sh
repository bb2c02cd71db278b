#!/usr/bin/env bash
# Builds the MCP record fuzz target for libFuzzer. (CI builds each harness
# with the test tree and runs it on its seeds: tests/fuzz/CMakeLists.txt.)
#
# Debian's clang 14 cannot compile velq: libstdc++ 12 offers std::expected
# only to compilers with C++20 concepts in full (clang 16 and later). So the
# code is compiled by g++ with AddressSanitizer, UBSan and sanitizer
# coverage (trace-pc edges through coverage_shim.cpp, trace-cmp for
# comparisons), and linked with the libFuzzer runtime of Debian's clang-14
# package (libclang-rt-14-dev), which drives it like a clang-built target.
#
#   bash tests/fuzz/build.sh                # -> build/fuzz/mcp_records_fuzz
#   build/fuzz/mcp_records_fuzz -max_total_time=600 build/fuzz/corpus tests/fuzz/seeds
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/fuzz
mkdir -p "$out/obj" "$out/corpus"
fuzzer_rt=$(ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a | head -1)
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -Isrc -Ibuild/fuzz/generated -DFMT_HEADER_ONLY=1)
cover=(-fsanitize-coverage=trace-pc,trace-cmp)

mkdir -p build/fuzz/generated/support
version=$(sed -n 's/^project(velq VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
sed -e "s/@PROJECT_VERSION@/$version/" -e 's/@[A-Z_]*@/fuzz/' src/support/build_info.h.in \
  > build/fuzz/generated/support/build_info.h

sources=(src/json/*.cpp src/support/text.cpp src/support/os_error.cpp src/runtime/mcp/*.cpp tests/fuzz/mcp_records_fuzz.cpp)
objects=()
for src in "${sources[@]}"; do
  obj="$out/obj/$(echo "$src" | tr / _).o"
  (g++ "${flags[@]}" "${cover[@]}" -c "$src" -o "$obj.raw" &&
    objcopy --redefine-sym __sanitizer_cov_trace_pc=velq_cov_trace_pc "$obj.raw" "$obj") &
  objects+=("$obj")
  while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n; done
done
wait
g++ -std=c++2b -O2 -c tests/fuzz/coverage_shim.cpp -o "$out/obj/coverage_shim.o"
g++ -fsanitize=address,undefined "${objects[@]}" "$out/obj/coverage_shim.o" "$fuzzer_rt" -lpthread \
  -o "$out/mcp_records_fuzz"
echo "built $out/mcp_records_fuzz"
