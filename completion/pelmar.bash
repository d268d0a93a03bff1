# Bash completion for pelmar: command words, each command's options, the
# words of "cat", "list", "key" and "fsck", "latest" where a snapshot ID
# goes, and file names for paths. Installed as
# share/bash-completion/completions/pelmar; it can also be sourced by hand.

_pelmar_options() {
  case "$1" in
    backup) echo "--exclude --exclude-file --exclude-caches --one-file-system --json --no-cache --wait-lock" ;;
    restore) echo "--include --exclude --no-lock --wait-lock" ;;
    ls | snapshots) echo "--json --no-lock --wait-lock" ;;
    key) echo "--json" ;;
    cat) echo "--no-cache --no-lock --wait-lock" ;;
    fsck) echo "--no-lock --wait-lock" ;;
    forget) echo "--keep-last --keep-hourly --keep-daily --keep-weekly --keep-monthly --keep-yearly --keep-within --group-by --host --dir --dry-run --prune --json --wait-lock" ;;
    prune) echo "--dry-run --wait-lock" ;;
    unlock) echo "--remove-all" ;;
  esac
}

_pelmar() {
  local cur prev
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev=""
  [[ $COMP_CWORD -gt 0 ]] && prev="${COMP_WORDS[COMP_CWORD - 1]}"
  local commands="backup cat dump forget fsck help init key list ls prune restore snapshots unlock version"

  # The value of an option.
  case "$prev" in
    -r | --repo | --exclude-file)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --exclude | --include | --wait-lock | --keep-last | --keep-hourly | --keep-daily | --keep-weekly | \
      --keep-monthly | --keep-yearly | --keep-within | --group-by | --host | --dir)
      COMPREPLY=()
      return
      ;;
  esac

  # The command word and the arguments after it, options and their values
  # left out.
  local cmd="" args=() i w ended=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    w="${COMP_WORDS[i]}"
    if [[ -z $ended ]]; then
      case "$w" in
        --) ended=1; continue ;;
        -r | --repo | --exclude | --exclude-file | --include | --wait-lock | --keep-last | --keep-hourly | \
          --keep-daily | --keep-weekly | --keep-monthly | --keep-yearly | --keep-within | --group-by | --host | --dir)
          ((i++)); continue ;;
        -*) continue ;;
      esac
    fi
    if [[ -z $cmd ]]; then
      cmd="$w"
    else
      args+=("$w")
    fi
  done

  if [[ $cur == -* && -z $ended ]]; then
    COMPREPLY=($(compgen -W "-r --repo -h --help $(_pelmar_options "$cmd")" -- "$cur"))
    return
  fi
  if [[ -z $cmd ]]; then
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    return
  fi

  local n=${#args[@]}
  case "$cmd" in
    help) [[ $n -eq 0 ]] && COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    cat) [[ $n -eq 0 ]] && COMPREPLY=($(compgen -W "blob tree snapshot key map lock" -- "$cur"))
      [[ $n -eq 1 && ${args[0]} == snapshot ]] && COMPREPLY=($(compgen -W "latest" -- "$cur")) ;;
    list) [[ $n -eq 0 ]] && COMPREPLY=($(compgen -W "data trees snapshots maps keys locks" -- "$cur")) ;;
    key) [[ $n -eq 0 ]] && COMPREPLY=($(compgen -W "list add rm change" -- "$cur")) ;;
    fsck) [[ $n -eq 0 ]] && COMPREPLY=($(compgen -W "all latest" -- "$cur")) ;;
    ls | dump) [[ $n -eq 0 ]] && COMPREPLY=($(compgen -W "latest" -- "$cur")) ;;
    backup)
      if [[ $n -eq 0 ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      elif [[ $n -eq 1 ]]; then
        COMPREPLY=($(compgen -W "latest" -- "$cur"))
      fi
      ;;
    restore)
      if [[ $n -eq 0 ]]; then
        COMPREPLY=($(compgen -W "latest" -- "$cur"))
      elif [[ $n -eq 1 ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
      fi
      ;;
  esac
}

complete -F _pelmar pelmar
