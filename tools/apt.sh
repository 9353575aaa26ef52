# Sourced by system-packages.sh and fuzz.sh: every apt-get call of the
# set-up goes through apt_get, which waits for another package manager run to
# let go of its lock (a fresh machine's automatic updates, two set-ups at once)
# instead of failing with "Could not get lock".
#
# apt-get waits for dpkg's locks by itself when asked (DPkg::Lock::Timeout:
# install, remove and the like). `apt-get update` takes the package lists'
# lock instead, for which apt 2.6 has no wait: a refusal for that lock is
# tried again every few seconds until the same deadline.

APT_LOCK_WAIT=${APT_LOCK_WAIT:-600}  # seconds
apt_lock_told=0

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else echo "error: need root (or sudo) to run: $*" >&2; exit 1
  fi
}

# apt_get ARGS...: apt-get ARGS as root, non-interactive, waiting up to
# APT_LOCK_WAIT seconds for a lock held by another apt or dpkg run.
apt_get() {
  if [ "$apt_lock_told" -eq 0 ]; then
    local wait_for="$APT_LOCK_WAIT seconds"
    [ $((APT_LOCK_WAIT % 60)) -ne 0 ] || wait_for="$((APT_LOCK_WAIT / 60)) minutes"
    echo "Waiting up to $wait_for for the package manager lock if another apt/dpkg run holds it"
    apt_lock_told=1
  fi
  local cmd=(env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$APT_LOCK_WAIT" "$@")
  if [ "${1:-}" != update ]; then
    as_root "${cmd[@]}"
    return
  fi
  local deadline=$((SECONDS + APT_LOCK_WAIT)) out errors rc waiting=0
  out=$(mktemp)
  errors=$(mktemp)
  while :; do
    rc=0
    # Once waiting, each try's output is shown only when it is not refused
    # again, so that the wait is not a "Reading package lists..." a try.
    if [ "$waiting" -eq 0 ]; then
      as_root "${cmd[@]}" 2>"$errors" || rc=$?
    else
      as_root "${cmd[@]}" >"$out" 2>"$errors" || rc=$?
    fi
    # apt names the lock file it could not get, in any language.
    if [ "$rc" -ne 0 ] && grep -q '/lock' "$errors" && [ "$SECONDS" -lt "$deadline" ]; then
      if [ "$waiting" -eq 0 ]; then
        grep -m 1 /lock "$errors" >&2
        echo "Trying again every 5 s until it is released" >&2
        waiting=1
      fi
      sleep 5
      continue
    fi
    [ "$waiting" -eq 0 ] || cat "$out"
    cat "$errors" >&2
    rm -f "$out" "$errors"
    return "$rc"
  done
}

apt_updated=0
# apt_install PACKAGES...: installs them, after one `apt-get update` a run.
apt_install() {
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "error: apt-get not found; install these packages by hand: $*" >&2
    exit 1
  fi
  if [ "$apt_updated" -eq 0 ]; then
    apt_get update -q
    apt_updated=1
  fi
  apt_get install -y -q "$@"
}
