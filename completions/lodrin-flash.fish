# fish completion for lodrin-flash, as for lodrin (lodrin.fish): the first argument is the
# image, a file; the second, one of the serial ports this machine has, as lodrin-ports lists
# them. A file of its own, since fish loads a program's completion by the program's name.
complete -c lodrin-flash -f
complete -c lodrin-flash -n 'test (count (commandline -opc)) -eq 1' -F
# -k: in lodrin-ports' order, stable names first.
complete -c lodrin-flash -n 'test (count (commandline -opc)) -eq 2' -k -a '(lodrin-ports 2>/dev/null)'
