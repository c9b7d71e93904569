#!/usr/bin/env bash
# Installs the build into a temporary prefix, packs it with CPack, unpacks the .deb into a temporary
# root, and runs what was installed there: the version, the completion, the manual pages, a dry run,
# the helper's own dry run, and a real run through the installed helper.
# Usage: package_test.sh BUILD_DIR CMAKE CPACK
set -euo pipefail
build=$1 cmake=$2 cpack=$3
here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pare-package-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

sample() {  # a bundle with three localizations
  local app="$1/Applications/Editor.app/Contents"
  mkdir -p "$app/Resources/en.lproj" "$app/Resources/de.lproj" "$app/Resources/fr.lproj"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.example.editor</string></dict></plist>\n' >"$app/Info.plist"
  echo hello >"$app/Resources/de.lproj/Localizable.strings"
}

# What zsh's completion offers for the words given (the last one being completed), one a line, as
# it would insert them: through a pseudo-terminal, with the completion's additions captured.
cat >"$tmp/complete.zsh" <<'EOF'
zmodload zsh/zpty
functions_dir=$1; shift
zpty z zsh -f -i
zpty -w z "PROMPT=''; RPROMPT=''; fpath=($functions_dir \$fpath); autoload -U compinit; compinit -u -D"
zpty -w z 'compadd() { local -a hits; builtin compadd -A hits "$@"; (( $#hits )) && print -r -l -- "<""hit>"${^hits}; builtin compadd "$@" }'
zpty -w z 'complete-word() { _main_complete; compstate[insert]=""; compstate[list]=""; print -r -- "<""done>"; }'
zpty -w z 'zle -C complete-word .complete-word complete-word; bindkey "^I" complete-word'
zpty -w z "$*"$'\t'
while zpty -r z line; do
  [[ $line == *"<done>"* ]] && break
  [[ $line == *"<hit>"* ]] && print -r -- "${line##*<hit>}"
done
zpty -d z
EOF

check_completions() {  # PREFIX: paths with spaces and English language names, in every shell here
  local prefix=$1 words
  rm -rf "$tmp/comp" && mkdir -p "$tmp/comp/My Apps/Editor Two.app" "$tmp/comp/My Apps2"
  bash_words() {
    (cd "$tmp/comp" && bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _parectl
      printf "%s|" "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/parectl" "$@")
  }
  words=$(bash_words parectl -x 'My\ A')
  [ "$words" = "My Apps|My Apps2|" ] || fail "bash completes -x My\\ A to: $words"
  words=$(bash_words parectl "'My Apps/")
  [ "$words" = "My Apps/Editor Two.app|" ] || fail "bash completes 'My Apps/ to: $words"
  words=$(bash_words parectl -k ger)
  [ "$words" = "German|" ] || fail "bash completes -k ger to: $words"
  words=$(bash_words parectl -l de,Braz)
  [ "$words" = "de,Brazilian Portuguese|" ] || fail "bash completes -l de,Braz to: $words"
  if command -v fish >/dev/null; then
    words=$(cd "$tmp/comp" && fish -c "source '$prefix/share/fish/vendor_completions.d/parectl.fish'
      complete -C 'parectl -x My\ A'; complete -C 'parectl -l de,Braz'; complete -C 'parectl -k ger'" |
      cut -f1 | tr '\n' '|')
    [ "$words" = "My Apps/|My Apps2/|de,Brazilian Portuguese|German|" ] || fail "fish completes: $words"
  fi
  if command -v zsh >/dev/null; then
    zsh_words() {
      (cd "$tmp/comp" && timeout 60 zsh "$tmp/complete.zsh" "$prefix/share/zsh/site-functions" "$@" | tr -d '\r' |
        sed '/^$/d' | sort -u | tr '\n' '|')
    }
    words=$(zsh_words parectl -x 'My\ A')
    [ "$words" = 'My\ Apps|My\ Apps2|' ] || fail "zsh completes -x My\\ A to: $words"
    words=$(zsh_words parectl -k ger)
    [ "$words" = "German|" ] || fail "zsh completes -k ger to: $words"
    words=$(zsh_words parectl -l de,Braz)
    [ "$words" = 'Brazilian\ Portuguese|' ] || fail "zsh completes -l de,Braz to: $words"
  fi
}

