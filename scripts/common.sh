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
# mark comes first, so a creation cut short leaves a venv the next run remakes.
make_venv() {
  venv_is_absent "$2" || venv_is_ours "$2" || die "$2 was not made by these scripts: it is not replaced"
  rm -rf "$2"
  mkdir -p "$2"
  printf '%s\n' "Made by morlax's scripts, which may remove and remake this venv." >"$2/$venv_mark"
  "$1" -m venv "$2"
}
