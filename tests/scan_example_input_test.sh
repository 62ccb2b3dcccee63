#!/usr/bin/env bash
# The scan example as a newcomer meets it: images it cannot scan and bad --dpi values are
# refused before anything is scanned, failures carry the library's text, the progress of
# each scan starts from nothing, and a stop signal leaves no hidden temporary behind.
#   scan_example_input_test.sh EXAMPLE images|dpi|failures|progress|signal
# Test images are made with ImageMagick; every wait is bounded and names what it waited for.
set -euo pipefail
example=$(realpath "$1")
mode=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs the example with a bound; its status in $status, its streams in out.txt and err.txt.
run() {
  status=0
  timeout 120 "$example" "$@" > out.txt 2> err.txt || status=$?
  ((status != 124)) || fail "the example did not end within 120 s: $*"
}
no_scans() { ! ls "$1"/scan.* > /dev/null 2>&1 || fail "$2: files were written: $(ls "$1")"; }

# An image the simulated scanner takes: 8.5 x 11 inches of 8-bit gray at 100 dpi.
convert -size 850x1100 xc:gray70 -depth 8 -type Grayscale -units PixelsPerInch -density 100 good.tif

case $mode in
images)
  # name | how it is made | what the example must say about it
  mkdir folder.tif
  cases=(
    "missing.tif|true|no such file"
    "folder.tif|true|not a regular file"
    "text.tif|echo 'not an image' > text.tif|not an image the library reads"
    "empty.png|: > empty.png|not an image the library reads"
    "gray16.tif|convert -size 40x30 xc:gray -depth 16 -units PixelsPerInch -density 100 gray16.tif|not an image the library reads"
    "cmyk.tif|convert -size 40x30 xc:red -colorspace CMYK -units PixelsPerInch -density 100 cmyk.tif|not an image the library reads"
    "deflate.tif|convert -size 40x30 xc:gray -depth 8 -type Grayscale -compress zip -units PixelsPerInch -density 100 deflate.tif|not an image the library reads"
    "palette.png|convert -size 40x30 xc:red xc:blue +append -type Palette -units PixelsPerInch -density 100 palette.png|palette images are not supported; use 8-bit gray or 24-bit colour"
    "nodpi.png|convert -size 40x30 xc:gray -depth 8 -type Grayscale -strip nodpi.png|the image has no resolution"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name make expect <<<"$c"
    eval "$make"
    rm -rf out
    run --out out "$name"
    ((status == 1)) || fail "$name: exit status $status, not 1"
    grep -qF "cannot read $work/$name: $expect" err.txt || fail "$name: $(cat err.txt)"
    # Nothing is scanned, so no scanner size and no file to open is shown.
    ! grep -q 'Scanner:\|xdg-open' out.txt || fail "$name: $(cat out.txt)"
    no_scans out "$name"
  done
  # The readers' refusals also name what the example can scan.
  run --out out text.tif
  grep -q 'use 8-bit gray or 24-bit colour TIFF' err.txt || fail "no hint: $(cat err.txt)"
  ;;
dpi)
  # value | exit status | what the example must say
  cases=(
    "abc|2|takes a whole number of dots per inch"
    "|2|takes a whole number of dots per inch"
    "12x|2|takes a whole number of dots per inch"
    "1.5|2|takes a whole number of dots per inch"
    "99999999999|2|takes a whole number of dots per inch"
    "0|2|is outside what the scanner takes"
    "-100|2|is outside what the scanner takes"
    "99|2|is outside what the scanner takes"
    "99999|2|is outside what the scanner takes"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r value code expect <<<"$c"
    rm -rf out
    run --out out --dpi "$value" good.tif
    ((status == code)) || fail "--dpi '$value': exit status $status, not $code"
    grep -qF -- "$expect" err.txt || fail "--dpi '$value': $(cat err.txt)"
    no_scans out "--dpi '$value'"
  done
  # The range named is one the scanner takes at both ends.
  run --out out --dpi 0 good.tif
  range=$(grep -oE '[0-9]+ to [0-9]+ dpi' err.txt) || fail "no range named: $(cat err.txt)"
  read -r low _ high _ <<<"$range"
  for value in "$low" "$high"; do
    rm -rf out
    run --out out --dpi "$value" good.tif
    ((status == 0)) || fail "--dpi $value, inside the range named, fails: $(cat out.txt err.txt)"
  done
  ;;
failures)
  # Every target is a folder and so is the session log's place: all three scans fail,
  # each with the library's text, and no log is pointed at since none was written.
  mkdir -p out/scan.tif out/scan.pdf out/scan.jpg out/qx_sdk.log
  run --out out good.tif
  ((status == 1)) || fail "exit status $status, not 1"
  [[ $(grep -cE '^  scan\.(tif|pdf|jpg) +failed \(0x[0-9A-F]{8}: [^)]+\)$' out.txt) == 3 ]] ||
    fail "failures without the library's text: $(cat out.txt)"
  ! grep -q 'qx_sdk.log\|xdg-open' out.txt || fail "points at what is not there: $(cat out.txt)"
  grep -q 'qx_sdk.log cannot be written' err.txt || fail "the missing log is not reported: $(cat err.txt)"

  # Only the PDF fails: its line points at the log, which was written, and the file
  # suggested for opening is one that exists.
  rm -rf out && mkdir -p out/scan.pdf
  run --out out good.tif
  ((status == 1)) || fail "exit status $status, not 1"
  grep -qE "^  scan\.pdf +failed \(0x[0-9A-F]{8}: [^)]+\), see $work/out/qx_sdk.log$" out.txt || fail "$(cat out.txt)"
  [[ -s out/qx_sdk.log ]] || fail "the log pointed at is not there"
  suggested=$(grep -oE 'xdg-open .*' out.txt | cut -d' ' -f2) || fail "nothing suggested: $(cat out.txt)"
  [[ -f $suggested ]] || fail "suggests $suggested, which is no file"
  ;;
