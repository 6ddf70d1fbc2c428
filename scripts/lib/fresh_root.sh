# A new Debian 12 root for a check, made with this machine's apt sources, entered with
# chroot, and removed without ever deleting through a mount into the machine's /dev or
# /proc. Needs root. Works inside such a root too (CI runs in one): mmdebstrap as root
# mounts what it needs below the new root itself.
#   orvo_fresh_root_create DIR VARIANT [PACKAGES]   mmdebstrap --variant=VARIANT, with an
#                                                   /etc/hosts and resolv.conf as installed
#                                                   systems have them; mounts /proc, /dev
#   orvo_fresh_root_run DIR COMMAND...              runs COMMAND inside, clean environment
#   orvo_fresh_root_remove DIR                      unmounts and deletes; fails, deleting
#                                                   nothing, while anything stays mounted
# Typical use: root=$(mktemp -d); trap 'orvo_fresh_root_remove "$root"' EXIT

# True while anything is mounted at or below DIR.
orvo_fresh_root_mounted() {
  awk -v root="$1" '$5 == root || index($5, root "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo
}

orvo_fresh_root_create() {
  local root=$1 variant=$2 include=${3:-}
  mmdebstrap --quiet --variant="$variant" ${include:+--include="$include"} bookworm "$root" || return 1
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"    # recursive: /dev/pts comes along
  mount --make-rslave "$root/dev"   # so that unmounting it never reaches the machine's /dev
}

orvo_fresh_root_run() {
  local root=$1
  shift
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# The processes running inside DIR (a broker or wineserver a failed test left behind):
# they would keep its mounts busy. Found by their root directory.
orvo_fresh_root_processes() {
  local dir
  for dir in /proc/[0-9]*; do
    [ "$(readlink "$dir/root" 2>/dev/null)" = "$1" ] && echo "${dir#/proc/}"
  done
  return 0
}

orvo_fresh_root_remove() {
  local root=$1 pids
  [ -d "$root" ] || return 0
  pids=$(orvo_fresh_root_processes "$root")
  if [ -n "$pids" ]; then
    echo "fresh root: stopping what is left running in $root: $(echo $pids)" >&2
    kill $pids 2>/dev/null || true
    for _ in $(seq 50); do [ -z "$(orvo_fresh_root_processes "$root")" ] && break; sleep 0.1; done
    pids=$(orvo_fresh_root_processes "$root")
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  fi
  umount "$root/proc" 2>/dev/null || umount -l "$root/proc" 2>/dev/null || true
  umount -R "$root/dev" 2>/dev/null || umount -R -l "$root/dev" 2>/dev/null || true
  if orvo_fresh_root_mounted "$root"; then
    echo "fresh root: $root still has mounts; left in place, nothing deleted" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}
