# Shared by the src/*/fuzz/run.sh scripts (sourced, POSIX sh; $0 is the run.sh): builds the
# components a fuzz target needs with clang, instrumented for coverage and
# sanitized, and runs a target for a bounded time.
#
#   fuzz_libs OUT COMPONENT...     src/COMPONENT/*.cc (no tests) as OUT/lib/libkiv_COMPONENT.a, with
#                                  the system headers' flags in $fuzz_system_cflags
#   fuzz_link OUT NAME SOURCE COMPONENT...   OUT/NAME from SOURCE and those libraries, and the
#                                            system libraries in $fuzz_system_libs beside the usual
#   fuzz_seed OUT NAME             OUT/seeds/NAME, which the target OUT/NAME fills itself with
#                                  the tests' cases when KIV_FUZZ_SEEDS names it
#   fuzz_run OUT NAME SECONDS SEEDS [FLAG...] runs OUT/NAME on a corpus in OUT/corpus/NAME
#                                            that starts from the files in SEEDS

fuzz_src=$(cd "$(dirname "$0")/../.." && pwd)
fuzz_cxx="clang++"
command -v ccache >/dev/null 2>&1 && fuzz_cxx="ccache clang++"
fuzz_flags="-std=c++20 -O1 -g -fno-sanitize-recover=undefined -I$fuzz_src"

fuzz_libs() {
  out=$1
  shift
  for component in "$@"; do
    lib="$out/lib/libkiv_$component.a"
    # Built once per run of scripts/fuzz, which names the run.
    [ -n "${KIV_FUZZ_RUN:-}" ] && [ "$(cat "$lib.run" 2>/dev/null)" = "$KIV_FUZZ_RUN" ] && continue
    mkdir -p "$out/obj/$component" "$out/lib"
    ls "$fuzz_src/$component"/*.cc | grep -v '_test\.cc$' |
      xargs -P 4 -I{} sh -c "$fuzz_cxx $fuzz_flags -fsanitize=fuzzer-no-link,address,undefined ${fuzz_system_cflags:-} -c {} \
        -o $out/obj/$component/\$(basename {} .cc).o"
    rm -f "$lib"
    ar rcs "$lib" "$out/obj/$component"/*.o
    echo "${KIV_FUZZ_RUN:-}" >"$lib.run"
  done
}

fuzz_link() {
  out=$1
  name=$2
  source=$3
  shift 3
  libs=""
  for component in "$@"; do libs="$libs $out/lib/libkiv_$component.a"; done
  $fuzz_cxx $fuzz_flags -fsanitize=fuzzer,address,undefined "$source" -Wl,--start-group $libs -Wl,--end-group \
    ${fuzz_system_libs:-} -lssl -lcrypto -lfmt -lpthread -o "$out/$name"
}

fuzz_seed() {
  mkdir -p "$1/seeds/$2"
  KIV_FUZZ_SEEDS="$1/seeds/$2" "$1/$2"
}

fuzz_run() {
  out=$1
  name=$2
  seconds=$3
  seeds=$4
  shift 4
  mkdir -p "$out/corpus/$name"
  echo "fuzz: $name for ${seconds}s"
  "$out/$name" -max_total_time="$seconds" -print_final_stats=0 "$@" "$out/corpus/$name" "$seeds"
}
