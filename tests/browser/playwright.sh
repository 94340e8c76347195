# Sourced by the browser test runners: ensure_playwright PREFIX installs npm playwright-core
# (never a browser: the tests drive Debian's chromium) into PREFIX once.
ensure_playwright() {
  local prefix="$1"
  [ -f "$prefix/node_modules/playwright-core/package.json" ] && return 0
  mkdir -p "$prefix"
  [ -f "$prefix/package.json" ] || echo '{"name":"norvane-test-tools","private":true}' >"$prefix/package.json"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$prefix" --no-audit --no-fund --loglevel=error playwright-core@1
}
