#!/usr/bin/env bash
# Checks the README's recipe for a fleet beyond one network with the real
# programs: three nodes on a bridge of the test's own namespaces, the first
# with --metrics; beside it Debian's prometheus in agent mode scrapes that
# node and remote-writes, with the external label network="lab", to a second
# prometheus with the remote-write receiver on, in a namespace of its own
# (the central store, reached over a link of its own); a query to the central
# one's HTTP API then gives the mesh's machines and memory.
#   tests/operator/remote_write_checks.sh NODE_BINARY
# Prints one "ok - ..." or "not ok - ..." line per check; needs root. Every
# wait is bounded; processes (stopped by their PIDs), namespaces and files
# are removed on exit.
set -uo pipefail

node_binary=$(realpath "$1")
export LC_ALL=C.UTF-8
tag=pimt-rw-$$
hosts=(lab-a lab-b lab-c)
addresses=(10.213.10.11 10.213.10.12 10.213.10.13)
# The agent's end and the central store's end of their own link.
agent_link=10.213.11.1
central=10.213.11.2
central_port=9090
agent_port=9091

work=$(mktemp -d /tmp/pim-remote-write.XXXXXX)
pids=()
namespaces=()

cleanup() {
  local pid ns
  trap '' TERM INT HUP
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# shellcheck source=tests/operator/check_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/check_lib.sh"

# wait_for SECONDS COMMAND...: runs the command every 0.5 s until it succeeds;
# fails with its last output when the time is up.
wait_for() {
  local deadline=$((SECONDS + $1)) output
  shift
  while true; do
    output=$("$@" 2>&1) && { printf '%s' "$output"; return 0; }
    [ "$SECONDS" -lt "$deadline" ] || { printf '%s' "$output"; return 1; }
    sleep 0.5
  done
}

for program in prometheus curl; do
  command -v "$program" >/dev/null ||
    { echo "not ok - $program is installed (Debian package $program)"; exit 1; }
done

# --- the namespaces --------------------------------------------------------

setup_network() {
  local i ns bridge=$tag-br
  ip netns add "$bridge" || return 1
  namespaces+=("$bridge")
  ip -n "$bridge" link add br0 type bridge && ip -n "$bridge" link set br0 up || return 1
  for i in "${!hosts[@]}"; do
    ns=$tag-$i
    ip netns add "$ns" || return 1
    namespaces+=("$ns")
    # Both ends of every link are created inside the test's namespaces.
    ip -n "$ns" link add eth0 type veth peer name "veth$i" netns "$bridge" &&
      ip -n "$bridge" link set "veth$i" master br0 up &&
      ip -n "$ns" addr add "${addresses[$i]}/24" dev eth0 &&
      ip -n "$ns" link set eth0 up && ip -n "$ns" link set lo up &&
      ip -n "$ns" route add default dev eth0 || return 1
  done
  ip netns add "$tag-central" || return 1
  namespaces+=("$tag-central")
  ip -n "$tag-0" link add uplink type veth peer name eth0 netns "$tag-central" &&
    ip -n "$tag-0" addr add "$agent_link/30" dev uplink && ip -n "$tag-0" link set uplink up &&
    ip -n "$tag-central" addr add "$central/30" dev eth0 &&
    ip -n "$tag-central" link set eth0 up && ip -n "$tag-central" link set lo up
}

# start NAMESPACE LOG COMMAND...: starts the command in the namespace (ip
# netns exec runs it in its own process, so its PID is the one kept).
start() {
  local ns=$1 log=$2
  shift 2
  ip netns exec "$ns" "$@" </dev/null >"$log" 2>&1 &
  pids+=($!)
}

start_nodes() {
  local i bin
  for i in "${!hosts[@]}"; do
    bin=$work/host-$i
    mkdir -p "$bin"
    printf '#!/bin/sh\necho %s\n' "${hosts[$i]}" >"$bin/hostname"
    chmod +x "$bin/hostname"
    local args=(--room lab)
    [ "$i" -eq 0 ] && args+=(--metrics)
    start "$tag-$i" "$work/node-$i.log" env -i PATH="$bin:/usr/bin:/bin" "$node_binary" "${args[@]}"
  done
}

# The agent's configuration, as the README gives it, with the times made
# short for the test.
start_prometheus() {
  mkdir -p "$work/central" "$work/agent"
  printf '%s\n' 'global:' '  scrape_interval: 1s' >"$work/central/prometheus.yml"
  cat >"$work/agent/agent.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  external_labels:
    network: lab
scrape_configs:
  - job_name: pim-node
    static_configs:
      - targets: ['127.0.0.1:47833']
remote_write:
  - url: http://$central:$central_port/api/v1/write
    queue_config:
      batch_send_deadline: 1s
EOF
  start "$tag-central" "$work/central.log" prometheus \
    --config.file="$work/central/prometheus.yml" --storage.tsdb.path="$work/central/data" \
    --web.listen-address="$central:$central_port" --web.enable-remote-write-receiver
  start "$tag-0" "$work/agent.log" prometheus --enable-feature=agent \
    --config.file="$work/agent/agent.yml" --storage.agent.path="$work/agent/data" \
    --web.listen-address="127.0.0.1:$agent_port"
}

if ! setup_network >"$work/setup.log" 2>&1; then
  echo "not ok - three namespaces on a bridge and a central one: $(tail -n 3 "$work/setup.log" | tr '\n' ' ')"
  exit 1
fi
start_nodes
start_prometheus

# --- the checks ------------------------------------------------------------

# query EXPRESSION: the central store's answer, as "labels value" lines.
query() {
  ip netns exec "$tag-central" curl -s -m 3 "http://$central:$central_port/api/v1/query" \
    --data-urlencode "query=$1" |
    node -e '
      let text = "";
      process.stdin.on("data", (chunk) => { text += chunk; });
      process.stdin.on("end", () => {
        const answer = JSON.parse(text);
        if (answer.status !== "success") process.exit(1);
        for (const series of answer.data.result) {
          console.log(JSON.stringify(series.metric) + " " + series.value[1]);
        }
      });'
}
answers() { same_text "$2" "$(query "$1")"; }

# Every node hears the other two and its own echo; the agent's node has them
# all in its table. Its memory total counts itself twice (its own figure and
# its echo), so the machines' memory is the total less its own figure.
peers_reach_central() {
  wait_for 60 answers 'sum by (network) (pim_node_peers)' '{"network":"lab"} 3' || {
    echo "agent: $(tail -n 3 "$work/agent.log")"
    echo "central: $(tail -n 3 "$work/central.log")"
    return 1
  }
}
check "an agent-mode prometheus beside a node remote-writes to a central prometheus, whose query gives the mesh's 3 machines" \
  peers_reach_central

memory_reaches_central() {
  answers 'sum by (network) (pim_node_total_ram_bytes - pim_node_ram_bytes)' \
    '{"network":"lab"} 25769803776'
}
check "the central query gives the mesh's memory, 3 × 8 GiB" memory_reaches_central
