#!/usr/bin/env bash
# Redraws the module pictures into resources/lang/ and the desktop's large
# icons into packaging/icons/ (needs qt6-base-dev, qt6-svg-dev and the fonts
# of scripts/bootstrap). The build itself only reads the committed files.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -std=c++17 -O1 -fPIC "$here/make_art.cpp" -o "$work/make_art" $(pkg-config --cflags --libs Qt6Gui Qt6Svg)
QT_QPA_PLATFORM=offscreen "$work/make_art" "$here/.." "$here/../../../packaging/icons"
