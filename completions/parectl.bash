# bash completion for parectl
_parectl() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local options="-h --help --version -l --remove-language -k --keep-language -a --remove-arch -s --strip
    -t --trash -x --exclude --skip-bundle -f --file --include-signed -n --dry-run -y --yes --json --list
    -0 --null --progress --color --pare --allow-root-folder --allow-unrunnable --cross-volumes
    -q --quiet -v --verbose --bytes --si --iec --by-language --include-bundle --no-config"
  local languages="ar bg ca cs da de el en en-AU en-CA en-GB en-IN es es-419 et fa fi fr fr-CA he hi hr hu
    id is it ja kk ko lt lv ms nb nl pl pt pt-BR pt-PT ro ru sk sl sr sv th tr uk vi zh zh-Hans zh-Hant zh-HK"
  local architectures="i386 x86_64 x86_64h arm64 arm64e arm64_32 ppc ppc64 armv6 armv7 armv7s armv7k"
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
      # A list: complete the last item, keeping the ones before it.
      if [[ $cur == *,* ]]; then
        COMPREPLY=($(compgen -P "${cur%,*}," -W "$languages" -- "${cur##*,}"))
      else
        COMPREPLY=($(compgen -W "$languages" -- "$cur"))
      fi
      return ;;
    -a|--remove-arch)
      COMPREPLY=($(compgen -W "$architectures" -- "$cur"))
      return ;;
    -x|--exclude|-f|--file|--pare)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    --skip-bundle|--include-bundle)
      return ;;
  esac
  case $cur in
    -*)
      COMPREPLY=($(compgen -W "$options" -- "$cur"))
      return ;;
  esac
  COMPREPLY=($(compgen -d -- "$cur"))
}
complete -o filenames -F _parectl parectl
