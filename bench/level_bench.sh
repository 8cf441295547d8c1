#!/bin/sh
# Level benchmark: renders every song of the corpus with zanthorp at its
# default settings and with FluidSynth (effects off) on the same SoundFont,
# and prints each song's RMS level in dBFS from both, the difference, the
# median difference, and how many zanthorp samples sit at full scale.
#
#   bench/level_bench.sh [zanthorp binary] [bank.sf2]
#
# Needs ZANTHORP_CORPUS, fluidsynth and sox; says what is missing and exits 0
# without them (a benchmark, not a test). Extra zanthorp options can be given
# in ZANTHORP_LEVEL_OPTIONS (e.g. "-A 140").
set -u
bin=${1:-build/apps/zanthorp}
bank=${2:-/usr/share/sounds/sf2/FluidR3_GM.sf2}
corpus=${ZANTHORP_CORPUS:-}
for tool in fluidsynth sox; do
  command -v "$tool" >/dev/null 2>&1 || { echo "level_bench: $tool is not installed; skipped"; exit 0; }
done
[ -n "$corpus" ] && [ -d "$corpus" ] || { echo "level_bench: ZANTHORP_CORPUS is not set; skipped"; exit 0; }
[ -f "$bank" ] || { echo "level_bench: no bank $bank; skipped"; exit 0; }
[ -x "$bin" ] || { echo "level_bench: no program $bin"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'soundfont %s\n' "$bank" > "$work/bank.cfg"

rms_db() { sox "$1" -n stats 2>&1 | awk '/^RMS lev dB/ { print $4 }'; }
# Samples at +-32767/-32768 on either side.
clipped() { sox "$1" -t s16 - 2>/dev/null | od -An -v -td2 -w2 | awk '$1 >= 32767 || $1 <= -32768 { n++ } END { print n + 0 }'; }

printf '%-44s %9s %9s %7s %7s\n' song zanthorp fluid diff clipped
find "$corpus/midi" "$corpus/kar" -type f \( -name '*.mid' -o -name '*.kar' -o -name '*.rmi' \) | sort > "$work/songs"
: > "$work/diffs"
total_clipped=0
while IFS= read -r song; do
  name=$(basename "$song")
  "$bin" -c "$work/bank.cfg" ${ZANTHORP_LEVEL_OPTIONS:-} -Ow -o "$work/z.wav" "$song" >/dev/null 2>&1 || continue
  fluidsynth -ni -q -R 0 -C 0 -g 0.2 -F "$work/f.wav" -r 44100 "$bank" "$song" >/dev/null 2>&1 || continue
  z=$(rms_db "$work/z.wav"); f=$(rms_db "$work/f.wav")
  case "$z$f" in *inf*|'') continue ;; esac
  c=$(clipped "$work/z.wav")
  total_clipped=$((total_clipped + c))
  d=$(awk -v z="$z" -v f="$f" 'BEGIN { printf "%.2f", z - f }')
  echo "$d" >> "$work/diffs"
  printf '%-44s %9s %9s %7s %7s\n' "$name" "$z" "$f" "$d" "$c"
done < "$work/songs"
n=$(wc -l < "$work/diffs")
median=$(sort -n "$work/diffs" | awk '{ a[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print a[(NR + 1) / 2]; else printf "%.2f", (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
echo "songs: $n  median zanthorp - fluidsynth: $median dB (goal within +-2)  clipped samples: $total_clipped"
