# Bash completion for the veriviri command: commands, the options of each, filter and parameter
# names, recordings (.oni) and directories where a URI or a file goes.

# Recordings and directories that begin with $1.
_veriviri_recordings() {
  compopt -o filenames 2>/dev/null
  local IFS=$'\n'
  COMPREPLY+=($(compgen -d -- "$1") $(compgen -f -X '!*.oni' -- "$1"))
}

# Files (-f) or directories (-d) that begin with $2; names with blanks stay whole.
_veriviri_paths() {
  compopt -o filenames 2>/dev/null
  local IFS=$'\n'
  COMPREPLY=($(compgen "$1" -- "$2"))
}

_veriviri() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="list info capture export param filter calib firmware view"
  local global_opts="--log -v --verbose --data-dir --help --version"
  COMPREPLY=()

  # The command (and its subcommand) so far, and how many positional words follow it. Options
  # that take a value skip that value.
  local cmd="" sub="" npos=0 i word valued="--log --data-dir"
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ " $valued " == *" $word "* ]]; then
      ((i++))
      continue
    fi
    [[ $word == -* ]] && continue
    if [[ -z $cmd ]]; then
      cmd=$word
      case $cmd in
        capture) valued+=" -n --frames --seconds --record --filter" ;;
        export) valued+=" -o --out --every --range -n --frames --seconds --brightness --filter" ;;
        view) valued+=" --port --bind --record-dir" ;;
      esac
    elif [[ ($cmd == param || $cmd == calib) && -z $sub ]]; then
      sub=$word
    else
      ((npos++))
    fi
  done

  # Values of options.
  case $prev in
    --log)
      _veriviri_paths -f "$cur"
      return
      ;;
    --data-dir | -o | --out | --record-dir)
      _veriviri_paths -d "$cur"
      return
      ;;
    --record)
      _veriviri_recordings "$cur"
      return
      ;;
    -n | --frames | --seconds | --every | --range | --brightness | --port | --bind)
      return
      ;;
    --filter)
      COMPREPLY=($(compgen -W "undistort pixel-calib depth min-amp auto-intg frame-check
        temp-monitor hdr offset sport-mode sys-calib ir" -- "$cur"))
      return
      ;;
  esac

  local opts=""
  case $cmd in
    "")
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$global_opts" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      fi
      return
      ;;
    list) opts="--json --help" ;;
    info) opts="--json --help" ;;
    capture)
      opts="-n --frames --seconds --record --force --dist --gray --loop --realtime --filter
        --json --help"
      ;;
    export)
      opts="-o --out --png --depth16 --distance16 --gray16 --ply --pcd --organized --csv --every
        --range -n --frames --seconds --brightness --filter --json --help"
      ;;
    param)
      case $sub in
        "")
          COMPREPLY=($(compgen -W "get set --help" -- "$cur"))
          return
          ;;
        get) opts="--json --help" ;;
        *) opts="--help" ;;
      esac
      ;;
    calib)
      if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "download --help" -- "$cur"))
        return
      fi
      opts="--help"
      ;;
    filter) opts="--help" ;;
    firmware) opts="-y --yes --help" ;;
    view) opts="--port --bind --record-dir --help" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi

  # Positional words: the URI first (recordings here; cameras come from `veriviri list`), then
  # what each command takes after it.
  if ((npos == 0)); then
    _veriviri_recordings "$cur"
    return
  fi
  case $cmd in
    param)
      if ((npos == 1)); then
        COMPREPLY=($(compgen -W "dev-mode mod-freq vendor product frame serial version sensor
          calib-info roi frame-format fps intg hdr-intg frame-check sys-calib dev-time ir-div
          dual-mod-freq lens" -- "$cur"))
      fi
      ;;
    filter)
      if ((npos == 1)); then
        COMPREPLY=($(compgen -W "enable disable" -- "$cur"))
      elif ((npos == 2)); then
        COMPREPLY=($(compgen -W "undistort pixel-calib depth min-amp auto-intg frame-check
          temp-monitor hdr offset sport-mode sys-calib ir" -- "$cur"))
      fi
      ;;
    firmware)
      if ((npos == 3)); then
        _veriviri_paths -f "$cur"
      fi
      ;;
  esac
}

complete -F _veriviri veriviri
