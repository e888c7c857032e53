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
