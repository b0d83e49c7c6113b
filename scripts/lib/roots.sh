# Helpers for scripts that mount, chroot or remove as root. Sourced; needs bash 4.4.
# What they guarantee: no mount reaches the host (a mount namespace of the script's own,
# private propagation), only folders the script made are removed, two runs on one folder
# keep apart, and ^C or TERM stop the run at once with its cleanup.
#
#   orlo_private_mounts SCRIPT [ARG...]
#       Call first. Re-executes SCRIPT with ARGs under `unshare --mount --propagation
#       private` unless this process runs in such a namespace already; returns there.
#   orlo_owned_dir DIR
#       Makes DIR (if new or empty) and marks it as made by $ORLO_OWNER (default: the
#       script's file name). A DIR that holds anything but a marked folder is refused, and
#       as root so is a DIR that another user could change (orlo_foreign_writable).
#   orlo_remove_owned DIR
#       Unmounts what is under DIR, then removes it, only if it carries $ORLO_OWNER's
#       marker; anything else is refused with one line naming DIR. A missing DIR is fine.
#   orlo_lock DIR [wait] / orlo_unlock DIR
#       An exclusive flock on DIR/.lock, held until orlo_unlock or the script's end (and
#       never by what orlo_run starts). When another run holds it: names that run and
#       fails, or with `wait` says so and waits (for shared caches). A .lock that is a
#       link or no plain file is refused, and as root so is a DIR another user could
#       change, or a .lock another user owns.
#   orlo_foreign_writable PATH
#       Prints the first of PATH and its folders up to / that a user other than root and
#       this one could change (its owner, or a group other than root's or anyone with
#       write permission; a sticky folder above PATH counts as safe); false when none.
#   orlo_base_tarball CACHE SUITE MIRROR PACKAGES [-o APT_OPTION]... [-- DEBOOTSTRAP_ARG...]
#       Sets ORLO_TARBALL to the path of a tarball of `debootstrap --variant=minbase --include=PACKAGES
#       SUITE` from MIRROR (empty: apt's bookworm mirror), kept in CACHE and made again
#       after 7 days or when any argument changes. APT_OPTIONs (Name=value, as for apt's
#       -o) go into the root's apt configuration. ORLO_DEBOOTSTRAP names another command
#       taking debootstrap's arguments (the tests make a tiny root with it).
#   orlo_run CMD [ARG...]
#       Runs CMD in the background and waits, so that a trapped ^C or TERM is acted on at
#       once; the exit hook stops CMD and its children. Returns CMD's status.
#   orlo_chroot_run ROOT CMD [ARG...]
#       orlo_run chroot ROOT CMD...; at exit orlo_release_root ROOT.
#   orlo_release_root ROOT
#       Kills every process rooted in ROOT and undoes every mount under ROOT, deepest
#       first (ROOT itself too when bound on itself). Fails naming a mount it cannot undo.
#   orlo_on_exit CMD [ARG...]
#       Runs CMD at exit (last registered first), whatever happened. A failing hook
#       does not stop the others.
#
# The library owns the EXIT, INT and TERM traps: INT exits 130, TERM 143, after the hooks.

ORLO_OWNER="${ORLO_OWNER:-$(basename "$0")}"
ORLO_MARKER=.orlo-made-by
_orlo_hooks=()
_orlo_child=
declare -gA _orlo_lock_fds=()

orlo_private_mounts() {
  local script="$1" ns
  shift
  ns="$(readlink /proc/self/ns/mnt)"
  [ "${ORLO_PRIVATE_MOUNTS:-}" = "$ns" ] && return 0
  if [ -n "${ORLO_PRIVATE_MOUNTS_FROM:-}" ]; then
    if [ "$ORLO_PRIVATE_MOUNTS_FROM" = "$ns" ]; then
      echo "$ORLO_OWNER: unshare gave no mount namespace of its own" >&2
      exit 1
    fi
    export ORLO_PRIVATE_MOUNTS="$ns"
    unset ORLO_PRIVATE_MOUNTS_FROM
    return 0
  fi
  exec env ORLO_PRIVATE_MOUNTS_FROM="$ns" unshare --mount --propagation private -- \
    "$BASH" "$script" "$@"
}

