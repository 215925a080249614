#!/bin/sh
# Runs a command in fresh network and mount namespaces (mounts private to
# them), with the loopback interface up. CTest starts every end-to-end test
# case through this, so cases never share ports or mounts with each other or
# with the host.
exec unshare --net --mount --propagation private \
  sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
