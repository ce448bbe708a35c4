#!/usr/bin/env bash
# The run beyond this machine's memory (not in CI; about 45 minutes here):
# blurvol radius 3 and turnvol +y +z +x on a generated 2048 x 2048 x 800
# 16-bit stack under a memory budget, each timed with /usr/bin/time -v while a
# sampler records the scratch file's size, the file system's use and the load.
# The outputs are checked against numpy (bench/check_big_run.py).
#
#   bench/big_run.sh BUILD_DIR WORK_DIR [blur|turn|both]
#
# WORK_DIR must be on a disk (not /tmp or /dev/shm, often memory-backed)
# with about 40 GB free: the input (6.7 GB), blurvol's scratch of the complex
# volume (27 GB) and an output (6.7 GB). An output is removed once its check
# passes (kept when it fails); the input stays for another run: remove WORK_DIR
# when done.
set -euo pipefail
build=$(realpath "$1")
work=$2
what=${3:-both}
python=/usr/bin/python3
[[ -x $python ]] || python=python3
here=$(dirname "$(realpath "$0")")
mkdir -p "$work"
cd "$work"

if [[ ! -f in/slice_0799.tif ]]; then
  rm -rf in && mkdir in
  nice -n 10 "$build/make_phantom" --scan in 2048 2048 800
fi

# Samples every 5 s while process $1 lives: the largest unlinked file it
# holds open (its scratch file: size and blocks on disk), the file system's
# used bytes and the 1-minute load average.
sample() {
  local pid=$1 log=$2
  : >"$log"
  while kill -0 "$pid" 2>/dev/null; do
    local child scratch=0 blocks=0 fd
    child=$(pgrep -P "$pid" | head -1 || true)
    for fd in "/proc/${child:-$pid}"/fd/*; do
      if [[ $(readlink "$fd" 2>/dev/null) == *"(deleted)"* ]]; then
        read -r s b < <(stat -L -c '%s %b' "$fd" 2>/dev/null || echo "0 0")
        ((s > scratch)) && scratch=$s && blocks=$((b * 512))
      fi
    done
    echo "$(date +%s) scratch_size=$scratch scratch_disk=$blocks used=$(df -B1 --output=used . | tail -1) load=$(cut -d' ' -f1 /proc/loadavg)" >>"$log"
    sleep 5
  done
}

timed() {  # name, then the command
  local name=$1
  shift
  /usr/bin/time -v -o "$name.time" nice -n 10 "$@" &
  local pid=$!
  sample "$pid" "$name.samples" &
  local sampler=$!
  wait "$pid"
  wait "$sampler" || true
  grep -E 'Elapsed|Maximum resident|Exit status|User time|System time' "$name.time"
  awk '{for(i=2;i<=NF;i++){split($i,kv,"=");if(kv[2]>max[kv[1]])max[kv[1]]=kv[2]}}
       END{for(k in max)print "peak " k, max[k]}' "$name.samples"
}

if [[ $what == blur || $what == both ]]; then
  rm -rf blur && mkdir blur
  echo "== blurvol radius 3, SLICETOOLS_MEMORY=8G"
  SLICETOOLS_MEMORY=8G timed blur "$build/blurvol/blurvol" in - 3 blur
  nice -n 10 "$python" "$here/check_big_run.py" blur in blur 3
  rm -rf blur
fi
if [[ $what == turn || $what == both ]]; then
  rm -rf turn && mkdir turn
  echo "== turnvol +y +z +x, SLICETOOLS_MEMORY=4G"
  SLICETOOLS_MEMORY=4G timed turn "$build/turnvol/turnvol" in - +y +z +x turn
  nice -n 10 "$python" "$here/check_big_run.py" turn in turn
  rm -rf turn
fi