check_installed() {  # PREFIX: the programs, pages and completions of one installation
  local prefix=$1 version
  for f in bin/pare bin/parectl share/man/man1/pare.1 share/man/man1/parectl.1 \
           share/bash-completion/completions/parectl share/zsh/site-functions/_parectl \
           share/fish/vendor_completions.d/parectl.fish; do
    [ -e "$prefix/$f" ] || fail "$prefix/$f is not installed"
  done
  version=$("$prefix/bin/parectl" --version)
  [[ $version == "parectl "* ]] || fail "parectl --version says: $version"
  for page in pare.1 parectl.1; do
    if command -v groff >/dev/null; then
      warnings=$(groff -ww -man -Tutf8 -P-cbou "$prefix/share/man/man1/$page" 2>&1 >"$tmp/$page.txt") ||
        fail "$page: groff failed"
    elif command -v mandoc >/dev/null; then  # macOS has mandoc, not groff
      warnings=$(mandoc -T lint -W warning "$prefix/share/man/man1/$page" 2>&1) || fail "$page: $warnings"
    else
      warnings=""
    fi
    [ -z "$warnings" ] || fail "$page: $warnings"
  done
  # What is to be typed or read as written survives the page's quoting: the JSON keys, the predicate.
  if command -v groff >/dev/null; then
    # The line may be filled and broken anywhere a space is: compared with its spaces made one.
    tr '\n' ' ' <"$tmp/parectl.1.txt" | tr -s ' ' |
      grep -qF '{"version": 1, "dry_run": ..., "options": {...}, "plan": {...}, "result": {...}, "status": N, "seconds": S}' ||
      fail "parectl.1 lost the JSON keys' quotes"
    grep -qF "log show --last 1h --predicate 'process == \"pare\"'" "$tmp/pare.1.txt" ||
      fail "pare.1 lost the log predicate's quotes"
  fi
  words=$(bash -c 'source "$1"; COMP_WORDS=(parectl --rem); COMP_CWORD=1; _parectl; echo "${COMPREPLY[*]}"' _ \
    "$prefix/share/bash-completion/completions/parectl")
  [ "$words" = "--remove-language --remove-arch" ] || fail "bash completes --rem to: $words"
  if command -v fish >/dev/null; then
    words=$(fish -c "source '$prefix/share/fish/vendor_completions.d/parectl.fish'; complete -C 'parectl --rem'" |
      cut -f1 | sort | tr '\n' ' ')
    [ "$words" = "--remove-arch --remove-language " ] || fail "fish completes --rem to: $words"
  fi
  if command -v zsh >/dev/null; then
    zsh -n "$prefix/share/zsh/site-functions/_parectl" || fail "_parectl is not valid zsh"
  fi
  check_completions "$prefix"

  rm -rf "$tmp/sample" && sample "$tmp/sample"
  out=$("$prefix/bin/parectl" --dry-run -l de "$tmp/sample/Applications" </dev/null)
  grep -q "languages *1 folder " <<<"$out" || fail "dry run: $out"
  [ -e "$tmp/sample/Applications/Editor.app/Contents/Resources/de.lproj" ] || fail "the dry run removed something"
  records=$("$prefix/bin/pare" -n -r "$tmp/sample/Applications" de.lproj <&- | tr '\0' '\n' | paste - - | wc -l)
  [ "$records" = 2 ] || fail "pare -n wrote $records records, not 2"
  "$prefix/bin/parectl" --yes -l de "$tmp/sample/Applications" </dev/null >"$tmp/run.txt" ||
    fail "a run through the installed helper: $(cat "$tmp/run.txt")"
  [ ! -e "$tmp/sample/Applications/Editor.app/Contents/Resources/de.lproj" ] || fail "de.lproj is still there"
  [ -e "$tmp/sample/Applications/Editor.app/Contents/Resources/fr.lproj" ] || fail "fr.lproj went too"
}

"$cmake" --install "$build" --prefix "$tmp/prefix" >/dev/null
check_installed "$tmp/prefix"
echo "cmake --install: ok"

(cd "$build" && "$cpack" -G "TGZ;DEB" -B "$tmp/packages" >/dev/null)
tarball=$(ls "$tmp"/packages/*.tar.gz)
mkdir "$tmp/tgz" && tar -xzf "$tarball" -C "$tmp/tgz"
check_installed "$(ls -d "$tmp"/tgz/*/)"
echo "tar.gz: ok"
if command -v dpkg-deb >/dev/null; then
  deb=$(ls "$tmp"/packages/*.deb)
  dpkg-deb -x "$deb" "$tmp/root"
  check_installed "$tmp/root/usr"
  echo "deb: ok"
else
  echo "deb: skipped (no dpkg-deb here)"
fi
