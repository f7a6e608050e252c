#!/usr/bin/env bash
# The studio renderer benchmark: the real application (bench_renderer, one run per process) under
# a private Xvfb display with openbox, beside the renderer page alone in Chromium (SwiftShader) in
# the same run. Not part of scripts/test.
#
#   bench/renderer/run.sh [build folder]      (default build/release)
#
# Environment:
#   FRAMES=300         frames of each page benchmark run with the greybox (bench_frames)
#   FRAMES_BUILTIN=10  the same with the built-in studio (about a frame a second or slower here)
#   FRAMES_CHROMIUM=60 frames of each run of the page alone in Chromium
#   SECONDS_LIVE=60    seconds of each live run at 1280x720
#   SECONDS_LONG=600   seconds of the live run at 1920x1080 (the stall check: 10 minutes)
#   CASES="bench chromium live pulls transport long"   which parts to run
#
# Results: one JSON line per run in <build>/bench-results/renderer.jsonl, and a table at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(cd "${1:-build/release}" && pwd)
FRAMES=${FRAMES:-300}
FRAMES_BUILTIN=${FRAMES_BUILTIN:-10}
FRAMES_CHROMIUM=${FRAMES_CHROMIUM:-60}
SECONDS_LIVE=${SECONDS_LIVE:-60}
SECONDS_LONG=${SECONDS_LONG:-600}
CASES=${CASES:-bench chromium live pulls transport long}
has() { [[ " $CASES " == *" $1 "* ]]; }

cmake --build "$build" -j6 --target bench_renderer brindlecast >/dev/null
exe=$build/bench/renderer/bench_renderer
out=$build/bench-results
mkdir -p "$out"
results=$out/renderer.jsonl
: >"$results"

# A private display with a window manager, as the tests use.
display=
for n in $(seq 140 199); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=$n; break; fi
done
[ -n "$display" ] || { echo "no free X display number" >&2; exit 1; }
Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
openbox_pid=
cleanup() {
  [ -n "$openbox_pid" ] && kill "$openbox_pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
DISPLAY=":$display" openbox >/dev/null 2>&1 &
openbox_pid=$!
export DISPLAY=":$display"

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "{\"machine\":{\"cores\":$(nproc),\"load_at_start\":\"$(load)\"}}" >>"$results"

run() {
  echo "== $*" >&2
  local line
  if line=$("$exe" "$@" 2> >(grep -v '^$' | sed 's/^/   /' >&2)); then
    echo "$line" | tee -a "$results"
  else
    echo "   run failed: $*" >&2
    echo "{\"failed\":\"$*\"}" >>"$results"
  fi
}

if has bench; then
  for studio in greybox builtin; do
    frames=$FRAMES
    [ "$studio" = builtin ] && frames=$FRAMES_BUILTIN
    for path in readpixels bitmap; do
      run bench --studio "$studio" --path "$path" --size 1280x720 --frames "$frames"
    done
  done
fi

if has chromium; then
  echo "== chromium (SwiftShader): the page alone" >&2
  if (cd web && npx vite build >"$out/chromium.log" 2>&1 &&
      BRINDLECAST_BENCH=1 BRINDLECAST_BENCH_FRAMES="$FRAMES_CHROMIUM" npx vitest run --project bench >>"$out/chromium.log" 2>&1); then
    python3 - "$root/web/test-artifacts/bench/renderer-chromium.json" >>"$results" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
for r in data["results"]:
    print(json.dumps({"mode": "chromium", "studio": "greybox" if r["studio"] != "ceo_office" else "builtin",
                      "path": r["path"], "size": "1280x720", "frames": data["frames"], "fps": float(r["fps"]),
                      "render_ms": float(r["render_ms"]), "readback_ms": float(r["readback_ms"]),
                      "send_ms": float(r["send_ms"]), "send_share": float(r["send_share_of_budget"].split()[0]),
                      "mb_per_s": float(r["mb_per_s"])}))
EOF
    tail -n 4 "$results" >&2
  else
    echo "   chromium run failed: see $out/chromium.log" >&2
  fi
fi

has live && run live --studio greybox --size 1280x720 --seconds "$SECONDS_LIVE"
has live && run live --studio builtin --size 1280x720 --seconds "$SECONDS_LIVE"
has pulls && run live --studio greybox --size 1280x720 --seconds "$SECONDS_LIVE" --pulls
has transport && run transport --seconds "$SECONDS_LIVE"
has long && run live --studio greybox --size 1920x1080 --seconds "$SECONDS_LONG"

echo "{\"machine\":{\"load_at_end\":\"$(load)\"}}" >>"$results"

python3 - "$results" <<'EOF'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
for r in rows:
    if "machine" in r:
        print("machine:", ", ".join(f"{k} {v}" for k, v in r["machine"].items()))
print()
print("page benchmark (frames back to back, each waiting for its send), 1280x720; budget 33.3 ms")
print(f"{'where':10} {'studio':8} {'path':10} {'fps':>6} {'render':>7} {'readback':>8} {'send':>6} {'send %':>7} {'main/frame':>10}")
for r in rows:
    if r.get("mode") in ("bench", "chromium"):
        where = "app" if r["mode"] == "bench" else "chromium"
        main = f"{r['main_cpu_ms_per_frame']:.2f}" if "main_cpu_ms_per_frame" in r else "-"
        print(f"{where:10} {r['studio']:8} {r['path']:10} {r['fps']:6.1f} {r['render_ms']:7.2f} {r['readback_ms']:8.2f} "
              f"{r['send_ms']:6.2f} {r['send_share']:6.1f}% {main:>10}")
print()
print("live renderer (watchdog ticks, timer loop); times in ms")
for r in rows:
    if r.get("mode") == "live":
        print(f"{r['studio']} {r['size']}{' + presenter and display pulls' if r['pulls'] else ''}, {r['seconds']:.0f} s: "
              f"ingest {r['ingest_fps']:.1f}/s, dropped {r['dropped']}, stalls {r['stalls']}, rejected {r['rejected']}; "
              f"render {r['render_ms']:.2f}, readback {r['readback_ms']:.2f}, send {r['send_ms']:.2f} ({r['send_share']:.0f} %); "
              f"watchdog spacing p50 {r['watchdog_p50_ms']:.1f} p99 {r['watchdog_p99_ms']:.1f} max {r['watchdog_max_ms']:.1f}; "
              f"page tick spacing p99 {r['page_tick_p99_ms']:.0f}; main thread busy {r['main_busy_share']:.1f} %, "
              f"{r['main_cpu_ms_per_frame']:.2f} ms CPU per frame")
        if r["pulls"]:
            print(f"    presenter_frame {r['presenter_pulls_per_s']:.1f}/s (empty {r['presenter_empty_per_s']:.1f}/s, status {r['presenter_status']}, "
                  f"rtt {r['presenter_rtt_ms']:.1f}), display_frame {r['display_pulls_per_s']:.1f}/s")
    elif r.get("mode") == "transport":
        l = r["loops"]
        print(f"transport only (no drawing), {r['seconds']:.0f} s: " + "; ".join(
            f"{k} {v['per_s']:.1f}/s (skipped {v['skipped']}, rtt p50 {v['rtt_p50']:.1f} p99 {v['rtt_p99']:.1f}, {v['mb_per_s']:.0f} MB/s down)"
            for k, v in l.items() if isinstance(v, dict)) + f"; ingest {r['ingest_fps']:.1f}/s; main thread busy {r['main_busy_share']:.1f} %")
    elif "failed" in r:
        print("failed:", r["failed"])
EOF
