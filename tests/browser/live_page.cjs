// Drives the cell's live page in Debian's chromium, headless, through
// playwright-core (which downloads no browser of its own):
//
//   node live_page.cjs URL SCREENSHOT CHROMIUM NODE_MODULES PROFILE
//
// PROFILE: an empty folder for chromium's profile (its --user-data-dir).
// Loads the page and sees three drives; starts moves of the commanded drives
// from the page; presses "Safeguard stop", sees every axis's velocity reach 0
// and the stop in the event list with a time per axis; presses "Release",
// moves again from the page and sees each position reach its target; jogs
// the V90 while a button is held and sees it halt when it is let go; saves a
// screenshot. Prints the time from each button press to the page showing its
// effect. Exit status 0 when all of it held.
"use strict";
const path = require("path");

const [url, screenshot, chromiumPath, modules, profile] = process.argv.slice(2);
const { chromium } = require(path.join(modules, "playwright-core"));

const CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
const LIMIT_MS = 60000;      // generous: the machine is small and busy
const TOLERANCE = 0.001;     // units: an axis at its target
const FIRST_MOVE = { v90: [0.8, 0.2], cmmt: [0.6, 0.15] };  // target, speed
const SECOND_MOVE = { v90: [0.1, 0.2], cmmt: [-0.1, 0.15] };

function say(text) {
  console.log("[live-page] " + text);
}

// Polls `probe` (an async function) until it answers something truthy.
async function waitFor(what, probe, limit = LIMIT_MS) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise(resolve => setTimeout(resolve, 50));
  }
}

// Clicks a button inside the page and measures, on the page's own clock, the
// time until `effect` (a predicate over the document, as source text) holds
// and the next frame is painted.
async function pressAndTime(page, selector, effect) {
  return page.evaluate(([selector, effect]) => new Promise((resolve, reject) => {
    const holds = new Function("return (" + effect + ")");
    const button = document.querySelector(selector);
    if (!button) return reject(new Error("no button " + selector));
    const start = performance.now();
    const check = () => {
      if (!holds()) return false;
      observer.disconnect();
      requestAnimationFrame(() => resolve(performance.now() - start));
      return true;
    };
    const observer = new MutationObserver(check);
    observer.observe(document.body, { childList: true, subtree: true, characterData: true });
    button.click();
    check();
  }), [selector, effect]);
}

const cellText = (name, field) =>
  `document.querySelector('#drive-table tr[data-drive="${name}"] [data-field="${field}"]').textContent`;

async function field(page, name, fieldName) {
  return page.evaluate(expression => new Function("return " + expression)(), cellText(name, fieldName));
}

