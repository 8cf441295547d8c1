#!/bin/sh
# Installs the library into a fresh prefix, builds a C program against the
# installed header with nothing but pkg-config's flags, and has it render the
# demo song; its 16-bit render must be the program's raw render to the byte.
# usage: installed_check.sh build-dir source-dir
set -eu
build=$1
src=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zanthorp-installed.XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" --component library > "$work/install.log"
pc=$(find "$work/prefix" -name zanthorp.pc)
[ -n "$pc" ] || { echo "no zanthorp.pc installed"; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
libdir=$(pkg-config --variable=libdir zanthorp)
ls "$libdir"/libzanthorp.so.0 > /dev/null
cc -std=c99 -Wall -Wextra -Werror -o "$work/installed_render" "$src/tests/api/installed_render.c" \
  $(pkg-config --cflags --libs zanthorp) -Wl,-rpath,"$libdir"
bank="$build/apps/zanthorp-gm.sf2"
song="$src/examples/demo.mid"
"$work/installed_render" "$bank" "$song" "$work/library.raw"
printf 'soundfont %s\n' "$bank" > "$work/bank.cfg"
"$build/apps/zanthorp" -c "$work/bank.cfg" -s 44100 -Or -o "$work/program.raw" "$song" > /dev/null 2>&1
cmp "$work/library.raw" "$work/program.raw"
echo "library render = program render ($(wc -c < "$work/library.raw") bytes)"
