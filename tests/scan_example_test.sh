#!/usr/bin/env bash
# Runs the scan example once into a fresh folder and checks its three files with
# independent readers: tiffinfo, qpdf --check and pdfimages, djpeg; and its debug log.
# With "relative" as the second argument the example is started by a relative name from
# the folder above its own ("bin/scan_example"): it must still find its data folder.
set -euo pipefail
example=$(realpath "$1")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if [[ ${2:-} == relative ]]; then
  (cd "$(dirname "$example")/.." && "$(basename "$(dirname "$example")")/$(basename "$example")" --out "$out" --dpi 100) \
    > "$out/output.txt"
else
  "$example" --out "$out" --dpi 100 > "$out/output.txt"
fi
cat "$out/output.txt"

# The generated A4 page (1654 x 2339 pixels at 200 dpi) scanned at 100 dpi.
width=827 length=1169
fail() { echo "FAIL: $*" >&2; exit 1; }

tiffinfo "$out/scan.tif" > "$out/tiffinfo.txt" 2>&1 || fail "tiffinfo refuses scan.tif"
grep -q "Image Width: $width Image Length: $length" "$out/tiffinfo.txt" || fail "scan.tif: $(cat "$out/tiffinfo.txt")"
grep -q "Resolution: 100, 100 pixels/inch" "$out/tiffinfo.txt" || fail "scan.tif resolution"
tiffinfo -D "$out/scan.tif" > /dev/null 2>&1 || fail "scan.tif data cannot be decoded"

# A decoder's warning on standard error (a damaged JPEG stream) fails the check too.
clean() { [[ ! -s "$1" ]] || fail "$2: $(cat "$1")"; }
qpdf --check "$out/scan.pdf" > /dev/null 2> "$out/qpdf.txt" || fail "qpdf refuses scan.pdf"
clean "$out/qpdf.txt" "qpdf warns on scan.pdf"
pdfimages -list "$out/scan.pdf" | grep -Eq "^ +1 +0 image +$width +$length +rgb" || fail "scan.pdf image: $(pdfimages -list "$out/scan.pdf")"
grep -aq "pdfaid:part" "$out/scan.pdf" || fail "scan.pdf carries no PDF/A identification"
grep -aq "/OutputIntents" "$out/scan.pdf" || fail "scan.pdf carries no output intent"

djpeg -pnm "$out/scan.jpg" > "$out/scan.ppm" 2> "$out/djpeg.txt" || fail "djpeg refuses scan.jpg"
clean "$out/djpeg.txt" "djpeg warns on scan.jpg"
[[ "$(head -c 2 "$out/scan.ppm")" == "P6" ]] || fail "scan.jpg is not colour"
grep -aq "^$width $length\$" <(head -c 32 "$out/scan.ppm") || fail "scan.jpg size: $(head -c 20 "$out/scan.ppm")"
# The image files' debug log lies beside the scans, one message a line, and keeps the
# whole run: the reader's first call as well as its last.
log=$out/File.log
[[ -f $log ]] || fail "no File.log in the output folder"
grep -q '^TIFr CONSTRUCT 0x[0-9a-f]*$' "$log" && grep -q '^TIFr DESTRUCT 0x[0-9a-f]*$' "$log" || fail "File.log: $(cat "$log")"
grep -Eq '^GetFormat format=[0-9]+ .*/demo_page\.tif$' "$log" || fail "File.log runs messages together: $(cat "$log")"
echo "scan example: three files accepted"
