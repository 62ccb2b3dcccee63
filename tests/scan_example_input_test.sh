#!/usr/bin/env bash
# The scan example as a newcomer meets it: images it cannot scan, bad --dpi values and
# output folders it cannot write are refused before anything is written or scanned, a
# gray image stays gray, failures carry the library's text, the progress of each scan
# starts from nothing, and a stop signal leaves no hidden temporary behind.
#   scan_example_input_test.sh EXAMPLE images|dpi|arguments|gray|failures|progress|signal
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
# The image files' debug log goes into the output folder, never into the working folder.
no_stray_log() { [[ ! -e File.log ]] || fail "$1: File.log written into the working folder: $(cat File.log)"; }
# Runs each case "ARGUMENTS|exit status|what the example must say": it is refused with
# that status and text before the demo page is written and before anything is scanned.
refused() {
  local c args code expect
  for c in "$@"; do
    IFS='|' read -r args code expect <<<"$c"
    rm -rf out
    eval "run $args"
    ((status == code)) || fail "$args: exit status $status, not $code: $(cat err.txt)"
    grep -qF -- "$expect" err.txt || fail "$args: $(cat err.txt)"
    ! grep -q 'Demo page:\|Image:\|Scanner:' out.txt || fail "$args: went on: $(cat out.txt)"
    [[ ! -e out/demo_page.tif ]] || fail "$args: the demo page was written"
    # The folder it made for the refused request is taken away with its logs.
    [[ ! -e out ]] || fail "$args: the output folder it made was left: $(ls -A out)"
    no_scans out "$args"
    no_stray_log "$args"
  done
}

# An image the demo scanner takes: 8.5 x 11 inches of 8-bit gray at 100 dpi.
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
    "gray16.tif|convert -size 40x30 xc:gray -depth 16 -units PixelsPerInch -density 100 gray16.tif|16-bit images are not supported; use 8-bit gray or 24-bit colour"
    "rgb16.tif|convert -size 40x30 gradient:red-blue -depth 16 -units PixelsPerInch -density 100 rgb16.tif|16-bit images are not supported; use 8-bit gray or 24-bit colour"
    "rgb16.png|convert -size 40x30 gradient:red-blue -depth 16 -units PixelsPerInch -density 100 PNG48:rgb16.png|16-bit images are not supported; use 8-bit gray or 24-bit colour"
    "gray16.png|convert -size 40x30 gradient: -colorspace Gray -define png:bit-depth=16 -define png:color-type=0 -units PixelsPerInch -density 100 gray16.png|16-bit images are not supported; use 8-bit gray or 24-bit colour"
    "cmyk.tif|convert -size 40x30 xc:red -colorspace CMYK -depth 8 -units PixelsPerInch -density 100 cmyk.tif|not an image the library reads"
    "deflate.tif|convert -size 40x30 xc:gray -depth 8 -type Grayscale -compress zip -units PixelsPerInch -density 100 deflate.tif|not an image the library reads"
    "palette.png|convert -size 40x30 xc:red xc:blue +append -type Palette -units PixelsPerInch -density 100 palette.png|palette images are not supported; use 8-bit gray or 24-bit colour"
    "g4.tif|convert -size 40x30 xc:white -monochrome -compress Group4 -units PixelsPerInch -density 100 g4.tif|1-bit (black-and-white) images are not supported; use 8-bit gray or 24-bit colour"
    "nodpi.png|convert -size 40x30 xc:gray -depth 8 -type Grayscale -strip nodpi.png|the image has no resolution"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name make expect <<<"$c"
    eval "$make"
    rm -rf out
    run --out out "$name"
    ((status == 1)) || fail "$name: exit status $status, not 1"
    grep -qF "cannot read $work/$name: $expect" err.txt || fail "$name: $(cat err.txt)"
    [[ ! -e out ]] || fail "$name: the output folder it made was left: $(ls -A out)"
    # Nothing is scanned, so no scanner size and no file to open is shown.
    ! grep -q 'Scanner:\|xdg-open' out.txt || fail "$name: $(cat out.txt)"
    no_scans out "$name"
    no_stray_log "$name"
  done
  # A page narrower than the scanner's narrowest window is refused naming both widths,
  # before a scan; an output folder that was there before keeps what it held.
  convert -size 40x30 xc:gray -depth 8 -type Grayscale -units PixelsPerInch -density 100 small.tif
  convert -size 200x256 xc:gray -depth 8 -type Grayscale -units PixelsPerInch -density 100 narrow.tif
  mkdir -p kept && : > kept/mine.txt
  for c in "small.tif|0.40" "narrow.tif|2.00"; do
    IFS='|' read -r name width <<<"$c"
    rm -rf out
    run --out out "$name"
    ((status == 1)) || fail "$name: exit status $status, not 1"
    grep -qF "cannot scan $work/$name: the page is $width inches wide; the scanner takes pages from 4.00 inches wide" err.txt ||
      fail "$name: $(cat err.txt)"
    ! grep -q 'Scanner:\|xdg-open\|No file was written' out.txt || fail "$name: $(cat out.txt)"
    [[ ! -e out ]] || fail "$name: the output folder it made was left: $(ls -A out)"
    run --out kept "$name"
    ((status == 1)) && [[ -e kept/mine.txt ]] || fail "$name into a folder that was there: status $status, $(ls -A kept)"
    no_scans kept "$name"
    no_stray_log "$name"
  done
  # The readers' refusals also name what the example can scan, and only that: 1-bit
  # images are refused, so no compression of theirs is offered.
  run --out out text.tif
  grep -qF 'use 8-bit gray or 24-bit colour TIFF (uncompressed, LZW or PackBits), PNG, BMP or JPEG 2000' err.txt ||
    fail "no hint: $(cat err.txt)"
  ! grep -q 'CCITT' err.txt || fail "the hint offers a 1-bit compression: $(cat err.txt)"
  ;;
