#!/usr/bin/env bash
# Training speed of Kessra beside the PyTorch reference on this machine, in
# interleaved rounds so that a change in the machine's load hits both alike.
# Prints every round's rates, then the median ratio Kessra / PyTorch per
# network and thread setting, then each one's peak resident memory in one
# training run on all cores.
#
#   scripts/compare_speed.sh [rounds]           (default 5)
#
# Environment:
#   BENCH      the train_bench program (default build/host/bench/train_bench)
#   BASE       another train_bench (another build, such as the landed one) run
#              in the same rounds beside BENCH; its ratios to PyTorch and
#              BENCH's ratio to it are printed too (default: none)
#   REFERENCE  the reference script (default ../shared/peer/torch_reference.py
#              beside the checkout)
#   NETS       networks to compare (default "mlp conv"; conv is left out while
#              the program reports it cannot build it)
#   CPUS       a taskset CPU list every run is pinned to (default: none); the
#              one-thread runs take its first CPU
#   SWEEP      1 (default): PyTorch's all-core figure is its best thread count
#              (--sweep), since with every core on both OpenMP and BLAS it can
#              collapse; 0: PyTorch on every core as it starts
#   ITERS, REPS  steps per timed repetition and repetitions of every run,
#              both sides (default: each program's own, 100 and 5)
#   PEAK       1 (default): measure the peak memory; 0: leave it out
#   SETTINGS   thread settings to compare (default "1 all")
# The reference runs on random pixels (--synthetic), as the program does, and
# needs Debian's python3-torch under /usr/bin/python3. OPENBLAS_CORETYPE and
# the like reach both sides as they are set.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-5}"
bench="${BENCH:-$here/build/host/bench/train_bench}"
base="${BASE:-}"
reference="${REFERENCE:-$here/../../shared/peer/torch_reference.py}"
[ -f "$reference" ] || reference="/work/shared/peer/torch_reference.py"
nets="${NETS:-mlp conv}"
sweep="${SWEEP:-1}"
peak="${PEAK:-1}"
settings="${SETTINGS:-1 all}"
size=()
[ -n "${ITERS:-}" ] && size+=(--iters "$ITERS")
[ -n "${REPS:-}" ] && size+=(--reps "$REPS")

[ -x "$bench" ] || { echo "no benchmark program at $bench (build it first)" >&2; exit 1; }
[ -z "$base" ] || [ -x "$base" ] || { echo "no benchmark program at $base" >&2; exit 1; }
[ -f "$reference" ] || { echo "no reference script at $reference" >&2; exit 1; }
/usr/bin/python3 -c 'import torch' 2>/dev/null ||
  { echo "the reference needs python3-torch (apt-get install python3-torch)" >&2; exit 1; }

pin_all=()
pin_one=()
if [ -n "${CPUS:-}" ]; then
  pin_all=(taskset -c "$CPUS")
  first="${CPUS%%[,-]*}"
  pin_one=(taskset -c "$first")
fi

results="$(mktemp)"
trap 'rm -f "$results"' EXIT

# rate <output>: the images/s figure of the last TRAIN or BEST line.
rate() { grep -E '^(TRAIN|BEST) ' <<<"$1" | tail -n 1 | awk '{print $NF}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo "cores $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg), rounds $rounds," \
  "OPENBLAS_CORETYPE ${OPENBLAS_CORETYPE:-unset}"
# The libraries the products run on and the instruction sets they picked,
# as each program reports them.
for program in "$bench" $base; do
  "${pin_one[@]}" "$program" --net mlp --threads 1 --iters 1 --reps 1 2>/dev/null |
    grep '^LIBRARIES' | sed "s|^|$program: |" || echo "$program: no LIBRARIES line"
done
for net in $nets; do
  probe="$("${pin_one[@]}" "$bench" --net "$net" --threads 1 --iters 1 --reps 1 2>/dev/null)"
  if grep -q '^SKIP' <<<"$probe"; then
    grep '^SKIP' <<<"$probe"
    nets="${nets/$net/}"
  fi
done

# kessra_run <program> <setting>: the program's rate at one thread or all.
kessra_run() {
  if [ "$2" = 1 ]; then
    rate "$("${pin_one[@]}" "$1" --net "$net" --threads 1 "${size[@]}" 2>/dev/null)"
  else
    rate "$("${pin_all[@]}" "$1" --net "$net" "${size[@]}" 2>/dev/null)"
  fi
}

for round in $(seq 1 "$rounds"); do
  for net in $nets; do
    for setting in $settings; do
      kr="$(kessra_run "$bench" "$setting")"
      if [ "$setting" = 1 ]; then
        t="$("${pin_one[@]}" /usr/bin/python3 "$reference" --net "$net" --threads 1 --synthetic "${size[@]}")"
      elif [ "$sweep" = 1 ]; then
        t="$("${pin_all[@]}" /usr/bin/python3 "$reference" --net "$net" --sweep --synthetic "${size[@]}")"
      else
        t="$("${pin_all[@]}" /usr/bin/python3 "$reference" --net "$net" --synthetic "${size[@]}")"
      fi
      tr="$(rate "$t")"
      line="round $round net=$net threads=$setting kessra $kr torch $tr ratio $(ratio "$kr" "$tr")"
      br=0
      if [ -n "$base" ]; then
        br="$(kessra_run "$base" "$setting")"
        line="$line base $br ratio $(ratio "$br" "$tr") kessra/base $(ratio "$kr" "$br")"
      fi
      echo "$line"
      echo "$net $setting $kr $tr $br" >>"$results"
    done
  done
done

echo "load $(cut -d' ' -f1-3 /proc/loadavg)"

# peak_kb <command...>: the peak resident memory of the command's process
# tree in kilobytes.
peak_kb() {
  /usr/bin/python3 -c '
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
}

# One training run of each on all cores, for its peak resident memory.
if [ "$peak" = 1 ]; then
  for net in $nets; do
    km="$(peak_kb "${pin_all[@]}" "$bench" --net "$net")"
    tm="$(peak_kb "${pin_all[@]}" /usr/bin/python3 "$reference" --net "$net" --synthetic)"
    echo "PEAK net=$net kessra_kb $km torch_kb $tm ratio $(ratio "$km" "$tm")"
  done
fi

# median <label> <awk expression over $3 (kessra), $4 (torch), $5 (base)>
median() {
  local label="$1" expression="$2"
  for net in $nets; do
    for setting in $settings; do
      awk -v n="$net" -v s="$setting" '$1 == n && $2 == s { print '"$expression"' }' "$results" |
        sort -g | awk -v n="$net" -v s="$setting" -v l="$label" '
          { v[NR] = $1 }
          END {
            if (NR == 0) exit
            m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "MEDIAN net=%s threads=%s %s %.3f (rounds %d, min %.3f, max %.3f)\n", n, s, l, m, NR, v[1], v[NR]
          }'
    done
  done
}
median ratio '$3 / $4'
if [ -n "$base" ]; then
  median base_ratio '$5 / $4'
  median kessra/base '$3 / $5'
fi
