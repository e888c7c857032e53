# What the scripts in this folder share; each sources it after setting `root`
# to the repository's top folder. Messages carry the running script's name.

me=$(basename "$0")
say() { printf '%s: %s\n' "$me" "$*"; }
die() { printf '%s: error: %s\n' "$me" "$*" >&2; exit 1; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Its version lines stand for the installed SuiteSparse libraries.
ss_header=/usr/include/suitesparse/SuiteSparse_config.h

# source_stamp [line...]: one hash of what a build of morlax depends on (the
# sources, the build files, the installed SuiteSparse) and of the given lines
# (the build's settings, compiler, interpreter). A build is redone when it changes.
source_stamp() {
  (
    cd "$root"
    {
      printf '%s\n' "$@"
      find src -type f ! -path '*/__pycache__/*' ! -name '*.pyc' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
      sha256sum CMakeLists.txt pyproject.toml "$ss_header"
    } | sha256sum | cut -d' ' -f1
  )
}

# A venv these scripts made carries this file from its creation on, and only
# such a venv is ever removed and remade. Any other (a user's own, or one an
# older checkout made) is used as it is or left alone.
venv_mark=.made-by-morlax-scripts
venv_is_ours() { [ -f "$1/$venv_mark" ]; }
# No path, or an empty folder: nothing there to lose (a folder that can't be
# listed is not known to be empty).
venv_is_absent() {
  local entries
  [ ! -e "$1" ] && [ ! -L "$1" ] && return 0
  [ -d "$1" ] && entries=$(ls -A "$1" 2>/dev/null) && [ -z "$entries" ]
}

# make_venv python venv: a new venv there, marked as these scripts' own. The
# folder itself is never removed, so an empty folder a user made keeps its
# owner and mode: a venv of these scripts that is made again has its contents
# cleared, an empty folder gets the venv inside it. The mark comes first, so a
# creation cut short leaves a venv the next run makes again.
make_venv() {
  venv_is_absent "$2" || venv_is_ours "$2" || die "$2 was not made by these scripts: it is not replaced"
  if [ -d "$2" ]; then
    find "$2" -mindepth 1 -maxdepth 1 -exec rm -rf -- {} + || die "could not empty $2 (see above)"
  else
    mkdir -p -- "$2" || die "could not create $2 (see above)"
  fi
  printf '%s\n' "Made by morlax's scripts, which may empty this venv and make it again." >"$2/$venv_mark" ||
    die "could not write $2/$venv_mark (see above)"
  "$1" -m venv "$2" || die "$1 could not make a venv in $2 (see above)"
}

# use_callers_paths: sets venv to the venv the scripts work in, MORLAX_VENV or
# else the checkout's .venv. A relative MORLAX_VENV, or MORLAX_PYTHON given as
# a relative path, is taken from the folder the caller started the script in,
# like any path on a command line, so a script calls this before it changes
# folder; both are exported as absolute paths for what it runs.
use_callers_paths() {
  venv=$(realpath -m -- "${MORLAX_VENV:-$root/.venv}")
  export MORLAX_VENV="$venv"
  case ${MORLAX_PYTHON:-} in
    "" | /*) ;;
    */*) export MORLAX_PYTHON="$PWD/$MORLAX_PYTHON";;
  esac
}

# Every run that uses a venv (pytest, the demo, a benchmark) holds the venv's
# lock shared while it runs; the set-up holds it exclusive only while it
# changes the venv, so no set-up changes an install that a run is using. A
# set-up holds the venv's change lock from before it waits for that until it
# holds the venv's lock shared again, so one set-up at a time changes a venv
# and a set-up that waited for another looks again before it waits for the
# runs. The lock files live in build/locks, named after the venv's path (never
# in a venv of the user's).
venv_key() { printf '%s' "$1" | sha256sum | cut -c1-16; }
venv_lock_file() { printf '%s/build/locks/venv-%s.lock\n' "$root" "$(venv_key "$1")"; }
venv_change_lock_file() { printf '%s/build/locks/venv-%s.change.lock\n' "$root" "$(venv_key "$1")"; }

# The build's tools (pip, scikit-build-core, CMake, Ninja) live outside every
# venv, in one folder of build/tools per CPython ABI, which every venv of that
# CPython shares; a build runs the venv's Python with them first on its path.
build_tools_dir() { printf '%s/build/tools/%s\n' "$root" "$1"; }  # soabi
soabi_of() { "$1" -c 'import sysconfig; print(sysconfig.get_config_var("SOABI"))'; }
with_build_tools() {  # soabi command...
  local tools
  tools=$(build_tools_dir "$1")
  shift
  PYTHONPATH="$tools${PYTHONPATH:+:$PYTHONPATH}" "$@"
}