_orlo_marked() { [ "$(cat "$1/$ORLO_MARKER" 2>/dev/null)" = "$ORLO_OWNER" ]; }

orlo_owned_dir() {
  local dir writable
  dir="$(realpath -m -- "$1")"
  if [ -L "$1" ] || { [ -e "$dir" ] && [ ! -d "$dir" ]; }; then
    echo "$ORLO_OWNER: refusing to use $1: it is a link or no folder" >&2
    return 1
  fi
  # As root, a folder another user can change is one where they could plant a link for
  # root to write through, or swap the folder between our check and our use.
  if [ "$(id -u)" -eq 0 ] && writable="$(orlo_foreign_writable "$dir")"; then
    echo "$ORLO_OWNER: refusing to use $dir as root: another user can change $writable" >&2
    return 1
  fi
  if [ -d "$dir" ] && ! _orlo_marked "$dir" && [ -n "$(ls -A "$dir")" ]; then
    echo "$ORLO_OWNER: refusing to use $dir: it holds files that $ORLO_OWNER did not make" >&2
    return 1
  fi
  mkdir -p "$dir"
  if ! _orlo_marked "$dir"; then
    [ ! -L "$dir/$ORLO_MARKER" ] || { echo "$ORLO_OWNER: refusing to write through the link $dir/$ORLO_MARKER" >&2; return 1; }
    echo "$ORLO_OWNER" >"$dir/$ORLO_MARKER"
  fi
}