progress)
  # The progress line is shown on a terminal only: run under one. Each scan's first
  # progress line counts from 0, not from the scan before it.
  status=0
  timeout 120 script -qfec "'$example' --out out --dpi 100 good.tif" /dev/null > pty.txt || status=$?
  ((status == 0)) || fail "exit status $status: $(cat pty.txt)"
  tr '\r' '\n' < pty.txt | grep -a 'scanning \.\.\.' > progress.txt || fail "no progress shown: $(cat pty.txt)"
  for name in scan.tif scan.pdf scan.jpg; do
    first=$(grep -a -m1 "^  $name " progress.txt) || fail "$name: no progress line"
    [[ $first =~ \.\.\.\ +0\ of\ about ]] || fail "$name starts at: $first"
  done
  ;;
signal)
  # A colour page scanned at 400 dpi takes long enough to be stopped while the TIFF is
  # still a hidden temporary beside its target.
  convert -size 1654x2339 plasma:fractal -seed 7 -depth 8 -type TrueColor -units PixelsPerInch -density 200 page.tif
  for signal in INT TERM; do
    rm -rf out && mkdir out
    "$example" --out out --dpi 400 page.tif > out.txt 2> err.txt &
    pid=$!
    seen=
    for ((i = 0; i < 3000; ++i)); do
      if ls -A out | grep -q '^\.'; then seen=1; break; fi
      kill -0 "$pid" 2> /dev/null || break
      sleep 0.01
    done
    [[ -n $seen ]] || { kill -KILL "$pid" 2> /dev/null || true; fail "SIG$signal: no hidden temporary appeared within 30 s: $(cat out.txt err.txt)"; }
    kill -"$signal" "$pid"
    for ((i = 0; i < 3000; ++i)); do
      kill -0 "$pid" 2> /dev/null || break
      sleep 0.01
    done
    if kill -0 "$pid" 2> /dev/null; then
      kill -KILL "$pid" || true
      fail "SIG$signal: the example did not end within 30 s"
    fi
    status=0
    wait "$pid" || status=$?
    ((status == 128 + $(kill -l "$signal"))) || fail "SIG$signal: exit status $status: $(cat out.txt err.txt)"
    grep -q 'scan.tif  cancelled' out.txt || fail "SIG$signal: the scan was not the one stopped: $(cat out.txt)"
    ! ls -A out | grep -q '^\.' || fail "SIG$signal left a hidden file: $(ls -A out)"
    no_scans out "SIG$signal"
  done
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "scan example ($mode): as expected"