# build_identity python: what a build of morlax for that venv's Python depends
# on beside the sources: the interpreter itself (whose headers it compiles
# against), its release and ABI, and the NumPy it is compiled against.
build_identity() {
  "$1" - <<'PY'
import os, sys, sysconfig
from importlib.metadata import version
python = os.path.realpath(getattr(sys, "_base_executable", None) or sys.executable)
print(f"interpreter={python} {sys.version.split()[0]}", f"abi={sysconfig.get_config_var('SOABI')}",
      f"numpy={version('numpy')}")
PY
}

# setup_lock: the set-up lock (build/.setup.lock, open on fd 9), which one
# script at a time holds while it looks at or works on build/; a wait for it
# is said on stderr.
setup_lock() {
  if ! flock -n 9; then
    say "waiting for another set-up of $root to finish (build/.setup.lock)" >&2
    flock 9
  fi
}

# set_up_and_hold hooks: the set-up of $venv with that MORLAX_TEST_HOOKS
# setting, after which the calling script holds the venv's lock shared until it
# ends (and what it execs after it). The set-up takes the lock on the script's
# own open file (fd 7): a lock belongs to the open file, which stays locked for
# as long as fd 7 stays open in the script or what it execs.
set_up_and_hold() {
  mkdir -p "$root/build/locks" 2>/dev/null || die "cannot create $root/build/locks, where the scripts keep their locks and builds"
  exec 7>>"$(venv_lock_file "$venv")"
  MORLAX_TEST_HOOKS=$1 MORLAX_VENV_LOCK_FD=7 bash "$root/scripts/setup"
}

# venv_lock how: takes the lock of $venv (the file $venv_lock, open on the
# descriptor $venv_lock_fd) none, shared or exclusive, saying a wait on stderr.
venv_lock_held=none
venv_lock() {
  case $1 in
    none) flock -u "$venv_lock_fd";;
    shared)
      if ! flock -n -s "$venv_lock_fd"; then
        say "waiting for another set-up to finish changing $venv" >&2
        flock -s "$venv_lock_fd"
      fi;;
    exclusive)
      if ! flock -n -x "$venv_lock_fd"; then
        say "waiting for the other runs using $venv to finish" >&2
        flock -x "$venv_lock_fd"
      fi;;
  esac
  venv_lock_held=$1
}

# change_venv command...: the one way anything in a venv changes. It runs
# only while this script holds the venv's lock exclusive, as the lock file
# itself tells (a shared lock on it cannot be had).
change_venv() {
  [ "$venv_lock_held" = exclusive ] && ! flock -n -s "$venv_lock" true ||
    die "(a fault of the scripts) it would change $venv without holding its lock ($venv_lock) exclusive"
  "$@"
}

# apt_get: the one way the scripts call apt-get, its chatter kept in $apt_log
# (build/apt.log) unless it fails. While another program holds the package
# manager's lock (a new machine's automatic updates), an install waits for it
# (apt's DPkg::Lock::Timeout) and an index update tries again each second, up
# to apt_wait seconds in all; the first wait is said on stderr.
apt_log="$root/build/apt.log"
apt_wait=1200
apt_get() {
  local deadline=$((SECONDS + apt_wait)) line status told=0
  mkdir -p "$(dirname "$apt_log")"
  while :; do
    status=""
    while IFS= read -r line; do
      case $line in
        "apt-get status "*) status=${line#apt-get status }; continue;;
        *"Could not get lock"*)
          if [ "$told" = 0 ] && [ "$SECONDS" -lt "$deadline" ]; then
            local holder=${line#*It is held by }
            [ "$holder" != "$line" ] || holder="another program"
            say "waiting for the package manager's lock, held by ${holder%...}, for up to $((deadline - SECONDS)) s" >&2
            told=1
          fi;;
      esac
      printf '%s\n' "$line" >>"$apt_log"
    done < <(as_root env DEBIAN_FRONTEND=noninteractive apt-get -q \
               -o "DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0))" "$@" 2>&1
             printf 'apt-get status %s\n' "$?")
    [ "$status" = 0 ] && return 0
    if [ "$SECONDS" -lt "$deadline" ] && tail -n 5 "$apt_log" | grep -q "Could not get lock"; then
      sleep 1
      continue
    fi
    tail -n 30 "$apt_log" >&2
    die "apt-get $* failed; the whole output is in $apt_log"
  done
}

# run_pytest python argument...: pytest in that Python. Paths among the
# arguments are taken where the caller stands, with the project's pytest
# configuration; with none, the whole suite runs (pytest's testpaths, which
# apply when it starts in the checkout). Status 5, no tests collected, is a
# selection that matches nothing, not a failure.
run_pytest() {
  local python=$1 arg status=0 named=0
  shift
  for arg; do
    case $arg in -*) continue;; esac
    arg=${arg%%::*}
    if [ -e "${arg%%\[*}" ]; then named=1; break; fi
  done
  if [ "$named" = 1 ]; then
    "$python" -m pytest -c "$root/pyproject.toml" --rootdir "$root" "$@" || status=$?
  else
    (cd "$root" && exec "$python" -m pytest "$@") || status=$?
  fi
  [ "$status" -ne 5 ] || status=0
  return "$status"
}
