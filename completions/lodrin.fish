# fish completion for lodrin: the first argument is a file; the second, one of the serial
# ports this machine has, as lodrin-ports lists them (the rules of lodrin's own hint).
complete -c lodrin -f
complete -c lodrin -n 'test (count (commandline -opc)) -eq 1' -F
# -k: in lodrin-ports' order, stable names first.
complete -c lodrin -n 'test (count (commandline -opc)) -eq 2' -k -a '(lodrin-ports 2>/dev/null)'
