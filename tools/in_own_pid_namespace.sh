#!/bin/sh
# usage: in_own_pid_namespace.sh COMMAND [ARG...]
#
# Runs COMMAND in a PID namespace of its own, with a /proc of its own, so that it sees only the
# processes it started: the launcher's game check looks at every process it can see, and the
# suites that start launchers and fake games must not see those of another checkout testing at
# the same time (nor any other program named like the game). A small shell is the namespace's
# first process, so COMMAND gets its signals as any process does and whatever it leaves behind
# is reaped; when COMMAND ends, everything it started ends with it. Where unshare is not allowed
# (not root, a container without the capability), COMMAND runs as it is.
if unshare --pid --fork --mount-proc true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc --kill-child /bin/sh -c '"$@"; exit $?' sh "$@"
fi
exec "$@"
