# bash completion for lodrin and lodrin-flash: the first argument is a file (the image, for
# lodrin-flash); the second, one of the serial ports this machine has, as lodrin-ports lists
# them (the rules of lodrin's own hint). Installed under both names, since bash-completion
# loads a program's completion by the program's name.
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
complete -F _lodrin lodrin lodrin-flash
