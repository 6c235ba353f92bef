#!/usr/bin/env bash
# The Kubernetes files as an operator applies them: `kubectl kustomize deploy/kubernetes` builds them
# (Debian 12's kubectl 1.20, whose kustomize is 2.0, and Debian 13's 1.32 alike), and what it builds
# holds together: the image is the one kustomization.yaml names; the Deployment sets no replicas (the
# HorizontalPodAutoscaler's); readiness asks /readyz and liveness /healthz, each on the container's
# port by number (podman kube play reads a named one as 0); the termination grace outlasts the drain
# that the arguments set and the stop after it (as tilemint-chartd --help gives it); the disruption
# budget is a percentage of replicas that may go, at most half; the Service and the autoscaler name
# what exists.
#   kubernetes.sh SOURCE_DIR PATH_TO_TILEMINT_CHARTD
set -euo pipefail
src=$1
chartd=$2
command -v kubectl >/dev/null || { echo "skipped: no kubectl (scripts/install-deps test)"; exit 77; }
python=/usr/bin/python3
"$python" -c 'import yaml' 2>/dev/null || { echo "skipped: no python3-yaml"; exit 77; }
built=$(kubectl kustomize "$src/deploy/kubernetes")
stop=$("$chartd" --help | tr '\n' ' ' | sed -n 's/.*exits within \([0-9]*\) seconds.*/\1/p')
[ -n "$stop" ] || { echo "FAIL: no stop time in tilemint-chartd --help"; exit 1; }

BUILT=$built STOP=$stop KUSTOMIZATION=$src/deploy/kubernetes/kustomization.yaml "$python" - <<'EOF'
import os, sys, yaml

docs = {d["kind"]: d for d in yaml.safe_load_all(os.environ["BUILT"]) if d}
faults = []
def check(ok, what):
    if not ok:
        faults.append(what)

want = {"Deployment", "Service", "HorizontalPodAutoscaler", "PodDisruptionBudget"}
check(set(docs) == want, f"kinds built: {sorted(docs)}")
deployment = docs["Deployment"]
pod = deployment["spec"]["template"]["spec"]
container = pod["containers"][0]
images = yaml.safe_load(open(os.environ["KUSTOMIZATION"])).get("images", [{}])
named = f"{images[0].get('newName')}:{images[0].get('newTag')}"
check(container["image"] == named, f"the image is {container['image']}, not kustomization.yaml's {named}")
check("replicas" not in deployment["spec"], "the Deployment sets replicas beside the autoscaler")

ports = {p["containerPort"] for p in container["ports"]}
for probe, path in (("readinessProbe", "/readyz"), ("livenessProbe", "/healthz")):
    get = container.get(probe, {}).get("httpGet", {})
    check(get.get("path") == path, f"{probe} asks {get.get('path')}, not {path}")
    check(isinstance(get.get("port"), int) and get.get("port") in ports,
          f"{probe} port {get.get('port')!r} is not a container port by number")

args = container["args"]
drain = int(args[args.index("--drain-seconds") + 1]) if "--drain-seconds" in args else 0
grace = pod.get("terminationGracePeriodSeconds", 30)
check(drain > 0, "no --drain-seconds: the pod stops taking connections at SIGTERM")
check(grace > drain + int(os.environ["STOP"]),
      f"terminationGracePeriodSeconds {grace} is not over the drain {drain} s and the stop {os.environ['STOP']} s")

budget = docs["PodDisruptionBudget"]["spec"]
gone = str(budget.get("maxUnavailable", ""))
check("minAvailable" not in budget and gone.endswith("%") and 0 < int(gone[:-1]) <= 50,
      f"the disruption budget lets {budget} go, not a percentage of at most half")
labels = deployment["spec"]["template"]["metadata"]["labels"]
for kind in ("PodDisruptionBudget", "Service"):
    selector = docs[kind]["spec"]["selector"]
    selector = selector.get("matchLabels", selector)
    check(selector.items() <= labels.items(), f"the {kind} selects {selector}, not the pods")
names = {p.get("name") for p in container["ports"]} | ports
for port in docs["Service"]["spec"]["ports"]:
    check(port["targetPort"] in names, f"the Service targets port {port['targetPort']}, which the pod lacks")
target = docs["HorizontalPodAutoscaler"]["spec"]["scaleTargetRef"]
check((target["kind"], target["name"]) == ("Deployment", deployment["metadata"]["name"]),
      f"the autoscaler scales {target}")

for fault in faults:
    print("FAIL:", fault)
if faults:
    sys.exit(1)
print(f"kubernetes: {container['image']}; readiness /readyz, liveness /healthz on {sorted(ports)}; "
      f"grace {grace} s over a drain of {drain} s and a stop of {os.environ['STOP']} s; budget {gone}")
EOF
