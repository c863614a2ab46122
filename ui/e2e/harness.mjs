// Serves the built interface on loopback and starts the system's Chromium with a fresh profile.
import { createServer } from "node:http";
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, extname, join, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { after } from "node:test";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
export const dist = resolve(here, "..", "dist");
export const artifacts = resolve(process.env.QV_TEST_ARTIFACTS ?? resolve(here, "..", "..", "test-artifacts", "ui"));

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

export function serveDist() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://127.0.0.1").pathname);
    let file = resolve(dist, "." + path);
    if (!file.startsWith(dist + sep) || !isFile(file)) file = join(dist, "index.html");
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () => ok({ server, url: `http://127.0.0.1:${server.address().port}` })),
  );
}

function isFile(p) {
  try {
    return statSync(p).isFile();
  } catch {
    return false;
  }
}

function findChromium() {
  const named = process.env.QV_CHROMIUM ?? "chromium";
  if (named.includes("/")) return named;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    const candidate = join(dir, named);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // next
    }
  }
  throw new Error(`${named} not found on PATH; set QV_CHROMIUM`);
}

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), "qv-e2e-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: false,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1280, height: 800 },
    timeout: 30_000,
  });
  context.setDefaultTimeout(10_000);
  mkdirSync(artifacts, { recursive: true });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// One page per suite on a fresh server and browser, both closed when the suite ends. Page errors are
// collected so each test can assert none happened.
export async function openPage({ viewport, acceptDialogs = false } = {}) {
  const served = await serveDist();
  let browser;
  try {
    browser = await launch();
  } catch (e) {
    served.server.close();
    throw e;
  }
  after(async () => {
    await browser.close();
    served.server.close();
  });
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (acceptDialogs) page.on("dialog", (d) => d.accept());
  if (viewport) await page.setViewportSize(viewport);
  return {
    page,
    url: served.url,
    errors,
    shot: (name) => page.screenshot({ path: join(artifacts, name), fullPage: false }),
  };
}

// Signs in with the demo world's code and waits for the frame; returns the navigation rail.
export async function signIn(page, url) {
  await page.goto(url + "/");
  await page.getByLabel("验证码", { exact: true }).fill("demo2024");
  await page.getByRole("button", { name: "登录" }).click();
  const rail = page.getByRole("navigation", { name: "导航" });
  await rail.waitFor();
  return rail;
}
