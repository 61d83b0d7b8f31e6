#!/usr/bin/env bash
# sandbox.sh - one daemon's private world: its own install root, host name,
# process view and network (network, UTS, PID and mount namespaces).
#
#   sandbox.sh start --dir STATE --root ROOT [--hostname NAME]
#                    [--bridge BR --addr CIDR [--bridge-netns NETNS]
#                     [--gateway ADDR]] [--lifeline FD] [--no-init-layout]
#   sandbox.sh exec  --dir STATE [--] COMMAND [ARGS...]
#   sandbox.sh stop  --dir STATE
#
# start   makes the namespaces around a small reaping process (PID 1 of the
#         sandbox) and returns once they are ready; STATE (created if missing)
#         keeps the sandbox's pid, its recorder and its overlay. Inside:
#         - the loopback interface is up; nothing else reaches the network
#           unless --bridge is given: then a veth pair joins the sandbox
#           (interface eth0, address CIDR) to the bridge BR, which the caller
#           has made in its own network namespace, or in the network
#           namespace NETNS (a namespace file such as /proc/PID/ns/net) with
#           --bridge-netns, so that neither the bridge nor the host side of
#           the pair lives in the host's network. Several sandboxes on one
#           bridge form a linked set. --gateway ADDR adds a default route
#           through the bridge: a send to 255.255.255.255 then leaves by
#           eth0 and comes back to the sender's own sockets, as on a LAN.
#         - with --lifeline FD (an inherited pipe's read end whose write end
#           the caller keeps), the sandbox ends with everything in it as soon
#           as that pipe reaches end of file, that is when the caller is
#           gone, even killed: a crashed test leaves nothing behind.
#         - TARVEX_ROOT is ROOT for every command run by exec.
#         - `shutdown`, `systemctl`, `reboot`, `poweroff` and `halt` are a
#           recorder: first in PATH, and bind-mounted over each of those
#           programs this machine has (/usr/bin/systemctl, which
#           /usr/sbin/shutdown and its siblings link to, or the programs
#           themselves), so the real ones never run; a missing one is left
#           missing. Each call appends "<name> <args>" to
#           STATE/shutdown.record and exits 0.
#         - unless --no-init-layout: /etc is overlaid, its layers on a tmpfs
#           of the sandbox's own (so /tmp may itself be an overlay), with an
#           /etc/inittab at run level 3 and /etc/rc.d/rc3.d/S99tarvexd, the
#           init layout the daemon's status report reads.
# exec    runs COMMAND inside the sandbox and returns its exit code.
# stop    kills every process of the sandbox, removes its veth pair and the
#         overlay's files; ROOT is left to the caller.
set -euo pipefail

die() { echo "sandbox: $*" >&2; exit 2; }

action=${1:-}; shift || true
dir="" root="" host="tarvex-sb" bridge="" addr="" init_layout=1
bridge_netns="" gateway="" lifeline=""
while (($#)); do
  case $1 in
    --dir) dir=$2; shift 2 ;;
    --root) root=$2; shift 2 ;;
    --hostname) host=$2; shift 2 ;;
    --bridge) bridge=$2; shift 2 ;;
    --addr) addr=$2; shift 2 ;;
    --bridge-netns) bridge_netns=$2; shift 2 ;;
    --gateway) gateway=$2; shift 2 ;;
    --lifeline) lifeline=$2; shift 2 ;;
    --no-init-layout) init_layout=0; shift ;;
    --) shift; break ;;
    -*) die "unknown option $1" ;;
    *) break ;;
  esac
done
[[ -n $dir ]] || die "--dir is required"

holder_pid() { cat "$dir/pid" 2>/dev/null || true; }

# Runs a command in the bridge's network namespace (the caller's when none
# was named).
in_bridge_net() {
  if [[ -n $bridge_netns ]]; then nsenter --net="$bridge_netns" -- "$@"; else "$@"; fi
}

