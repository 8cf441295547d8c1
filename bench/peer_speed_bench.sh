#!/bin/sh
# Render speed against FluidSynth on the same bank and songs: every corpus
# song rendered by zanthorp at -p 256 in each resampling mode and by
# FluidSynth at its defaults, to files; prints the processor seconds of each
# (less the time each needs for a song without notes: loading) and the
# ratio. The goal: the default mode at least 5 x FluidSynth's speed.
#
#   bench/peer_speed_bench.sh [zanthorp binary] [bank.sf2]
#
# Needs ZANTHORP_CORPUS and fluidsynth; says what is missing and exits 0
# without them.
set -u
bin=${1:-build/apps/zanthorp}
bank=${2:-/usr/share/sounds/sf2/FluidR3_GM.sf2}
corpus=${ZANTHORP_CORPUS:-}
command -v fluidsynth >/dev/null 2>&1 || { echo "peer_speed_bench: fluidsynth is not installed; skipped"; exit 0; }
[ -n "$corpus" ] && [ -d "$corpus" ] || { echo "peer_speed_bench: ZANTHORP_CORPUS is not set; skipped"; exit 0; }
[ -f "$bank" ] || { echo "peer_speed_bench: no bank $bank; skipped"; exit 0; }
[ -x "$bin" ] || { echo "peer_speed_bench: no program $bin"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'soundfont %s\n' "$bank" > "$work/bank.cfg"
# A song without notes: what starting and loading cost.
printf 'MThd\000\000\000\006\000\000\000\001\000\140MTrk\000\000\000\004\000\377\057\000' > "$work/empty.mid"
find "$corpus/midi" "$corpus/kar" -type f \( -name '*.mid' -o -name '*.kar' \) | sort > "$work/songs"

# Processor seconds (user + system) of a command.
cpu() {
  /usr/bin/time -f '%U %S' -o "$work/t" "$@" >/dev/null 2>&1
  awk '{ printf "%.2f", $1 + $2 }' "$work/t"
}

total() {  # total processor seconds over the songs, less loading per song
  base=$("$@" "$work/empty.mid")
  sum=0
  while IFS= read -r song; do
    t=$("$@" "$song")
    sum=$(awk -v s="$sum" -v t="$t" -v b="$base" 'BEGIN { d = t - b; if (d < 0) d = 0; printf "%.2f", s + d }')
  done < "$work/songs"
  echo "$sum"
}

fluid() { cpu fluidsynth -ni -q -F "$work/f.wav" "$bank" "$1"; }
zan_l() { cpu "$bin" -c "$work/bank.cfg" -p 256 -E il -Ow -o "$work/z.wav" "$1"; }
zan_c() { cpu "$bin" -c "$work/bank.cfg" -p 256 -E ic -Ow -o "$work/z.wav" "$1"; }
zan_s() { cpu "$bin" -c "$work/bank.cfg" -p 256 -E is -Ow -o "$work/z.wav" "$1"; }

f=$(total fluid)
echo "fluidsynth (defaults):      $f s"
for m in l c s; do
  z=$(total zan_$m)
  case $m in l) name=linear ;; c) name="cubic (default)" ;; s) name=sinc ;; esac
  awk -v z="$z" -v f="$f" -v n="$name" 'BEGIN { printf "zanthorp %-17s %s s  %.1f x fluidsynth\n", n ":", z, (z > 0 ? f / z : 0) }'
done
echo "(goal: the default at least 5 x)"
