#!/usr/bin/env bash
# After the suite: ends every tmux server whose name starts with PREFIX, and the programs in
# its panes, which a test killed by its time-out could not end itself. A monitor that
# outlived its server would go on opening and flushing whatever pseudo-terminal takes its
# old number. Usage: cleanup_tmux.sh PREFIX
set -u
prefix=$1
for socket in "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$prefix"*; do
  [ -S "$socket" ] || continue
  name=$(basename "$socket")
  tmux -L "$name" list-panes -a -F '#{pane_pid}' 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  tmux -L "$name" kill-server 2>/dev/null
  rm -f "$socket"
done
exit 0
