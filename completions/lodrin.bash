# bash completion for lodrin: the first argument is a file; the second, one of the serial
# ports this machine has, as lodrin-ports lists them (the rules of lodrin's own hint).
_lodrin() {
  local current=${COMP_WORDS[COMP_CWORD]} IFS=$'\n'
  case $COMP_CWORD in
    1)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$current"))
      ;;
    2)
      # In lodrin-ports' order: stable names first.
      compopt -o nosort 2>/dev/null
      COMPREPLY=($(compgen -W "$(lodrin-ports 2>/dev/null)" -- "$current"))
      ;;
    *)
      COMPREPLY=()
      ;;
  esac
}
complete -F _lodrin lodrin
