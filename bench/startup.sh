#!/usr/bin/env bash
# Start-to-exit time of `quorvex-client status` beside /bin/true, in one hyperfine run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target quorvex-client >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
hyperfine -N --warmup 20 --runs 300 --export-json "$dir/h.json" "build/quorvex-client status --dir $dir" /bin/true
python3 -c "import json,sys; [print(f\"median {r['command']}: {r['median']*1000:.2f} ms\") for r in json.load(open(sys.argv[1]))['results']]" "$dir/h.json"
