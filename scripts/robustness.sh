#!/bin/sh
# The outside probe: mutates the corpus files per format with a seed and runs
# the real zanthorp, built with ASan+UBSan, on every variant under a memory
# limit and a timeout. Prints the counts (variants, crashes, sanitizer
# reports, hangs, exit statuses) and keeps a reproducer of every finding.
# Not part of CI: a run of a few thousand variants takes a while.
#
#   ZANTHORP_CORPUS=/path/to/corpus scripts/robustness.sh [options]
#     -n N      variants (default 2000)
#     -s SEED   seed (default 1); the same seed gives the same variants
#     -j JOBS   runs at once (default 4)
#     -t SECS   timeout per run (default 60)
#     -m MB     memory limit per run (default 1024)
#     -b DIR    build folder of the sanitizer build (default build-robust;
#               configured and built with clang when missing)
#     -o DIR    where variants, logs and reproducers go (default
#               build-robust/probe-SEED)
#
# Exit status: 0 when nothing was found, 1 when anything was, 2 for bad usage.
set -eu

variants=2000
seed=1
jobs=4
timeout_s=60
memory_mb=1024
top=$(cd "$(dirname "$0")/.." && pwd)
build=""
out=""

while getopts "n:s:j:t:m:b:o:h" opt; do
  case $opt in
    n) variants=$OPTARG ;;
    s) seed=$OPTARG ;;
    j) jobs=$OPTARG ;;
    t) timeout_s=$OPTARG ;;
    m) memory_mb=$OPTARG ;;
    b) build=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,20p' "$0"; exit 2 ;;
  esac
done
[ -n "$build" ] || build="$top/build-robust"
[ -n "$out" ] || out="$build/probe-$seed"
corpus=${ZANTHORP_CORPUS:-}
if [ -z "$corpus" ] || [ ! -d "$corpus" ]; then
  echo "robustness.sh: set ZANTHORP_CORPUS to the corpus folder" >&2
  exit 2
fi
command -v python3 >/dev/null || { echo "robustness.sh: needs python3" >&2; exit 2; }

bin="$build/apps/zanthorp"
if [ ! -x "$bin" ]; then
  echo "Building the sanitizer build in $build ..."
  CC=clang CXX=clang++ cmake -G Ninja -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZANTHORP_SANITIZE=ON -DZANTHORP_TESTS=OFF >/dev/null
  ninja -C "$build" -j"$jobs" zanthorp builtin_soundfont >/dev/null
fi
[ -f "$build/apps/zanthorp-gm.sf2" ] || ninja -C "$build" builtin_soundfont >/dev/null
bank="$build/apps/zanthorp-gm.sf2"
[ -f "$bank" ] || { echo "robustness.sh: no built-in bank at $bank" >&2; exit 2; }

rm -rf "$out"
mkdir -p "$out/variants" "$out/logs" "$out/repro"

# The variants and the command line of each, one job per line.
python3 - "$corpus" "$out" "$seed" "$variants" "$bank" <<'PY'
import os, random, struct, sys
corpus, out, seed, count, bank = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]

def files(sub, exts=None):
    found = []
    for root, _, names in os.walk(os.path.join(corpus, sub)):
        for n in sorted(names):
            if exts is None or os.path.splitext(n)[1].lower() in exts:
                found.append(os.path.join(root, n))
    return sorted(found)

formats = {
    "midi": files("midi", {".mid", ".midi", ".rmi", ".smf"}),
    "kar": files("kar"),
    "mod": files("mod"),
    "rcp": files("rcp"),
    "archive": files("archives"),
    "mail": files("mail"),
    "patch": [p for p in files("pat", {".pat"})][:60],
    "soundfont": files("sf2", {".sf2"}),
}
weights = {"midi": 30, "kar": 5, "mod": 15, "rcp": 5, "archive": 15, "mail": 10, "patch": 12, "soundfont": 8}
formats = {k: v for k, v in formats.items() if v}
order = [k for k in weights if k in formats for _ in range(weights[k])]
song = (formats.get("midi") or [None])[0]

# Chunk tags whose 4-byte length follows them.
TAGS = [b"MThd", b"MTrk", b"RIFF", b"LIST", b"smpl", b"phdr", b"pbag", b"pmod", b"pgen", b"inst",
        b"ibag", b"imod", b"igen", b"shdr", b"sdta", b"pdta", b"INFO", b"data"]

def length_fields(data):
    spots = []
    for tag in TAGS:
        at = data.find(tag)
        while at >= 0 and len(spots) < 200:
            if at + 8 <= len(data):
                spots.append((at + 4, "be" if tag in (b"MThd", b"MTrk") else "le"))
            at = data.find(tag, at + 1)
    return spots

def mutate(data, rng, kind):
    b = bytearray(data)
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        op = rng.choice(["flip", "flip", "byte", "insert", "delete", "truncate", "length", "length", "splice"])
        if not b:
            b += bytes(rng.randrange(256) for _ in range(16))
        n = len(b)
        if op == "flip":
            for _ in range(rng.randint(1, 16)):
                i = rng.randrange(n)
                b[i] ^= 1 << rng.randrange(8)
        elif op == "byte":
            for _ in range(rng.randint(1, 8)):
                b[rng.randrange(n)] = rng.choice([0, 0xFF, 0x7F, 0x80, 0x1B, rng.randrange(256)])
        elif op == "insert":
            i = rng.randrange(n + 1)
            chunk = bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
            if rng.random() < 0.3:
                chunk = bytes([rng.randrange(256)]) * rng.randint(64, 65536)
            b[i:i] = chunk
        elif op == "delete":
            i = rng.randrange(n)
            del b[i:i + rng.randint(1, min(512, n - i))]
        elif op == "truncate":
            del b[rng.randrange(n):]
        elif op == "splice":
            i, j = rng.randrange(n), rng.randrange(n)
            k = rng.randint(1, 256)
            b[i:i + k] = b[j:j + k]
        elif op == "length":
            spots = length_fields(bytes(b))
            value = rng.choice([0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFF, len(b) * 2])
            if spots and rng.random() < 0.8:
                at, order = rng.choice(spots)
            else:
                at, order = rng.randrange(max(1, n - 3)) & ~3, rng.choice(["le", "be"])
            if at + 4 <= len(b):
                b[at:at + 4] = struct.pack(">I" if order == "be" else "<I", value)
    return bytes(b)

