#!/usr/bin/env bash
# Draws the application icon (an open book under a weather-vane arrow) and writes app_icon.ico
# with seven sizes. Needs ImageMagick 6 ("convert"). Run it again after changing the artwork.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Drawn once at 1024 px; every size is scaled down from it.
convert -size 1024x1024 xc:none \
  -fill '#1d2b53' -draw 'roundrectangle 32,32 991,991 200,200' \
  -fill '#2a9d8f' -draw 'roundrectangle 32,620 991,991 200,200' \
  -fill '#2a9d8f' -draw 'rectangle 32,620 991,780' \
  -fill '#f4f1de' -draw 'polygon 512,560 160,470 160,820 512,900' \
  -fill '#e9e4c9' -draw 'polygon 512,560 864,470 864,820 512,900' \
  -stroke '#1d2b53' -strokewidth 18 -draw 'line 512,560 512,900' -stroke none \
  -fill '#f4a261' -draw 'rectangle 496,180 528,520' \
  -fill '#f4a261' -draw 'polygon 760,250 640,170 640,330' \
  -fill '#f4a261' -draw 'rectangle 300,232 660,268' \
  -fill '#f4a261' -draw 'polygon 240,180 330,180 390,250 330,320 240,320 300,250' \
  "$work/master.png"

sizes=(256 128 64 48 32 24 16)
for s in "${sizes[@]}"; do
  convert "$work/master.png" -filter Lanczos -resize "${s}x${s}" "$work/icon-$s.png"
done
files=()
for s in "${sizes[@]}"; do files+=("$work/icon-$s.png"); done
convert "${files[@]}" app_icon.ico
identify app_icon.ico