async function main() {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath, headless: true, args: CHROMIUM_FLAGS, viewport: { width: 1680, height: 1200 },
  });
  const timings = {};
  let page = null;
  try {
    page = context.pages()[0] || await context.newPage();
    await page.goto(url);
    const drives = await waitFor("three drives on the page", async () => {
      const names = await page.$$eval("#drive-table tbody tr", rows => rows.map(r => r.dataset.drive));
      return names.length === 3 ? names : null;
    });
    say("the page shows three drives: " + drives.join(", "));
    await waitFor("the cell's state on the page", async () =>
      (await page.textContent("#robot-power")) === "on" && (await page.textContent("#robot-safety")) === "normal");
    const commanded = Object.keys(FIRST_MOVE);

    // Moves from the page, then a safeguard stop while the axes move.
    for (const name of commanded) {
      const set = `fieldset[data-drive="${name}"]`;
      await page.fill(`${set} input[name=position]`, String(FIRST_MOVE[name][0]));
      await page.fill(`${set} input[name=speed]`, String(FIRST_MOVE[name][1]));
      const ms = await pressAndTime(page, `${set} button[data-action=move]`,
        `Math.abs(parseFloat(${cellText(name, "velocity")})) > 0`);
      timings["move " + name + ": press to the axis moving on the page"] = ms;
      say(`move of the ${name} started from the page; moving on the page ${ms.toFixed(0)} ms after the press`);
    }
    await waitFor("the axes at speed", async () => {
      for (const name of commanded) {
        if (Math.abs(parseFloat(await field(page, name, "velocity"))) < 0.1) return false;
      }
      return true;
    });
    timings["safeguard stop: press to the page showing it"] = await pressAndTime(page,
      'button[data-robot="safeguard-stop"]', `document.getElementById("robot-safety").textContent === "safeguard stop"`);
    say(`"Safeguard stop" pressed; the page showed the stop after ${timings["safeguard stop: press to the page showing it"].toFixed(0)} ms`);
    const stopped = Date.now();
    await waitFor("every axis's velocity at 0", async () => {
      for (const name of drives) {
        if (parseFloat(await field(page, name, "velocity")) !== 0) return false;
      }
      return true;
    });
    timings["safeguard stop: press to every axis at 0 on the page"] = Date.now() - stopped +
      timings["safeguard stop: press to the page showing it"];
    say("every axis's velocity reached 0");
    const braking = await waitFor("the stop in the event list with a time per axis", () => page.evaluate(names => {
      const stop = document.querySelector('#event-list li[data-kind="stop"]');
      if (!stop || !stop.querySelector(".text").textContent.includes("safeguard stop")) return null;
      const rows = {};
      for (const name of names) {
        const row = stop.querySelector(`tr[data-axis="${name}"]`);
        if (!row) return null;
        rows[name] = [...row.cells].map(c => c.textContent).filter(t => t).join(" | ");
      }
      return Object.values(rows).every(t => /stood after \d+(\.\d+)? ms|was standing/.test(t)) ? rows : null;
    }, drives));
    for (const [name, text] of Object.entries(braking)) say(`  event list, ${name}: ${text}`);
    for (const name of commanded) {
      if (!/braking after \d+(\.\d+)? ms/.test(braking[name]) || !/stood after/.test(braking[name])) {
        throw new Error(`the ${name} was moving but its stop has no braking time: ${braking[name]}`);
      }
    }

    // The release, then moves to new targets from the page.
    timings["release: press to the page showing it"] = await pressAndTime(page, 'button[data-robot="release"]',
      `document.getElementById("robot-safety").textContent === "normal"`);
    say(`"Release" pressed; the page showed normal after ${timings["release: press to the page showing it"].toFixed(0)} ms`);
    for (const name of commanded) {
      const set = `fieldset[data-drive="${name}"]`;
      const [target, speed] = SECOND_MOVE[name];
      await page.fill(`${set} input[name=position]`, String(target));
      await page.fill(`${set} input[name=speed]`, String(speed));
      // After a stop the drive needs power again; the release reaches it with
      // the daemon's next robot state, so power and move again until it goes.
      await waitFor(`the ${name} under way after the release`, async () => {
        await page.click(`${set} button[data-action=power-on]`);
        await waitFor(`the ${name}'s power`, async () => (await field(page, name, "powered")) === "yes", 5000)
          .catch(() => null);
        await page.click(`${set} button[data-action=move]`);
        return waitFor(`the ${name} moving`, async () =>
          Math.abs(parseFloat(await field(page, name, "velocity"))) > 0 ||
          Math.abs(parseFloat(await field(page, name, "position")) - target) <= TOLERANCE, 3000).catch(() => false);
      });
      say(`move of the ${name} to ${target} under way`);
    }
    for (const name of commanded) {
      const target = SECOND_MOVE[name][0];
      await waitFor(`the ${name} at ${target}`, async () =>
        Math.abs(parseFloat(await field(page, name, "position")) - target) <= TOLERANCE &&
        parseFloat(await field(page, name, "velocity")) === 0 && (await field(page, name, "in_target")) === "yes");
      say(`the ${name} reached ${target} (page: position ${await field(page, name, "position")}, in target)`);
    }
    // A jog while the button is held; let go, the axis halts.
    const jog = 'fieldset[data-drive="v90"] button[data-action=jog-plus]';
    await page.hover(jog);
    await page.mouse.down();
    await waitFor("the v90 jogging", async () => parseFloat(await field(page, "v90", "velocity")) > 0);
    await page.mouse.up();
    await waitFor("the v90 halted after the jog", async () => parseFloat(await field(page, "v90", "velocity")) === 0);
    const jogEnd = await waitFor("the jog's end in the list of calls", () => page.evaluate(() =>
      [...document.querySelectorAll("#call-list li")].map(li => li.textContent)
        .find(text => text.includes("drive_MoveJog(0, 0, 0,"))));
    say("jog of the v90 while the button was held, then halted: " + jogEnd);
    // The speed slider dragged to 50 %: the cell's slider follows.
    const lastEvent = await page.$$eval("#event-list li", items => Math.max(...items.map(li => Number(li.dataset.id))));
    const slider = await page.$("#speed");
    const box = await slider.boundingBox();
    await page.mouse.move(box.x + box.width - 4, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 8 });
    await page.mouse.up();
    const speedEvent = await waitFor("the slider's change in the event list", () => page.evaluate(after =>
      [...document.querySelectorAll('#event-list li[data-kind="robot"]')]
        .filter(li => Number(li.dataset.id) > after).map(li => li.querySelector(".text").textContent)
        .find(text => /^speed slider 100 % to (4[5-9]|5[0-5]) %$/.test(text)), lastEvent));
    await waitFor("the page's slider at the cell's speed", async () =>
      (await page.textContent("#speed-value")) === speedEvent.replace(/.* to /, ""));
    say("speed slider dragged on the page: " + speedEvent);
    const results = await page.$$eval("#call-list li", items => items.length);
    say(`${results} call results listed on the page`);
    await page.screenshot({ path: screenshot, fullPage: true });
    say("screenshot: " + screenshot);
    say("timings: " + JSON.stringify(Object.fromEntries(
      Object.entries(timings).map(([k, v]) => [k, Math.round(v)]))));
    return 0;
  } catch (error) {
    say("FAILED: " + error.message);
    if (page) await page.screenshot({ path: screenshot, fullPage: true }).catch(() => {});
    return 1;
  } finally {
    await context.close();
  }
}

main().then(code => process.exit(code), error => {
  say("FAILED: " + error.stack);
  process.exit(1);
});