orlo_foreign_writable() {
  local path me uid gid mode first=1
  path="$(realpath -m -- "$1")"
  me="$(id -u)"
  while :; do
    # A folder still to be made is ours; its first existing parent is where it goes.
    if [ -e "$path" ]; then
      read -r uid gid mode < <(stat -c '%u %g %a' -- "$path")
      mode=$((8#$mode))
      # Sticky: others may add entries but not rename or remove ours.
      [ "$first" = 0 ] && [ $((mode & 8#1000)) -ne 0 ] && mode=$((mode & ~8#022))
      [ "$gid" -eq 0 ] && mode=$((mode & ~8#020))
      if { [ "$uid" -ne 0 ] && [ "$uid" -ne "$me" ]; } || [ $((mode & 8#022)) -ne 0 ]; then
        printf '%s\n' "$path"
        return 0
      fi
    fi
    first=0
    [ "$path" != / ] || return 1
    path="$(dirname "$path")"
  done
}

# Usage: orlo_mounts_under DIR   prints the mount points at or under DIR, deepest first.
orlo_mounts_under() {
  awk -v r="$1" '{
      p = $5
      while (match(p, /\\[0-7][0-7][0-7]/)) {
        c = substr(p, RSTART + 1, 3)
        p = substr(p, 1, RSTART - 1) sprintf("%c", (substr(c, 1, 1) * 64) + (substr(c, 2, 1) * 8) + substr(c, 3, 1)) substr(p, RSTART + 4)
      }
      if (p == r || index(p, r "/") == 1) print p
    }' /proc/self/mountinfo | sort -r
}

# Usage: orlo_unmount_under DIR   undoes every mount at or under DIR; fails naming any left.
orlo_unmount_under() {
  local - m left
  set +e
  while read -r m; do
    [ -n "$m" ] && { umount "$m" 2>/dev/null || umount -l "$m"; }
  done < <(orlo_mounts_under "$1")
  left="$(orlo_mounts_under "$1")"
  if [ -n "$left" ]; then
    echo "$ORLO_OWNER: cannot unmount under $1:" $left >&2
    return 1
  fi
}

orlo_remove_owned() {
  local dir="$1"
  [ -e "$dir" ] || return 0
  if ! _orlo_marked "$dir"; then
    echo "$ORLO_OWNER: refusing to remove $dir: it does not carry $ORLO_OWNER's marker" >&2
    return 1
  fi
  orlo_unmount_under "$(cd "$dir" && pwd -P)" || return 1
  rm -rf --one-file-system "$dir"
}

orlo_lock() {
  local dir="$1" mode="${2:-}" fd holder writable
  if [ "$(id -u)" -eq 0 ] && writable="$(orlo_foreign_writable "$dir")"; then
    echo "$ORLO_OWNER: refusing to lock $dir as root: another user can change $writable" >&2
    return 1
  fi
  # Opened only once it is known to be a plain file of ours (or none): in a folder nobody
  # else can change, it stays so.
  if [ -L "$dir/.lock" ] || { [ -e "$dir/.lock" ] && [ ! -f "$dir/.lock" ]; } ||
     { [ "$(id -u)" -eq 0 ] && [ -e "$dir/.lock" ] && [ "$(stat -c %u "$dir/.lock")" -ne 0 ]; }; then
    echo "$ORLO_OWNER: refusing to lock $dir: its .lock is a link, no plain file or another user's" >&2
    return 1
  fi
  exec {fd}>>"$dir/.lock"
  if ! flock -n "$fd"; then
    holder="$(cat "$dir/.lock" 2>/dev/null)"
    if [ "$mode" != wait ]; then
      echo "$ORLO_OWNER: $dir is in use by ${holder:-another run}; wait for it to end or give another folder" >&2
      exec {fd}>&-
      return 1
    fi
    echo "$ORLO_OWNER: waiting for ${holder:-another run}, which uses $dir" >&2
    # In the background, so that ^C ends the wait; the lock is the descriptor's, ours.
    orlo_run flock "$fd" || { exec {fd}>&-; return 1; }
  fi
  # Written through the descriptor held, after a truncation through /proc's view of it:
  # no second open of the path.
  truncate -s 0 "/proc/$BASHPID/fd/$fd"
  echo "pid $$ ($ORLO_OWNER, since $(date -u +%H:%M:%S) UTC)" >&"$fd"
  _orlo_lock_fds["$dir"]="$fd"
}

orlo_unlock() {
  local fd="${_orlo_lock_fds["$1"]:-}"
  [ -n "$fd" ] || return 0
  exec {fd}>&-
  unset '_orlo_lock_fds["$1"]'
}

# Stops PID and every descendant: all are frozen first so that none forks or is reparented
# out of reach, then killed.
_orlo_kill_tree() {
  local - pids=("$1") found=("$1") p kids
  set +e
  kill -STOP "$1" 2>/dev/null || return 0
  while [ ${#pids[@]} -gt 0 ]; do
    kids=()
    for p in "${pids[@]}"; do
      for k in $(cat /proc/"$p"/task/*/children 2>/dev/null); do
        kill -STOP "$k" 2>/dev/null && kids+=("$k")
      done
    done
    found+=(${kids[@]+"${kids[@]}"})
    pids=(${kids[@]+"${kids[@]}"})
  done
  kill -KILL "${found[@]}" 2>/dev/null
}

# Kills every process whose root is ROOT, until a pass finds none.
_orlo_kill_rooted() {
  local - root="$1" p again=1 rounds=0
  set +e
  while [ "$again" = 1 ] && [ "$rounds" -lt 100 ]; do
    again=0
    rounds=$((rounds + 1))
    # Compared as files, not as the link's text: the text of a process in another mount
    # namespace (one it made itself with unshare) is not a path of ours.
    for p in /proc/[0-9]*; do
      if [ "$p/root" -ef "$root" ]; then
        kill -KILL "${p#/proc/}" 2>/dev/null
        again=1
      fi
    done
    [ "$again" = 1 ] && sleep 0.1
  done
}

orlo_run() {
  local status=0 fd closes=()
  for fd in "${_orlo_lock_fds[@]}"; do
    closes+=("exec $fd>&-;")
  done
  # Children must not hold the lock after the run, nor inherit the traps' effects.
  if [ ${#closes[@]} -gt 0 ]; then
    (eval "${closes[*]}"; exec "$@") &
  else
    "$@" &
  fi
  _orlo_child=$!
  wait "$_orlo_child" || status=$?
  _orlo_child=
  return "$status"
}

orlo_chroot_run() {
  local root="$1"
  shift
  orlo_on_exit orlo_release_root "$(cd "$root" && pwd -P)"
  orlo_run chroot "$root" "$@"
}

orlo_release_root() {
  local root
  root="$(cd "$1" 2>/dev/null && pwd -P)" || return 0
  _orlo_kill_rooted "$root"
  orlo_unmount_under "$root"
}

orlo_on_exit() {
  local quoted
  printf -v quoted '%q ' "$@"
  _orlo_hooks+=("$quoted")
}

_orlo_exit() {
  local status=$? i
  set +e
  trap '' INT TERM
  [ -n "$_orlo_child" ] && { _orlo_kill_tree "$_orlo_child"; wait "$_orlo_child" 2>/dev/null; }
  for ((i = ${#_orlo_hooks[@]} - 1; i >= 0; i--)); do
    eval "${_orlo_hooks[i]}"
  done
  exit "$status"
}
trap _orlo_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

orlo_base_tarball() {
  local cache="$1" suite="$2" mirror="$3" packages="$4" apt=() extra=() key staging option
  shift 4
  while [ $# -gt 0 ]; do
    case "$1" in
      -o) apt+=("$2"); shift 2 ;;
      --) shift; extra=("$@"); break ;;
      *) echo "orlo_base_tarball: unexpected $1" >&2; return 64 ;;
    esac
  done
  if [ -z "$mirror" ]; then
    mirror="$(orlo_apt_mirror)" || { echo "no bookworm source with main in apt's sources" >&2; return 1; }
  fi
  key="$(printf '%s\n' "$suite" "$mirror" "$packages" ${apt[@]+"${apt[@]}"} -- \
           ${extra[@]+"${extra[@]}"} "${ORLO_DEBOOTSTRAP:-debootstrap}" | sha256sum | cut -c1-16)"
  mkdir -p "$cache"
  ORLO_TARBALL="$cache/$suite-minbase-$key.tar"
  orlo_lock "$cache" wait || return
  if [ -s "$ORLO_TARBALL" ] && [ -z "$(find "$ORLO_TARBALL" -mtime +7)" ]; then
    orlo_unlock "$cache"
    return 0
  fi
  echo "== Making a minimal $suite root from $mirror" >&2
  staging="$(mktemp -d "$cache/staging.XXXXXX")"
  echo "$ORLO_OWNER" >"$staging/$ORLO_MARKER"
  orlo_on_exit orlo_remove_owned "$staging"
  mkdir "$staging/root"
  orlo_on_exit orlo_release_root "$staging/root"
  if ! orlo_run ${ORLO_DEBOOTSTRAP:-debootstrap} --variant=minbase ${packages:+--include="$packages"} \
      ${extra[@]+"${extra[@]}"} "$suite" "$staging/root" "$mirror" >"$staging/debootstrap.log" 2>&1; then
    tail -n 20 "$staging/debootstrap.log" >&2
    return 1
  fi
  if [ ${#apt[@]} -gt 0 ]; then
    mkdir -p "$staging/root/etc/apt/apt.conf.d"
    for option in "${apt[@]}"; do
      printf '%s "%s";\n' "${option%%=*}" "${option#*=}"
    done >"$staging/root/etc/apt/apt.conf.d/99orlo"
  fi
  rm -f "$staging/root/etc/hosts" "$staging/root/etc/resolv.conf"
  rm -rf "$staging/root/var/cache/apt/archives/"*.deb
  orlo_release_root "$staging/root" || return 1
  tar -C "$staging/root" --numeric-owner -cf "$staging/base.tar" . || return 1
  mv "$staging/base.tar" "$ORLO_TARBALL"
  orlo_remove_owned "$staging"
  orlo_unlock "$cache"
}
