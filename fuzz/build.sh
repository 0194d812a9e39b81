#!/bin/sh
# Builds libFuzzer targets: fuzz/<name>_fuzz.cpp -> <out>/<name>_fuzz.
#
#   fuzz/build.sh [-o OUTDIR] [name ...]     (default: every fuzz/*_fuzz.cpp)
#
# A target names the repository sources it needs and extra link flags in its
# own comment lines (each may repeat), paths relative to the repository root,
# globs allowed:
#   // fuzz-sources: common/config/qvCfg2_*.cpp common/logging/qvLog2*.cpp
#   // fuzz-libs: -ldl
# Needs clang++ and the libFuzzer runtime (Debian: clang, libclang-rt-14-dev);
# fuzz/compat/source_location.h fills a gap of clang 14 with libstdc++ 12.
# Run a target e.g. (the dictionary is optional):
#   build-fuzz/ini_fuzz -dict=fuzz/ini.dict -max_total_time=600 <work-corpus> fuzz/corpus/ini
# and fold new finds back, edges only, so the kept corpus stays small:
#   build-fuzz/ini_fuzz -merge=1 -use_counters=0 fuzz/corpus/ini <work-corpus>
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz"
if [ "${1:-}" = "-o" ]; then
    out=$2
    shift 2
fi
CXX=${CXX:-clang++}
CXXFLAGS=${CXXFLAGS:-"-g -O1"}
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
INCS=$(for d in "$root"/common/*/ "$root"/common/*/private/; do printf -- "-I%s " "$d"; done)
DEFS="-DBOOST_STACKTRACE_USE_ADDR2LINE -isystem /usr/include/postgresql -include $root/fuzz/compat/source_location.h"

if [ $# -eq 0 ]; then
    set --
    for f in "$root"/fuzz/*_fuzz.cpp; do
        [ -e "$f" ] || continue
        n=$(basename "$f" .cpp)
        set -- "$@" "${n%_fuzz}"
    done
fi
[ $# -gt 0 ] || { echo "no fuzz targets found" >&2; exit 1; }

mkdir -p "$out/obj"
for name in "$@"; do
    target="$root/fuzz/${name%_fuzz}_fuzz.cpp"
    [ -f "$target" ] || { echo "no such fuzz target: $target" >&2; exit 1; }
    sources=$(sed -n 's|^// fuzz-sources:||p' "$target")
    libs=$(sed -n 's|^// fuzz-libs:||p' "$target")
    objdir="$out/obj/${name%_fuzz}"
    mkdir -p "$objdir"
    objs=""
    # globs expand relative to the repository root
    cd "$root"
    for src in $sources; do
        [ -f "$src" ] || { echo "$target: no source matches $src" >&2; exit 1; }
        obj="$objdir/$(echo "$src" | tr '/' '_').o"
        if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find common -name '*.h' -newer "$obj" | head -1)" ]; then
            echo "  CXX $src"
            $CXX -std=c++20 $CXXFLAGS $SAN -fsanitize=fuzzer-no-link $DEFS $INCS -c "$src" -o "$obj"
        fi
        objs="$objs $obj"
    done
    echo "  LINK ${name%_fuzz}_fuzz"
    $CXX -std=c++20 $CXXFLAGS $SAN -fsanitize=fuzzer $DEFS $INCS "$target" $objs $libs \
        -o "$out/${name%_fuzz}_fuzz"
done
