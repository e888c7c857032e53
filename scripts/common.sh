# What the scripts in this folder share; each sources it after setting `root`
# to the repository's top folder. Messages carry the running script's name.

me=$(basename "$0")
say() { printf '%s: %s\n' "$me" "$*"; }
die() { printf '%s: error: %s\n' "$me" "$*" >&2; exit 1; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Ctrl-C ends a script as it ends a shell, with status 130, whatever the
# program it cut short (pip, a build, apt) made of it: what was running is not
# reported as failed, and the interrupt is said once, by the outermost of
# these scripts (the others it runs end quietly).
export MORLAX_OUTERMOST_SCRIPT=${MORLAX_OUTERMOST_SCRIPT:-$$}
interrupted() {
  [ "$MORLAX_OUTERMOST_SCRIPT" != "$$" ] || printf '%s: interrupted\n' "$me" >&2
  exit 130
}
trap interrupted INT

# --- what a build depends on -------------------------------------------------
# Every build of morlax (the set-up's, the sanitized one, the fuzzing one) is
# stamped with build_stamp, and made again when its stamp changes. It covers:
#  - every file under these, in the checkout,
build_sources=(src CMakeLists.txt pyproject.toml)
#  - the installed SuiteSparse: its headers, which carry its version,
ss_include=/usr/include/suitesparse
# shellcheck disable=SC2034  # used by the scripts
ss_header=$ss_include/SuiteSparse_config.h
#  - the interpreter (its resolved path and release), its ABI and the NumPy
#    the build compiles against, as identity_code prints them,
#  - and the build's own settings, given by the script.
IFS= read -r -d '' identity_code <<'PY' || true
import os, sys, sysconfig
from importlib.metadata import version, PackageNotFoundError
try:
    numpy = version("numpy")
except PackageNotFoundError:
    numpy = "-"
python = os.path.realpath(getattr(sys, "_base_executable", None) or sys.executable)
print("identity", f"interpreter={python}", sys.version.split()[0], f"abi={sysconfig.get_config_var('SOABI')}",
      f"numpy={numpy}")
PY
# build_identity python: what that line says, for a Python the script does
# not otherwise ask (the set-up's own look prints it too).
build_identity() {
  local line
  line=$("$1" -c "$identity_code") || return
  printf '%s\n' "${line#identity }"
}
# build_stamp identity setting...: one hash of all the above.
build_stamp() {
  (
    # shellcheck disable=SC2154  # root: set by the script that sources this file
    cd "$root" || exit
    {
      printf '%s\n' "$@"
      { find "${build_sources[@]}" -type f ! -path '*/__pycache__/*' ! -name '*.pyc' -print0
        if [ -d "$ss_include" ]; then find "$ss_include" -type f -print0; fi; } | LC_ALL=C sort -z | xargs -0 sha256sum
    } | sha256sum | cut -d' ' -f1
  )
}

# What these scripts made, outside build/, carries this file from its
# creation on (a venv, the free-threaded interpreter and its build folder),
# and only such a folder is ever emptied or removed. Any other venv (a user's
# own, or one an older checkout made) is used as it is or left alone.
made_mark=.made-by-morlax-scripts
is_ours() { [ -f "$1/$made_mark" ]; }
# make_marked folder: a new folder, marked as these scripts' own before
# anything goes into it.
make_marked() {
  mkdir -p -- "$1" || die "could not create $1 (see above)"
  printf '%s\n' "Made by morlax's scripts, which may empty this folder and make it again." >"$1/$made_mark" ||
    die "could not write $1/$made_mark (see above)"
}
# No path, or an empty folder (not even a hidden file in it): nothing there to
# lose (a folder that can't be listed is not known to be empty).
venv_is_absent() {
  local entries
  [ ! -e "$1" ] && [ ! -L "$1" ] && return 0
  [ -d "$1" ] && entries=$(ls -A "$1" 2>/dev/null) && [ -z "$entries" ]
}

# remove_made path...: the one way the scripts delete anything, and only what
# they made: what lies in build/ of this checkout, what lies in a folder that
# carries their mark (or is such a folder), and morlax's own package and
# metadata in a site-packages folder, which an install replaces. Any other
# path is a fault of the scripts: they stop before removing anything. A link
# is removed, never what it points to.
remove_made() {
  local path real dir build_dir
  build_dir=$(realpath -m -- "$root/build")
  for path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    real=$(realpath -m -- "$(dirname -- "$path")")/$(basename -- "$path")
    case $real in
      "$build_dir"/?*) ;;
      */site-packages/morlax | */site-packages/morlax-[0-9]*.dist-info) ;;
      *)
        dir=$real
        until [ -f "$dir/$made_mark" ]; do
          [ "$dir" != / ] || die "(a fault of the scripts) they would remove $path, which they did not make"
          dir=$(dirname -- "$dir")
        done;;
    esac
  done
  rm -rf -- "$@"
}

