#!/usr/bin/env bash
# Regenerates the development front end's font files in web/assets/fonts/ from Debian's
# JetBrains Mono (package fonts-jetbrains-mono, Apache License 2.0): the regular weight cut
# to the Latin subset, as WOFF 2 and WOFF (fonttools' pyftsubset; python3-brotli for WOFF 2).
# The outputs are committed; the build only embeds them.
set -euo pipefail
source_font=/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf
out="$(dirname "$0")/../web/assets/fonts"
mkdir -p "$out"
latin='U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD'
for flavor in woff2 woff; do
  pyftsubset "$source_font" --unicodes="$latin" --layout-features='*' --flavor="$flavor" \
    --output-file="$out/jetbrains-mono-latin-400-normal.$flavor"
done
{
  echo "The font files in this folder are JetBrains Mono (regular weight, Latin subset),"
  echo "made by tools/make_fonts.sh from Debian's package fonts-jetbrains-mono."
  echo "Copyright 2020 JetBrains s.r.o. Licensed under the Apache License, Version 2.0,"
  echo "whose text follows the package's copyright notice below."
  echo
  cat /usr/share/doc/fonts-jetbrains-mono/copyright
  echo
  echo "------------------------------------------------------------------------------"
  echo
  cat /usr/share/common-licenses/Apache-2.0
} > "$out/LICENSE.txt"
