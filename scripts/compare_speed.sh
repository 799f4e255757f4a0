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
#   REFERENCE  the reference script (default ../shared/peer/torch_reference.py
#              beside the checkout)
#   NETS       networks to compare (default "mlp conv"; conv is left out while
#              the program reports it cannot build it)
#   CPUS       a taskset CPU list every run is pinned to (default: none); the
#              one-thread runs take its first CPU
#   SWEEP      1 (default): PyTorch's all-core figure is its best thread count
#              (--sweep), since with every core on both OpenMP and BLAS it can
#              collapse; 0: PyTorch on every core as it starts
# The reference runs on random pixels (--synthetic), as the program does, and
# needs Debian's python3-torch under /usr/bin/python3.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-5}"
bench="${BENCH:-$here/build/host/bench/train_bench}"
reference="${REFERENCE:-$here/../../shared/peer/torch_reference.py}"
[ -f "$reference" ] || reference="/work/shared/peer/torch_reference.py"
nets="${NETS:-mlp conv}"
sweep="${SWEEP:-1}"

[ -x "$bench" ] || { echo "no benchmark program at $bench (build it first)" >&2; exit 1; }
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

echo "cores $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg), rounds $rounds"
for net in $nets; do
  probe="$("${pin_one[@]}" "$bench" --net "$net" --threads 1 --iters 1 --reps 1 2>/dev/null)"
  if grep -q '^SKIP' <<<"$probe"; then
    grep '^SKIP' <<<"$probe"
    nets="${nets/$net/}"
  fi
done

for round in $(seq 1 "$rounds"); do
  for net in $nets; do
    for setting in 1 all; do
      if [ "$setting" = 1 ]; then
        k="$("${pin_one[@]}" "$bench" --net "$net" --threads 1 2>/dev/null)"
        t="$("${pin_one[@]}" /usr/bin/python3 "$reference" --net "$net" --threads 1 --synthetic)"
      else
        k="$("${pin_all[@]}" "$bench" --net "$net" 2>/dev/null)"
        if [ "$sweep" = 1 ]; then
          t="$("${pin_all[@]}" /usr/bin/python3 "$reference" --net "$net" --sweep --synthetic)"
        else
          t="$("${pin_all[@]}" /usr/bin/python3 "$reference" --net "$net" --synthetic)"
        fi
      fi
      kr="$(rate "$k")"
      tr="$(rate "$t")"
      echo "round $round net=$net threads=$setting kessra $kr torch $tr ratio" \
        "$(awk -v a="$kr" -v b="$tr" 'BEGIN { printf "%.3f", a / b }')"
      echo "$net $setting $kr $tr" >>"$results"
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
for net in $nets; do
  km="$(peak_kb "${pin_all[@]}" "$bench" --net "$net")"
  tm="$(peak_kb "${pin_all[@]}" /usr/bin/python3 "$reference" --net "$net" --synthetic)"
  echo "PEAK net=$net kessra_kb $km torch_kb $tm ratio" \
    "$(awk -v a="$km" -v b="$tm" 'BEGIN { printf "%.3f", a / b }')"
done
for net in $nets; do
  for setting in 1 all; do
    awk -v n="$net" -v s="$setting" '$1 == n && $2 == s { print $3 / $4 }' "$results" |
      sort -g | awk -v n="$net" -v s="$setting" '
        { v[NR] = $1 }
        END {
          if (NR == 0) exit
          m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "MEDIAN net=%s threads=%s ratio %.3f (rounds %d, min %.3f, max %.3f)\n", n, s, m, NR, v[1], v[NR]
        }'
  done
done
