#!/usr/bin/env bash
# The library finds its data folder from where its own file lies: in the build tree, in
# an installed tree, and in that tree moved to another prefix; there it writes a PDF/A
# document whose output intent profile comes from the moved folder (checked by qpdf).
# Arguments: build folder, probe module, probe host, library folder under the prefix.
set -euo pipefail
build=$1
probe=$2
host=$3
libdir=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs the host on a module; prints the folder it used. $1 module, $2 output file.
write_pdfa() {
  "$host" "$1" "$2"
}

check_pdf() {
  qpdf --check "$1" >/dev/null
  grep -aq "/OutputIntents" "$1"
}

echo "== the build tree"
folder=$(write_pdfa "$probe" "$work/build.pdf")
[[ $(realpath "$folder") == $(realpath "$build")/* ]] || { echo "build tree used $folder"; exit 1; }
check_pdf "$work/build.pdf"

echo "== an installed tree moved to another prefix"
cmake --install "$build" --prefix "$work/first" >/dev/null
cp -a "$work/first" "$work/moved"
rm -rf "$work/first"
cp "$probe" "$work/moved/$libdir/"
moved_probe=$work/moved/$libdir/$(basename "$probe")
folder=$(write_pdfa "$moved_probe" "$work/moved.pdf")
[[ $(realpath "$folder") == "$(realpath "$work/moved")/share/qx_sdk" ]] || { echo "moved tree used $folder"; exit 1; }
check_pdf "$work/moved.pdf"

echo "== the moved tree without its data folder"
rm -rf "$work/moved/share/qx_sdk"
if folder=$(write_pdfa "$moved_probe" "$work/none.pdf"); then
  # Only the configured prefix's own folder may stand in.
  [[ $folder != "$work"/* ]] || { echo "used $folder, which is gone"; exit 1; }
else
  [[ ! -e $work/none.pdf ]] || { echo "a refused document left a file"; exit 1; }
fi
echo "data folder found beside the library"
