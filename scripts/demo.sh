#!/usr/bin/env bash
# Builds a small sample of application bundles in a temporary folder, runs build/pare over it, and
# prints the progress records one per line ("bytes  path").
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
pare="$here/build/pare"
sample=$(mktemp -d "${TMPDIR:-/tmp}/pare-sample-XXXXXX")

for app in Editor Viewer; do
  res="$sample/Applications/$app.app/Contents/Resources"
  mkdir -p "$res/en.lproj" "$res/de.lproj" "$res/fr.lproj" "$sample/Applications/$app.app/Contents/MacOS"
  for lang in en de fr; do printf 'greeting = "hello";\n' > "$res/$lang.lproj/Localizable.strings"; done
  # A universal i386 + PowerPC executable.
  cp "$here/tests/fixtures/fat-i386-ppc-hello" "$sample/Applications/$app.app/Contents/MacOS/$app"
  chmod 755 "$sample/Applications/$app.app/Contents/MacOS/$app"
done

echo "Sample tree: $sample"
echo "Running: pare -r $sample/Applications --thin ppc7400 de.lproj fr.lproj"
echo
# Standard input is closed: a closed standard input never asks the tool to stop.
"$pare" -r "$sample/Applications" --thin ppc7400 de.lproj fr.lproj <&- |
  tr '\0' '\n' | paste - - | awk -F'\t' '{ printf "%10s  %s\n", $2, $1 }'
echo
echo "What is left:"
(cd "$sample" && find Applications | sort)
rm -rf "$sample"
