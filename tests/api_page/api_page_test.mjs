// The API page (scripts/api-page.sh builds it) in headless Chromium, with every host but the
// page's own file shut off, used as a reader would: each route's entry in the operations lists
// that Redoc's script renders opens the route's operation; the notification's timeout_ms reads
// "integer or a string holding one". The page must ask for nothing but itself (a request, or a
// load that its content security policy refuses) and its script must not fail.
//
// Usage: node tests/api_page/api_page_test.mjs PAGE SCREENSHOT
// Chromium is Debian's (/usr/bin/chromium, scripts/install-deps.sh browser); playwright-core
// (tools/openapi/package-lock.json) drives it and never downloads a browser of its own.
import { createRequire } from "node:module";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const require = createRequire(new URL("../../tools/openapi/package.json", import.meta.url));
const { chromium } = require("playwright-core");

// Each route as the operations lists name it (lower case; the page shows it in capitals), and the
// text that its operation must show.
const ROUTES = [
  { entry: "post /addClient", shows: "/addClient" },
  { entry: "get /health", shows: "/health" },
  { entry: "head /health", shows: "/health" },
  { entry: "post /notify", shows: "/notify" },
];

// The notification's timeout_ms in the /notify operation: its type line, the tabs of its two
// shapes, and the fallback that its description states.
const TIMEOUT = {
  type: "integer or a string holding one (string)",
  tabs: "integer (int64) | a string holding one",
  fallback: "any other value gives 5000",
};

// As root, without a sandbox, GPU or QUIC, and without the browser's own traffic (first run,
// component updates, sync, background requests); no host name resolves.
const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--host-resolver-rules=MAP * ~NOTFOUND",
];

const [pageFile, screenshot] = process.argv.slice(2);
if (!pageFile || !screenshot) {
  console.error("usage: node tests/api_page/api_page_test.mjs PAGE SCREENSHOT");
  process.exit(64);
}
const pageUrl = pathToFileURL(resolve(pageFile)).href;
const problems = [];
const problem = (text) => { problems.push(text); console.log(`FAIL ${text}`); };

const profile = mkdtempSync(join(tmpdir(), "api-page-chromium-"));
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 900 },
  });
  // Only the page itself is served; anything else is refused and recorded (blob: and data:
  // addresses are the page's own memory).
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.split("#")[0] === pageUrl || /^(blob|data):/.test(url)) return route.continue();
    problem(`the page asked for ${url}`);
    return route.abort("blockedbyclient");
  });
  // A load that the page's own policy refuses never reaches the route above: Chromium reports
  // it as a console error, which fails the check like any other.
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(10000);
  page.on("pageerror", (e) => problem(`script error: ${e.message}`));
  page.on("console", (m) => { if (m.type() === "error") problem(`console error: ${m.text()}`); });

  await page.goto(pageUrl);
  for (const { entry, shows } of ROUTES) {
    const link = page.locator('[data-testid="items-navigation-list"]')
      .getByRole("link", { name: entry, exact: true });
    let target;
    try {
      target = new URL(await link.getAttribute("href"), pageUrl).hash;
      await link.click();
      await page.waitForURL((url) => url.hash === target);
    } catch (e) {
      problem(`${entry}: no entry in the operations lists opens it (${e.message.split("\n")[0]})`);
      continue;
    }
    // The operation renders once it is scrolled to.
    const section = page.locator(`[data-section-id="${target.slice(1)}"]`);
    try {
      await section.filter({ hasText: shows }).waitFor({ timeout: 5000 });
      console.log(`ok   ${entry}: its operation shows ${shows}`);
    } catch {
      const text = await section.innerText().catch(() => "");
      problem(`${entry}: its operation does not show ${shows}: ${JSON.stringify(text.slice(0, 200))}`);
    }
  }

  // The /notify operation is open: its request body's timeout_ms row.
  const row = page.locator('[data-section-id="/fan-out/notify"] [id$="t=request&path=timeout_ms"]');
  try {
    await row.scrollIntoViewIfNeeded();
    const type = (await row.locator("em").first().innerText()).trim();
    const tabs = (await row.getByRole("tab").allInnerTexts()).map((t) => t.trim()).join(" | ");
    const text = await row.innerText();
    const wrong = [
      type !== TIMEOUT.type && `its type reads "${type}", not "${TIMEOUT.type}"`,
      tabs !== TIMEOUT.tabs && `its tabs read "${tabs}", not "${TIMEOUT.tabs}"`,
      !text.includes(TIMEOUT.fallback) && `its text does not say "${TIMEOUT.fallback}"`,
    ].filter(Boolean);
    if (wrong.length) problem(`timeout_ms: ${wrong.join("; ")}`);
    else console.log(`ok   timeout_ms reads "${type}"`);
  } catch (e) {
    problem(`timeout_ms: no row in the /notify request body (${e.message.split("\n")[0]})`);
  }
  await page.screenshot({ path: screenshot });
  console.log(`screenshot: ${screenshot}`);
} finally {
  await context?.close();
  rmSync(profile, { recursive: true, force: true });
}
if (problems.length) {
  console.error(`${pageFile}: the API page does not render as it should offline`);
  process.exit(1);
}
console.log(`${pageFile}: renders offline, every route and timeout_ms as documented`);
