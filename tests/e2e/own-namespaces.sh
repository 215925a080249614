# Sourced first by the shell tests that mount (`. own-namespaces.sh "$@"`):
# mounting in the caller's namespaces would change the host, so the script
# starts again in network and mount namespaces of its own
# (tests/e2e/netns-run.sh, loopback up) and checks that they are (the
# namespaces of pid 1 may not be readable here, so it compares with the
# caller's). Then it gives
#   scratch      a private tmpfs folder
#   fresh_dir P  an empty tmpfs at P; a missing P is made inside an overlay
#                of its nearest existing parent, private to the namespace
#   args         the script's own arguments
# shellcheck shell=bash
if [ "${1:-}" != --in-own-namespaces ]; then
  exec "$(dirname "${BASH_SOURCE[0]}")/netns-run.sh" bash "$0" --in-own-namespaces "$@"
fi
shift
args=("$@")
for kind in mnt net; do
  own=$(readlink "/proc/$$/ns/$kind")
  caller=$(readlink "/proc/$PPID/ns/$kind" || true)
  if [ -z "$own" ] || [ "$own" = "$caller" ]; then
    echo "FAIL: not in a $kind namespace of its own; refusing to mount" >&2
    exit 1
  fi
done

scratch=$(mktemp -d)
mount -t tmpfs tmpfs "$scratch"
overlaid=()

fresh_dir() {
  local path=$1 parent
  if [ ! -e "$path" ]; then
    parent=$(dirname "$path")
    while [ ! -e "$parent" ]; do parent=$(dirname "$parent"); done
    if [[ ! " ${overlaid[*]} " =~ " $parent " ]]; then
      local base="$scratch/overlay/${#overlaid[@]}"
      mkdir -p "$base/upper" "$base/work"
      mount -t overlay overlay -o "lowerdir=$parent,upperdir=$base/upper,workdir=$base/work" "$parent"
      overlaid+=("$parent")
    fi
    mkdir -p "$path"
  fi
  mount -t tmpfs tmpfs "$path"
}