dpi)
  refused \
    "--out out --dpi abc good.tif|2|takes a whole number of dots per inch" \
    "--out out --dpi '' good.tif|2|takes a whole number of dots per inch" \
    "--out out --dpi 12x good.tif|2|takes a whole number of dots per inch" \
    "--out out --dpi 1.5 good.tif|2|takes a whole number of dots per inch" \
    "--out out --dpi 99999999999 good.tif|2|takes a whole number of dots per inch" \
    "--out out --dpi 0 good.tif|2|is outside what the scanner takes" \
    "--out out --dpi -100 good.tif|2|is outside what the scanner takes" \
    "--out out --dpi 99 good.tif|2|is outside what the scanner takes" \
    "--out out --dpi 99999 good.tif|2|is outside what the scanner takes"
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
arguments)
  # Without an image: refused before the demo page is written.
  : > file.txt
  refused \
    "--out ''|2|--out takes the name of a folder" \
    "--out /proc/x|1|cannot write into the output folder /proc/x: No such file or directory" \
    "--out file.txt|1|cannot write into the output folder file.txt: Not a directory" \
    "--out file.txt/sub|1|cannot write into the output folder file.txt/sub: Not a directory" \
    "--out out --dpi 5|2|--dpi 5 is outside what the scanner takes: 100 to 400 dpi" \
    "--out out --dpi 401|2|--dpi 401 is outside what the scanner takes: 100 to 400 dpi" \
    "--out out --dpi abc|2|--dpi takes a whole number of dots per inch" \
    "--out out --dpi|2|--dpi needs a value" \
    "--out out --colour|2|unknown argument \"--colour\"" \
    "--out out --colour|2|usage: scan_example" \
    "--out|2|--out needs a value" \
    "--out out good.tif other.tif|2|one image at a time; \"other.tif\" is a second one"
  # --help prints the usage and succeeds.
  run --help
  ((status == 0)) && grep -q 'usage: scan_example' err.txt || fail "--help: status $status: $(cat err.txt)"
  ;;
gray)
  # A gray image is scanned in gray: all three files hold one 8-bit gray channel with
  # the image's level, and the example names the image, not the demo page.
  run --out out --dpi 100 good.tif
  ((status == 0)) || fail "exit status $status: $(cat out.txt err.txt)"
  grep -q "^Image: .*good.tif (8-bit gray, 850 x 1100 pixels, 100 dpi)" out.txt || fail "$(cat out.txt)"
  ! grep -qi 'demo page' out.txt || fail "announces the demo page: $(cat out.txt)"
  [[ ! -e out/demo_page.tif ]] || fail "the demo page was written"
  tiffinfo out/scan.tif > tiffinfo.txt 2>&1 || fail "tiffinfo refuses scan.tif"
  grep -q 'Photometric Interpretation: min-is-' tiffinfo.txt && grep -q 'Bits/Sample: 8' tiffinfo.txt &&
    ! grep -q 'Samples/Pixel: [^1]' tiffinfo.txt || fail "scan.tif: $(cat tiffinfo.txt)"
  pdfimages -list out/scan.pdf | grep -Eq '^ +1 +0 image +850 +1100 +gray +1 +8 ' || fail "scan.pdf: $(pdfimages -list out/scan.pdf)"
  djpeg -pnm out/scan.jpg > scan.pnm || fail "djpeg refuses scan.jpg"
  [[ $(head -c 2 scan.pnm) == P5 ]] || fail "scan.jpg is not gray"
  # gray70 is level 179.
  level=$(convert out/scan.tif -format '%[fx:round(mean*255)]' info:)
  ((level == 179)) || fail "scan.tif level $level, not 179"
  no_stray_log gray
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
  # still a hidden temporary beside its target. The wait is for that temporary: the
  # example's own check that it can write the folder makes and removes a hidden file of
  # its own before it scans, and a signal sent on that one came before the scan began.
  convert -size 1654x2339 plasma:fractal -seed 7 -depth 8 -type TrueColor -units PixelsPerInch -density 200 page.tif
  for signal in INT TERM; do
    rm -rf out && mkdir out
    "$example" --out out --dpi 400 page.tif > out.txt 2> err.txt &
    pid=$!
    seen=
    for ((i = 0; i < 3000; ++i)); do
      if ls -A out | grep -q '^\.scan\.tif\.'; then seen=1; break; fi
      kill -0 "$pid" 2> /dev/null || break
      sleep 0.01
    done
    [[ -n $seen ]] || { kill -KILL "$pid" 2> /dev/null || true; fail "SIG$signal: the TIFF's hidden temporary did not appear within 30 s: $(cat out.txt err.txt)"; }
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
