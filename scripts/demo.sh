#!/usr/bin/env bash
# Usage: demo.sh [BUILD_DIR]
# Builds a small sample of application bundles in a temporary folder, shows what parectl would free
# there (a dry run), then frees it for real and shows what is left.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}  # the build folder
parectl="$build/parectl"
sample=$(mktemp -d "${TMPDIR:-/tmp}/pare-sample-XXXXXX")
trap 'rm -rf "$sample"' EXIT

for app in Editor Viewer; do
  contents="$sample/Applications/$app.app/Contents"
  mkdir -p "$contents/MacOS"
  for lang in Base en de fr ja; do
    mkdir -p "$contents/Resources/$lang.lproj"
    printf 'greeting = "hello";\n' > "$contents/Resources/$lang.lproj/Localizable.strings"
  done
  cat >"$contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.example.$app</string>
  <key>CFBundleDevelopmentRegion</key><string>en</string>
</dict></plist>
PLIST
  # A universal 32-bit Intel + PowerPC executable.
  cp "$here/tests/fixtures/fat-i386-ppc-hello" "$contents/MacOS/$app"
  chmod 755 "$contents/MacOS/$app"
done

echo "Sample tree: $sample/Applications"
echo
echo "\$ parectl --dry-run -l de,fr -a ppc $sample/Applications"
"$parectl" --dry-run -l de,fr -a ppc "$sample/Applications"
echo
echo "\$ parectl --yes -l de,fr -a ppc $sample/Applications"
"$parectl" --yes -l de,fr -a ppc "$sample/Applications" </dev/null | tee "$sample/summary"
# The sample goes when the demo ends, and so does the record of its run in the journal.
run=$(sed -n 's/^Recorded as run \([0-9-]*\)[ :.].*/\1/p' "$sample/summary")
folder=$("$parectl" history --json 2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin)["folder"])' 2>/dev/null || true)
if [ -n "$run" ] && [ -n "$folder" ]; then rm -f "$folder/$run.jsonl"; fi
echo
echo "What is left:"
(cd "$sample" && find Applications | sort)