jobs = open(os.path.join(out, "jobs.txt"), "w")
for i in range(count):
    rng = random.Random(seed * 1000003 + i)
    kind = rng.choice(order)
    src = rng.choice(formats[kind])
    with open(src, "rb") as f:
        data = f.read()
    base = os.path.basename(src)
    name = "%05d_%s_%s" % (i, kind, base)
    path = os.path.join(out, "variants", name)
    with open(path, "wb") as f:
        f.write(mutate(data, rng, kind))
    cfg = os.path.join(out, "variants", "%05d.cfg" % i)
    with open(cfg, "w") as f:
        if kind == "patch":
            f.write("bank 0\n0 %s\n" % path)
            f.write("drumset 0\n35 %s\n" % path)
        elif kind == "soundfont":
            f.write("soundfont %s\n" % path)
        else:
            f.write("soundfont %s\n" % bank)
    target = path
    if kind in ("patch", "soundfont"):
        target = song
    elif kind == "mail":
        target = "mail:" + path
    jobs.write("%s\t%s\t%s\t%s\n" % (name, kind, cfg, target))
jobs.close()
PY

# One run: status, then the sanitizer's verdict, into logs/NAME.result.
cat > "$out/run_one.sh" <<EOF
#!/bin/sh
name=\$1; kind=\$2; cfg=\$3; target=\$4
log="$out/logs/\$name.log"
wav="$out/logs/\$name.wav"
ASAN_OPTIONS="hard_rss_limit_mb=$memory_mb:malloc_limit_mb=$memory_mb:allocator_may_return_null=0:detect_leaks=1:abort_on_error=0" \\
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \\
timeout -k 5 $timeout_s "$bin" -ittv -c "\$cfg" -s 22050 -Ow -o "\$wav" "\$target" </dev/null >"\$log" 2>&1
rc=\$?
# A mutated tempo or length can make a song hours long: a run that timed out
# after the song was read and while audio kept coming is a long song, not a
# hang (the file holds what was rendered; SIGTERM finished it).
size=\$(stat -c %s "\$wav" 2>/dev/null || echo 0)
rm -f "\$wav"
verdict=ok
if grep -q "ERROR: AddressSanitizer\\|ERROR: LeakSanitizer\\|runtime error:\\|SUMMARY: UndefinedBehaviorSanitizer" "\$log"; then
  if grep -q "hard rss limit exhausted\\|allocation-size-too-big\\|requested allocation size\\|out of memory" "\$log"; then verdict=memory; else verdict=sanitizer; fi
elif [ \$rc -eq 124 ] && [ "\$size" -gt 1000000 ] && grep -q "supported events" "\$log"; then verdict=long
elif [ \$rc -eq 124 ] || [ \$rc -eq 137 ]; then verdict=hang
elif [ \$rc -ge 128 ]; then verdict=crash
fi
echo "\$rc \$verdict \$kind" > "$out/logs/\$name.result"
EOF
chmod +x "$out/run_one.sh"

echo "Probing $variants variants (seed $seed, $jobs at once, ${timeout_s}s and ${memory_mb} MB each) ..."
start=$(date +%s)
tr '\t' '\n' < "$out/jobs.txt" | xargs -d '\n' -n 4 -P "$jobs" "$out/run_one.sh"
end=$(date +%s)

# Counts, and the reproducers of every finding.
found=0
for r in "$out"/logs/*.result; do
  name=$(basename "$r" .result)
  set -- $(cat "$r")
  case $2 in
    sanitizer|crash|hang|memory|long)
      cp "$out/variants/$name" "$out/repro/$2_$name"
      cp "$out/logs/$name.log" "$out/repro/$2_$name.log"
      [ -f "$out/variants/${name%%_*}.cfg" ] && cp "$out/variants/${name%%_*}.cfg" "$out/repro/$2_$name.cfg"
      [ "$2" = long ] || found=1
      ;;
  esac
done
total=$(ls "$out"/logs/*.result | wc -l)
count() { cat "$out"/logs/*.result | awk -v v="$1" '$2 == v' | wc -l; }
echo "Variants run:      $total ($((end - start)) s)"
echo "Crashes:           $(count crash)"
echo "Sanitizer reports: $(count sanitizer)"
echo "Hangs:             $(count hang)"
echo "Long songs:        $(count long) (timed out while rendering more than ${timeout_s} s could hold)"
echo "Memory limit hit:  $(count memory)"
echo "Exit statuses:"
cat "$out"/logs/*.result | awk '{print $1}' | sort -n | uniq -c | awk '{printf "  %6d x status %s\n", $1, $2}'
echo "By format (variants, non-zero exits):"
cat "$out"/logs/*.result | awk '{n[$3]++; if ($1 != 0) f[$3]++} END {for (k in n) printf "  %-10s %5d %5d\n", k, n[k], f[k]}' | sort
kept=$(ls "$out/repro" | grep -v '\.log$\|\.cfg$' || true)
if [ -n "$kept" ]; then
  echo "Reproducers kept in $out/repro:"
  echo "$kept" | sed 's/^/  /'
else
  echo "Reproducers kept: none"
fi
exit $found