start() {
  [[ -n $root ]] || die "--root is required"
  [[ -d $root ]] || die "install root $root does not exist"
  [[ -z $bridge || -n $addr ]] || die "--bridge needs --addr"
  [[ -z $lifeline || $lifeline =~ ^[0-9]+$ ]] || die "--lifeline needs a descriptor number"
  mkdir -p "$dir/bin"
  dir=$(cd "$dir" && pwd)
  root=$(cd "$root" && pwd)
  rm -f "$dir/ready" "$dir/pid"

  cat >"$dir/bin/recorder" <<EOF
#!/bin/sh
echo "\$(basename "\$0") \$*" >> "$dir/shutdown.record"
exit 0
EOF
  chmod 755 "$dir/bin/recorder"
  for n in shutdown systemctl reboot poweroff halt; do
    ln -sf recorder "$dir/bin/$n"
  done
  printf '%s\n' "$root" >"$dir/root"

  # PID 1 of the sandbox: sets up the mount namespace, then reaps orphans
  # (the daemon's parent exits at start) until it is killed.
  cat >"$dir/init.sh" <<'EOF'
set -e
dir=$1 host=$2 init_layout=$3 lifeline=$4
mount --make-rprivate /
hostname "$host"
ip link set lo up
if [ "$init_layout" = 1 ]; then
  # The overlay's own layers live on a tmpfs of this mount namespace: an
  # upper layer cannot sit on an overlay (as /tmp is in many containers),
  # and the layers go away with the sandbox.
  mkdir -p "$dir/layers"
  mount -t tmpfs -o mode=0755,size=16m tarvex-sandbox "$dir/layers"
  mkdir -p "$dir/layers/etc-up" "$dir/layers/etc-work"
  mount -t overlay overlay \
    -o "lowerdir=/etc,upperdir=$dir/layers/etc-up,workdir=$dir/layers/etc-work" /etc
  printf 'id:3:initdefault:\n' >/etc/inittab
  mkdir -p /etc/rc.d/rc3.d
  ln -sf ../init.d/tarvexd /etc/rc.d/rc3.d/S99tarvexd
fi
# Every power-off program this machine has becomes the recorder, whatever
# PATH a caller uses; those it lacks cannot run anyway (a minimal install
# or a container may have no systemctl).
covered=" "
for p in /usr/bin/systemctl /bin/systemctl /usr/sbin/shutdown /sbin/shutdown \
         /usr/sbin/reboot /sbin/reboot /usr/sbin/poweroff /sbin/poweroff \
         /usr/sbin/halt /sbin/halt; do
  [ -e "$p" ] || continue
  real=$(readlink -f "$p")
  case $covered in *" $real "*) continue ;; esac
  mount --bind "$dir/bin/recorder" "$real"
  covered="$covered$real "
done
: >"$dir/ready"
set +e
trap 'exit 0' TERM
if [ -n "$lifeline" ]; then
  # Ends (and with it the whole sandbox) when the caller's end closes.
  cat <&"$lifeline" >/dev/null &
  watcher=$!
  eval "exec $lifeline<&-"
  while kill -0 "$watcher" 2>/dev/null; do wait "$watcher"; done
  exit 0
fi
while :; do sleep 86400 & wait $!; done
EOF
  unshare --net --uts --pid --mount --fork --mount-proc \
    bash "$dir/init.sh" "$dir" "$host" "$init_layout" "$lifeline" </dev/null >"$dir/init.log" 2>&1 &
  local outer=$!
  local pid="" i
  for ((i = 0; i < 100; i++)); do
    pid=$(cat "/proc/$outer/task/$outer/children" 2>/dev/null | awk '{print $1}')
    [[ -n $pid && -e $dir/ready ]] && break
    kill -0 "$outer" 2>/dev/null || die "namespaces could not be made: $(cat "$dir/init.log")"
    sleep 0.05
  done
  [[ -n $pid && -e $dir/ready ]] || { kill "$outer" 2>/dev/null || true; die "sandbox did not come up"; }
  echo "$pid" >"$dir/pid"

  if [[ -n $lifeline ]]; then
    # Only the sandbox's watcher keeps the pipe; this script lets go of it.
    eval "exec $lifeline<&-"
  fi

  if [[ -n $bridge ]]; then
    local veth="tvx$pid"
    in_bridge_net ip link add "$veth" type veth peer name eth0 netns "$pid"
    in_bridge_net ip link set "$veth" master "$bridge" up
    nsenter --target "$pid" --net ip addr add "$addr" dev eth0
    nsenter --target "$pid" --net ip link set eth0 up
    if [[ -n $gateway ]]; then
      nsenter --target "$pid" --net ip route add default via "$gateway" dev eth0
    fi
    echo "$veth" >"$dir/veth"
    printf '%s\n' "$bridge_netns" >"$dir/bridge-netns"
  fi
  echo "$pid"
}

run_inside() {
  local pid; pid=$(holder_pid)
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || die "no sandbox running in $dir"
  (($#)) || die "exec needs a command"
  local sroot; sroot=$(cat "$dir/root")
  # Entering a mount namespace moves to that namespace's own root; --root
  # and --wd=/ keep a caller that runs in a chroot inside it (elsewhere they
  # change nothing), so the command sees the same files and recorder.
  exec nsenter --target "$pid" --mount --uts --net --pid --root --wd=/ -- \
    env PATH="$dir/bin:$PATH" TARVEX_ROOT="$sroot" "$@"
}

stop() {
  local pid; pid=$(holder_pid)
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    # PID 1 of a namespace takes every process of it along when it dies.
    kill -KILL "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
  fi
  if [[ -f $dir/veth ]]; then
    bridge_netns=$(cat "$dir/bridge-netns" 2>/dev/null || true)
    # Gone already when the bridge's namespace ended first.
    in_bridge_net ip link del "$(cat "$dir/veth")" 2>/dev/null || true
  fi
  rm -rf "$dir/layers" "$dir/bin" "$dir/init.sh" "$dir/pid" "$dir/ready" \
    "$dir/veth" "$dir/bridge-netns"
}

case $action in
  start) start ;;
  exec) run_inside "$@" ;;
  stop) stop ;;
  *) die "usage: sandbox.sh start|exec|stop --dir STATE ..." ;;
esac
