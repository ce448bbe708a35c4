#!/usr/bin/env bash
# The workflow of workflows/ on a real Slurm cluster of one node: this machine,
# run from Debian's packages (slurmctld, slurmd, slurm-client, munge) with a
# configuration, state and logs of its own in a temporary directory, the
# daemons started directly (no service manager). check_slurm_workflow.py then
# runs the workflow through the shipped profile and checks it. Every daemon
# started here is stopped on exit, after a failure or an interrupt too.
#
#   tests/slurm/slurm_workflow.sh BUILD_DIR      (as root; scripts/test runs it)
#
# Exits 77, with the reason, where it cannot run.
set -euo pipefail
build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

cannot() { echo "skipped: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || cannot "the Slurm daemons need root"
for c in munged slurmctld slurmd sbatch squeue scancel sinfo; do
  command -v "$c" >/dev/null || [[ -x /usr/sbin/$c ]] ||
    cannot "$c is not installed (Debian packages slurmctld slurmd slurm-client munge)"
done
command -v snakemake >/dev/null || cannot "snakemake is not installed (Debian package snakemake)"
python=/usr/bin/python3
[[ -x $python ]] || python=python3

dir=$(mktemp -d /tmp/slicetools-slurm.XXXXXX)
conf=$dir/slurm.conf
started=()  # name:pidfile of each daemon started, in order

stop_daemon() {
  local name=$1 pidfile=$2 pid i
  # A daemon writes its pid file just after it forks.
  for ((i = 0; i < 50; i++)); do
    [[ -s $pidfile ]] && break
    sleep 0.1
  done
  [[ -s $pidfile ]] || { echo "slurm: $name left no pid file" >&2; return 0; }
  pid=$(<"$pidfile")
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "slurm: $name (pid $pid) still running after 10 s; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
}

# Processes whose environment names this cluster's configuration: the checks,
# the Snakemake they start, and the jobs' processes. Without control groups
# Slurm can lose track of a job's process (Snakemake in a cancelled job's batch
# step has been seen to hang in its SIGTERM handler and outlive the job). This
# script passes SLURM_CONF to each command rather than export it, so that it
# does not name itself.
cluster_processes() {
  grep -lxzF "SLURM_CONF=$conf" /proc/[0-9]*/environ 2>/dev/null | sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p'
  return 0
}

finish() {
  local rc=$? i entry left
  trap - EXIT INT TERM HUP
  if ((${#started[@]})); then
    # After a failure or an interrupt: the checks and their Snakemake go
    # first, then the jobs, so that nothing outlives the daemons.
    mapfile -t left < <(cluster_processes)
    ((${#left[@]} == 0)) || kill -KILL "${left[@]}" 2>/dev/null || true
    if [[ " ${started[*]} " == *" slurmctld:"* ]]; then
      SLURM_CONF=$conf scancel --full --quiet --user=root 2>/dev/null || true
      for ((i = 0; i < 50; i++)); do
        [[ -z $(SLURM_CONF=$conf squeue -h -o %i 2>/dev/null) ]] && break
        sleep 0.2
      done
    fi
    mapfile -t left < <(cluster_processes)
    if ((${#left[@]})); then
      echo "slurm: ${#left[@]} process(es) outlived their jobs; ending them: ${left[*]}"
      kill -KILL "${left[@]}" 2>/dev/null || true
    fi
    for ((i = ${#started[@]} - 1; i >= 0; i--)); do
      entry=${started[i]}
      stop_daemon "${entry%%:*}" "${entry#*:}" || rc=1
    done
  fi
  if ((rc != 0 && rc != 77)); then
    for log in slurmctld.log slurmd.log munged.log; do
      [[ -f $dir/$log ]] && { echo "--- last lines of $log"; tail -n 20 "$dir/$log"; }
    done
  fi
  rm -rf "$dir"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Ports that nothing listens on now, for the controller and the node daemon.
read -r ctld_port slurmd_port < <("$python" -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))')

node=$(hostname -s)
# The node as slurmd finds it (cores, memory), so that it is not drained for
# claiming more than it has.
hardware=$(/usr/sbin/slurmd -C | head -n 1)
cpus=$(sed -n 's/.* CPUs=\([0-9]*\).*/\1/p' <<<"$hardware")
memory=$(sed -n 's/.* RealMemory=\([0-9]*\).*/\1/p' <<<"$hardware")

# munged wants its socket's directories open to all (as /run/munge is).
chmod 755 "$dir"
mkdir -m 700 "$dir/state" "$dir/spool"
mkdir -m 755 "$dir/munge"
head -c 1024 /dev/urandom > "$dir/munge/munge.key"
chmod 600 "$dir/munge/munge.key"

# Memory requests count (cons_tres with CR_CPU_Memory) and are enforced
# without control groups: jobacct_gather samples each step every second and
# OverMemoryKill ends a step above its job's --mem. No accounting storage, as
# on the clusters that keep none.
cat > "$conf" <<EOF
ClusterName=slicetools
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
JobAcctGatherType=jobacct_gather/linux
JobAcctGatherFrequency=task=1
JobAcctGatherParams=OverMemoryKill
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
KillWait=5
MailProg=/bin/true
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=main Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF

started+=("munged:$dir/munged.pid")
/usr/sbin/munged --socket="$dir/munge/munge.socket" --key-file="$dir/munge/munge.key" \
  --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munge/munged.seed"
started+=("slurmctld:$dir/slurmctld.pid")
/usr/sbin/slurmctld -f "$conf" -c
started+=("slurmd:$dir/slurmd.pid")
/usr/sbin/slurmd -f "$conf" -N "$node"

for ((i = 0; ; i++)); do
  state=$(SLURM_CONF=$conf sinfo -h -n "$node" -o %t 2>/dev/null || true)
  [[ $state == idle ]] && break
  ((i < 300)) || { echo "slurm: FAIL: node $node is '$state' after 60 s"; exit 1; }
  sleep 0.2
done
echo "slurm: node $node idle ($cpus cores, $memory MiB), controller on port $ctld_port"

# In the background, so that a signal to this script runs its trap at once.
SLURM_CONF=$conf "$python" "$here/check_slurm_workflow.py" "$source_dir" "$build" "$dir/work" &
wait $!
