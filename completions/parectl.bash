# bash completion for parectl (bash 3.2 and later)

# The word as typed without its quoting: compgen matches names as they are, while the command line
# holds them quoted ("My\ Apps", "'My Apps", "\"My Apps").
_parectl_dequote() {
  local word=$1 out="" i c
  case $word in
    \"*) word=${word#\"} word=${word%\"}; printf '%s' "$word"; return ;;
    \'*) word=${word#\'} word=${word%\'}; printf '%s' "$word"; return ;;
  esac
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    if [[ $c == \\ ]]; then
      ((i++))
      c=${word:i:1}
    fi
    out+=$c
  done
  printf '%s' "$out"
}

# COMPREPLY set to what a compgen command prints, one reply a line: a name with spaces stays one.
_parectl_reply() {
  local line
  COMPREPLY=()
  while IFS= read -r line; do
    COMPREPLY+=("$line")
  done < <("$@")
}

_parectl() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local options="-h --help --version -l --remove-language -k --keep-language -a --remove-arch -s --strip
    -t --trash -x --exclude --skip-bundle -f --file --include-signed -n --dry-run -y --yes --json --list
    -0 --null --progress --color --pare --allow-root-folder --allow-unrunnable --cross-volumes --json-lines
    --jobs -q --quiet -v --verbose --bytes --si --iec --by-language --include-bundle --no-config"
  local languages="ar bg ca cs da de el en en-AU en-CA en-GB en-IN es es-419 et fa fi fr fr-CA he hi hr hu
    id is it ja kk ko lt lv ms nb nl pl pt pt-BR pt-PT ro ru sk sl sr sv th tr uk vi zh zh-Hans zh-Hant zh-HK"
  local -a language_names=("Arabic" "Australian English" "Brazilian Portuguese" "British English" "Bulgarian" "Canadian English"
    "Canadian French" "Catalan" "Chinese" "Croatian" "Czech" "Danish" "Dutch" "English" "Estonian"
    "European Portuguese" "Finnish" "French" "German" "Greek" "Hebrew" "Hindi" "Hong Kong Chinese" "Hungarian"
    "Icelandic" "Indian English" "Indonesian" "Italian" "Japanese" "Kazakh" "Korean" "Latin American Spanish"
    "Latvian" "Lithuanian" "Malay" "Norwegian Bokmal" "Persian" "Polish" "Portuguese" "Romanian" "Russian"
    "Serbian" "Simplified Chinese" "Slovak" "Slovenian" "Spanish" "Swedish" "Thai" "Traditional Chinese"
    "Turkish" "Ukrainian" "Vietnamese")
  local architectures="i386 x86_64 x86_64h arm64 arm64e arm64_32 ppc ppc64 armv6 armv7 armv7s armv7k"
  # parectl history and parectl restore take a few options of their own.
  if [[ $COMP_CWORD -gt 1 ]]; then
    case ${COMP_WORDS[1]} in
      history)
        COMPREPLY=($(compgen -W "-h --help --json" -- "$cur"))
        return ;;
      restore)
        COMPREPLY=($(compgen -W "-h --help -n --dry-run -y --yes --parents" -- "$cur"))
        return ;;
    esac
  fi
  # bash splits "--color=a" into "--color" "=" "a".
  if [[ $cur == = ]]; then
    cur=""
  elif [[ $prev == = ]]; then
    prev=${COMP_WORDS[COMP_CWORD-2]}
  fi
  case $prev in
    --progress|--color)
      COMPREPLY=($(compgen -W "auto always never" -- "$cur"))
      return ;;
    -l|--remove-language|-k|--keep-language)
      # A list: complete the last item, keeping the ones before it. Codes as they are written,
      # English names whatever their case; readline quotes the spaces in "Brazilian Portuguese".
      local typed before="" word name
      typed=$(_parectl_dequote "$cur")
      if [[ $typed == *,* ]]; then
        before=${typed%,*},
      fi
      word=${typed##*,}
      _parectl_reply compgen -P "$before" -W "$languages" -- "$word"
      local case_was
      case_was=$(shopt -p nocasematch)
      shopt -s nocasematch
      for name in "${language_names[@]}"; do
        [[ $name == "$word"* ]] && COMPREPLY+=("$before$name")
      done
      $case_was
      return ;;
    -a|--remove-arch)
      COMPREPLY=($(compgen -W "$architectures" -- "$cur"))
      return ;;
    --jobs)
      COMPREPLY=($(compgen -W "1 2 4 8 16" -- "$cur"))
      return ;;
    -x|--exclude|-f|--file|--pare)
      _parectl_reply compgen -f -- "$(_parectl_dequote "$cur")"
      return ;;
    --skip-bundle|--include-bundle)
      return ;;
  esac
  case $cur in
    -*)
      COMPREPLY=($(compgen -W "$options" -- "$cur"))
      return ;;
  esac
  _parectl_reply compgen -d -- "$(_parectl_dequote "$cur")"
  if [[ $COMP_CWORD -eq 1 ]]; then
    COMPREPLY+=($(compgen -W "history restore" -- "$cur"))
  fi
}
complete -o filenames -F _parectl parectl
