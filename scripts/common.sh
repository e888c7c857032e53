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

# The build's tools for a venv (pip, scikit-build-core, CMake, Ninja and a
# NumPy of the venv's release) live outside it, in build/tools; a build runs
# the venv's Python with them first on its path.
build_tools_of() { printf '%s/build/tools/%s\n' "$root" "$(venv_key "$1")"; }
with_build_tools() {  # venv command...
  local tools
  tools=$(build_tools_of "$1")
  shift
  PYTHONPATH="$tools${PYTHONPATH:+:$PYTHONPATH}" "$@"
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
