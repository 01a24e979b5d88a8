#!/usr/bin/env bash
# Runs the browser tests of the web console: node --test with playwright-core (installed here by
# scripts/setup with npm ci) driving the system's chromium. Exits 77 (skipped) when node or
# chromium is missing. QIX_BIN names the qix program, QIX_WEB_SHOTS the screenshot folder; the
# test files are the arguments (console.test.mjs when none).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
chromium=${QIX_CHROMIUM:-/usr/bin/chromium}
if ! command -v node >/dev/null || [ ! -x "$chromium" ]; then
  echo "web: skipped (needs node and $chromium)"
  exit 77
fi
if [ ! -f node_modules/playwright-core/package.json ]; then
  echo "web: playwright-core is not installed in $(pwd) (run scripts/setup)" >&2
  exit 1
fi
export QIX_CHROMIUM=$chromium
exec node --test --test-concurrency=1 --test-reporter=spec "${@:-console.test.mjs}"