# make_venv python venv: a new venv there, marked as these scripts' own. The
# folder itself is never removed, so an empty folder a user made keeps its
# owner and mode: a venv of these scripts that is made again has its contents
# cleared, an empty folder gets the venv inside it. The mark stays (or comes
# first), so a creation cut short leaves a venv the next run makes again.
make_venv() {
  venv_is_absent "$2" || is_ours "$2" || die "$2 was not made by these scripts: it is not replaced"
  local entry
  if [ -d "$2" ]; then
    while IFS= read -r -d '' entry; do
      remove_made "$entry" || die "could not empty $2 (see above)"
    done < <(find "$2" -mindepth 1 -maxdepth 1 ! -name "$made_mark" -print0)
  fi
  make_marked "$2"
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
# from_caller path: the path as the caller meant it, from the folder the
# script was started in (callers_dir, which a script sets before it changes
# folder).
# shellcheck disable=SC2154  # callers_dir: set by the script
from_caller() { case $1 in /*) printf '%s\n' "$1";; *) printf '%s/%s\n' "$callers_dir" "$1";; esac; }

# Every run that uses a venv (pytest, the demo, a benchmark) holds the venv's
# lock shared while it runs; the set-up holds it exclusive only while it
# changes the venv, so no set-up changes an install that a run is using. A
# set-up holds the venv's change lock from before it waits for that until it
# holds the venv's lock shared again, so one set-up at a time changes a venv
# and a set-up that waited for another looks again before it waits for the
# runs. A venv has one pair of lock files, whichever checkout runs: they live
# in the user's cache (never in a venv of the user's), named after the venv's
# real path.
venv_key() { printf '%s' "$1" | sha256sum | cut -c1-16; }
case ${XDG_CACHE_HOME:-} in /*) user_cache=$XDG_CACHE_HOME/morlax;; *) user_cache=$HOME/.cache/morlax;; esac
venv_locks="$user_cache/locks"
venv_lock_file() { printf '%s/venv-%s.lock\n' "$venv_locks" "$(venv_key "$(realpath -m -- "$1")")"; }
venv_change_lock_file() { printf '%s/venv-%s.change.lock\n' "$venv_locks" "$(venv_key "$(realpath -m -- "$1")")"; }
make_lock_folders() {
  mkdir -p "$venv_locks" 2>/dev/null ||
    die "cannot create $venv_locks, where the scripts keep the venvs' locks; make it writable, or set XDG_CACHE_HOME to a folder you can write"
  mkdir -p "$root/build/locks" 2>/dev/null ||
    die "cannot create $root/build/locks, where the scripts keep their locks and builds; make $root writable"
}

# The build's tools (pip, scikit-build-core, CMake, Ninja) live outside every
# venv, in one folder of build/tools per CPython ABI, which every venv of that
# CPython shares; a build runs the venv's Python with them first on its path,
# holding their lock (build/locks/tools-<ABI>.lock) shared, which the set-up
# holds exclusive only while it installs them.
build_tools_dir() { printf '%s/build/tools/%s\n' "$root" "$1"; }  # soabi
tools_lock_file() { printf '%s/build/locks/tools-%s.lock\n' "$root" "$1"; }  # soabi
soabi_of() { "$1" -c 'import sysconfig; print(sysconfig.get_config_var("SOABI"))'; }
with_build_tools() {  # soabi command...
  local tools
  tools=$(build_tools_dir "$1")
  (
    exec 3>>"$(tools_lock_file "$1")"
    lock 3 shared "another set-up to finish installing the build's tools in $tools"
    shift
    PYTHONPATH="$tools${PYTHONPATH:+:$PYTHONPATH}" exec "$@"
  )
}

# lock fd how what...: takes the lock on the file open on fd, shared or
# exclusive; while another holds it, says on stderr that it is waiting for
# what, then waits. Every wait for a lock in these scripts is this one.
lock() {
  local fd=$1 how=$2
  shift 2
  flock -n "--$how" "$fd" && return 0
  say "waiting for $*" >&2
  flock "--$how" "$fd"
}

# setup_lock: the set-up lock (build/.setup.lock, open on fd 9), which one
# script at a time holds while it looks at or works on build/.
setup_lock() { lock 9 exclusive "another set-up of $root to finish (build/.setup.lock)"; }

# set_up_and_hold hooks: the set-up of $venv with that MORLAX_TEST_HOOKS
# setting, after which the calling script holds the venv's lock shared until it
# ends (and what it execs after it). The set-up takes the lock on the script's
# own open file (fd 7): a lock belongs to the open file, which stays locked for
# as long as fd 7 stays open in the script or what it execs.
set_up_and_hold() {
  make_lock_folders
  exec 7>>"$(venv_lock_file "$venv")"
  MORLAX_TEST_HOOKS=$1 MORLAX_VENV_LOCK_FD=7 bash "$root/scripts/setup"
}

# use_build kind stamp builder...: the build of that kind (asan, fuzz) with
# that stamp (build_stamp), in a folder of its own,
# build/<kind>/builds/<stamp>, which `builder... folder` makes unless it is
# there already; status 1, and no build, if the builder fails. Builds of a
# kind are made one at a time, under that kind's own lock
# (build/<kind>/.lock), never the set-up lock: a set-up goes on while they
# build, and waits only to change the build's tools they use. The calling
# script then holds the build (its stamp file, open on fd 4) shared until it
# ends, so a run keeps the build it started with while another run builds
# anew; the builds no run holds are removed. Sets `build`.
use_build() {
  local kind=$1 stamp=$2 other status=0
  shift 2
  build="$root/build/$kind/builds/${stamp:0:16}"
  mkdir -p "$root/build/$kind"
  exec 9>>"$root/build/$kind/.lock"
  lock 9 exclusive "another run to finish building in $root/build/$kind"
  # The layout before builds had folders of their own.
  remove_made "$root/build/$kind/site" "$root/build/$kind/stamp"
  if [ "$(cat "$build/stamp" 2>/dev/null)" != "$stamp" ]; then
    remove_made "$build"
    mkdir -p "$build"
    if "$@" "$build"; then printf '%s\n' "$stamp" >"$build/stamp"; else status=1; fi
  fi
  if [ "$status" = 0 ]; then
    exec 4<"$build/stamp"
    lock 4 shared "another run to let go of $build"
  fi
  # A run takes its build only under the kind's lock, so none takes one of
  # these between the look and the removal.
  for other in "$root/build/$kind/builds"/*; do
    [ -d "$other" ] && ! [ "$other" -ef "$build" ] || continue
    if [ ! -f "$other/stamp" ] || (exec 3<"$other/stamp" && flock -n -x 3); then remove_made "$other"; fi
  done
  flock -u 9
  return "$status"
}

# venv_lock how: takes the lock of $venv (the file $venv_lock, open on the
# descriptor $venv_lock_fd) none, shared or exclusive, saying a wait on stderr.
venv_lock_held=none
# shellcheck disable=SC2154  # venv_lock_fd: set by the script
venv_lock() {
  case $1 in
    none) flock -u "$venv_lock_fd";;
    shared) lock "$venv_lock_fd" shared "another set-up to finish changing $venv";;
    exclusive) lock "$venv_lock_fd" exclusive "the other runs using $venv to finish";;
  esac
  venv_lock_held=$1
}

# change_venv command...: the one way anything in a venv changes. It runs
# only while this script holds the venv's lock exclusive, as the lock file
# itself tells (a shared lock on it cannot be had).
# shellcheck disable=SC2154  # venv_lock: set by the script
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
  local deadline=$((SECONDS + apt_wait)) line status told=0 locked
  mkdir -p "$(dirname "$apt_log")"
  while :; do
    status="" locked=0
    while IFS= read -r line; do
      case $line in
        "apt-get status "*) status=${line#apt-get status }; continue;;
        *"Could not get lock"*)
          locked=1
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
    # A lock held, wherever in this call's output apt said so.
    if [ "$SECONDS" -lt "$deadline" ] && [ "$locked" = 1 ]; then
      sleep 1
      continue
    fi
    tail -n 30 "$apt_log" >&2
    die "apt-get $* failed; the whole output is in $apt_log"
  done
}

# run_pytest python argument...: pytest in that Python, on every core the run
# may use: one pytest-xdist worker per core (`-n 0` among the arguments runs
# the tests serially), the tests of one xdist_group on one worker. In a
# Python that cannot load the plugin they run serially, and it is said.
# Paths among the arguments are taken where the caller stands, with the
# project's pytest configuration; with none, the whole suite runs (pytest's
# testpaths, which apply when it starts in the checkout). Status 5, no tests
# collected, is a selection that matches nothing, not a failure.
run_pytest() {
  local python=$1 arg status=0 named=0 cores spread=()
  shift
  for arg; do
    case $arg in -*) continue;; esac
    arg=${arg%%::*}
    if [ -e "${arg%%\[*}" ]; then named=1; break; fi
  done
  # The cores this process may run on (taskset's), which nproc would take
  # from OMP_NUM_THREADS if it were set; and a pytest-xdist that groups tests
  # (2.5 on).
  cores=$("$python" -c 'import os; from xdist.scheduler import LoadGroupScheduling; print(len(os.sched_getaffinity(0)))' \
           2>/dev/null) || cores=""
  if [[ ! $cores =~ ^[0-9]+$ ]]; then
    say "pytest-xdist (2.5 or later) does not load in $python: the tests run serially" >&2
  elif [ "$cores" -gt 1 ]; then
    spread=(-n "$cores" --dist loadgroup)
  fi
  if [ "$named" = 1 ]; then
    "$python" -m pytest -c "$root/pyproject.toml" --rootdir "$root" "${spread[@]}" "$@" || status=$?
  else
    (cd "$root" && exec "$python" -m pytest "${spread[@]}" "$@") || status=$?
  fi
  [ "$status" -ne 5 ] || status=0
  return "$status"
}
